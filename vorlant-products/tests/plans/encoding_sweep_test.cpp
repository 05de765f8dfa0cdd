// The encoding sweep at decode level: every packing x fill x scanning order
// of fixtures/make_encoding_sweep.py (19 fields of the GFS example in each
// file) through the decode of every lane, against the values ecCodes reads
// from the same bytes (g2c where the generator says why):
//
//   extraction   the field loader's selector wants, as the direct lane, the
//                point series and the point store load them (alone, one
//                file after another through one shared decoding as a run's
//                hours are, and one want at a time)
//   surface      the derived lane's surface record, whole and cropped
//   pressure     the derived lane's isobaric record, whole and cropped
//   windowed     the windowed lane's precipitation and 2 m snapshot hours
//
// Each decoded point is found in the plain grid by its own coordinates
// (ecCodes' coordinates of the plain file), so a value is compared with the
// value stored for that place whatever order the file kept; the order itself
// is checked to be the system's one row order (rows north to south, points
// west to east from the westernmost). Files every lane must refuse come
// last, with the text that names why.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "plans_test_support.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_io/grib_decode.hpp"
#include "vorlant_products/plans/crop.hpp"
#include "vorlant_products/plans/pressure_decode.hpp"
#include "vorlant_products/plans/surface_decode.hpp"
#include "vorlant_products/windowed/hourly_decode.hpp"

namespace {

using namespace plans_test;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;

fs::path sweep_dir() {
    const char* dir = std::getenv("ENCODING_SWEEP_FIXTURES");
    return dir ? fs::path(dir) : fs::path();
}

// The fields of every file, in file order (make_encoding_sweep.py's FIELDS).
enum Field : std::size_t { kSp, kOrog, kT2, kQ2, kRh2, kU10, kV10, kMslp, kTp, kIsobaric };
// Field index of quantity q (0 t, 1 r, 2 u, 3 v, 4 gh) at level 0 (850) or 1 (500).
constexpr std::size_t isobaric(std::size_t level, std::size_t q) { return kIsobaric + 5 * level + q; }

struct Row {
    std::string name, packing, fill;
    int scan = 0;
    std::string expect;  // the file of expected values; for a refusal, the text naming why
};

std::vector<Row> manifest() {
    std::vector<Row> rows;
    std::ifstream in(sweep_dir() / "sweep.tsv");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream split(line);
        for (std::string cell; std::getline(split, cell, '\t');) cells.push_back(cell);
        if (cells.size() == 3) rows.push_back({cells[0], cells[1], "", 0, cells[2]});
        if (cells.size() == 5) rows.push_back({cells[0], cells[1], cells[2], std::stoi(cells[3]), cells[4]});
    }
    return rows;
}

std::vector<double> doubles(const fs::path& path) {
    const Bytes bytes = read_bytes(path);
    std::vector<double> out(bytes.size() / 8);
    std::memcpy(out.data(), bytes.data(), out.size() * 8);
    return out;
}

// The plain grid (ecCodes' coordinates of the plain file): where each place is.
class PlainGrid {
public:
    PlainGrid() {
        const auto lat_lon = doubles(sweep_dir() / "plain.latlon");
        const std::size_t n = lat_lon.size() / 2;
        for (std::size_t i = 0; i < n; ++i) index_[key(lat_lon[i], lat_lon[n + i])] = i;
        points_ = n;
    }
    std::size_t points() const { return points_; }
    // The plain index of a place; points() when the grid has none there.
    std::size_t at(double lat, double lon) const {
        const auto found = index_.find(key(lat, lon));
        return found == index_.end() ? points_ : found->second;
    }

private:
    static std::pair<long, long> key(double lat, double lon) {
        double east = std::fmod(lon, 360.0);
        if (east < 0) east += 360.0;
        long l = std::lround(east * 1000);
        if (l == 360000) l = 0;
        return {std::lround(lat * 1000), l};
    }
    std::map<std::pair<long, long>, std::size_t> index_;
    std::size_t points_ = 0;
};

const PlainGrid& plain() {
    static const PlainGrid grid;
    return grid;
}

// For each decoded point its plain index, after checking that the points
// are the plain grid's, each once, in the one row order.
template <class T>
std::vector<std::size_t> places(std::size_t nx, std::size_t ny, const std::vector<T>& lat, const std::vector<T>& lon) {
    std::vector<std::size_t> out;
    EXPECT_EQ(nx * ny, plain().points());
    EXPECT_EQ(lat.size(), nx * ny);
    EXPECT_EQ(lon.size(), nx * ny);
    if (nx * ny != plain().points() || lat.size() != nx * ny || lon.size() != nx * ny) return out;
    std::vector<char> seen(nx * ny, 0);
    std::size_t unplaced = 0, disordered = 0;
    for (std::size_t i = 0; i < nx * ny; ++i) {
        const std::size_t k = plain().at(lat[i], lon[i]);
        if (k == plain().points() || seen[k]) {
            if (unplaced++ < 3) ADD_FAILURE() << "point " << i << " (" << lat[i] << ", " << lon[i] << ") not a plain point";
            out.push_back(0);
            continue;
        }
        seen[k] = 1;
        out.push_back(k);
        const std::size_t r = i / nx, c = i % nx;
        // Rows north to south, each along one latitude, west to east.
        const bool ordered = (c == 0 || (lat[i] == lat[i - 1] && lon[i] > lon[i - 1])) &&
                             (c != 0 || r == 0 || lat[i] < lat[i - nx]) && lon[i] > -180 && lon[i] <= 180;
        if (!ordered && disordered++ < 3) ADD_FAILURE() << "point " << i << " (" << lat[i] << ", " << lon[i] << ") out of row order";
    }
    EXPECT_EQ(unplaced, 0u);
    EXPECT_EQ(disordered, 0u);
    return out;
}

// Each decoded value equal to the expected value of its place (NaN where
// missing), within the 32-bit float the field may be held in.
template <class T>
void expect_at(const std::vector<T>& got, const std::vector<double>& want, const std::vector<std::size_t>& at,
               const std::string& what, double (*convert)(double) = nullptr) {
    SCOPED_TRACE(what);
    ASSERT_EQ(got.size(), at.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double w = convert ? convert(want[at[i]]) : want[at[i]];
        const double g = static_cast<double>(got[i]);
        const bool ok = std::isnan(w) ? std::isnan(g) : std::fabs(g - w) <= 1e-6 * std::fabs(w) + 1e-12;
        if (!ok && bad++ < 3) ADD_FAILURE() << "point " << i << ": " << g << ", ecCodes " << w;
    }
    EXPECT_EQ(bad, 0u);
}

double kelvin_to_celsius(double k) { return k - 273.15; }
double mixing_ratio(double q) { return std::max(q / std::max(1.0 - q, 1e-12), 1e-10); }

const vorlant_io::ReadAt kAt = vorlant_io::ReadAt::of(*vorlant_core::CycleSpec::make("20110110", 12), 120);
// The model the sweep's files stand for (the GFS example's).
const vorlant_core::ModelId kModel = vorlant_core::ModelId::Gfs;

FieldSelector agl(CanonicalField f, std::uint16_t metres) { return {f, VerticalSelector::height_above_ground(metres), {}}; }
FieldSelector hpa(CanonicalField f, std::uint16_t level) { return {f, VerticalSelector::isobaric_hpa(level), {}}; }

// The selectors the extraction test asks for, with the field each reads.
const std::vector<std::pair<FieldSelector, std::size_t>>& extracted() {
    static const std::vector<std::pair<FieldSelector, std::size_t>> list{
        {agl(CanonicalField::Temperature, 2), kT2},
        {agl(CanonicalField::RelativeHumidity, 2), kRh2},
        {agl(CanonicalField::UWind, 10), kU10},
        {agl(CanonicalField::VWind, 10), kV10},
        {{CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level(), {}}, kMslp},
        {{CanonicalField::TotalPrecipitation, VerticalSelector::surface(), {}}, kTp},
        {hpa(CanonicalField::Temperature, 850), isobaric(0, 0)},
        {hpa(CanonicalField::GeopotentialHeight, 500), isobaric(1, 4)},
    };
    return list;
}

struct Expected {
    std::vector<std::vector<double>> fields;
};

Expected expected_of(const Row& row) {
    const auto all = doubles(sweep_dir() / row.expect);
    const std::size_t n = plain().points();
    Expected out;
    for (std::size_t at = 0; at + n <= all.size(); at += n) out.fields.emplace_back(all.begin() + at, all.begin() + at + n);
    return out;
}

// The extracted selectors' fields as the field loader gives them, each wind
// in the frame its file states (the direct lane's frame).
vorlant_io::Result<vorlant_io::LoadedFile, vorlant_io::IoError> load_extracted(const Bytes& bytes, std::size_t count,
                                                                              vorlant_io::RunDecoding* run = nullptr) {
    std::vector<vorlant_io::FieldWant> wants;
    for (std::size_t i = 0; i < count; ++i) {
        wants.push_back(vorlant_io::FieldWant::of(extracted()[i].first, vorlant_io::WindFrame::Stated));
    }
    vorlant_io::LoadOptions options;
    options.run = run;
    return vorlant_io::load_fields_from_bytes<float>(kModel, bytes, std::nullopt, wants, kAt, std::nullopt, options);
}

void check_extraction(const Row& row, const Expected& want, const Bytes& bytes, vorlant_io::RunDecoding& run) {
    const std::size_t count = extracted().size();
    // Alone, and through the decoding the run's earlier files went through.
    const auto alone = load_extracted(bytes, count);
    ASSERT_TRUE(alone) << alone.error().message();
    auto shared = load_extracted(bytes, count, &run);
    ASSERT_TRUE(shared) << shared.error().message();
    ASSERT_EQ(alone->fields.size(), count) << row.name;
    ASSERT_EQ(shared->fields.size(), count) << row.name;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& field = alone->fields[i];
        const std::string key = field.want.selector()->key();
        const auto at = places(field.nx(), field.ny(), field.grid->lat, field.grid->lon);
        expect_at(field.values, want.fields[extracted()[i].second], at, "extracted " + key);
        const auto& on_shared = shared->fields[i];
        ASSERT_TRUE(vorlant_io::same_points(*on_shared.grid, *field.grid));
        expect_at(on_shared.values, want.fields[extracted()[i].second], at, "shared " + key);
    }
    // One want alone (a file's one message read).
    const auto one = load_extracted(bytes, 1);
    ASSERT_TRUE(one) << one.error().message();
    ASSERT_EQ(one->fields.size(), 1u);
    const auto& t2 = one->fields[0];
    expect_at(t2.values, want.fields[kT2], places(t2.nx(), t2.ny(), t2.grid->lat, t2.grid->lon), "one message");
}

void check_gridded(const Row& row, const Expected& want, const Bytes& bytes) {
    const auto surface = vorlant_products::gridded::decode_surface(vorlant_core::ModelId::Gfs, bytes, kAt);
    ASSERT_TRUE(surface) << row.name << ": " << surface.error().message();
    const auto& s = *surface;
    const auto at = places(s.nx, s.ny, s.lat, s.lon);
    ASSERT_FALSE(at.empty());
    expect_at(s.psfc_pa, want.fields[kSp], at, "surface pressure");
    expect_at(s.orography_m, want.fields[kOrog], at, "terrain");
    expect_at(s.t2_k, want.fields[kT2], at, "2 m temperature");
    expect_at(s.q2_kgkg, want.fields[kQ2], at, "2 m mixing ratio", mixing_ratio);
    expect_at(s.u10_ms, want.fields[kU10], at, "10 m u");
    expect_at(s.v10_ms, want.fields[kV10], at, "10 m v");

    // The isobaric record has no coordinates: its points are the surface
    // record's (the same grid in the same file).
    const auto pressure = vorlant_products::gridded::decode_pressure_with_shape(bytes, kAt, vorlant_base::MapEnvironment{});
    ASSERT_TRUE(pressure) << row.name << ": " << pressure.error().message();
    const auto& p = pressure->first;
    ASSERT_EQ(p.levels_hpa, (std::vector<double>{850, 500}));
    const std::size_t n = at.size();
    const auto level = [&](const std::vector<double>& volume, std::size_t k) {
        return std::vector<double>(volume.begin() + k * n, volume.begin() + (k + 1) * n);
    };
    for (std::size_t k = 0; k < 2; ++k) {
        const std::string lv = k == 0 ? " 850" : " 500";
        expect_at(level(p.temperature_c_3d, k), want.fields[isobaric(k, 0)], at, "temperature" + lv, kelvin_to_celsius);
        expect_at(level(p.u_ms_3d, k), want.fields[isobaric(k, 2)], at, "u" + lv);
        expect_at(level(p.v_ms_3d, k), want.fields[isobaric(k, 3)], at, "v" + lv);
        expect_at(level(p.gh_m_3d, k), want.fields[isobaric(k, 4)], at, "height" + lv);
    }

    // The cropped decodes (the derived lane's heavy domains) cut every field
    // right after it is unpacked: the full decode cut to the same window, a
    // window across the column where the rows were turned to start westernmost.
    const vorlant_io::GridWindow window{60, 90, 10, 30};
    const auto cut = [&](const std::vector<double>& v) {
        return vorlant_io::cut_rows(std::span<const double>(v), s.nx, window);
    };
    const auto cropped = vorlant_products::gridded::decode_surface(vorlant_core::ModelId::Gfs, bytes, kAt, window);
    ASSERT_TRUE(cropped) << row.name << ": " << cropped.error().message();
    EXPECT_TRUE(same_bits(cropped->t2_k, cut(s.t2_k))) << "cropped 2 m temperature";
    EXPECT_TRUE(same_bits(cropped->lat, cut(s.lat))) << "cropped latitudes";
    EXPECT_TRUE(same_bits(cropped->lon, cut(s.lon))) << "cropped longitudes";
    const auto cropped_pressure = vorlant_products::gridded::decode_pressure(
        vorlant_core::ModelId::Gfs, bytes, kAt, window, std::nullopt, vorlant_base::MapEnvironment{});
    ASSERT_TRUE(cropped_pressure) << row.name << ": " << cropped_pressure.error().message();
    const auto& cp = cropped_pressure->first;
    const std::size_t wn = window.width() * window.height();
    ASSERT_EQ(cp.u_ms_3d.size(), 2 * wn);
    for (std::size_t k = 0; k < 2; ++k) {
        const std::vector<double> cropped_level(cp.u_ms_3d.begin() + k * wn, cp.u_ms_3d.begin() + (k + 1) * wn);
        EXPECT_TRUE(same_bits(cropped_level, cut(level(p.u_ms_3d, k)))) << "cropped u, level " << k;
    }

    const auto apcp = vorlant_products::windowed_decoder::decode_apcp_hour(kModel, bytes, kAt);
    ASSERT_TRUE(apcp) << row.name << ": " << apcp.error().message();
    ASSERT_EQ(apcp->windows.size(), 1u);
    EXPECT_EQ(apcp->windows[0].window_hours, 6);
    expect_at(apcp->windows[0].values, want.fields[kTp], at, "windowed precipitation");
    const auto snapshot = vorlant_products::windowed_decoder::decode_surface_snapshot_hour(kModel, bytes, kAt);
    ASSERT_TRUE(snapshot) << row.name << ": " << snapshot.error().message();
    ASSERT_TRUE(snapshot->t2_k && snapshot->rh2_pct);
    expect_at(*snapshot->t2_k, want.fields[kT2], at, "windowed 2 m temperature");
    expect_at(*snapshot->rh2_pct, want.fields[kRh2], at, "windowed 2 m humidity");
}

TEST(EncodingSweep, EveryLaneDecodesEveryEncodingAsEcCodes) {
    if (sweep_dir().empty()) GTEST_SKIP() << "ENCODING_SWEEP_FIXTURES is not set (run through ctest)";
    std::map<std::string, vorlant_io::RunDecoding> runs;  // one per packing and fill, over its scanning orders
    std::size_t variants = 0;
    for (const Row& row : manifest()) {
        if (row.packing == "refused") continue;
        SCOPED_TRACE(row.name);
        const Bytes bytes = read_bytes(sweep_dir() / (row.name + ".grib2"));
        const auto parsed = tarnwell::grib2::parser::Grib2File::from_bytes(bytes);
        ASSERT_TRUE(parsed) << parsed.error().message();
        const Expected want = expected_of(row);
        ASSERT_EQ(want.fields.size(), parsed->messages.size());
        check_extraction(row, want, bytes, runs[row.packing + row.fill]);
        check_gridded(row, want, bytes);
        ++variants;
    }
    // 12 packings x 3 fills x 6 scanning orders.
    EXPECT_EQ(variants, 216u);
}

TEST(EncodingSweep, EveryLaneRefusesWhatItCannotDecodeNamingWhy) {
    if (sweep_dir().empty()) GTEST_SKIP() << "ENCODING_SWEEP_FIXTURES is not set (run through ctest)";
    std::size_t refusals = 0;
    for (const Row& row : manifest()) {
        if (row.packing != "refused") continue;
        SCOPED_TRACE(row.name);
        const Bytes bytes = read_bytes(sweep_dir() / (row.name + ".grib2"));
        const auto names_why = [&](const std::string& text) {
            EXPECT_NE(text.find(row.expect), std::string::npos) << text;
        };
        const auto extraction = load_extracted(bytes, extracted().size());
        ASSERT_FALSE(extraction);
        names_why(extraction.error().message());
        const auto one = load_extracted(bytes, 1);
        ASSERT_FALSE(one);
        names_why(one.error().message());
        const auto surface = vorlant_products::gridded::decode_surface(vorlant_core::ModelId::Gfs, bytes, kAt);
        ASSERT_FALSE(surface);
        names_why(surface.error().message());
        const auto pressure = vorlant_products::gridded::decode_pressure_with_shape(bytes, kAt, vorlant_base::MapEnvironment{});
        ASSERT_FALSE(pressure);
        names_why(pressure.error().message());
        const auto apcp = vorlant_products::windowed_decoder::decode_apcp_hour(kModel, bytes, kAt);
        ASSERT_FALSE(apcp);
        names_why(apcp.error().message());
        const auto snapshot = vorlant_products::windowed_decoder::decode_surface_snapshot_hour(kModel, bytes, kAt);
        ASSERT_FALSE(snapshot);
        names_why(snapshot.error().message());
        ++refusals;
    }
    EXPECT_EQ(refusals, 7u);
}

}  // namespace
