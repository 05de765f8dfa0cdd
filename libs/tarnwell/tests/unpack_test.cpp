// Unpacking on hand-made data sections. (Every packing is also compared with
// ecCodes on real and generated messages in eccodes_compare_test.cpp.)

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "grib_builder.hpp"
#include "tarnwell/grib2/parser.hpp"
#include "tarnwell/grib2/tables.hpp"
#include "tarnwell/grib2/unpack.hpp"

using namespace tarnwell_test;
using tarnwell::grib2::parser::DataRepresentation;
using tarnwell::grib2::parser::Grib2File;
using tarnwell::grib2::parser::Grib2Message;
using tarnwell::grib2::unpack::unpack_message;
using Values = std::vector<double>;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

Grib2Message field(std::uint32_t points, DataRepresentation drs, std::vector<std::uint8_t> data) {
    Grib2Message m;
    m.grid.num_points = points;
    m.grid.nx = points;
    m.grid.ny = 1;
    m.data_representation = drs;
    m.data = std::move(data);
    return m;
}

// `m` with section 6's bitmap: point i holds a value where bitmap[i] is set.
Grib2Message with_bitmap(Grib2Message m, std::vector<bool> bitmap) {
    m.bitmap = std::move(bitmap);
    return m;
}

DataRepresentation simple(std::uint8_t bits, float reference = 0.0f, std::int16_t e = 0, std::int16_t d = 0,
                          std::uint16_t template_number = 0) {
    DataRepresentation drs;
    drs.template_number = template_number;
    drs.bits_per_value = bits;
    drs.reference_value = reference;
    drs.binary_scale = e;
    drs.decimal_scale = d;
    return drs;
}

// Complex packing in two groups: references of 4 bits, widths of 2 bits,
// lengths 5 + increment (4 bits) and a last group of 3.
DataRepresentation two_groups() {
    DataRepresentation drs = simple(4, 0.0f, 0, 0, 2);
    drs.num_groups = 2;
    drs.group_width_bits = 2;
    drs.group_length_bits = 4;
    drs.group_length_reference = 5;
    drs.group_length_increment = 1;
    drs.last_group_length = 3;
    return drs;
}

// Spatial differencing of order 2 (first values and minimum in one octet
// each) over one group of four 8-bit values.
DataRepresentation one_group_of_second_order_differences() {
    DataRepresentation drs = simple(8, 0.0f, 0, 0, 3);
    drs.num_groups = 1;
    drs.group_width_reference = 8;
    drs.last_group_length = 4;
    drs.spatial_order = 2;
    drs.spatial_octets = 1;
    return drs;
}

void expect_values(const tarnwell::grib2::unpack::ValuesResult& got, const Values& want) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (std::isnan(want[i])) EXPECT_TRUE(std::isnan((*got)[i])) << i;
        else EXPECT_DOUBLE_EQ((*got)[i], want[i]) << i;
    }
}

std::string unpack_error(const Grib2Message& m) {
    auto r = unpack_message(m);
    EXPECT_FALSE(r.has_value());
    return r ? std::string("(unpacked)") : r.error().message();
}

TEST(Unpack, SimplePacking) {
    // 12 bits in 4 octets: two values; the spare 8 bits make none.
    expect_values(unpack_message(field(2, simple(12), {0x00, 0x10, 0x02, 0xFF})), {1, 2});
    // 4 bits in 2 octets for 3 points: four integers, trimmed to three.
    expect_values(unpack_message(field(3, simple(4, 1.0f, 1, 1), {0x12, 0x34})), {0.3, 0.5, 0.7});
    // Short data: the values that are there.
    expect_values(unpack_message(field(10, simple(8), {5, 6})), {5, 6});
    // Bits beyond the data read as 0 (a 57-bit integer across the end).
    expect_values(tarnwell::grib2::unpack::unpack_simple(std::vector<std::uint8_t>(8, 0xFF), simple(32)),
                  {4294967295.0, 4294967295.0});
}

TEST(Unpack, ConstantFields) {
    // A field of no bits a value is R at every point, whatever D says:
    // ecCodes and NCEP's g2c decode the constants their packers write so (R
    // 280 with D 2 is 280 K). Before, R was scaled by 10^-D in every packing
    // and a constant 280 K came out 2.8 K.
    const auto constant = [](std::uint16_t template_number, std::uint8_t spatial_order = 0) {
        DataRepresentation drs = simple(0, 280.0f, 0, 2, template_number);
        drs.spatial_order = spatial_order;  // g2c writes order and no octets, no groups
        return drs;
    };
    const struct {
        const char* packing;
        DataRepresentation drs;
        std::vector<std::uint8_t> data;
    } cases[] = {
        {"simple, no data", constant(0), {}},
        {"simple, an octet of data", constant(0), {0}},
        {"complex, no groups (g2c)", constant(2), {}},
        {"spatial differencing, no groups (g2c)", constant(3, 1), {}},
        {"JPEG 2000", constant(40), {}},
        {"PNG", constant(41), {}},
        {"CCSDS", constant(42), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packing);
        expect_values(unpack_message(field(4, c.drs, c.data)), {280, 280, 280, 280});
        // A grid of one point (a 1 x 1 grid, as ecCodes packs a single
        // value) holds the constant once: it decoded to no value at all.
        expect_values(unpack_message(field(1, c.drs, c.data)), {280});
    }
    expect_values(unpack_message(field(4, simple(0, 3.5f), {0})), {3.5, 3.5, 3.5, 3.5});
    // 0.1 is not exact as a 32-bit float; the widened value is used.
    expect_values(unpack_message(field(2, simple(0, 0.1f), {})), {double(0.1f), double(0.1f)});
}

TEST(Unpack, BitmapPlacesTheValues) {
    Grib2Message m = field(4, simple(8), {1, 2, 3});
    m.bitmap = std::vector<bool>{true, false, true, true};
    expect_values(unpack_message(m), {1, kNaN, 2, 3});
    // A bitmap of whole octets (8 entries) for a grid of 4 points is cut to 4.
    m.data = {1, 2, 3, 4, 5};
    m.bitmap = std::vector<bool>{true, true, false, true, true, true, true, true};
    expect_values(unpack_message(m), {1, 2, kNaN, 3});
}

// A list reused from an earlier field (larger, smaller, of the same size, or
// empty) ends up holding exactly what a fresh unpack gives: no entry is left
// over from before, whatever the packing, bitmap or shortfall.
TEST(Unpack, IntoAUsedListLeavesNothingOfItBehind) {
    const DataRepresentation complex = two_groups();
    DataRepresentation complex_missing = complex;
    complex_missing.missing_value_management = 1;
    const DataRepresentation spatial = one_group_of_second_order_differences();
    DataRepresentation logarithm = simple(8, 0.0f, 0, 2, 61);
    logarithm.preprocessing_parameter = 1.0f;
    const struct {
        const char* name;
        Grib2Message message;
        Values want;
    } cases[] = {
        {"simple", field(3, simple(4, 1.0f, 1, 1), {0x12, 0x34}), {0.3, 0.5, 0.7}},
        {"short simple", field(10, simple(8), {5, 6}), {5, 6}},
        {"constant", field(4, simple(0, 3.5f), {0}), {3.5, 3.5, 3.5, 3.5}},
        {"complex", field(8, complex, {0x71, 0b00100000, 0x00, 0b00110100}), {7, 7, 7, 7, 7, 1, 4, 2}},
        {"complex, missing", field(8, complex_missing, {0xF1, 0b00100000, 0x00, 0b00110100}),
         {kNaN, kNaN, kNaN, kNaN, kNaN, 1, kNaN, 2}},
        {"spatial", field(4, spatial, {10, 12, 0x81, 0, 9, 9, 1, 2}), {10, 12, 14, 17}},
        {"ieee", field(1, simple(64, 0.0f, 0, 0, 4), {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}),
         {3.141592653589793}},
        {"logarithm", field(3, logarithm, {0, 100, 200}), {0.0, std::exp(1.0) - 1, std::exp(2.0) - 1}},
        {"bitmap", with_bitmap(field(4, simple(8), {1, 2, 3}), {true, false, true, true}), {1, kNaN, 2, 3}},
        {"bitmap, values over", with_bitmap(field(4, simple(8), {1, 2, 3, 4, 5}), {true, true, false, true, true}),
         {1, 2, kNaN, 3}},
        {"bitmap, all present", with_bitmap(field(3, simple(8), {4, 5, 6}), {true, true, true}), {4, 5, 6}},
        {"bitmap, none present", with_bitmap(field(3, simple(8), {4}), {false, false, false}), {kNaN, kNaN, kNaN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_values(unpack_message(c.message), c.want);
        for (const std::size_t used : {std::size_t{0}, std::size_t{1}, c.want.size(), std::size_t{64}}) {
            SCOPED_TRACE(used);
            Values list(used, -12345.0);
            const auto done = tarnwell::grib2::unpack::unpack_message_into(c.message, list);
            ASSERT_TRUE(done) << done.error().message();
            expect_values(list, c.want);
        }
    }
}

// Section 7 holding fewer values than the bitmap marks points present, in
// every packing: ecCodes refuses such a message ("Passed array is too
// small"); before, the points left without a value came out missing and the
// maps and points drew the field without a word.
TEST(Unpack, BitmapMarkingMorePointsThanSection7HoldsIsRefused) {
    const DataRepresentation spatial = one_group_of_second_order_differences();
    const std::vector<bool> three_of_four{true, false, true, true};
    const struct {
        const char* packing;
        Grib2Message message;
        std::size_t present, held;
    } cases[] = {
        {"simple", with_bitmap(field(4, simple(8), {1, 2}), three_of_four), 3, 2},
        {"simple, no data", with_bitmap(field(4, simple(8), {}), three_of_four), 3, 0},
        {"complex (8 values)", with_bitmap(field(10, two_groups(), {0x71, 0b00100000, 0x00, 0b00110100}),
                                           {true, true, true, true, true, true, true, true, true, false}),
         9, 8},
        {"spatial differencing (4 values)",
         with_bitmap(field(5, spatial, {10, 12, 0x81, 0, 9, 9, 1, 2}), {true, true, true, true, true}), 5, 4},
        {"IEEE", with_bitmap(field(4, simple(32, 0.0f, 0, 0, 4), {0x3F, 0xC0, 0, 0, 0xC1, 0x20, 0, 0}), three_of_four),
         3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packing);
        EXPECT_EQ(unpack_error(c.message),
                  fmt::format("Unpack error: the bitmap marks {} points present where section 7 holds {} values, in {}",
                              c.present, c.held, tarnwell::grib2::tables::field_label(c.message)));
        Values list(64, -12345.0);
        EXPECT_FALSE(tarnwell::grib2::unpack::unpack_message_into(c.message, list));
    }
    // As many values as points present, or more (ecCodes takes the first):
    // placed as they come.
    expect_values(unpack_message(with_bitmap(field(4, simple(8), {1, 2, 3}), three_of_four)), {1, kNaN, 2, 3});
    expect_values(unpack_message(with_bitmap(field(4, simple(8), {1, 2, 3, 4}), three_of_four)), {1, kNaN, 2, 3});
}

TEST(Unpack, ACountOfPointsThatDisagreesWithTheRowsAndColumnsIsRefused) {
    // Eight values on a 4 x 2 grid, or on a reduced grid of rows of 3 and 5
    // points, whose section 3 counts other than 8 points: ecCodes finds no
    // coordinates for any of them. Before, a 4 x 2 grid counting 6 or 10
    // decoded 6 or 10 values, with no word; one counting 0 or past the point
    // limit was taken for its 8; a reduced grid was taken at its count
    // whatever its rows held (7 values against the 8 coordinates of the rows).
    const auto counting = [](std::uint16_t grid_template, bool reduced, std::uint32_t count) {
        Grib2Message m = field(8, simple(8), {1, 2, 3, 4, 5, 6, 7, 8});
        m.grid.template_number = grid_template;
        m.grid.nx = reduced ? 0xFFFFFFFF : 4;
        m.grid.ny = 2;
        m.grid.num_points = count;
        m.grid.is_reduced = reduced;
        if (reduced) m.grid.points_per_row = std::vector<std::uint32_t>{3, 5};
        return m;
    };
    const struct {
        std::vector<std::uint16_t> templates;
        bool reduced;
        const char* grid;
    } grids[] = {
        {{0, 1, 10, 20, 30, 40, 90}, false, "a grid of 4 x 2 = 8"},
        {{0, 40}, true, "a reduced grid whose 2 rows hold 8"},
    };
    for (const auto& g : grids) {
        for (const std::uint16_t grid_template : g.templates) {
            for (const std::uint32_t count : {6u, 7u, 9u, 10u, 0u, 100'000'000u, 0xFFFFFFFFu}) {
                SCOPED_TRACE(fmt::format("{}, template {}, {} points", g.grid, grid_template, count));
                const Grib2Message m = counting(grid_template, g.reduced, count);
                EXPECT_EQ(unpack_error(m), fmt::format("Unpack error: section 3 counts {} points on {}, in {}", count,
                                                       g.grid, tarnwell::grib2::tables::field_label(m)));
            }
            expect_values(unpack_message(counting(grid_template, g.reduced, 8)), {1, 2, 3, 4, 5, 6, 7, 8});
        }
    }
    // A grid whose rows and columns this decoder does not read (here an
    // unknown template) is sized by its count alone.
    expect_values(unpack_message(counting(32769, false, 6)), {1, 2, 3, 4, 5, 6});
}

TEST(Unpack, ComplexPacking) {
    // Two groups: references 7 and 1 (4 bits), widths 0 and 2 (2 bits),
    // lengths 5 and (last) 3. The second group's values 0, 3, 1.
    DataRepresentation drs = two_groups();
    const std::vector<std::uint8_t> data{
        0x71,        // references 7, 1
        0b00100000,  // widths 0, 2
        0x00,        // length increments 0, (ignored)
        0b00110100,  // values 0, 3, 1
    };
    expect_values(unpack_message(field(8, drs, data)), {7, 7, 7, 7, 7, 1, 4, 2});

    // With missing-value management 1, the all-ones value of a group's width
    // (and a constant group whose reference is all ones) is missing.
    drs.missing_value_management = 1;
    const std::vector<std::uint8_t> with_missing{0xF1, 0b00100000, 0x00, 0b00110100};
    expect_values(unpack_message(field(8, drs, with_missing)), {kNaN, kNaN, kNaN, kNaN, kNaN, 1, kNaN, 2});
}

TEST(Unpack, SpatialDifferencingOfOrderTwo) {
    // h1 = 10, h2 = 12 and the minimum -1 in one octet each, then one group
    // of three 8-bit values f = (x, x, 1): g3 = (1 - 1) + 2 * 12 - 10 = 14,
    // g4 = (2 - 1) + 2 * 14 - 12 = 17.
    DataRepresentation drs = one_group_of_second_order_differences();
    const std::vector<std::uint8_t> data{10, 12, 0x81, 0 /* group reference */, 9, 9, 1, 2};
    expect_values(unpack_message(field(4, drs, data)), {10, 12, 14, 17});
    // Order 1: g_i = f_i + g_(i-1).
    drs.spatial_order = 1;
    const std::vector<std::uint8_t> first_order{10, 0x81, 0, 9, 3, 1, 2};
    expect_values(unpack_message(field(4, drs, first_order)), {10, 12, 12, 13});
    // Data shorter than the first values and the minimum.
    drs.spatial_order = 2;
    EXPECT_EQ(unpack_error(field(4, drs, {10, 12})),
              "Unpack error: spatial differencing needs 3 octets of first values and minimum, data has 2");
}

TEST(Unpack, IeeeFloats) {
    // The 12-octet template 5.4 as ecCodes and the WMO write it.
    Octets drs = section(5, 12);
    set32(drs, 6, 2);
    set16(drs, 10, 4);
    set8(drs, 12, 1);
    const auto file = Grib2File::from_bytes(message({latlon_grid(2, 1, 0, 0, 0, 1000000), product(), drs,
                                                     data({0x3F, 0xC0, 0, 0, 0xC1, 0x20, 0, 0})}));
    ASSERT_TRUE(file.has_value()) << file.error().message();
    expect_values(unpack_message(file->messages.at(0)), {1.5, -10.0});
    DataRepresentation d64 = simple(64, 0.0f, 0, 0, 4);
    expect_values(unpack_message(field(1, d64, {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18})), {3.141592653589793});
    EXPECT_EQ(unpack_error(field(1, simple(16, 0.0f, 0, 0, 4), {0, 0})),
              "Unpack error: IEEE float packing: unsupported bits_per_value=16 (expected 32 or 64)");
}

TEST(Unpack, LogarithmicPreprocessingIsUndone) {
    // Values were packed as y = ln(x + B): x = exp(y) - B.
    DataRepresentation drs = simple(8, 0.0f, 0, 2, 61);
    drs.preprocessing_parameter = 1.0f;
    expect_values(unpack_message(field(3, drs, {0, 100, 200})), {0.0, std::exp(1.0) - 1, std::exp(2.0) - 1});
}

TEST(Unpack, SpectralCoefficientsKeepTheRealPartFromSection5) {
    DataRepresentation drs = simple(8, 0.0f, 0, 0, 50);
    drs.real_part_00 = 2.5f;
    expect_values(unpack_message(field(3, drs, {4, 6})), {2.5, 4, 6});
}

TEST(Unpack, RefusalsAndLimits) {
    Grib2Message huge = field(0, simple(8), {1});
    huge.grid.nx = 100000001;
    huge.grid.ny = 1;
    EXPECT_EQ(unpack_error(huge),
              "Unpack error: grid has 100000001 points which exceeds the 100M sanity limit (nx=100000001, ny=1, "
              "is_reduced=false)");
    huge.grid.nx = 0;
    EXPECT_EQ(unpack_error(huge), "Unpack error: grid has 0 data points");
    Grib2Message reduced = field(0, simple(8), {1});
    reduced.grid.is_reduced = true;
    EXPECT_EQ(unpack_error(reduced), "Unpack error: grid has 0 data points");
    // A declared 20 million points is taken at its word, without allocating
    // beyond what the data holds.
    expect_values(unpack_message(field(20000000, simple(8), {1, 2})), {1, 2});

    EXPECT_EQ(unpack_error(field(4, simple(8, 0, 0, 0, 51), {1})), "Unsupported data representation template: 51");
    EXPECT_EQ(unpack_error(field(4, simple(8, 0, 0, 0, 7), {1})), "Unsupported data representation template: 7");
    EXPECT_EQ(unpack_error(field(4, simple(8, 0, 0, 0, 200), {1})), "Unsupported data representation template: 200");
    EXPECT_EQ(unpack_error(field(4, simple(8, 0, 0, 0, 40), {1, 2, 3, 4})),
              "Unpack error: JPEG2000 format detection failed: Can't detect image format from bytes");
    EXPECT_EQ(unpack_error(field(4, simple(8, 0, 0, 0, 41), {1, 2, 3, 4, 5, 6, 7, 8})),
              "Unpack error: PNG decode error: Not a PNG file");

    // Counts read from the message are checked before they size anything.
    DataRepresentation groups = simple(8, 0.0f, 0, 0, 2);
    groups.num_groups = 0xFFFFFFFF;
    EXPECT_EQ(unpack_error(field(4, groups, {1})),
              "Unpack error: complex packing: 4294967295 groups exceed the 100000000 point limit");
    groups.num_groups = 2;
    groups.group_length_reference = 0xFFFFFFFF;
    groups.last_group_length = 0xFFFFFFFF;
    EXPECT_EQ(unpack_error(field(4, groups, {1, 2})), "Unpack error: complex packing: groups hold more than 100000000 values");
    EXPECT_EQ(unpack_error(field(4, simple(65), {1})), "Unpack error: packed width of 65 bits exceeds 64");
}

TEST(Unpack, HostileSizesAreRefusedBeforeTheyCost) {
    // Before, the declared counts were bounded only by 100 million: 215
    // octets declaring 99 999 999 groups looped once per group for seconds of
    // CPU, and 179 octets of a constant field on 10000 x 9999 points filled
    // 785 MB (libs/tarnwell/fuzz/make_regressions.py writes both as seeds).
    const auto spatial = [](std::uint32_t groups, std::uint8_t bits, std::uint32_t length_reference) {
        DataRepresentation drs = simple(bits, 0.0f, 0, 0, 3);
        drs.num_groups = groups;
        drs.group_width_bits = bits;
        drs.group_length_bits = bits;
        drs.group_length_reference = length_reference;
        drs.group_length_increment = 1;
        drs.last_group_length = 10;
        drs.spatial_order = 2;
        drs.spatial_octets = 2;
        return drs;
    };
    Grib2Message constant = field(0, simple(0, 280.0f), {});
    constant.grid.nx = 10000;
    constant.grid.ny = 9999;
    constant.grid.num_points = 10000 * 9999;
    Grib2Message largest = field(30'000'001, simple(8), {1});
    const struct {
        const char* name;
        Grib2Message message;
        std::string error;
    } cases[] = {
        {"99 999 999 groups of 8-bit descriptors in 8 octets", field(1'000'000, spatial(99'999'999, 8, 0), std::vector<std::uint8_t>(8)),
         "complex packing: 99999999 groups need 300000003 octets of descriptors, data has 8"},
        {"three groups one octet short", field(100, spatial(3, 8, 1), std::vector<std::uint8_t>(6 + 8)),
         "complex packing: 3 groups need 15 octets of descriptors, data has 14"},
        {"99 999 999 groups of no values", field(1'000'000, spatial(99'999'999, 0, 0), std::vector<std::uint8_t>(8)),
         "complex packing: 99999998 groups of no values"},
        {"constant field on 10000 x 9999 points", constant,
         "grid has 99990000 points, more than the 30000000 of any model's grid, in " +
             tarnwell::grib2::tables::field_label(constant)},
        {"one point more than the bound", largest,
         "grid has 30000001 points, more than the 30000000 of any model's grid, in " +
             tarnwell::grib2::tables::field_label(largest)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unpack_error(c.message), "Unpack error: " + c.error);
    }
    // Three groups with their 15 octets of first values, minimum and
    // descriptors are decoded.
    auto three = unpack_message(field(3, spatial(3, 8, 1), std::vector<std::uint8_t>(15)));
    ASSERT_TRUE(three) << three.error().message();
    EXPECT_EQ(three->size(), 3u);
}

// A PNG image of `rows` (each row's octets, unfiltered), its image data in
// one stored (uncompressed) deflate block; a palette image (colour type 3)
// gets a palette of two entries.
std::vector<std::uint8_t> png_image(std::uint32_t width, std::uint8_t depth, std::uint8_t colour_type,
                                    const std::vector<std::vector<std::uint8_t>>& rows);

TEST(Unpack, PngSamplesHaveTheImagesDepth) {
    // Section 5's width rounded up to whole octets makes the image: ecCodes
    // writes 12- and 14-bit values as 16-bit grey and 20-bit ones as RGB,
    // g2c and GDAL round the width itself up. Samples are read at the image's
    // depth. Before, they were cut by section 5's width (an octet each for
    // 12 bits), which drew -51 degC for -1.7 degC everywhere.
    const struct {
        std::uint8_t width;       // section 5
        std::uint8_t depth;       // PNG bit depth
        std::uint8_t colour;      // PNG colour type: 0 grey, 2 RGB, 6 RGBA
        std::vector<std::uint8_t> row;
        Values want;              // by hand from the octets, most significant first
    } cases[] = {
        {8, 8, 0, {0, 200}, {0, 200}},
        {4, 8, 0, {7, 200}, {7, 200}},
        {12, 16, 0, {0x0A, 0xBC, 0x01, 0x23}, {0x0ABC, 0x0123}},
        {14, 16, 0, {0x3F, 0xFF, 0x00, 0x01}, {0x3FFF, 1}},
        {16, 16, 0, {0xFF, 0xFE, 0x80, 0x00}, {0xFFFE, 0x8000}},
        {20, 8, 2, {0x0A, 0xBC, 0xDE, 0x00, 0x00, 0x01}, {0x0ABCDE, 1}},
        {24, 8, 2, {0xFF, 0x00, 0x01, 0x12, 0x34, 0x56}, {0xFF0001, 0x123456}},
        {32, 8, 6, {0x80, 0, 0, 1, 0, 0, 1, 0}, {2147483649.0, 256}},
        {3, 4, 0, {0x5F}, {5, 15}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << int(c.width) << ", image depth " << int(c.depth) << " colour "
                                        << int(c.colour));
        expect_values(unpack_message(field(2, simple(c.width, 0, 0, 0, 41), png_image(2, c.depth, c.colour, {c.row}))),
                      c.want);
    }
    // Images that cannot be the values section 5 gives, naming the field.
    Grib2Message m = field(2, simple(16, 0, 0, 0, 41), png_image(2, 8, 0, {{1, 2}}));
    m.product.first_surface_type = 103;
    m.product.first_surface_value = 2;
    EXPECT_EQ(unpack_error(m), "Unpack error: PNG image of 8-bit samples cannot hold the 16-bit values of section 5 of "
                               "Temperature (0/0/0) at Specified Height Level Above Ground 2");
    m.data = png_image(2, 16, 2, {std::vector<std::uint8_t>(12, 0)});
    EXPECT_EQ(unpack_error(m), "Unpack error: PNG image of 48-bit samples is wider than a packed value of "
                               "Temperature (0/0/0) at Specified Height Level Above Ground 2");
    m.data = png_image(2, 8, 3, {{0, 1}});
    EXPECT_EQ(unpack_error(m), "Unpack error: PNG image with a palette holds no 16-bit values of section 5 of "
                               "Temperature (0/0/0) at Specified Height Level Above Ground 2");
}

// A PNG chunk (length, type, body, CRC-32 of type and body) appended to `out`.
void put_png_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& body) {
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
    };
    put32(static_cast<std::uint32_t>(body.size()));
    std::vector<std::uint8_t> covered(type, type + 4);
    covered.insert(covered.end(), body.begin(), body.end());
    out.insert(out.end(), covered.begin(), covered.end());
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t octet : covered) {
        crc ^= octet;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    put32(~crc);
}

// A PNG that stops after its header: signature, IHDR and an empty IDAT.
std::vector<std::uint8_t> png_header_only(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                                          std::uint8_t colour_type) {
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    for (std::uint32_t v : {width, height}) {
        for (int i = 0; i < 4; ++i) ihdr.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
    }
    ihdr.insert(ihdr.end(), {depth, colour_type, 0, 0, 0});
    put_png_chunk(out, "IHDR", ihdr);
    put_png_chunk(out, "IDAT", {});
    return out;
}

std::vector<std::uint8_t> png_image(std::uint32_t width, std::uint8_t depth, std::uint8_t colour_type,
                                    const std::vector<std::vector<std::uint8_t>>& rows) {
    std::vector<std::uint8_t> out = png_header_only(width, static_cast<std::uint32_t>(rows.size()), depth, colour_type);
    out.resize(out.size() - 12);  // the empty IDAT
    std::vector<std::uint8_t> raw;
    for (const auto& row : rows) {
        raw.push_back(0);  // filter type None
        raw.insert(raw.end(), row.begin(), row.end());
    }
    std::uint32_t a = 1, b = 0;  // Adler-32 of the raw octets
    for (std::uint8_t octet : raw) {
        a = (a + octet) % 65521;
        b = (b + a) % 65521;
    }
    const auto n = static_cast<std::uint16_t>(raw.size());
    std::vector<std::uint8_t> idat{0x78, 0x01, 0x01, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                   static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)};
    idat.insert(idat.end(), raw.begin(), raw.end());
    const std::uint32_t adler = (b << 16) | a;
    for (int i = 0; i < 4; ++i) idat.push_back(static_cast<std::uint8_t>(adler >> (24 - 8 * i)));
    if (colour_type == 3) put_png_chunk(out, "PLTE", {0, 0, 0, 255, 255, 255});  // two entries
    put_png_chunk(out, "IDAT", idat);
    put_png_chunk(out, "IEND", {});
    return out;
}

TEST(Unpack, PngImagesUpToTheGridLimitInTheirSampleSize) {
    // 7000 x 3500 samples of 24 bits (73.5 MB) lie within 30 million points
    // of 3 octets: the header passes, and only the missing image data
    // stops the decoder.
    const std::string rgb = unpack_error(field(7000 * 3500, simple(24, 0, 0, 0, 41), png_header_only(7000, 3500, 8, 2)));
    EXPECT_TRUE(rgb.starts_with("Unpack error: PNG frame error: ")) << rgb;
    // An image larger than any grid, whatever the grid says: 100 010 000
    // samples of one octet.
    EXPECT_EQ(unpack_error(field(4, simple(8, 0, 0, 0, 41), png_header_only(10001, 10000, 8, 0))),
              "Unpack error: PNG decode error: image of 100010000 octets exceeds the decoder's memory limit");
}

}  // namespace
