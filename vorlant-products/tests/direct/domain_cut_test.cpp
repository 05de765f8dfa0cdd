// Cutting direct fields to a domain: pads, windows, the wrap across the
// antimeridian on a periodic global grid, and refusals of windows that do not
// fit their values.

#include "vorlant_products/direct/domain_cut.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "vorlant_products/direct/settings.hpp"

namespace {

using namespace vorlant_products::direct;
using vorlant_core::NativeGridProjection;
using vorlant_core::SelectedField2D;

// A regular latitude/longitude grid: rows south to north from `lat0`,
// columns east from `lon0`, value = row * 10000 + column.
SelectedField2D latlon_field(std::size_t nx, std::size_t ny, double lat0, double lon0, double step,
                             bool geographic = true) {
    SelectedField2D f;
    f.selector = {vorlant_core::CanonicalField::Temperature, vorlant_core::VerticalSelector::height_above_ground(2), {}};
    f.units = "K";
    f.grid.nx = nx;
    f.grid.ny = ny;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            f.grid.lat.push_back(static_cast<float>(lat0 + step * static_cast<double>(j)));
            f.grid.lon.push_back(static_cast<float>(lon0 + step * static_cast<double>(i)));
            f.values.push_back(static_cast<float>(j * 10000 + i));
        }
    }
    if (geographic) f.native_projection = NativeGridProjection{NativeGridProjection::Geographic{}};
    return f;
}

TEST(DirectCut, PadSettings) {
    using vorlant_base::MapEnvironment;
    const std::pair<const char*, std::size_t> pads[] = {{"+8", 8}, {"0", 0}, {" 8", 6}, {"-1", 6}, {"", 6}, {"8x", 6},
                                                         {"99999999999999999999999", 6}};
    for (const auto& [text, want] : pads) {
        EXPECT_EQ(domain_crop_pad_cells(MapEnvironment{{"VORLANT_DOMAIN_CROP_PAD_CELLS", text}}), want) << text;
    }
    EXPECT_EQ(domain_crop_pad_cells(MapEnvironment{}), 6u);
    EXPECT_EQ(inverse_raster_crop_pad_cells(MapEnvironment{{"VORLANT_INVERSE_RASTER_CROP_PAD_CELLS", "0"}}), 1000u);
    EXPECT_EQ(inverse_raster_crop_pad_cells(MapEnvironment{{"VORLANT_INVERSE_RASTER_CROP_PAD_CELLS", "+40"}}), 40u);
    EXPECT_EQ(geographic_domain_crop_pad_deg(false, MapEnvironment{}), 12.0);
    EXPECT_EQ(geographic_domain_crop_pad_deg(true, MapEnvironment{}), 18.0);
    EXPECT_EQ(geographic_domain_crop_pad_deg(true, MapEnvironment{{"VORLANT_GEOGRAPHIC_DOMAIN_CROP_PAD_DEG", "2.5"}}), 2.5);
    for (const char* bad : {"0", "-3", "inf", "nan", "x"}) {
        EXPECT_EQ(geographic_domain_crop_pad_deg(false, MapEnvironment{{"VORLANT_GEOGRAPHIC_DOMAIN_CROP_PAD_DEG", bad}}),
                  12.0)
            << bad;
    }
}

TEST(DirectCut, PadCellsByGrid) {
    const FieldCropSettings plain = field_crop_settings(false, vorlant_base::MapEnvironment{});
    const FieldCropSettings lambert = field_crop_settings(true, vorlant_base::MapEnvironment{});
    // ceil(12 / 0.25) = 48; under the Lambert variant ceil(18 / 0.25) = 72;
    // a 1 degree grid gets the floor of 12 cells; a single point 24.
    EXPECT_EQ(direct_crop_pad_cells(latlon_field(40, 20, 20, -120, 0.25), plain, false), 48u);
    EXPECT_EQ(direct_crop_pad_cells(latlon_field(40, 20, 20, -120, 0.25), lambert, false), 72u);
    EXPECT_EQ(direct_crop_pad_cells(latlon_field(40, 20, 20, -120, 1.0), plain, false), 12u);
    EXPECT_EQ(direct_crop_pad_cells(latlon_field(1, 1, 20, -120, 1.0), plain, false), 24u);
    // 0.05 degrees: 240 cells, held to 96 (128 under the variant).
    EXPECT_EQ(direct_crop_pad_cells(latlon_field(40, 20, 20, -120, 0.05), plain, false), 96u);
    EXPECT_EQ(direct_crop_pad_cells(latlon_field(40, 20, 20, -120, 0.05), lambert, false), 128u);
    // A projected grid keeps the plain pad; inverse raster needs its own margin.
    EXPECT_EQ(direct_crop_pad_cells(latlon_field(40, 20, 20, -120, 0.25, false), plain, false), 6u);
    EXPECT_EQ(direct_crop_pad_cells(latlon_field(40, 20, 20, -120, 0.25), plain, true), 1000u);
}

TEST(DirectCut, FrameOfBounds) {
    const CropFrame across = crop_frame(170, -170, -10, 10);
    EXPECT_TRUE(across.crosses_antimeridian);
    EXPECT_DOUBLE_EQ(across.span, 20.0);
    EXPECT_FALSE(across.global);
    EXPECT_DOUBLE_EQ(across.centre, 180.0);
    EXPECT_TRUE(crop_frame(10, 9, -90, 90).global);  // wrapped span 359
    EXPECT_TRUE(crop_frame(-180, 180, -90, 90).global);
    EXPECT_DOUBLE_EQ(crop_frame(190, 200, 0, 1).west_wrapped, -170.0);
    EXPECT_DOUBLE_EQ(crop_frame(-120, -70, 20, 50).centre, -95.0);
}

TEST(DirectCut, RectangularWindowWithPad) {
    // 1 degree grid 0..39 E, 0..19 N; the domain 10..15 E, 5..8 N; pad 2 on a
    // projected grid.
    const auto f = latlon_field(40, 20, 0, 0, 1.0, false);
    FieldCropSettings s;
    s.pad_cells = 2;
    const auto cut = cut_direct_field(f, crop_frame(10, 15, 5, 8), s, false, false);
    ASSERT_TRUE(cut) << cut.error().message();
    ASSERT_TRUE(cut->has_value());
    const SelectedField2D& c = **cut;
    EXPECT_EQ(c.grid.nx, 10u);  // columns 8 .. 17
    EXPECT_EQ(c.grid.ny, 8u);   // rows 3 .. 10
    EXPECT_EQ(c.values.front(), 3 * 10000 + 8);
    EXPECT_EQ(c.values.back(), 10 * 10000 + 17);
    EXPECT_EQ(c.grid.lon.front(), 8.0f);
    EXPECT_EQ(c.grid.lat.back(), 10.0f);
    EXPECT_EQ(c.selector, f.selector);
    EXPECT_EQ(c.units, "K");
}

// Before, the cut field was built without what its message stated: an NBM
// 6-h probability of precipitation cut to a regional domain was titled
// "Probability of Precipitation" where the whole grid's map said "6-h
// Probability of Precipitation > 0.254 mm", and an SREF mean lost "Mean".
TEST(DirectCut, TheCutFieldKeepsWhatItIsAndItsOtherWindows) {
    using Product = vorlant_core::FieldIdentity::Product;
    auto f = latlon_field(40, 20, 0, 0, 1.0, false);
    vorlant_core::FieldIdentity pop;
    pop.category = 1;
    pop.number = 8;
    pop.start_seconds = 6 * 3600;
    pop.end_seconds = 12 * 3600;
    pop.statistic = 1;
    pop.product = Product::Probability;
    pop.probability_type = 1;
    pop.upper_limit = 0.254;
    vorlant_core::FieldIdentity mean;
    mean.product = Product::Mean;
    vorlant_core::FieldIdentity hour = pop;
    hour.start_seconds = 11 * 3600;
    // The other window's value is the field's plus a half, point by point.
    vorlant_core::OtherWindow other{hour, f.values};
    for (float& v : other.values) v += 0.5f;
    FieldCropSettings s;
    s.pad_cells = 2;
    for (const auto& identity : {pop, mean}) {
        f.identity = identity;
        f.other_windows = {other};
        const auto cut = cut_direct_field(f, crop_frame(10, 15, 5, 8), s, false, false);
        ASSERT_TRUE(cut && cut->has_value());
        const SelectedField2D& c = **cut;
        EXPECT_EQ(c.identity, identity);
        ASSERT_EQ(c.other_windows.size(), 1u);
        EXPECT_EQ(c.other_windows[0].identity, hour);
        ASSERT_EQ(c.other_windows[0].values.size(), c.values.size());
        for (std::size_t k = 0; k < c.values.size(); ++k) EXPECT_EQ(c.other_windows[0].values[k], c.values[k] + 0.5f);
    }
    // A field read from no message stays without an identity.
    f.identity.reset();
    f.other_windows.clear();
    const auto plain = cut_direct_field(f, crop_frame(10, 15, 5, 8), s, false, false);
    ASSERT_TRUE(plain && plain->has_value());
    EXPECT_FALSE((*plain)->identity);
}

TEST(DirectCut, AFrameBetweenThePointsKeepsTheCellsAcrossIt) {
    // Before, a frame holding no grid point left the whole grid uncut, and a
    // frame's edge between two rows or columns dropped the cells across it
    // when the pad was 0.
    const auto f = latlon_field(40, 20, 0, 0, 1.0, false);
    FieldCropSettings s;
    s.pad_cells = 0;
    struct Case {
        const char* name;
        CropFrame frame;
        std::size_t nx, ny;
        float first_lon, first_lat;
    };
    const Case cases[] = {
        {"inside one cell", crop_frame(10.2, 10.6, 5.2, 5.7), 2, 2, 10.0f, 5.0f},
        {"edges between the points", crop_frame(9.5, 15.5, 4.5, 8.5), 8, 6, 9.0f, 4.0f},
        {"edges on the points", crop_frame(10, 15, 5, 8), 6, 4, 10.0f, 5.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cut = cut_direct_field(f, c.frame, s, false, false);
        ASSERT_TRUE(cut && cut->has_value());
        EXPECT_EQ((*cut)->grid.nx, c.nx);
        EXPECT_EQ((*cut)->grid.ny, c.ny);
        EXPECT_EQ((*cut)->grid.lon.front(), c.first_lon);
        EXPECT_EQ((*cut)->grid.lat.front(), c.first_lat);
    }
}

TEST(DirectCut, NoCutCases) {
    const auto f = latlon_field(40, 20, 0, 0, 1.0, false);
    FieldCropSettings s;
    // Entirely outside the grid: the field stays as it is.
    const auto outside = cut_direct_field(f, crop_frame(100, 120, 50, 60), s, false, false);
    ASSERT_TRUE(outside);
    EXPECT_FALSE(outside->has_value());
    // A window over the whole grid.
    const auto whole = cut_direct_field(f, crop_frame(-10, 50, -5, 25), s, false, false);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->has_value());
    // Global bounds keep every column of a periodic field but still cut rows.
    const auto global = latlon_field(360, 181, -90, -180, 1.0);
    s.inverse_raster_pad_cells = 5;
    const auto rows = cut_direct_field(global, crop_frame(-180, 180, 0, 10), s, true, true);
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->has_value());
    EXPECT_EQ((*rows)->grid.nx, 360u);
}

TEST(DirectCut, PeriodicGlobalGridWrapsAcrossTheAntimeridian) {
    // A 0.25 degree global grid from -180, domain 170 .. -170: the inside
    // columns are 0 .. 40 and 1400 .. 1439; with a pad of 48 the window runs
    // from column 1352 round to column 88.
    const auto f = latlon_field(1440, 721, -90, -180, 0.25);
    FieldCropSettings s = field_crop_settings(false, vorlant_base::MapEnvironment{});
    s.inverse_raster_pad_cells = 48;
    const auto cut = cut_direct_field(f, crop_frame(170, -170, -10, 10), s, true, true);
    ASSERT_TRUE(cut) << cut.error().message();
    ASSERT_TRUE(cut->has_value());
    const SelectedField2D& c = **cut;
    const std::size_t start = 1352, end = 88, width = 1440 - start + end + 1;
    ASSERT_EQ(c.grid.nx, width);
    ASSERT_EQ(c.grid.ny, 401u - 320u + 96u);  // rows 272 .. 448
    for (std::size_t y = 0; y < c.grid.ny; ++y) {
        const std::size_t row = 272 + y;
        // Each cut row is the source row rolled left by `start`, first `width` values.
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t col = (start + x) % 1440;
            ASSERT_EQ(c.values[y * width + x], f.values[row * 1440 + col]) << y << "," << x;
        }
    }
    // Longitudes run on continuously round the centre 180: 158 .. 202.
    for (std::size_t x = 0; x < width; ++x) {
        EXPECT_FLOAT_EQ(c.grid.lon[x], static_cast<float>(158.0 + 0.25 * static_cast<double>(x))) << x;
    }
    // The same field drawn by forward projection wraps the same way (its
    // degree margin is the same 48 cells). Before, it kept every column of
    // its rows, and its barbs were thinned for the whole row.
    const auto flat = cut_direct_field(f, crop_frame(170, -170, -10, 10), s, false, true);
    ASSERT_TRUE(flat && flat->has_value());
    EXPECT_EQ((*flat)->grid.nx, width);
    EXPECT_EQ((*flat)->values, c.values);
}

TEST(DirectCut, WindowPastTheValuesIsAnErrorNotARead) {
    const std::vector<float> values(10, 1.0f);  // two rows of five
    // Before: a row past the end of the values was read beyond the buffer.
    const auto rect = crop_values_f32_for_direct(values, 5, vorlant_products::gridded::GridWindow{0, 5, 1, 3});
    ASSERT_FALSE(rect);
    EXPECT_EQ(vorlant_products::common::ProductsError(rect.error()).message(),
              "invalid field data length: expected 15, got 10");
    const auto wrap = crop_values_f32_for_direct(values, 5, WrappingWindow{0, 3, 4, 1});
    ASSERT_FALSE(wrap);
    EXPECT_EQ(vorlant_products::common::ProductsError(wrap.error()).message(),
              "invalid field data length: expected 15, got 10");
    const auto column = crop_values_f32_for_direct(values, 5, WrappingWindow{0, 2, 5, 1});
    EXPECT_FALSE(column);
    const auto ok = crop_values_f32_for_direct(values, 5, WrappingWindow{0, 2, 4, 1});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 6u);
}

TEST(DirectCut, ValuesThatDoNotFillTheGridFail) {
    auto f = latlon_field(40, 20, 0, 0, 1.0, false);
    f.values.resize(40 * 10);  // half the rows
    FieldCropSettings s;
    s.pad_cells = 0;
    const auto cut = cut_direct_field(f, crop_frame(10, 15, 5, 8), s, false, false);
    ASSERT_TRUE(cut) << "rows 5..8 lie inside the values";
    const auto past = cut_direct_field(f, crop_frame(10, 15, 12, 14), s, false, false);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), "invalid field data length: expected 600, got 400");
}

}  // namespace

namespace {

// A grid regular in the Mercator projection (which keeps shapes): columns
// `dx` degrees of longitude apart, rows `dy` x `dx` apart in the
// projection's northing, from 30 N; `dy` other than 1 makes cells that are
// not square on the map.
SelectedField2D mercator_field(std::size_t nx, std::size_t ny, double dx, double dy) {
    SelectedField2D f = latlon_field(nx, ny, 0, 0, 0, false);
    constexpr double kRad = 3.14159265358979323846 / 180.0;
    const double y0 = std::log(std::tan(3.14159265358979323846 / 4 + 15.0 * kRad));
    for (std::size_t j = 0; j < ny; ++j) {
        const double lat = (2 * std::atan(std::exp(y0 + double(j) * dx * dy * kRad)) - 3.14159265358979323846 / 2) / kRad;
        for (std::size_t i = 0; i < nx; ++i) {
            f.grid.lat[j * nx + i] = static_cast<float>(lat);
            f.grid.lon[j * nx + i] = static_cast<float>(-100.0 + double(i) * dx);
        }
    }
    f.native_projection = NativeGridProjection{NativeGridProjection::Mercator{30, -100}};
    return f;
}

}  // namespace

TEST(DirectCut, ProjectedWindowsTakeTheFramesShape) {
    using vorlant_products::gridded::GridWindow;
    struct Case {
        const char* what;
        double dy;  // northing step over easting step
        GridWindow window;
        double aspect;
        GridWindow want;
    };
    // 200 x 200 cells. A 100 x 20 window spans 99 x 19 steps: at aspect 2
    // it needs 99 / 2 + 1 = 50.5 rows, 31 more: 15 above, 16 below.
    const Case cases[] = {
        {"wide: rows on both sides", 1, {50, 150, 40, 60}, 2, {50, 150, 25, 76}},
        {"at the grid's top: the rest goes below", 1, {50, 150, 190, 200}, 2, {50, 150, 149, 200}},
        {"tall: columns (79 x 1.5 + 1 = 119.5 wide)", 1, {90, 110, 10, 90}, 1.5, {40, 160, 10, 90}},
        {"no room anywhere: the whole height", 1, {0, 200, 40, 60}, 0.5, {0, 200, 0, 200}},
        // Rows twice as far apart as columns: 99 x 1 over 19 x 2 is 2.6 wide;
        // 99 / 2 / 2 + 1 = 25.75 rows, 6 more.
        {"cells not square", 2, {50, 150, 40, 60}, 2, {50, 150, 37, 63}},
        {"no usable ratio", 1, {50, 150, 40, 60}, std::nan(""), {50, 150, 40, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = window_for_frame_aspect(mercator_field(200, 200, 0.05, c.dy), c.window, c.aspect);
        EXPECT_EQ(got, c.want) << got.x0 << ".." << got.x1 << " x " << got.y0 << ".." << got.y1;
    }
    // A latitude/longitude grid keeps its window: its frame is widened in
    // degrees by the crop bounds instead.
    const GridWindow w{50, 150, 40, 60};
    EXPECT_EQ(window_for_frame_aspect(latlon_field(200, 200, 20, -120, 0.05), w, 2), w);
    SelectedField2D none = mercator_field(200, 200, 0.05, 1);
    none.native_projection.reset();
    EXPECT_EQ(window_for_frame_aspect(none, w, 2), w);
}
