// The decoder against ecCodes on the same bytes: every field of the real
// files of python-grib-doc, ecCodes' own Gaussian samples and the generated
// comparison set (tests/fixtures/make_grib_fixtures.py). Values must agree to
// 1e-6 relative with NaN exactly where ecCodes reports a missing value, and
// every point's latitude and longitude to 1e-6 degrees. Where ecCodes 2.28
// gets a grid wrong (it ignores the row direction of projected grids, the
// rotation angle of rotated grids and cones that open to the south), the
// coordinates are compared with PROJ's instead, which the generator stores
// beside the message.

#include <eccodes.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnwell/grib2/grid.hpp"
#include "tarnwell/grib2/parser.hpp"
#include "tarnwell/grib2/unpack.hpp"
#include "eccodes_reliability.hpp"

namespace fs = std::filesystem;
using tarnwell::grib2::parser::Grib2File;
using tarnwell::grib2::parser::Grib2Message;
using tarnwell::grib2::parser::GridDefinition;
using tarnwell_test::eccodes_geometry_reliable;

namespace {

constexpr double kSentinel = -1.2345e33;  // ecCodes' missing value for the comparison
constexpr std::uint32_t kMaxComparedGrid = 10'000'000;  // points whose coordinates are compared
const fs::path kExamples = "/usr/share/doc/python-grib-doc/examples";
const fs::path kSamples = "/usr/share/eccodes/samples";

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Handle {
    codes_handle* h = nullptr;
    ~Handle() {
        if (h) codes_handle_delete(h);
    }
    long get_long(const char* key) const {
        long v = 0;
        EXPECT_EQ(codes_get_long(h, key, &v), 0) << key;
        return v;
    }
    // `whole` keeps every entry of the array's announced size: for spectral
    // fields ecCodes fills them all but reports one value fewer.
    std::optional<std::vector<double>> doubles(const char* key, bool whole = false) const {
        size_t n = 0;
        if (codes_get_size(h, key, &n) != 0) return std::nullopt;
        std::vector<double> v(n);
        size_t filled = n;
        if (codes_get_double_array(h, key, v.data(), &filled) != 0) return std::nullopt;
        if (!whole) v.resize(filled);
        return v;
    }
};

// All fields of a file as ecCodes splits them.
std::vector<std::unique_ptr<Handle>> eccodes_fields(const fs::path& path) {
    std::vector<std::unique_ptr<Handle>> out;
    codes_grib_multi_support_on(nullptr);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    int err = 0;
    while (codes_handle* h = codes_handle_new_from_file(nullptr, f, PRODUCT_GRIB, &err)) {
        out.push_back(std::make_unique<Handle>());
        out.back()->h = h;
    }
    std::fclose(f);
    codes_grib_multi_support_off(nullptr);
    return out;
}

bool supported_geometry(const GridDefinition& g) {
    if (g.is_reduced) return g.template_number == 0 || g.template_number == 40;
    switch (g.template_number) {
        case 0: case 1: case 10: case 20: case 30: case 40: case 90: return true;
        default: return false;
    }
}

// With alternate rows reversed (scanning flag 0x10), ecCodes returns the
// values in storage order but the coordinates in plain row order, so its two
// lists do not pair up on odd rows. Ours are both in storage order; the
// coordinates are brought into plain row order for the comparison.
void unreverse_alternate_rows(std::vector<double>& v, const GridDefinition& g) {
    if (!(g.scanning_mode & 0x10) || (g.scanning_mode & 0x20) || v.size() != std::size_t{g.nx} * g.ny) return;
    for (std::size_t r = 1; r < g.ny; r += 2) std::reverse(v.begin() + r * g.nx, v.begin() + (r + 1) * g.nx);
}

double wrapped_difference(double a, double b) {
    double d = std::fmod(a - b, 360.0);
    if (d > 180.0) d -= 360.0;
    if (d <= -180.0) d += 360.0;
    return d;
}

std::optional<std::vector<double>> sidecar_values(const fs::path& message) {
    fs::path path = message;
    path.replace_extension(".values");
    if (!fs::exists(path)) return std::nullopt;
    const std::vector<std::uint8_t> bytes = read_file(path);
    std::vector<double> values(bytes.size() / 8);
    std::memcpy(values.data(), bytes.data(), values.size() * 8);
    return values;
}

void compare_values(const fs::path& path, const Grib2Message& m, const Handle& e) {
    auto ours = tarnwell::grib2::unpack::unpack_message(m);
    ASSERT_TRUE(ours.has_value()) << ours.error().message();
    const std::vector<double>& v = *ours;
    const auto& drs = m.data_representation;
    if (drs.template_number == 41 && drs.bits_per_value < 8) {
        // ecCodes aborts on PNG images of less than 8 bits per pixel; the
        // generator decoded them with PIL.
        const auto reference = sidecar_values(path);
        ASSERT_TRUE(reference.has_value()) << "no independent values for this field";
        ASSERT_EQ(v.size(), reference->size());
        for (std::size_t i = 0; i < v.size(); ++i) ASSERT_DOUBLE_EQ(v[i], (*reference)[i]) << i;
        return;
    }
    codes_set_double(e.h, "missingValue", kSentinel);
    const auto reference = e.doubles("values", m.data_representation.template_number == 50);
    if (drs.template_number == 3 && drs.bits_per_value == 0 && m.data.empty()) {
        // A constant field with an empty data section: ecCodes takes the
        // first value of its differences from the octets after the section
        // (the "7777" marker) and returns 55, 110, 165, ...
        for (double x : v) ASSERT_EQ(x, static_cast<double>(drs.reference_value) * std::pow(10.0, -drs.decimal_scale));
        return;
    }
    ASSERT_TRUE(reference.has_value()) << "ecCodes cannot decode this field";
    ASSERT_EQ(v.size(), reference->size());
    double largest = 0.0;
    for (double x : *reference) {
        if (x != kSentinel) largest = std::max(largest, std::fabs(x));
    }
    std::size_t bad = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double want = (*reference)[i];
        const bool missing = want == kSentinel;
        const bool ok = missing ? std::isnan(v[i])
                                : std::fabs(v[i] - want) <= 1e-6 * std::fabs(want) + 1e-12 * largest;
        if (!ok && bad++ < 3) ADD_FAILURE() << "value " << i << ": " << v[i] << " vs ecCodes " << want;
    }
    EXPECT_EQ(bad, 0u) << "values differing from ecCodes";
}

std::optional<std::pair<std::vector<double>, std::vector<double>>> proj_coordinates(const fs::path& message) {
    fs::path path = message;
    path.replace_extension(".latlon");
    if (!fs::exists(path)) return std::nullopt;
    const std::vector<std::uint8_t> bytes = read_file(path);
    const std::size_t n = bytes.size() / 16;
    std::vector<double> lat(n), lon(n);
    std::memcpy(lat.data(), bytes.data(), n * 8);
    std::memcpy(lon.data(), bytes.data() + n * 8, n * 8);
    return std::make_pair(std::move(lat), std::move(lon));
}

// Compares our coordinates with a reference; `off_disk` says what the
// reference gives for points off the disk of a space view, where ours are NaN.
void expect_same_points(const tarnwell::grib2::grid::LatLonLists& ours, const std::vector<double>& lat,
                        const std::vector<double>& lon, double tolerance, bool off_disk_is_zero) {
    ASSERT_EQ(ours.latitudes.size(), lat.size());
    ASSERT_EQ(ours.longitudes.size(), lon.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < lat.size(); ++i) {
        const double la = ours.latitudes[i], lo = ours.longitudes[i];
        bool ok;
        if (std::isnan(la) || std::isnan(lo)) {
            ok = std::isnan(la) && std::isnan(lo) &&
                 (off_disk_is_zero ? lat[i] == 0.0 && lon[i] == 0.0 : std::isnan(lat[i]) && std::isnan(lon[i]));
        } else {
            // Longitudes compare modulo 360, and not at all at a pole.
            ok = std::fabs(la - lat[i]) <= tolerance &&
                 (std::fabs(lat[i]) > 90.0 - 1e-9 || std::fabs(wrapped_difference(lo, lon[i])) <= tolerance);
        }
        if (!ok && bad++ < 3) {
            ADD_FAILURE() << "point " << i << ": (" << la << ", " << lo << ") vs (" << lat[i] << ", " << lon[i]
                          << ")";
        }
    }
    EXPECT_EQ(bad, 0u) << "points differing from the reference";
}

void compare_coordinates(const fs::path& path, const Grib2Message& m, const Handle& e) {
    auto lists = tarnwell::grib2::grid::grid_latlon(m.grid);
    if (!supported_geometry(m.grid)) {
        EXPECT_TRUE(lists.latitudes.empty() && lists.longitudes.empty());
        return;
    }
    // Whatever the template and scanning mode, longitudes come in one range
    // (the references are compared modulo 360 below).
    for (std::size_t i = 0; i < lists.longitudes.size(); ++i) {
        if (lists.longitudes[i] < -180.0 || lists.longitudes[i] > 360.0) {
            ADD_FAILURE() << "longitude " << lists.longitudes[i] << " at point " << i << " outside [-180, 360]";
            break;
        }
    }
    if (const auto proj = proj_coordinates(path)) {
        SCOPED_TRACE("against PROJ");
        expect_same_points(lists, proj->first, proj->second, 1e-6, false);
    }
    if (!eccodes_geometry_reliable(m.grid)) {
        EXPECT_TRUE(proj_coordinates(path).has_value()) << "no independent coordinates for this grid";
        return;
    }
    if (m.data_representation.template_number == 41 && m.data_representation.bits_per_value < 8) {
        return;  // ecCodes decodes the values to iterate the points, and aborts on these
    }
    SCOPED_TRACE("against ecCodes");
    const auto lat = e.doubles("latitudes");
    const auto lon = e.doubles("longitudes");
    ASSERT_TRUE(lat && lon) << "ecCodes has no coordinates for this grid";
    unreverse_alternate_rows(lists.latitudes, m.grid);
    unreverse_alternate_rows(lists.longitudes, m.grid);
    expect_same_points(lists, *lat, *lon, 1e-6, m.grid.template_number == 90);
}

void compare_headers(const Grib2Message& m, const Handle& e) {
    EXPECT_EQ(m.discipline, e.get_long("discipline"));
    EXPECT_EQ(m.grid.template_number, e.get_long("gridDefinitionTemplateNumber"));
    // The flags say whether winds are grid-relative (eta.grb, ngm.grb,
    // safrica.grib2) or earth-relative (ds.maxt.bin, gfs.grb); they were not
    // read at all.
    constexpr std::uint16_t kFlagTemplates[] = {0, 1, 10, 20, 30, 40, 90};
    if (std::find(std::begin(kFlagTemplates), std::end(kFlagTemplates), m.grid.template_number) !=
        std::end(kFlagTemplates)) {
        EXPECT_EQ(m.grid.resolution_flags, e.get_long("resolutionAndComponentFlags"));
    }
    EXPECT_EQ(m.product.template_number, e.get_long("productDefinitionTemplateNumber"));
    EXPECT_EQ(m.data_representation.template_number, e.get_long("dataRepresentationTemplateNumber"));
    EXPECT_EQ(m.grid.num_points, e.get_long("numberOfDataPoints"));
    EXPECT_EQ(m.data_representation.num_points, e.get_long("numberOfValues"));
    const long date = e.get_long("dataDate"), time = e.get_long("dataTime");
    EXPECT_EQ(m.reference_time.year * 10000L + m.reference_time.month * 100L + m.reference_time.day, date);
    EXPECT_EQ(m.reference_time.hour * 100L + m.reference_time.minute, time);
    if (m.product.template_number <= 15) {
        EXPECT_EQ(m.product.parameter_category, e.get_long("parameterCategory"));
        EXPECT_EQ(m.product.parameter_number, e.get_long("parameterNumber"));
        EXPECT_EQ(m.product.first_surface_type, e.get_long("typeOfFirstFixedSurface"));
        EXPECT_EQ(m.product.forecast_time, e.get_long("forecastTime"));
    }
}

// Messages that ecCodes reads but refuses to give coordinates for; the
// decoder refuses them when it parses them, with these texts.
const std::map<std::string, std::string> kRefused = {
    {"gaussian_n48_rows64.grib2",
     "Parse error: Section 3 template 40 (Gaussian): N = 48 does not fit its 64 rows from latitude 87.863799"},
};

// ecCodes' refusal: every field it finds in the file has no latitudes.
void expect_eccodes_refuses_coordinates(const fs::path& path) {
    const auto fields = eccodes_fields(path);
    ASSERT_FALSE(fields.empty());
    for (const auto& f : fields) EXPECT_FALSE(f->doubles("latitudes").has_value()) << "ecCodes gave coordinates";
}

// A file, or one part of the fields of a large one: fields i with
// i % parts == part. The parts run as separate test instances so that test
// shards can share the work.
struct Input {
    fs::path path;
    std::size_t part = 0;
    std::size_t parts = 1;
};

// Compares every field of a file (of its part) with ecCodes.
void compare_file(const Input& input) {
    const fs::path& path = input.path;
    SCOPED_TRACE(path.string());
    const std::vector<std::uint8_t> bytes = read_file(path);
    auto parsed = Grib2File::from_bytes(bytes);
    if (const auto refused = kRefused.find(path.filename().string()); refused != kRefused.end()) {
        expect_eccodes_refuses_coordinates(path);
        ASSERT_FALSE(parsed.has_value()) << "parsed a message that ecCodes refuses";
        EXPECT_EQ(parsed.error().message(), refused->second);
        return;
    }
    auto fields = eccodes_fields(path);
    if (!fields.empty() && fields.front()->get_long("edition") == 1) {
        EXPECT_FALSE(parsed.has_value());
        if (!parsed) {
            EXPECT_EQ(parsed.error().message(), "Parse error: Unsupported GRIB edition: 1");
        }
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    const auto& messages = parsed->messages;
    EXPECT_EQ(messages.size(), fields.size());
    std::vector<const GridDefinition*> seen;
    for (std::size_t i = 0; i < std::min(messages.size(), fields.size()); ++i) {
        SCOPED_TRACE("field " + std::to_string(i + 1));
        const Grib2Message& m = messages[i];
        const bool mine = i % input.parts == input.part;
        // Coordinates once per distinct grid of the file, by the part that
        // holds its first field.
        const bool new_grid =
            std::none_of(seen.begin(), seen.end(), [&](const GridDefinition* g) { return *g == m.grid; });
        if (new_grid) seen.push_back(&m.grid);
        if (!mine) continue;
        compare_headers(m, *fields[i]);
        compare_values(path, m, *fields[i]);
        // The large grids are there for their values: their coordinates
        // (plain latitude/longitude lattices, as in the small ones) would
        // take ecCodes seconds and the test a gigabyte.
        if (new_grid && m.grid.num_points <= kMaxComparedGrid) compare_coordinates(path, m, *fields[i]);
    }
}

std::vector<fs::path> files_in(const fs::path& dir, const std::string& suffix = "") {
    std::vector<fs::path> out;
    if (!fs::is_directory(dir)) return out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            out.push_back(entry.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<fs::path> gaussian_samples() {
    // Reduced grids with rows of every length, and regular Gaussian grids.
    std::vector<fs::path> files;
    for (const auto& f : files_in(kSamples, "_grib2.tmpl")) {
        const std::string name = f.filename().string();
        const bool gaussian = name.rfind("reduced_gg_pl_", 0) == 0 || name.rfind("regular_gg_", 0) == 0 ||
                              name.rfind("reduced_gg_sfc", 0) == 0 || name.rfind("reduced_ll_", 0) == 0;
        // The three finest grids take seconds each without adding a case.
        const bool huge = name.find("_1024_") != std::string::npos || name.find("_1280_") != std::string::npos ||
                          name.find("_2000_") != std::string::npos;
        if (gaussian && !huge) files.push_back(f);
    }
    return files;
}

// `subdirectory` "large" holds the grids of tens of millions of points.
std::vector<fs::path> generated_set(const char* subdirectory = "") {
    const char* dir = std::getenv("TARNWELL_GRIB_FIXTURES");
    return dir ? files_in(fs::path(dir) / subdirectory, ".grib2") : std::vector<fs::path>{};
}

// Files of more than a few million points in all are split into four parts.
std::vector<Input> inputs(const std::vector<fs::path>& files) {
    std::vector<Input> out;
    for (const auto& f : files) {
        std::uint64_t points = 0;
        if (auto parsed = Grib2File::from_bytes(read_file(f))) {
            for (const auto& m : parsed->messages) points += m.grid.num_points;
        }
        const std::size_t parts = points > 4'000'000 ? 4 : 1;
        for (std::size_t p = 0; p < parts; ++p) out.push_back({f, p, parts});
    }
    return out;
}

std::string test_name(const testing::TestParamInfo<Input>& info) {
    std::string name = info.param.path.filename().string();
    if (info.param.parts > 1) name += "_part" + std::to_string(info.param.part + 1);
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

class SameAsEccodes : public testing::TestWithParam<Input> {};

}  // namespace

TEST_P(SameAsEccodes, ValuesAndCoordinates) { compare_file(GetParam()); }

// The real files of python-grib-doc: 343 + 344 GFS fields, NDFD, eta, NGM,
// southern Africa, TIGGE, RAP native, reduced latitude/longitude...
INSTANTIATE_TEST_SUITE_P(Examples, SameAsEccodes, testing::ValuesIn(inputs(files_in(kExamples))), test_name);
INSTANTIATE_TEST_SUITE_P(Generated, SameAsEccodes, testing::ValuesIn(inputs(generated_set())), test_name);
INSTANTIATE_TEST_SUITE_P(GeneratedLarge, SameAsEccodes, testing::ValuesIn(inputs(generated_set("large"))), test_name);
INSTANTIATE_TEST_SUITE_P(GaussianSamples, SameAsEccodes, testing::ValuesIn(inputs(gaussian_samples())), test_name);

// The first message of a file with section 3's count of points set to
// `count` (octets 7-10 of the section).
std::vector<std::uint8_t> counting(std::vector<std::uint8_t> message, std::uint32_t count) {
    std::size_t p = 16;
    while (p + 5 <= message.size()) {
        const std::uint32_t length = (std::uint32_t{message[p]} << 24) | (std::uint32_t{message[p + 1]} << 16) |
                                     (std::uint32_t{message[p + 2]} << 8) | message[p + 3];
        if (message[p + 4] == 3) {
            for (int k = 0; k < 4; ++k) message[p + 6 + k] = static_cast<std::uint8_t>(count >> (24 - 8 * k));
            break;
        }
        p += length;
    }
    return message;
}

TEST(EccodesComparison, ACountOfPointsEcCodesCannotPlaceIsRefused) {
    // The samples' grids of every kind ecCodes ships (latitude/longitude,
    // rotated, polar stereographic, regular and reduced Gaussian, reduced
    // latitude/longitude), each with section 3 counting a point too few or
    // too many, none, or all ones: ecCodes finds no coordinates for any, and
    // the unpack refuses each. Before, a reduced grid's count was taken
    // whatever its rows held (6113 values against 6114 coordinates), and a
    // count of 0 or all ones was taken for the rows and columns.
    std::vector<fs::path> files = gaussian_samples();
    for (const char* name : {"regular_ll_sfc_grib2.tmpl", "rotated_ll_sfc_grib2.tmpl",
                             "polar_stereographic_sfc_grib2.tmpl"}) {
        files.push_back(kSamples / name);
    }
    std::size_t refused = 0;
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.filename().string());
        const std::vector<std::uint8_t> bytes = read_file(path);
        const auto parsed = Grib2File::from_bytes(bytes);
        ASSERT_TRUE(parsed.has_value() && !parsed->messages.empty());
        const std::uint32_t points = parsed->messages.front().grid.num_points;
        ASSERT_TRUE(tarnwell::grib2::unpack::unpack_message(parsed->messages.front()).has_value());
        for (const std::uint32_t count : {points - 1, points + 1, 0u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(count);
            const std::vector<std::uint8_t> message = counting(bytes, count);
            Handle e;
            e.h = codes_handle_new_from_message(nullptr, message.data(), message.size());
            ASSERT_NE(e.h, nullptr);
            EXPECT_FALSE(e.doubles("latitudes").has_value()) << "ecCodes gave coordinates";
            const auto ours = Grib2File::from_bytes(message);
            ASSERT_TRUE(ours.has_value());
            const auto values = tarnwell::grib2::unpack::unpack_message(ours->messages.front());
            if (values.has_value()) {
                ADD_FAILURE() << "decoded " << values->size() << " values";
                continue;
            }
            EXPECT_TRUE(values.error().message().starts_with(fmt::format("Unpack error: section 3 counts {} points on a ", count)))
                << values.error().message();
            ++refused;
        }
    }
    EXPECT_EQ(refused, 4 * files.size());
}

TEST(EccodesComparison, EveryInputIsThere) {
    EXPECT_GE(files_in(kExamples).size(), 10u) << "python-grib-doc is not installed";
    EXPECT_GE(generated_set().size(), 80u) << "TARNWELL_GRIB_FIXTURES names the generated set";
    EXPECT_GE(generated_set("large").size(), 1u);
    EXPECT_GE(gaussian_samples().size(), 10u) << "libeccodes-data is not installed";
}
