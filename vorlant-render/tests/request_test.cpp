/*
 * Pins how a map render request is built, checked and read from JSON. Small helpers make grids,
 * constant fields and layers of chosen lengths, and the tests feed them to constructors, overlay
 * builders, product presets and validate_request. Failures are compared through their debug text,
 * so both the kind of error and the values it carries are fixed. Most tests are tables: a row
 * holds an input or a change to a fresh request plus the expected text or value, and one loop runs
 * them. In the product tables a row's position is itself the enum value, so row order matters
 * there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "vorlant_render/pipeline.hpp"
#include "vorlant_render/request.hpp"

using namespace vorlant_render::request;
using vorlant_render::error::VorlantRenderError;
using vorlant_render::presentation::StaticPlotStyle;
using vorlant_render::weather::DerivedScalePreset;
using vorlant_render::weather::WeatherPalette;
using vorlant_render::weather::WeatherPreset;
namespace json = vorlant_base::json;
using E = VorlantRenderError;
using Mode = ProductVisualMode;

namespace {

// Compares unequal to itself, so one such coordinate is enough to make two otherwise identical
// grids differ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Points are stored row by row with x running fastest, so point (i, j) sits at index j * nx + i.
// Latitude rises one degree per row and longitude one degree per column from -100. For grid(3, 2)
// the latitudes are 30, 30, 30, 31, 31, 31, and index 4 is the middle point of the second row.
LatLonGrid grid(std::size_t nx, std::size_t ny, float lat0 = 30.0f) {
    std::vector<float> lat, lon;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            lat.push_back(lat0 + static_cast<float>(j));
            lon.push_back(-100.0f + static_cast<float>(i));
        }
    }
    // Both vectors hold nx * ny entries by construction, so the shape check passes and the result
    // can be unwrapped without a test.
    return LatLonGrid::make(nx, ny, std::move(lat), std::move(lon)).value();
}

// The default name and the unit K turn up in expected texts further down: the ScaleUnitMismatch
// cases quote t2m and K, and the derived products' metadata must repeat K.
Field2D field(const LatLonGrid& g, std::string name = "t2m") {
    return Field2D::make(std::move(name), "K", g, std::vector<float>(g.nx * g.ny, 280.0f)).value();
}

// Resolves whatever the scale holds to a discrete one, changes the units on that copy and stores
// it back. A request holding a preset therefore holds a plain discrete scale afterwards, with
// levels and colours as they were resolved.
void set_scale_units(MapRenderRequest& r, std::string units) {
    auto d = r.scale.resolved_discrete();
    d.units = std::move(units);
    r.scale = std::move(d);
}

// Takes the two lengths separately so that a case can make u and v disagree. The values are zeros,
// since the cases using it look at lengths alone.
WindStreamlineLayer streamline(std::size_t nu, std::size_t nv) {
    WindStreamlineLayer s;
    s.u.resize(nu);
    s.v.resize(nv);
    return s;
}

// Turns success into "ok" and failure into its debug text, so one table column can hold both
// outcomes. The error is read only when there is no value.
std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().debug_text(); }

}  // namespace

TEST(RenderRequest, GridConstructorsCheckShapes) {
    // An empty grid is valid: 0 times 0 asks for no coordinates, and the empty arrays match that.
    EXPECT_TRUE(LatLonGrid::make(0, 0, {}, {}));
    struct Case {
        Result<LatLonGrid, E> got;
        std::string expected;
    };
    // With a 64-bit size_t, huge / 2 + 1 is 2^63, and doubling it gives 2^64, which wraps to 0. A
    // check that merely compared the product with the array size would accept the empty arrays.
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    // The first row has a correct latitude array and a short longitude array, so both must be
    // measured. In the second the two agree with each other but not with the 4 points of the grid.
    const Case cases[] = {
        {LatLonGrid::make(2, 2, std::vector<float>(4), std::vector<float>(3)), "InvalidGridShape { nx: 2, ny: 2 }"},
        {LatLonGrid::make(2, 2, std::vector<float>(3), std::vector<float>(3)), "InvalidGridShape { nx: 2, ny: 2 }"},
        // nx·ny wraps to 0 in 64 bits: still no match with empty arrays.
        {LatLonGrid::make(huge / 2 + 1, 2, {}, {}), fmt::format("InvalidGridShape {{ nx: {}, ny: 2 }}", huge / 2 + 1)},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text(c.got), c.expected);

    // A 3 by 4 grid asks for 12 values. 11 is one too few and, for the colours below, 13 is one
    // too many, so the match has to be exact in both directions.
    EXPECT_EQ(error_text(Field2D::make("f", "K", grid(3, 4), std::vector<float>(11))),
              "InvalidGridShape { nx: 3, ny: 4 }");
    EXPECT_EQ(error_text(RgbaGridField::make(grid(3, 4), std::vector<Color>(13))), "InvalidGridShape { nx: 3, ny: 4 }");
    EXPECT_TRUE(RgbaGridField::make(grid(3, 4), std::vector<Color>(12)));
}

TEST(RenderRequest, OverlayBuildersCompareGridsAndLeaveRequestUnchangedOnFailure) {
    const LatLonGrid base = grid(3, 2);
    LatLonGrid nan_lat = base;
    // One changed coordinate out of six has to be enough for a refusal; the shape and the
    // longitudes stay those of base.
    nan_lat.lat[4] = kNaN;
    LatLonGrid other_lon = base;
    other_lon.lon[5] += 0.5f;
    // Has six points like base, so comparing array lengths alone would not tell the two apart.
    const LatLonGrid other_shape = grid(2, 3);

    auto req = MapRenderRequest::contour_only(field(base));
    ContourStyle style{{255, 0, 0, 255}, 2, true, false, ContourPattern::Dashed, 4, 3};
    // Asserted rather than expected, because contours[0] is read just below and must exist.
    ASSERT_TRUE(req.add_contour_field(field(base), {1, 2}, style));
    ASSERT_EQ(req.contours.size(), 1u);
    EXPECT_EQ(req.contours[0].levels, (std::vector<double>{1, 2}));
    EXPECT_EQ(req.contours[0].style, style);

    // The three grids differ from base in one latitude, one longitude and the shape, and each is
    // refused with the same error naming the layer.
    for (const LatLonGrid& g : {nan_lat, other_lon, other_shape}) {
        EXPECT_EQ(error_text(req.add_contour_field(field(g), {1}, style)), R"(OverlayGridMismatch { layer: "contour" })");
    }
    // A NaN in the base grid makes it equal to nothing, itself included.
    auto nan_req = MapRenderRequest::contour_only(field(nan_lat));
    EXPECT_FALSE(nan_req.add_contour_field(field(nan_lat), {1}, style));
    // The three refused calls on req must not have appended anything, so the single contour from
    // the first call remains.
    EXPECT_EQ(req.contours.size(), 1u);

    const WindBarbStyle barbs{0, 3, 7.5, {1, 2, 3, 255}, 1};
    struct Case {
        LatLonGrid u, v;
        std::string_view expected;
    };
    // In the first row both components are on wrong grids and the error names u, so u is compared
    // before v. The second row has a good u and shows that v is compared as well.
    const Case cases[] = {
        {other_lon, other_shape, R"(OverlayGridMismatch { layer: "wind_barb_u" })"},
        {base, nan_lat, R"(OverlayGridMismatch { layer: "wind_barb_v" })"},
        {nan_lat, base, R"(OverlayGridMismatch { layer: "wind_barb_u" })"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text(req.add_wind_barbs(field(c.u), field(c.v), barbs)), c.expected);
    // Covers the row where u was fine and v was not: a pair is added whole or not at all.
    EXPECT_TRUE(req.wind_barbs.empty());

    // Builders chain, and barb strides below 1 are raised to 1.
    auto chained = req.add_wind_barbs(field(base), field(base), barbs);
    ASSERT_TRUE(chained);
    // The builder's result refers to req itself and not to a copy, which is why the contour added
    // through it is counted in req.contours below.
    ASSERT_TRUE(chained->get().add_contour_field(field(base), {3}, style));
    ASSERT_EQ(req.wind_barbs.size(), 1u);
    // The stride of 0 given for x becomes 1, while the 3 given for y is kept.
    EXPECT_EQ(req.wind_barbs[0].style.stride_x, 1u);
    EXPECT_EQ(req.wind_barbs[0].style.stride_y, 3u);
    EXPECT_EQ(req.contours.size(), 2u);
}

TEST(RenderRequest, GeographicClipBoundsContains) {
    // West is greater than east, so the box crosses the antimeridian and is 20 degrees wide. Going
    // east from 170, longitude 175 is 5 degrees in and -175 is 15 degrees in, while 0 is 190
    // degrees away and falls outside.
    const GeographicClipBounds across{170, -170, -10, 10};
    // Its edges are the same meridian once wrapped, so a width taken modulo 360 would be 0. The
    // cases at 123.4 and -1e6 require it to act as the full circle.
    const GeographicClipBounds world{-180, 180, -90, 90};
    // West wraps to 170, which leaves a gap of half a degree between 169.5 and 170. The case at
    // 169.9 lies in that gap and is still expected inside, so a box this close to a full turn has
    // to count as complete.
    const GeographicClipBounds wrapped{-190, 169.5, -90, 90};  // 359.5° eastward after wrapping
    const GeographicClipBounds plain{-100, -80, 20, 50};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        GeographicClipBounds box;
        double lat, lon;
        bool inside;
    };
    // Latitude edges belong to the box: 10 and -10 are inside, 10.0001 is not. A NaN in either
    // coordinate and an infinite longitude are outside, even for the world box.
    const Case cases[] = {
        {across, 0, 175, true},      {across, 0, -175, true},     {across, 0, 0, false},
        {across, 10, 175, true},     {across, 10.0001, 175, false}, {across, -10, 535, true},  // 535 wraps to 175
        {across, nan, 175, false},   {across, 0, nan, false},     {world, 89, 123.4, true},
        {world, 0, -1e6, true},      {world, 0, std::numeric_limits<double>::infinity(), false},
        {wrapped, 0, 169.9, true},   {plain, 30, -90, true},      {plain, 30, -79.9, false},
        {plain, 30, 270, true},  // −90 once wrapped
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.box.contains(c.lat, c.lon), c.inside) << c.box.west << "/" << c.box.east << " " << c.lat << ","
                                                          << c.lon;
    }
}

TEST(RenderRequest, WeatherProductPresets) {
    struct Row {
        std::string_view title;
        WeatherPreset::Value preset;
        double tick;
    };
    using P = WeatherPreset;
    // The index of a row is cast to WeatherProduct in the loop, so the rows must follow the order
    // of the enumerators. A product inserted in the middle of the enum needs its row at the same
    // place.
    const Row rows[] = {
        {"SBCAPE", P::Cape, 500}, {"MLCAPE", P::Cape, 500}, {"MUCAPE", P::Cape, 500}, {"SBECAPE", P::Cape, 500},
        {"MLECAPE", P::Cape, 500}, {"MUECAPE", P::Cape, 500},
        {"SB ECAPE/DERIVED CAPE RATIO", P::CapeRatio, 0.25}, {"ML ECAPE/DERIVED CAPE RATIO", P::CapeRatio, 0.25},
        {"MU ECAPE/DERIVED CAPE RATIO", P::CapeRatio, 0.25}, {"SB ECAPE/NATIVE CAPE RATIO", P::CapeRatio, 0.25},
        {"ML ECAPE/NATIVE CAPE RATIO", P::CapeRatio, 0.25}, {"MU ECAPE/NATIVE CAPE RATIO", P::CapeRatio, 0.25},
        {"SBNCAPE", P::Cape, 500}, {"MLNCAPE", P::Cape, 500}, {"MUNCAPE", P::Cape, 500},
        {"SBCIN", P::Cin, 50}, {"MLCIN", P::Cin, 50}, {"MUCIN", P::Cin, 50},
        {"SBECIN", P::Cin, 50}, {"MLECIN", P::Cin, 50}, {"MUECIN", P::Cin, 50},
        {"ECAPE CAPE", P::Cape, 500}, {"ECAPE CIN", P::Cin, 50},
        {"LCL", P::Lcl, 500}, {"LFC", P::Lfc, 500}, {"EL", P::El, 1000}, {"ECAPE LFC", P::Lfc, 500},
        {"ECAPE EL", P::El, 1000}, {"0-1 KM SRH", P::Srh, 50}, {"0-3 KM SRH", P::Srh, 50},
        {"STP", P::Stp, 1}, {"STP (FIXED)", P::Stp, 1}, {"STP (EFFECTIVE)", P::Stp, 1}, {"SCP", P::Scp, 1},
        {"EHI", P::Ehi, 1}, {"TEHI", P::Stp, 1}, {"TTS", P::Stp, 1}, {"VTP MOD", P::Stp, 1}, {"UH", P::Uh, 20},
        {"ECAPE SCP (EXP)", P::Scp, 1}, {"ECAPE EHI 0-1 KM (EXP)", P::Ehi, 1},
        {"ECAPE EHI 0-3 KM (EXP)", P::Ehi, 1}, {"ECAPE STP (EXP)", P::Stp, 1},
    };
    // Ties the table to the product count: adding a product without a row stops the test here,
    // before the loop runs.
    ASSERT_EQ(std::size(rows), kWeatherProductCount);
    Field2D f = field(grid(2, 2));
    // Replaces the helper's K, so the units expected in the metadata can only match if they are
    // taken from the field that was passed in.
    f.units = "J/kg";
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto req = MapRenderRequest::for_weather_product(f, static_cast<WeatherProduct>(i));
        EXPECT_EQ(req.title, std::string(rows[i].title)) << i;
        // Weather products keep the preset itself in the scale and resolve it on demand. The check
        // comes first because std::get throws when another alternative is held.
        ASSERT_TRUE(std::holds_alternative<WeatherPreset>(req.scale.value)) << i;
        EXPECT_EQ(WeatherPreset::Value(std::get<WeatherPreset>(req.scale.value)), rows[i].preset) << i;
        EXPECT_EQ(req.scale.resolved_discrete(), WeatherPreset(rows[i].preset).scale()) << i;
        EXPECT_EQ(req.tick_step, rows[i].tick) << i;
        EXPECT_EQ(req.visual_mode, Mode::SevereDiagnostic);
        ASSERT_TRUE(req.product_metadata);
        EXPECT_EQ(req.product_metadata->title, rows[i].title);
        EXPECT_EQ(req.product_metadata->units, "J/kg");
        // Weather products leave the category unset, whereas the derived products further down set
        // it to "derived".
        EXPECT_EQ(req.product_metadata->category, std::nullopt);
        EXPECT_EQ(req.product_metadata->provenance, std::nullopt);
        EXPECT_TRUE(req.colorbar);
    }
}

TEST(RenderRequest, DerivedProductPresets) {
    struct Row {
        std::string_view title;
        DerivedScalePreset::Value preset;
        double tick;
        Mode mode;
    };
    using P = DerivedScalePreset;
    // As with the weather table, a row's index is cast to the product enum, so order counts.
    // Several products share a preset, and the mode can differ between rows that have the same
    // tick step.
    const Row rows[] = {
        {"LIFTED INDEX", P::LiftedIndex, 2, Mode::SevereDiagnostic},
        {"700 MB TEMPERATURE ADVECTION", P::TemperatureAdvection, 2, Mode::UpperAirAnalysis},
        {"850 MB TEMPERATURE ADVECTION", P::TemperatureAdvection, 2, Mode::UpperAirAnalysis},
        {"0-1 KM BULK SHEAR", P::BulkShear, 5, Mode::SevereDiagnostic},
        {"0-6 KM BULK SHEAR", P::BulkShear, 5, Mode::SevereDiagnostic},
        {"APPARENT TEMPERATURE", P::ApparentTemperature, 5, Mode::FilledMeteorology},
        {"HEAT INDEX", P::ApparentTemperature, 5, Mode::FilledMeteorology},
        {"WIND CHILL", P::ApparentTemperature, 5, Mode::FilledMeteorology},
    };
    ASSERT_EQ(std::size(rows), kDerivedProductCount);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto req = MapRenderRequest::for_derived_product(field(grid(2, 2)), static_cast<DerivedProduct>(i));
        EXPECT_EQ(req.title, std::string(rows[i].title)) << i;
        // Unlike the weather products, the request here already holds the resolved discrete
        // colours, so the preset can be recognised only by comparing the whole scale.
        ASSERT_TRUE(std::holds_alternative<DiscreteColorScale>(req.scale.value)) << i;
        EXPECT_EQ(std::get<DiscreteColorScale>(req.scale.value), DerivedScalePreset(rows[i].preset).scale()) << i;
        EXPECT_EQ(req.tick_step, rows[i].tick) << i;
        EXPECT_EQ(req.visual_mode, rows[i].mode) << i;
        ASSERT_TRUE(req.product_metadata);
        EXPECT_EQ(req.product_metadata->category, "derived");
        // The helper's K is expected for bulk shear too: the metadata repeats the field's units
        // and does not derive them from the product.
        EXPECT_EQ(req.product_metadata->units, "K");
    }
}

TEST(RenderRequest, ConstructorDefaults) {
    const auto blank = MapRenderRequest::contour_only(field(grid(2, 2)));
    // The request is recognised as contour-only by its scale, which is compared with the blank one
    // as a value. The end of this test shows how strict that is.
    EXPECT_TRUE(is_blank_contour_scale(blank.scale));
    EXPECT_FALSE(blank.colorbar);
    EXPECT_EQ(blank.visual_mode, Mode::OverlayAnalysis);
    EXPECT_EQ(blank.fill_density, 8u);
    EXPECT_EQ(blank.fill_density_min_levels, 5u);
    EXPECT_EQ(blank.palette_density, 8u);
    EXPECT_EQ(blank.bar_density_min_levels, MapRenderRequest::kNoLevelLimit);

    const auto fill = MapRenderRequest::for_palette_fill(field(grid(2, 2)), WeatherPalette::Winds, {0, 10, 20},
                                                         ExtendMode::Max);
    const auto& d = std::get<DiscreteColorScale>(fill.scale.value);
    EXPECT_EQ(d.colors, vorlant_render::weather::weather_palette(WeatherPalette::Winds));
    EXPECT_EQ(d.extend, ExtendMode::Max);
    EXPECT_FALSE(is_blank_contour_scale(fill.scale));
    EXPECT_EQ(fill.width, 1100u);
    EXPECT_EQ(fill.height, 850u);
    EXPECT_EQ(fill.background, (Color{255, 255, 255, 255}));
    EXPECT_EQ(fill.visual_mode, Mode::FilledMeteorology);
    // A fresh request must hold the Auto alternative. get_if returns null otherwise, so the
    // pointer is asserted before it is read.
    const auto* chrome = std::get_if<ChromeScale::Auto>(&fill.chrome_scale.value);
    ASSERT_TRUE(chrome);
    EXPECT_EQ(chrome->reference_width, 1200u);
    EXPECT_EQ(chrome->max_scale, 3.0f);
    EXPECT_EQ(fill.title, std::nullopt);

    // Only the exact blank scale is recognised.
    auto masked = blank;
    // One optional field set on a copy is enough to lose recognition, so code that adjusts a blank
    // scale turns it into an ordinary one.
    std::get<DiscreteColorScale>(masked.scale.value).mask_below = 0.0;
    EXPECT_FALSE(is_blank_contour_scale(masked.scale));
}

// When several things are wrong, the first check to fail decides the error. Rows that break more
// than one part fix that order: the RGBA grid first, contours before barbs, barbs before
// streamlines, and units before the canvas.
TEST(RenderRequest, ValidationOrder) {
    // Gives 12 points, the "expected" number in the layer errors below. Lengths such as 11, 13 or
    // 5 are wrong against it.
    const LatLonGrid g = grid(3, 4);
    // Builds a new valid request for each case, so a change made by one row cannot reach the next.
    auto make = [&] { return MapRenderRequest::for_palette_fill(field(g), WeatherPalette::Cape, {0, 1}, ExtendMode::Neither); };
    // This and the two layers below have matching lengths. Placed ahead of a bad one, they show
    // that checking goes on past the first entry of a list.
    const ContourLayer good_contour{std::vector<float>(12), {1}, {}};
    const WindBarbLayer good_barb{std::vector<float>(12), std::vector<float>(12), {}};
    const WindStreamlineLayer good_stream = streamline(12, 12);
    struct Case {
        std::string_view what;
        std::function<void(MapRenderRequest&)> change;
        std::string_view expected;
    };
    const Case cases[] = {
        {"valid", [](MapRenderRequest&) {}, "ok"},
        {"rgba before everything",
         [&](MapRenderRequest& r) {
             // Filled in directly as an aggregate, because RgbaGridField::make would refuse 11
             // colours for 12 points. Validation has to catch requests assembled this way.
             r.rgba_grid = RgbaGridField{g, std::vector<Color>(11)};
             r.projected_domain = ProjectedDomain{{1}, {1, 2}, {}};
             r.contours.push_back({std::vector<float>(1), {}, {}});
             r.width = 0;
         },
         R"(LayerShapeMismatch { layer: "rgba_grid", expected: 12, actual: 11 })"},
        {"rgba grid of another shape", [&](MapRenderRequest& r) { r.rgba_grid = RgbaGridField{grid(4, 3), std::vector<Color>(12)}; },
         R"(LayerShapeMismatch { layer: "rgba_grid", expected: 12, actual: 12 })"},
        {"degenerate before lengths",
         [&](MapRenderRequest& r) {
             // Both coordinate arrays have the 5 entries that a 1 by 5 grid asks for, so the side
             // of length 1 is what gets refused.
             r.field = field(grid(1, 5));
             r.projected_domain = ProjectedDomain{std::vector<double>(5), std::vector<double>(5), {}};
         },
         "DegenerateProjectedGrid"},
        {"x and y differ", [&](MapRenderRequest& r) { r.projected_domain = ProjectedDomain{std::vector<double>(12), std::vector<double>(11), {}}; },
         "InvalidProjectedGrid"},
        {"projected length", [&](MapRenderRequest& r) { r.projected_domain = ProjectedDomain{std::vector<double>(10), std::vector<double>(10), {}}; },
         R"(LayerShapeMismatch { layer: "projected_domain", expected: 12, actual: 10 })"},
        // Shared coordinates are the ones checked: the own vectors are unused.
        {"shared projected length",
         [&](MapRenderRequest& r) {
             r.projected_domain = ProjectedDomain{std::vector<double>(12), std::vector<double>(12), {},
                                                  std::make_shared<const std::vector<double>>(10),
                                                  std::make_shared<const std::vector<double>>(10)};
         },
         R"(LayerShapeMismatch { layer: "projected_domain", expected: 12, actual: 10 })"},
        {"shared x and y differ",
         [&](MapRenderRequest& r) {
             // The shared x has the right 12 entries and the shared y has 11. The error is the one
             // for arrays that disagree, not a layer length mismatch.
             r.projected_domain = ProjectedDomain{{}, {}, {}, std::make_shared<const std::vector<double>>(12),
                                                  std::make_shared<const std::vector<double>>(11)};
         },
         "InvalidProjectedGrid"},
        {"shared coordinates", [&](MapRenderRequest& r) {
             // The own vectors may stay empty when shared ones are given, provided the shared ones
             // match the grid.
             r.projected_domain = ProjectedDomain{{}, {}, {}, std::make_shared<const std::vector<double>>(12),
                                                  std::make_shared<const std::vector<double>>(12)};
         },
         "ok"},
        {"second contour",
         [&](MapRenderRequest& r) {
             // The barb layer set on the next line is wrong as well, but the contour is reported,
             // so the contours are gone through first.
             r.contours = {good_contour, {std::vector<float>(13), {}, {}}};
             r.wind_barbs = {{std::vector<float>(1), {}, {}}};
         },
         R"(LayerShapeMismatch { layer: "contour", expected: 12, actual: 13 })"},
        {"second barb's v",
         [&](MapRenderRequest& r) {
             // The first barb is complete and the second has a good u, so the check must reach the
             // last array of the list before it looks at the faulty streamline.
             r.wind_barbs = {good_barb, {std::vector<float>(12), std::vector<float>(5), {}}};
             r.wind_streamlines = {streamline(1, 1)};
         },
         R"(LayerShapeMismatch { layer: "wind_barb_v", expected: 12, actual: 5 })"},
        {"barb u before v", [&](MapRenderRequest& r) { r.wind_barbs = {{std::vector<float>(2), std::vector<float>(5), {}}}; },
         R"(LayerShapeMismatch { layer: "wind_barb_u", expected: 12, actual: 2 })"},
        {"streamline u after the others passed",
         [&](MapRenderRequest& r) {
             r.contours = {good_contour};
             r.wind_barbs = {good_barb};
             // Both components have 11 values and u is the one named, so u is measured before v
             // here as it is for barbs.
             r.wind_streamlines = {good_stream, streamline(11, 11)};
         },
         R"(LayerShapeMismatch { layer: "wind_streamline_u", expected: 12, actual: 11 })"},
        {"streamline v", [&](MapRenderRequest& r) { r.wind_streamlines = {streamline(12, 0)}; },
         R"(LayerShapeMismatch { layer: "wind_streamline_v", expected: 12, actual: 0 })"},
        {"zero width", [](MapRenderRequest& r) { r.width = 0; },
         "InvalidCanvasSize { width: 0, height: 850, supersample: 1, limit: 134217728 }"},
        {"zero height", [](MapRenderRequest& r) { r.height = 0; },
         "InvalidCanvasSize { width: 1100, height: 0, supersample: 1, limit: 134217728 }"},
        {"supersample past the pixel limit", [](MapRenderRequest& r) { r.supersample = 12; },
         "InvalidCanvasSize { width: 1100, height: 850, supersample: 12, limit: 134217728 }"},
        {"supersample within it", [](MapRenderRequest& r) { r.supersample = 11; }, "ok"},
        {"supersample 0 counts as 1", [](MapRenderRequest& r) { r.supersample = 0; }, "ok"},
        {"factor whose square overflows 64 bits",
         [](MapRenderRequest& r) {
             // Pixels are width times height times the factor squared. For the default canvas,
             // factor 11 gives 935000 * 121 = 113135000, under the limit of 134217728, and factor
             // 12 gives 134640000, over it. With these three values the product is close to 2^128,
             // which must lead to a refusal and not to a wrapped, smaller count.
             r.width = r.height = 0xFFFFFFFFu;
             r.supersample = 0xFFFFFFFFu;
         },
         "InvalidCanvasSize { width: 4294967295, height: 4294967295, supersample: 4294967295, limit: 134217728 }"},
        {"largest square canvas", [](MapRenderRequest& r) { r.width = r.height = 11585; }, "ok"},
        {"one row too many", [](MapRenderRequest& r) { r.width = 1u << 27; r.height = 2; },
         "InvalidCanvasSize { width: 134217728, height: 2, supersample: 1, limit: 134217728 }"},
        // A scale names the units of its levels; a field in others is
        // refused (before, degC drawn on a degF scale, or millimetres on
        // one of inches, took the colours of other values), after the
        // layers' shapes, before the canvas.
        {"scale in the field's units", [&](MapRenderRequest& r) { set_scale_units(r, "K"); }, "ok"},
        {"another spelling of them", [&](MapRenderRequest& r) { r.field.units = "degC"; set_scale_units(r, "C"); }, "ok"},
        {"two texts of no unit", [&](MapRenderRequest& r) { r.field.units = ""; set_scale_units(r, "dimensionless"); }, "ok"},
        {"scale in degF, field in K",
         [&](MapRenderRequest& r) {
             // The canvas is broken too, yet the unit mismatch is reported, which places the unit
             // check before the canvas check.
             set_scale_units(r, "degF");
             r.width = 0;
         },
         R"(ScaleUnitMismatch { field: "t2m", field_units: "K", scale_units: "degF" })"},
        {"a preset in J/kg, a field in m",
         [&](MapRenderRequest& r) {
             // A preset is checked like a discrete scale: its units come from the scale it
             // resolves to.
             r.scale = vorlant_render::weather::WeatherPreset(vorlant_render::weather::WeatherPreset::Cape);
             r.field.units = "m";
         },
         R"(ScaleUnitMismatch { field: "t2m", field_units: "m", scale_units: "J/kg" })"},
        {"a number on a scale in inches",
         [&](MapRenderRequest& r) {
             // A field in "1" is a plain number and does not match a scale in a real unit. Only
             // texts that both mean no unit, as in the earlier row, are interchangeable.
             r.field.units = "1";
             set_scale_units(r, "in");
         },
         R"(ScaleUnitMismatch { field: "t2m", field_units: "1", scale_units: "in" })"},
    };
    for (const Case& c : cases) {
        // The change is applied to a fresh request, and the row's description is printed on
        // failure, since many rows share the same error kind.
        auto r = make();
        c.change(r);
        EXPECT_EQ(error_text(vorlant_render::validate_request(r)), c.expected) << c.what;
    }
}

TEST(RenderRequest, StyleSupersamplingIsBoundedToo) {
    // 1100 × 850 at factor 11 fits; the quality styles raise nothing here, but
    // a canvas that fits only at factor 1 is refused once a style doubles it.
    auto r = MapRenderRequest::contour_only(field(grid(2, 2)));
    // 8192 squared is 2^26 pixels, half the limit of 2^27. Doubling the factor multiplies that by
    // four to 2^28, twice the limit.
    r.width = 8192;
    r.height = 8192;
    ASSERT_TRUE(vorlant_render::validate_request(r));
    vorlant_render::RenderScratch scratch;
    // Passing here means the default style leaves the factor at 1, because a factor of 2 would
    // already be too large.
    EXPECT_TRUE(vorlant_render::prepare_render(r, StaticPlotStyle::Default, scratch));
    // The error reports supersample 2 although the request was not changed, so the size is checked
    // again with the factor the style leads to.
    const auto refused = vorlant_render::prepare_render(r, StaticPlotStyle::CleanAtlasQuality, scratch);
    EXPECT_EQ(error_text(refused), "InvalidCanvasSize { width: 8192, height: 8192, supersample: 2, limit: 134217728 }");
}

TEST(RenderRequest, StyleJsonForms) {
    struct Case {
        std::string_view text;
        std::string_view expected;  // the style written back, or the error
    };
    // A style may be an object with keys in any order or an array by position, and a colour may be
    // four numbers or an object. Writing back gives one form: colours as objects, keys in a fixed
    // order, and the two major settings left out when unset. The array may stop after four
    // elements because the last three are optional, but two are too few. A repeated key is an
    // error and does not override the earlier one.
    const Case cases[] = {
        {R"({"color":[1,2,3,4],"width":2,"labels":true,"show_extrema":false})",
         R"({"color":{"r":1,"g":2,"b":3,"a":4},"width":2,"labels":true,"show_extrema":false,"pattern":"Solid"})"},
        {R"({"show_extrema":true,"labels":false,"width":1,"color":{"r":0,"g":0,"b":0,"a":255},"pattern":"Dashed","major_every":5,"major_width":null})",
         R"({"color":{"r":0,"g":0,"b":0,"a":255},"width":1,"labels":false,"show_extrema":true,"pattern":"Dashed","major_every":5})"},
        {R"([[9,9,9,9],3,false,true])",
         R"({"color":{"r":9,"g":9,"b":9,"a":9},"width":3,"labels":false,"show_extrema":true,"pattern":"Solid"})"},
        {R"([[9,9,9,9],3,false,true,"Dashed",2,4])",
         R"({"color":{"r":9,"g":9,"b":9,"a":9},"width":3,"labels":false,"show_extrema":true,"pattern":"Dashed","major_every":2,"major_width":4})"},
        {R"({"color":[1,2,3,4],"width":2,"width":3,"labels":true,"show_extrema":false})", "duplicate field `width`"},
        {R"({"color":[1,2,3,4],"labels":true})", "missing field `width`"},
        {R"({"color":[1,2,3,4],"width":2,"labels":true,"show_extrema":false,"pattern":"dotted"})",
         "unknown variant `dotted`, expected `Solid` or `Dashed`"},
        {R"([[9,9,9,9],3])", "invalid length 2, expected struct ContourStyle with 7 elements"},
        // A key the style does not take was skipped: "major_evry" drew every line alike.
        {R"({"color":[1,2,3,4],"width":2,"labels":true,"show_extrema":false,"major_evry":5})",
         "unknown field `major_evry`, expected one of `color`, `width`, `labels`, `show_extrema`, `pattern`, "
         "`major_every`, `major_width` at line 1 column 76"},
    };
    for (const Case& c : cases) {
        const auto got = json::from_text<ContourStyle>(c.text);
        // The parse result picks the comparison. A row meant to fail that parses anyway still
        // fails the test, because the style written back cannot equal an error text.
        if (got) {
            json::Writer w(json::Style::Compact);
            w.write(*got);
            EXPECT_EQ(w.text(), c.expected) << c.text;
        } else {
            // Looks for the expected text inside the message, so most rows can leave out the
            // position that follows it. The unknown key row includes it.
            EXPECT_NE(got.error().to_string().find(c.expected), std::string::npos) << got.error().to_string();
        }
    }

    const auto barb = json::from_text<WindBarbStyle>(
        R"({"stride_x":4,"stride_y":5,"color":[1,2,3,255],"width":1,"length_px":22.5})");
    ASSERT_TRUE(barb);
    // Members are matched by key and not by position: length_px comes last in the text but third
    // in the struct, ahead of the colour.
    EXPECT_EQ(*barb, (WindBarbStyle{4, 5, 22.5, {1, 2, 3, 255}, 1}));
    // Every other key is present, so this shows that length_px has no default, unlike the optional
    // contour settings.
    const auto missing = json::from_text<WindBarbStyle>(R"({"stride_x":4,"stride_y":5,"color":[1,2,3,255],"width":1})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().to_string().find("missing field `length_px`"), std::string::npos);
    // The correct length_px is there too, so nothing is missing and the extra key alone causes the
    // refusal. Column 85 is the closing quote of the misspelt key, counting from 1.
    const auto unknown = json::from_text<WindBarbStyle>(
        R"({"stride_x":4,"stride_y":5,"color":[1,2,3,255],"width":1,"length_px":22.5,"lenght_px":30})");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(),
              "unknown field `lenght_px`, expected one of `stride_x`, `stride_y`, `color`, `width`, `length_px` at line 1 "
              "column 85");
}
