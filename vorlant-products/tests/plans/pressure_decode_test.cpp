// The isobaric decode on small hand-made files: common levels, level
// matching, the fallbacks of heights and moisture, the optional fields and
// their switch, and the error texts; validation against the surface grid.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "plans_test_support.hpp"
#include "tarnwell/grib2/parser.hpp"
#include "tarnwell/grib2/unpack.hpp"
#include "vorlant_products/plans/pressure_decode.hpp"

namespace {

using namespace plans_test;
using namespace vorlant_products::gridded;
using vorlant_base::MapEnvironment;

// Three points along a row and two rows, starting at latitude 40, longitude 250, one degree apart.
// The first two numbers are the shape and the next two the corner, so a case can change either one
// alone: {2, 2, 40, 250, 1, 0} has another shape, {3, 2, 45, 250, 1, 0} the same shape over
// another area.
const LatLonGridSpec kGrid{3, 2, 40, 250, 1, 0};
// Must stay the product of the two sizes in kGrid. The index arithmetic below rests on it: a
// volume is stored level after level, so level k, point i is element 6 * k + i, and element 12 is
// point 0 of the third level.
constexpr std::size_t kPoints = 6;

// One field on the given levels (Pa); the value at level p and point i is
// value(p) + i.
struct Field {
    // Category and number are what the error texts print, such as "category=2 number=3" for the v
    // wind. The tests also pick a field out by this pair.
    std::uint8_t category;
    std::uint8_t number;
    // The order here is the order of the messages in the file, so a test can list levels upward or
    // leave one out.
    std::vector<double> levels_pa;
    std::function<double(double)> value;
};

// Writes the messages field by field and, within a field, level by level as listed. The ramp has
// kPoints values whatever g is, so g must have six points too; grids of another shape are built
// with message() directly.
Bytes file_of(const std::vector<Field>& fields, const LatLonGridSpec& g = kGrid) {
    Bytes out;
    for (const Field& f : fields) {
        // The ramp starts at value(p) and rises by 1 per point. Height at 850 hPa starts at
        // (100000 - 85000) / 10 = 1500, so point 2 holds 1502, and a mix-up of points or levels
        // shows in the number.
        for (double p : f.levels_pa) append(out, message(g, isobaric(f.category, f.number, p), ramp(kPoints, f.value(p), 1)));
    }
    return out;
}

// In Pa, as the messages store levels. The decoded levels_hpa are in hPa, so this list comes out
// as 1000, 850, 500.
const std::vector<double> kThree{100000, 85000, 50000};
const auto kKelvin = [](double p) { return 273.15 + (p - 50000) / 5000; };  // 283.15 K at 1000 hPa .. 273.15 at 500
const auto kFive = [](double) { return 5.0; };

// The smallest set of fields that decodes: temperature, u wind, v wind, height and specific
// humidity. The order matters to callers: one test erases the first entry as the temperature, and
// the large-file test takes entries 1, 2 and 3 as u, v and height.
std::vector<Field> core(const std::vector<double>& levels) {
    return {{0, 0, levels, kKelvin},
            {2, 2, levels, kFive},
            {2, 3, levels, [](double) { return -2.0; }},
            {3, 5, levels, [](double p) { return (100000 - p) / 10; }},
            {1, 0, levels, [](double) { return 0.01; }}};
}

// Passes an empty environment unless a test gives one, so a variable set on the machine that runs
// the tests does not reach the switch of the optional fields through this argument.
Result<std::pair<PressureFields, GridShape>, ProductsError> decode(const Bytes& bytes,
                                                                  const MapEnvironment& env = MapEnvironment{}) {
    return decode_pressure_with_shape(bytes, {}, env);
}

struct PressureCase {
    const char* name;
    // A function and not the bytes themselves, so each file is built when its case runs.
    std::function<Bytes()> file;
    std::function<void(const PressureFields&)> check;  // null: fails with `error`
    // Compared with the whole message and not a part of it, so a change of wording in the decoder
    // has to be made here too.
    std::string error = {};
};

TEST(PressureDecode, LevelsFallbacksAndErrors) {
    // Takes the list by value and returns the changed copy, so calls can be nested:
    // with(without(core(kThree), 2, 2), ...) replaces the u wind and leaves the other fields as
    // they were.
    const auto with = [](std::vector<Field> fields, std::vector<Field> extra) {
        fields.insert(fields.end(), extra.begin(), extra.end());
        return fields;
    };
    // Drops the field on all its levels. To keep some of them, a case adds the field back through
    // `with` on a shorter list.
    const auto without = [](std::vector<Field> fields, std::uint8_t category, std::uint8_t number) {
        std::erase_if(fields, [&](const Field& f) { return f.category == category && f.number == number; });
        return fields;
    };
    // The reverse of the order expected back, so a decoder that kept the file's order would fail
    // the first case.
    const std::vector<double> upward{50000, 85000, 100000};
    // 85000.2 differs from 85000 by 0.2 Pa: the same level. 85000.25 differs
    // by exactly 0.25: another level.
    const std::vector<double> near{100000, 85000.2};
    // A quarter is exact in binary, so 85000.25 - 85000 is exactly 0.25 and the case tests the
    // limit itself, with no rounding to push it to one side.
    const std::vector<double> quarter_off{100000, 85000.25};
    // Builds a good 1000 hPa temperature message and then changes its template number. Lengths and
    // the other sections stay as they were, so the message still parses and fails when its values
    // are unpacked.
    const auto bad_drs = [] {
        // Data representation template 200 is not one the decoder unpacks.
        Bytes m = message(kGrid, isobaric(0, 0, 100000), ramp(kPoints, 280, 1));
        // The start of section 5: 16 + 21 + 72 + 34 = 143. The sum holds while message() writes
        // these sections with these lengths and no section 2.
        const std::size_t s5 = 16 + 21 + 72 + 34;  // sections 0, 1, 3, 4
        // Octets 10 and 11 of section 5 hold the template number, high byte first, so 0 and 200
        // give 200.
        m[s5 + 9] = 0;
        m[s5 + 10] = 200;
        return m;
    };
    // Gets the expected text from the unpacker itself, so the case checks that the decoder passes
    // the error on and does not fix the unpacker's wording.
    const auto unpack_text = [&] {
        const auto f = tarnwell::grib2::parser::Grib2File::from_bytes(bad_drs());
        return tarnwell::grib2::unpack::unpack_message(f->messages[0]).error().message();
    };
    const PressureCase cases[] = {
        {"levels listed upward come out highest pressure first, temperature in C",
         [&] { return file_of(core(upward)); },
         [](const PressureFields& p) {
             EXPECT_EQ(p.levels_hpa, (std::vector<double>{1000, 850, 500}));
             EXPECT_DOUBLE_EQ(p.temperature_c_3d[0], 10.0);   // 283.15 K
             EXPECT_DOUBLE_EQ(p.temperature_c_3d[12], 0.0);   // 273.15 K at 500 hPa
             // 3 levels of 6 points.
             EXPECT_EQ(p.temperature_c_3d.size(), 18u);
             EXPECT_DOUBLE_EQ(p.gh_m_3d[6 + 2], 1500 + 2);    // level 1 (850 hPa), point 2
             EXPECT_DOUBLE_EQ(p.qvapor_kgkg_3d[0], 0.010101010101010102);  // by hand: q / (1 - q)
             // The record carries its levels as a list; this decode leaves the pressure volume
             // unset.
             EXPECT_FALSE(p.pressure_3d_pa);
         }},
        {"moisture only on 1000 and 850: those levels only",
         [&] { return file_of(with(without(core(kThree), 1, 0), {{1, 0, {100000, 85000}, [](double) { return 0.01; }}})); },
         [](const PressureFields& p) { EXPECT_EQ(p.levels_hpa, (std::vector<double>{1000, 850})); }},
        {"winds on two of three temperature levels",
         [&] { return file_of(with(without(core(kThree), 2, 2), {{2, 2, {100000, 50000}, kFive}})); },
         [](const PressureFields& p) {
             // The v wind is on all three levels, but 850 hPa lacks u, so the level goes from
             // every volume. Both winds then have 2 * 6 = 12 values and stay in step.
             EXPECT_EQ(p.levels_hpa, (std::vector<double>{1000, 500}));
             EXPECT_EQ(p.u_ms_3d.size(), 12u);
             EXPECT_EQ(p.v_ms_3d.size(), 12u);
         }},
        {"levels 0.2 Pa apart match", [&] { return file_of(with(without(core({100000, 85000}), 2, 2), {{2, 2, near, kFive}})); },
         [](const PressureFields& p) { EXPECT_EQ(p.levels_hpa.size(), 2u); }},
        {"levels exactly 0.25 Pa apart do not",
         [&] { return file_of(with(without(core({100000, 85000}), 2, 2), {{2, 2, quarter_off, kFive}})); },
         [](const PressureFields& p) { EXPECT_EQ(p.levels_hpa, std::vector<double>{1000}); }},
        {"geopotential in place of height",
         [&] { return file_of(with(without(core(kThree), 3, 5), {{3, 4, kThree, [](double) { return 5000.0; }}})); },
         // by hand: 5000 m2/s2 / 9.80665
         [](const PressureFields& p) { EXPECT_DOUBLE_EQ(p.gh_m_3d[0], 509.85810648896415); }},
        {"dew point in place of specific humidity",
         [&] { return file_of(with(without(core(kThree), 1, 0), {{0, 6, kThree, [](double) { return 278.15; }}})); },
         // by hand (Python): Td 5 C at 850 hPa
         [](const PressureFields& p) { EXPECT_NEAR(p.qvapor_kgkg_3d[6], 0.006448222709275613, 1e-15); }},
        {"relative humidity with the temperature of the same level",
         [&] {
             return file_of(with(without(core(kThree), 1, 0), {{1, 1, kThree, [](double) { return 80.0; }}}));
         },
         [](const PressureFields& p) {
             // by hand: 0 C (273.15 K at point 0 of 500 hPa), RH 80 %: e = 6.112 * 0.8 hPa
             const double e = 6.112 * 0.8, r = 0.622 * e / (500 - e);
             // Element 12 is point 0 of 500 hPa. With e = 4.8896 hPa the ratio is about 0.00614.
             // At 0 C the saturation pressure is the bare 6.112 hPa, which is why this point can
             // be worked by hand.
             EXPECT_NEAR(p.qvapor_kgkg_3d[12], r, 1e-15);
         }},
        {"relative humidity at 1000 hPa without a temperature there",
         [&] {
             std::vector<Field> f = without(without(core(kThree), 1, 0), 0, 0);
             // The temperature is at 975 hPa where the humidity is at 1000. A level missing from a
             // core field is otherwise dropped quietly, but turning relative humidity into a
             // mixing ratio needs the temperature of that level, so here the decode fails.
             f.push_back({0, 0, {97500, 85000, 50000}, kKelvin});
             f.push_back({1, 1, kThree, [](double) { return 80.0; }});
             return file_of(f);
         },
         nullptr, "missing temperature level 100000 for RH fallback"},
        {"no humidity of any kind", [&] { return file_of(without(core(kThree), 1, 0)); }, nullptr,
         "missing pressure-level specific humidity/dewpoint/RH field for thermodynamics"},
        {"no height or geopotential", [&] { return file_of(without(core(kThree), 3, 5)); }, nullptr,
         "missing pressure-level height/geopotential field"},
        {"no temperature", [&] { return file_of(without(core(kThree), 0, 0)); }, nullptr,
         "missing GRIB records for discipline=0 category=0 number=0 level_type=100"},
        {"no v wind", [&] { return file_of(without(core(kThree), 2, 3)); }, nullptr,
         "missing GRIB records for discipline=0 category=2 number=3 level_type=100"},
        {"no level shared by every core field",
         [&] { return file_of(with(without(core({100000}), 2, 2), {{2, 2, {85000}, kFive}})); }, nullptr,
         "pressure family had no common thermodynamic levels"},
        {"only surface messages", [&] { return message(kGrid, at_surface(3, 0), ramp(kPoints, 1e5, 0)); }, nullptr,
         "pressure family had no isobaric GRIB messages"},
        // Before, a level of the grid's shape over another area was combined
        // point by point with the others.
        {"a temperature level on another grid of the same shape is left out",
         [&] {
             Bytes b = file_of(with(without(core(kThree), 0, 0), {{0, 0, {100000, 85000}, kKelvin}}));
             // Six points like the rest, but starting at latitude 45. Comparing sizes alone would
             // let it in; leaving it out makes 500 hPa a level without temperature, so the common
             // levels end at 850.
             append(b, message(LatLonGridSpec{3, 2, 45, 250, 1, 0}, isobaric(0, 0, 50000), ramp(kPoints, 273.15, 1)));
             return b;
         },
         [](const PressureFields& p) { EXPECT_EQ(p.levels_hpa, (std::vector<double>{1000, 850})); }},
        {"temperature levels on another grid placed first are set aside",
         [&] {
             Bytes b = file_of(without(core(kThree), 0, 0));
             append(b, message(kGrid, isobaric(0, 0, 100000), ramp(kPoints, 280, 1)));
             Bytes other = file_of({{0, 0, {85000, 50000}, kKelvin}}, LatLonGridSpec{3, 2, 45, 250, 1, 0});
             // The foreign levels now open the file, and they outnumber the one temperature level
             // on the record's grid. The expected result of 1000 hPa alone shows that neither the
             // first message nor the larger number of temperature levels decides the grid.
             b.insert(b.begin(), other.begin(), other.end());
             return b;
         },
         [](const PressureFields& p) { EXPECT_EQ(p.levels_hpa, std::vector<double>{1000}); }},
        // Before, any isobaric message of another shape failed the whole
        // record ("pressure family contained inconsistent grid shapes").
        {"an isobaric message of a field nobody needs on a grid of another shape",
         [&] {
             Bytes b = file_of(core(kThree));
             // Category 19 is not among the fields the decode asks for, so its 2x2 shape must not
             // matter. The ramp has 4 values to fit that grid.
             append(b, message(LatLonGridSpec{2, 2, 40, 250, 1, 0}, isobaric(19, 0, 50000), ramp(4, 0, 1)));
             return b;
         },
         [](const PressureFields& p) { EXPECT_EQ(p.levels_hpa, (std::vector<double>{1000, 850, 500})); }},
        {"a temperature level on a grid of another shape, placed first, is set aside",
         [&] {
             // Its values start at 0 K. If it were taken for 500 hPa in place of the record's own
             // message, point 0 would read -273.15 C and not the 0.0 checked below.
             Bytes b = message(LatLonGridSpec{2, 2, 40, 250, 1, 0}, isobaric(0, 0, 50000), ramp(4, 0, 1));
             const Bytes rest = file_of(core(kThree));
             b.insert(b.end(), rest.begin(), rest.end());
             return b;
         },
         [](const PressureFields& p) {
             EXPECT_EQ(p.levels_hpa, (std::vector<double>{1000, 850, 500}));
             EXPECT_DOUBLE_EQ(p.temperature_c_3d[12], 0.0);  // the record's own 500 hPa level
         }},
        {"the only temperature levels on a grid of another shape are named",
         [&] {
             Bytes b = file_of(without(core(kThree), 0, 0));
             // The sole temperature message is on the 2x2 grid. The error therefore says both that
             // the field is missing and why one was passed over, with its corners: 40, 250 to 39,
             // 251, one step down and one across.
             append(b, message(LatLonGridSpec{2, 2, 40, 250, 1, 0}, isobaric(0, 0, 50000), ramp(4, 0, 1)));
             return b;
         },
         nullptr,
         "missing GRIB records for discipline=0 category=0 number=0 level_type=100; one was set aside: it lies on "
         "another grid: 2x2 points of template 3.0 from 40, 250 to 39, 251"},
        {"a temperature level with fewer values than the grid",
         [&] {
             Bytes b = file_of(with(without(core(kThree), 0, 0), {{0, 0, {100000, 85000}, kKelvin}}));
             // The grid is the record's own, so this message is not set aside like one on a
             // foreign grid. Five values for six points fail the whole decode, though 1000 and 850
             // hPa would be enough for a record.
             append(b, message(kGrid, isobaric(0, 0, 50000), ramp(kPoints - 1, 273.15, 0)));
             return b;
         },
         nullptr, "invalid field data length: expected 6, got 5"},
        {"a temperature level that cannot be unpacked",
         [&] {
             Bytes b = file_of(without(core(kThree), 0, 0));
             // The message is on the right grid and level, so it is chosen and then fails to
             // unpack. The decoder puts "grib error: " before the unpacker's text.
             append(b, bad_drs());
             return b;
         },
         nullptr, "grib error: " + unpack_text()},
    };
    for (const PressureCase& c : cases) {
        // Names the case in a failure, since all of them share the lines below. A failed ASSERT
        // leaves the test at once, so the cases after it do not run.
        SCOPED_TRACE(c.name);
        const auto decoded = decode(c.file());
        if (!c.check) {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
        // Holds for the cases with foreign messages as well: the shape is that of the record's
        // grid even when the file opens with a 2x2 message.
        EXPECT_EQ(decoded->second, (GridShape{3, 2}));
        c.check(decoded->first);
    }
}

TEST(PressureDecode, OptionalFieldsTheirAlternativesAndTheirSwitch) {
    std::vector<Field> fields = core(kThree);
    fields.push_back({2, 8, kThree, [](double) { return -0.5; }});                 // vertical velocity
    fields.push_back({1, 23, kThree, [](double) { return 1e-5; }});                // cloud ice, second number
    fields.push_back({1, 74, kThree, [](double) { return 2e-5; }});                // graupel, second number
    // On two of the three core levels. Optional fields do not take part in choosing the common
    // levels, so this one is dropped and 500 hPa stays.
    fields.push_back({2, 10, {100000, 85000}, [](double) { return 1e-4; }});      // vorticity, one level short
    const Bytes file = file_of(fields);

    // The switch does not need a known word for yes: "anything" leaves the optional fields on as
    // well.
    for (const char* on : {"", "1", "yes", "anything", " TRUE "}) {
        SCOPED_TRACE(on);
        const auto d = decode(file, MapEnvironment{{"VORLANT_PRESSURE_OPTIONAL_FIELDS", on}});
        ASSERT_TRUE(d) << d.error().message();
        const PressureFields& p = d->first;
        ASSERT_TRUE(p.omega_pa_s_3d && p.cloud_ice_kgkg_3d && p.graupel_kgkg_3d);
        EXPECT_DOUBLE_EQ((*p.cloud_ice_kgkg_3d)[0], 1e-5);
        // Element 17 is 2 * 6 + 5, the last point of the last level, where the ramp has added 5.
        EXPECT_DOUBLE_EQ((*p.graupel_kgkg_3d)[17], 2e-5 + 5);
        // A level short: the optional field is left out, the rest decode.
        EXPECT_FALSE(p.absolute_vorticity_s_3d);
        // None of these three was written to the file. Their absence is not an error, unlike that
        // of a core field.
        EXPECT_FALSE(p.cloud_liquid_kgkg_3d || p.rain_kgkg_3d || p.snow_kgkg_3d);
    }
    EXPECT_TRUE(decode(file)->first.omega_pa_s_3d);  // unset
    // The words that switch off are matched without regard to case or to blanks around them. The
    // record itself still decodes; it just lacks the optional volumes.
    for (const char* off : {"  Off  ", "0", "no", "FALSE"}) {
        SCOPED_TRACE(off);
        const auto d = decode(file, MapEnvironment{{"VORLANT_PRESSURE_OPTIONAL_FIELDS", off}});
        ASSERT_TRUE(d);
        EXPECT_FALSE(d->first.omega_pa_s_3d || d->first.cloud_ice_kgkg_3d || d->first.graupel_kgkg_3d);
    }
}

TEST(PressureDecode, OneMessageALevelTheEarlierOfEquals) {
    // Before, both messages of 500 hPa came, and the record's common levels
    // held 500 hPa twice; the chooser keeps one, the earlier of equals.
    std::vector<Field> rest = core(kThree);
    // Relies on core() listing the temperature first.
    rest.erase(rest.begin());  // the temperature, written below
    Bytes b = file_of(rest);
    // The two 500 hPa messages stand first and last, with other levels between them, so a check of
    // neighbours alone would not find the pair. Step 0 gives one value at all points.
    append(b, message(kGrid, isobaric(0, 0, 50000), ramp(kPoints, 273.15, 0)));
    append(b, message(kGrid, isobaric(0, 0, 100000), ramp(kPoints, 283.15, 0)));
    append(b, message(kGrid, isobaric(0, 0, 85000), ramp(kPoints, 280.15, 0)));
    append(b, message(kGrid, isobaric(0, 0, 50000), ramp(kPoints, 300, 0)));
    const auto decoded = decode(b);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->first.levels_hpa, (std::vector<double>{1000, 850, 500}));
    // 273.15 K from the earlier message gives 0.0. Had the later one won, 300 K would give 26.85.
    EXPECT_DOUBLE_EQ(decoded->first.temperature_c_3d[12], 0.0);
}

// The archive road of the pressure record is the loader's archive source
// with the wants of the GRIB road: the levels every core field has, the
// temperature in C, the specific humidity as a mixing ratio, the height of
// the geopotential, the vertical velocity where every level has it.
TEST(PressureDecode, AnArchiveRecordHoldsTheArchivesLevels) {
    // The archive files are not built here, so without the variable that names their directory the
    // test is skipped and not failed.
    const char* dir = std::getenv("VORLANT_ARCHIVE_FIXTURES");
    if (dir == nullptr) GTEST_SKIP() << "VORLANT_ARCHIVE_FIXTURES is not set";
    const std::vector<double> levels{1000, 850, 700, 500, 400, 300, 250, 200, 150, 100, 50};
    for (const char* name : {"global_nc4", "global_cdf2"}) {
        SCOPED_TRACE(name);
        const auto decoded = decode_pressure(vorlant_core::ModelId::Aifs,
                                             read_bytes(std::filesystem::path(dir) / (std::string(name) + ".nc")), {});
        ASSERT_TRUE(decoded) << decoded.error().message();
        const PressureFields& p = decoded->first;
        EXPECT_EQ(p.levels_hpa, levels);
        // Reference values are raw 8-byte doubles, one file per variable and level, such as
        // t850.f64 in the directory named after the archive.
        const auto reference = [&](const std::string& variable) {
            return read_bytes(std::filesystem::path(dir) / "ref" / name / (variable + ".f64"));
        };
        const std::size_t points = decoded->second.nx * decoded->second.ny;
        ASSERT_EQ(p.temperature_c_3d.size(), levels.size() * points);
        for (std::size_t k = 0; k < levels.size(); ++k) {
            const std::string level = fmt::format("{}", levels[k]);
            const Bytes t = reference("t" + level), q = reference("q" + level), z = reference("z" + level);
            ASSERT_EQ(t.size(), 8 * points);
            for (std::size_t i = 0; i < points; ++i) {
                double tk, qk, zk;
                // Copied byte by byte because a byte buffer need not be aligned for double. The
                // values are read in the byte order of the machine.
                std::memcpy(&tk, t.data() + 8 * i, 8);
                std::memcpy(&qk, q.data() + 8 * i, 8);
                std::memcpy(&zk, z.data() + 8 * i, 8);
                const std::size_t at = k * points + i;
                // Exact, since the decoder is expected to do this one subtraction on the same
                // stored value. The two divisions below are allowed a few units in the last place.
                EXPECT_EQ(p.temperature_c_3d[at], tk - 273.15);
                EXPECT_DOUBLE_EQ(p.qvapor_kgkg_3d[at], qk / (1 - qk));  // by hand: r = q / (1 - q)
                EXPECT_DOUBLE_EQ(p.gh_m_3d[at], zk / 9.80665);
            }
        }
        // The classic file lacks w at 500 hPa.
        EXPECT_EQ(p.omega_pa_s_3d.has_value(), std::string_view(name) == "global_nc4");
    }
}

TEST(PressureDecode, ValidationAgainstTheSurfaceGrid) {
    const auto decoded = decode(file_of(core(kThree)));
    ASSERT_TRUE(decoded);
    // A copy that can be changed. The steps below alter it one after another and do not undo
    // anything, so their order matters.
    PressureFields p = decoded->first;
    EXPECT_TRUE(validate_pressure_decode_against_surface(p, GridShape{3, 2}, 3, 2));
    EXPECT_TRUE(validate_pressure_decode_against_surface(p, std::nullopt, 3, 2));
    // 3x2 and 2x3 both have 6 points, so lengths cannot tell them apart; the known shape can.
    EXPECT_EQ(validate_pressure_decode_against_surface(p, GridShape{3, 2}, 2, 3).error().message(),
              "pressure decode shape 3x2 did not match surface shape 2x3");
    // A cached record has no shape: only lengths are compared.
    EXPECT_EQ(validate_pressure_decode_against_surface(p, std::nullopt, 2, 3).has_value(), true);
    // A 2x2 surface needs 3 * 4 = 12 values per volume, and the volumes hold 18.
    EXPECT_EQ(validate_pressure_decode_against_surface(p, std::nullopt, 2, 2).error().message(),
              "pressure decode fields did not match the surface grid shape");
    p.pressure_3d_pa = std::vector<double>(5);  // not compared
    EXPECT_TRUE(validate_pressure_decode_against_surface(p, std::nullopt, 3, 2));
    // One short of 18. Unlike a wrong core field, a wrong optional field is named in the text.
    p.snow_kgkg_3d = std::vector<double>(17);
    EXPECT_EQ(validate_pressure_decode_against_surface(p, std::nullopt, 3, 2).error().message(),
              "pressure decode optional field snow_kgkg_3d did not match the surface grid shape");
    // Now the temperature and the snow are both wrong. The text for the core fields comes back, so
    // those are checked before the optional ones.
    p.temperature_c_3d.resize(12);
    EXPECT_EQ(validate_pressure_decode_against_surface(p, std::nullopt, 3, 2).error().message(),
              "pressure decode fields did not match the surface grid shape");
}

// An hour's file is large: its messages are parsed side by side. The volumes
// are those of its stored values, level by level, as on a small file; a
// message that fails anywhere in the file fails the decode with that
// message's own text, as parsing the whole buffer in one go gives it.
TEST(PressureDecode, ALargeFileDecodesAsItsValuesAndFailsAsAWhole) {
    const LatLonGridSpec grid{512, 260, 50, 240, 0.1, 0};  // 1 MiB of values per message
    const std::size_t points = std::size_t{grid.nx} * grid.ny;
    const std::vector<Field> fields = core({100000, 92500, 85000, 70000});
    const auto stored = [&](const Field& f, double p) { return ramp(points, f.value(p), 1e-3); };
    Bytes bytes;
    // Lies between the messages and begins like the "GRIB" mark without completing it, so the
    // search for the next message must compare all four letters and carry on past it.
    const Bytes junk{'x', 'G', 'R', 'I', 'Z'};
    for (const Field& f : fields) {
        for (double p : f.levels_pa) {
            append(bytes, message(grid, isobaric(f.category, f.number, p), stored(f, p)));
            append(bytes, junk);
        }
    }
    // 5 fields on 4 levels make 20 messages of about 1 MiB each. The check keeps the file large if
    // the grid or the levels are cut down later.
    ASSERT_GE(bytes.size(), std::size_t{16} << 20);

    const auto decoded = decode(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    const PressureFields& r = decoded->first;
    EXPECT_EQ(r.levels_hpa, (std::vector<double>{1000, 925, 850, 700}));
    // The fields that come out as they were stored, so they can be compared bit for bit.
    // Temperature changes its unit and is checked on its own below.
    const std::pair<const Field*, const std::vector<double>*> plain[] = {
        {&fields[1], &r.u_ms_3d}, {&fields[2], &r.v_ms_3d}, {&fields[3], &r.gh_m_3d}};
    for (const auto& [field, volume] : plain) {
        ASSERT_EQ(volume->size(), 4 * points);
        for (std::size_t k = 0; k < 4; ++k) {
            // The levels were listed highest pressure first, which is also the order of the
            // volume, so k serves for both.
            const auto want = stored(*field, field->levels_pa[k]);
            EXPECT_TRUE(same_bits(std::span(*volume).subspan(k * points, points), want))
                << "field " << int(field->number) << " level " << k;
        }
    }
    for (std::size_t k = 0; k < 4; ++k) {
        const auto kelvin = stored(fields[0], fields[0].levels_pa[k]);
        // A sample of 134 points per level. The step shares no factor with the row length of 512,
        // so the sample moves across the columns.
        for (std::size_t i = 0; i < points; i += 997) {
            ASSERT_EQ(r.temperature_c_3d[k * points + i], kelvin[i] - 273.15) << k << " " << i;
        }
    }

    // The last message has a section too short to be one: the text names its
    // offset in the whole file, not in the message.
    Bytes broken = bytes;
    // Taken before the append, so this is the offset at which the broken message starts.
    const std::size_t at = broken.size();
    append(broken, tarnwell_test::message({tarnwell_test::section(3, 4)}));
    // Parsing the whole buffer in one go gives the text that the decode must repeat after its own
    // prefix.
    const auto whole = tarnwell::grib2::parser::Grib2File::from_bytes(broken);
    ASSERT_FALSE(whole);
    const auto failed = decode(broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "grib error: " + ProductsError(whole.error()).message());
    // The comparison above would also pass if both texts held the same wrong offset, so the offset
    // is checked by itself. Section 0 takes 16 bytes, so the short section starts at at + 16.
    EXPECT_NE(failed.error().message().find(fmt::format("Invalid section 3 length: 4 at offset {}", at + 16)),
              std::string::npos)
        << failed.error().message();
}

}  // namespace
