// Extracted fields against ecCodes' reading of the same bytes: every GRIB2
// file of python-grib-doc and the generated comparison set of the GRIB2
// decoder (its tests/fixtures/make_grib_fixtures.py). ecCodes' values and
// the coordinates of codes_grib_get_data, both in storage order, are the
// reference; the row order of extracted fields (points stored column after
// column laid out row after row, rows scanned in -i reversed, rows stored
// south to north flipped, longitudes above 180 less 360, full-circle rows of
// latitude/longitude grids starting at their westernmost point) is applied
// to them here, and every point must then agree: values to 1e-6 relative
// with NaN exactly where ecCodes reports a missing value, coordinates to
// 1e-4 degrees (the fields hold 32-bit floats).
//
// ecCodes 2.28 gets some grids wrong (it ignores the row direction of
// projected grids, the rotation of rotated grids, cones that open to the
// south, and pairs alternate rows in plain row order); the coordinates then
// come from PROJ, which the generator stores beside such messages, or are
// brought into storage order.

#include <eccodes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "eccodes_reliability.hpp"
#include "tarnwell/grib2/grid.hpp"
#include "vorlant_io/field_loader.hpp"

namespace fs = std::filesystem;
using tarnwell::grib2::parser::Grib2File;
using tarnwell::grib2::parser::Grib2Message;
using tarnwell::grib2::parser::GridDefinition;
using tarnwell_test::eccodes_geometry_reliable;

namespace {

constexpr double kMissing = -1.2345e33;
const fs::path kExamples = "/usr/share/doc/python-grib-doc/examples";

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<std::vector<double>> doubles_beside(const fs::path& message, const char* extension) {
    fs::path path = message;
    path.replace_extension(extension);
    if (!fs::exists(path)) return std::nullopt;
    const auto bytes = read_file(path);
    std::vector<double> out(bytes.size() / 8);
    std::memcpy(out.data(), bytes.data(), out.size() * 8);
    return out;
}

struct Reference {
    std::vector<double> values;
    std::vector<double> lat, lon;  // empty: no trustworthy coordinates
};

void reverse_odd_rows(std::vector<double>& v, std::size_t nx) {
    for (std::size_t r = 1; (r + 1) * nx <= v.size(); r += 2) std::reverse(v.begin() + r * nx, v.begin() + (r + 1) * nx);
}

Reference reference_for(const fs::path& file, const Grib2Message& m, codes_handle* h) {
    Reference ref;
    const std::size_t n = m.grid.num_points;
    const auto& drs = m.data_representation;
    if (drs.template_number == 41 && drs.bits_per_value < 8) {
        // ecCodes aborts on PNG images of less than 8 bits; the generator
        // decoded them with PIL. Their grids are plain latitude/longitude.
        ref.values = doubles_beside(file, ".values").value_or(std::vector<double>{});
        return ref;
    }
    codes_set_double(h, "missingValue", kMissing);
    ref.values.resize(n);
    std::size_t count = n;
    EXPECT_EQ(codes_get_double_array(h, "values", ref.values.data(), &count), 0);
    for (double& v : ref.values) {
        if (v == kMissing) v = std::nan("");
    }
    if (!eccodes_geometry_reliable(m.grid)) {
        if (const auto proj = doubles_beside(file, ".latlon")) {
            ref.lat.assign(proj->begin(), proj->begin() + n);
            ref.lon.assign(proj->begin() + n, proj->end());
        }
        return ref;
    }
    ref.lat.resize(n);
    ref.lon.resize(n);
    std::vector<double> values(n);
    EXPECT_EQ(codes_grib_get_data(h, ref.lat.data(), ref.lon.data(), values.data()), 0);
    // With alternate rows reversed (0x10) ecCodes' iterator gives the
    // coordinates in plain row order; in storage order every odd row runs
    // the other way.
    if ((m.grid.scanning_mode & 0x10) && !(m.grid.scanning_mode & 0x20)) {
        reverse_odd_rows(ref.lat, m.grid.nx);
        reverse_odd_rows(ref.lon, m.grid.nx);
    }
    if (m.grid.template_number == 90) {
        // ecCodes puts the points off the earth's disk at (0, 0).
        for (std::size_t i = 0; i < n; ++i) {
            if (ref.lat[i] == 0 && ref.lon[i] == 0) ref.lat[i] = ref.lon[i] = std::nan("");
        }
    }
    return ref;
}

// The row order of extracted fields, written out again from its
// description, on lists in storage order.
void expected_row_order(const GridDefinition& g, std::vector<double>& values, std::vector<double>& lat,
                        std::vector<double>& lon) {
    const std::size_t nx = g.nx, ny = g.ny;
    const bool coords = !lat.empty();
    std::vector<std::vector<double>*> lists{&values};
    if (coords) lists.insert(lists.end(), {&lat, &lon});
    const auto row = [&](std::vector<double>& v, std::size_t r) { return v.begin() + r * nx; };
    if (g.scanning_mode & 0x20) {
        // Column after column: point a of row b is stored at a * ny + b
        // (every other column the other way with 0x10), then rows as below.
        for (auto* v : lists) {
            std::vector<double> rows(v->size());
            for (std::size_t a = 0; a < nx; ++a) {
                for (std::size_t b = 0; b < ny; ++b) {
                    const bool back = (g.scanning_mode & 0x10) && a % 2 == 1;
                    rows[b * nx + a] = (*v)[a * ny + (back ? ny - 1 - b : b)];
                }
            }
            *v = std::move(rows);
        }
        if (g.scanning_mode & 0x80) {
            for (std::size_t r = 0; r < ny; ++r) {
                for (auto* v : lists) std::reverse(row(*v, r), row(*v, r + 1));
            }
        }
    } else {
        for (std::size_t r = 0; r < ny; ++r) {
            const bool west = g.scanning_mode & 0x80, alternate = (g.scanning_mode & 0x10) && r % 2 == 1;
            if (west != alternate) {
                for (auto* v : lists) std::reverse(row(*v, r), row(*v, r + 1));
            }
        }
    }
    if (g.scanning_mode & 0x40) {
        for (auto* v : lists) {
            for (std::size_t r = 0; r < ny / 2; ++r) std::swap_ranges(row(*v, r), row(*v, r + 1), row(*v, ny - 1 - r));
        }
    }
    if (!coords) return;
    for (double& x : lon) x = x > 180 ? x - 360 : x;
    const bool lat_lon = g.template_number == 0 || g.template_number == 40;
    // One lap of the globe: nx steps of the first step.
    double step = std::fabs(lon[1] - lon[0]);
    if (step > 180) step = 360 - step;
    if (!lat_lon || nx * step < 360 - step / 2) return;
    for (std::size_t r = 0; r < ny; ++r) {
        for (std::size_t k = 1; k < nx; ++k) {
            if (lon[r * nx + k] < lon[r * nx + k - 1]) {
                for (auto* v : lists) std::rotate(row(*v, r), row(*v, r) + k, row(*v, r + 1));
                break;
            }
        }
    }
}

double wrapped(double d) {
    d = std::fmod(d, 360.0);
    if (d > 180) d -= 360;
    if (d <= -180) d += 360;
    return d;
}

void compare(const vorlant_core::SelectedField2D& field, const Reference& ref) {
    ASSERT_EQ(field.values.size(), ref.values.size());
    double largest = 0;
    for (double v : ref.values) {
        if (!std::isnan(v)) largest = std::max(largest, std::fabs(v));
    }
    std::size_t bad_values = 0, bad_points = 0;
    for (std::size_t i = 0; i < ref.values.size(); ++i) {
        const double want = ref.values[i], got = field.values[i];
        const bool ok = std::isnan(want) ? std::isnan(got) : std::fabs(got - want) <= 1e-6 * std::fabs(want) + 1e-9 * largest;
        if (!ok && bad_values++ < 3) ADD_FAILURE() << "value " << i << ": " << got << " vs " << want;
    }
    EXPECT_EQ(bad_values, 0u);
    if (ref.lat.empty()) return;
    for (std::size_t i = 0; i < ref.lat.size(); ++i) {
        const double la = field.grid.lat[i], lo = field.grid.lon[i];
        bool ok;
        if (std::isnan(ref.lat[i]) || std::isnan(la)) {
            ok = std::isnan(ref.lat[i]) == std::isnan(la);
        } else {
            ok = std::fabs(la - ref.lat[i]) <= 1e-4 &&
                 (std::fabs(ref.lat[i]) > 90 - 1e-9 || std::fabs(wrapped(lo - ref.lon[i])) <= 1e-4);
        }
        if (!ok && bad_points++ < 3) {
            ADD_FAILURE() << "point " << i << ": (" << la << ", " << lo << ") vs (" << ref.lat[i] << ", " << ref.lon[i] << ")";
        }
    }
    EXPECT_EQ(bad_points, 0u);
}

// The message holding field `index` of a file, its field relabelled 2 m
// temperature (discipline 0, product template 4.0 of parameter 0/0 at 2 m
// above ground) and any other field of the message 3 m above ground: the
// field loader then reads that field, whatever it was, as a 2 m temperature
// want, and nothing else of the message.
std::vector<std::uint8_t> as_2m_temperature(std::span<const std::uint8_t> bytes, std::size_t index) {
    const auto ranges = Grib2File::message_ranges(bytes).value();
    for (const auto range : ranges) {
        const std::size_t fields = Grib2File::headers_from_bytes(range).value().messages.size();
        if (index >= fields) {
            index -= fields;
            continue;
        }
        std::vector<std::uint8_t> out(range.begin(), range.end());
        out[6] = 0;  // section 0 octet 7: discipline
        std::size_t section4 = 0;
        for (std::size_t at = 16; at + 5 <= out.size() && std::memcmp(&out[at], "7777", 4) != 0;) {
            const std::size_t length = (std::size_t{out[at]} << 24) | (std::size_t{out[at + 1]} << 16) |
                                       (std::size_t{out[at + 2]} << 8) | out[at + 3];
            if (out[at + 4] == 4 && length >= 29) {
                const auto octet = [&](std::size_t n) -> std::uint8_t& { return out[at + n - 1]; };
                octet(8) = octet(9) = 0;    // template 4.0
                octet(10) = octet(11) = 0;  // temperature
                octet(23) = 103;            // above ground
                octet(24) = 0;
                octet(25) = octet(26) = octet(27) = 0;
                octet(28) = section4 == index ? 2 : 3;
                octet(29) = 255;  // no second surface
                ++section4;
            }
            if (length < 5) break;
            at += length;
        }
        return out;
    }
    return {};
}

// Field `index` of a file through the field loader, as a 2 m temperature.
vorlant_io::Result<vorlant_core::SelectedField2D, vorlant_io::IoError> load_field(std::span<const std::uint8_t> bytes,
                                                                                std::size_t index) {
    const vorlant_io::FieldWant want = vorlant_io::FieldWant::of(vorlant_core::FieldSelector{
        vorlant_core::CanonicalField::Temperature, vorlant_core::VerticalSelector::height_above_ground(2), {}});
    auto loaded = vorlant_io::load_fields_from_bytes<float>(vorlant_core::ModelId::Gfs, as_2m_temperature(bytes, index),
                                                            std::nullopt, std::span(&want, 1), vorlant_io::ReadAt{});
    if (!loaded) return vorlant_base::fail(std::move(loaded).error());
    if (loaded->fields.size() != 1) {
        const std::string* why = loaded->why_refused(want);
        return vorlant_base::fail(vorlant_io::IoError::Grib{why ? *why : std::string("no field")});
    }
    return *vorlant_io::selected_field(std::move(loaded->fields[0]));
}

struct Counts {
    std::size_t compared = 0;
    std::size_t with_coordinates = 0;
};

void compare_file(const fs::path& file, Counts& counts) {
    SCOPED_TRACE(file.string());
    const auto bytes = read_file(file);
    const auto parsed = Grib2File::from_bytes(bytes);
    if (!parsed) return;  // GRIB edition 1
    codes_grib_multi_support_on(nullptr);
    FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<codes_handle*> handles;
    int err = 0;
    while (codes_handle* h = codes_handle_new_from_file(nullptr, f, PRODUCT_GRIB, &err)) handles.push_back(h);
    std::fclose(f);
    codes_grib_multi_support_off(nullptr);
    const auto& messages = parsed->messages;
    EXPECT_EQ(messages.size(), handles.size());
    // A few fields of each file, and one of each very large grid.
    const std::size_t points = messages.empty() ? 0 : messages.front().grid.num_points;
    const std::size_t wanted = points > 1'000'000 ? 1 : 6;
    const std::size_t step = std::max<std::size_t>(1, messages.size() / wanted);
    for (std::size_t i = 0; i < std::min(messages.size(), handles.size()); i += step) {
        SCOPED_TRACE("field " + std::to_string(i + 1));
        const Grib2Message& m = messages[i];
        const auto field = load_field(bytes, i);
        if (m.grid.is_reduced || m.grid.nx == 0 || m.grid.ny == 0) {
            // Rows of different lengths, or spectral coefficients, make no
            // nx x ny grid.
            ASSERT_FALSE(field);
            EXPECT_TRUE(field.error().message().starts_with("invalid grid shape")) << field.error().message();
            continue;
        }
        if (tarnwell::grib2::grid::grid_latlon(m.grid).latitudes.empty()) {
            ASSERT_FALSE(field);
            EXPECT_EQ(field.error().message(), "grid coordinates could not be derived for selector 'temperature@2m_agl'");
            continue;
        }
        ASSERT_TRUE(field) << field.error().message();
        Reference ref = reference_for(file, m, handles[i]);
        ASSERT_FALSE(ref.values.empty()) << "no independent values";
        expected_row_order(m.grid, ref.values, ref.lat, ref.lon);
        compare(*field, ref);
        ++counts.compared;
        counts.with_coordinates += !ref.lat.empty();
    }
    for (codes_handle* h : handles) codes_handle_delete(h);
}

std::vector<fs::path> files_in(const fs::path& dir, std::string_view suffix) {
    std::vector<fs::path> out;
    if (!fs::is_directory(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.is_regular_file() && e.path().string().ends_with(suffix)) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ExtractionAgainstEccodes, PythonGribDocFiles) {
    Counts counts;
    for (const fs::path& file : files_in(kExamples, "")) compare_file(file, counts);
    // NDFD (Lambert, scanning 0x50), wave heights (Mercator, 0x50), eta (0x40), GFS, …
    EXPECT_GE(counts.compared, 40u);
    EXPECT_GE(counts.with_coordinates, 40u);
}

TEST(ExtractionAgainstEccodes, GeneratedSet) {
    const char* dir = std::getenv("TARNWELL_GRIB_FIXTURES");
    ASSERT_NE(dir, nullptr) << "TARNWELL_GRIB_FIXTURES names the generated set";
    Counts counts;
    for (const fs::path& file : files_in(dir, ".grib2")) compare_file(file, counts);
    EXPECT_GE(counts.compared, 80u);
    EXPECT_GE(counts.with_coordinates, 70u);
}

}  // namespace
