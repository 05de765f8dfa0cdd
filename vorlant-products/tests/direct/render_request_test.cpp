// The render request of one direct map, with a fake presentation style that
// records what it was asked.

#include "vorlant_products/direct/render_request.hpp"
#include "vorlant_products/direct/map_request.hpp"
#include "vorlant_products/direct/default_services.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "vorlant_render/renderer.hpp"

namespace {

using namespace vorlant_products::direct;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;
using vorlant_render::projected_map::ProjectedMap;
using vorlant_render::request::DiscreteColorScale;
using Selector = vorlant_io::earth2_archive::Earth2EnsembleSelector;
using Stat = vorlant_io::earth2_archive::Earth2EnsembleStat;

constexpr std::size_t kNx = 8, kNy = 6, kN = kNx * kNy;

// The units text "raw" matches no real unit, so an expected "degC", "hPa" or "K" has to come from
// the build and cannot be the input's text passed through.
vorlant_core::SelectedField2D field_of(const FieldSelector& s, float value) {
    vorlant_core::SelectedField2D f;
    f.selector = s;
    f.units = "raw";
    f.grid = {std::vector<float>(kN, 0.f), std::vector<float>(kN, 0.f), kNx, kNy};
    for (std::size_t j = 0; j < kNy; ++j) {
        for (std::size_t i = 0; i < kNx; ++i) {
            // Rows run from north to south, 40 down to 35 degrees, and columns eastwards from -100
            // to -93. Cell (i, j) is stored at j * kNx + i, the order used by the values and by
            // the projected coordinates too.
            f.grid.lat[j * kNx + i] = 40.f - static_cast<float>(j);
            f.grid.lon[j * kNx + i] = -100.f + static_cast<float>(i);
        }
    }
    f.values.assign(kN, value);
    return f;
}

// The filled value goes to the filled slot alone; the contour field gets the wind value, as the
// two wind components do. Because the filled slot comes first and emplace keeps an existing entry,
// a contour slot with the same selector as the fill does not overwrite the filled value.
DirectFields fields_of(const vorlant_models::PlotRecipe& r, float filled, float wind) {
    DirectFields f;
    for (const auto* slot : {r.filled, r.contour, r.wind_u, r.wind_v}) {
        // A recipe may lack a slot, or have one without a selector; both are skipped, so the
        // result can hold fewer than four fields.
        if (slot != nullptr && slot->selector) f.emplace(*slot->selector, field_of(*slot->selector, slot == r.filled ? filled : wind));
    }
    return f;
}

// A cell's projected position is simply its column and row number, in the same row-major order as
// the fields. If the order differed, values would be drawn at other cells' places.
ProjectedMap projected() {
    ProjectedMap m;
    for (std::size_t j = 0; j < kNy; ++j) {
        for (std::size_t i = 0; i < kNx; ++i) {
            m.x.push_back(static_cast<double>(i));
            m.y.push_back(static_cast<double>(j));
        }
    }
    // The frame ends at 8 and 6, one past the last column (7) and row (5), so the last cells lie
    // inside the frame and not on its edge.
    m.x_max = kNx;
    m.y_max = kNy;
    return m;
}

// The contour hook captures this to count its calls, so the FakeStyle object must outlive every
// style made from it.
struct FakeStyle {
    int contours_made = 0;
    DirectMapStyle style() {
        DirectMapStyle s;
        s.fill_scale = [](const vorlant_models::PlotRecipe&, const FieldSelector&) {
            return vorlant_render::request::ColorScale(DiscreteColorScale{{0, 10, 20, 30}, {{0, 0, 255, 255}, {255, 0, 0, 255}}, {}, std::nullopt});
        };
        s.contour_layer = [this](const FieldSelector&, std::span<const float> values) {
            ++contours_made;
            // The layer takes its own copy of the values, because the span belongs to the caller.
            // The single level 5.0 is enough for a layer to exist.
            return std::optional(vorlant_render::request::ContourLayer{{values.begin(), values.end()}, {5.0}, {}});
        };
        s.title_with_suffix = [](std::string t) { return t + " (test)"; };
        return s;
    }
};

// West, east, south, north: one degree beyond the grid on every side (longitudes -100..-93,
// latitudes 35..40), so the bounds leave no cell out.
const MapBounds kBounds{-101, -92, 34, 41};

TEST(DirectRenderRequest, FilledMapWithContoursAndBarbs) {
    const auto* r = vorlant_models::plot_recipe("850mb_temperature_height_winds");
    ASSERT_NE(r, nullptr);
    DirectFields f = fields_of(*r, 273.15f, 10.f);
    FakeStyle fake;
    // Named, not a temporary, because the second build below has to find the contour layer that
    // the first one stored.
    DirectRenderCaches caches;
    const auto built = build_render_request(*r, f.at(*r->filled->selector), f, projected(), kBounds, 900, 700, caches, 0,
                                            1, std::nullopt, fake.style(), vorlant_base::MapEnvironment{});
    // The message after << is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(built) << built.error().message();
    const auto& q = built->request;
    EXPECT_FLOAT_EQ(q.field.values[0], 0.0f);  // 273.15 K at 850 hPa in degC
    EXPECT_EQ(q.field.units, "degC");
    EXPECT_EQ(q.title, "850mb Temperature / Height / Winds (test)");
    EXPECT_EQ(q.width, 900u);
    EXPECT_TRUE(q.colorbar);
    EXPECT_EQ(q.visual_mode, vorlant_render::presentation::ProductVisualMode::UpperAirAnalysis);
    ASSERT_EQ(q.contours.size(), 1u);
    ASSERT_EQ(q.wind_barbs.size(), 1u);
    // 10 m/s times 1.9438445 is 19.438445 kt. Testing the component times its scale holds whether
    // the conversion is done in the stored values or left to the scale.
    EXPECT_FLOAT_EQ(q.wind_barbs[0].us()[0] * q.wind_barbs[0].scale, 19.438445f);  // the value drawn
    ASSERT_TRUE(q.projected_domain);
    EXPECT_EQ(q.projected_domain->x.size(), kN);
    // The contour layer is made once per domain.
    (void)build_render_request(*r, f.at(*r->filled->selector), f, projected(), kBounds, 900, 700, caches, 0, 1,
                               std::nullopt, fake.style(), vorlant_base::MapEnvironment{});
    // Each build calls fake.style() anew, but both styles count into the same object, so a second
    // call of the contour hook would make this 2.
    EXPECT_EQ(fake.contours_made, 1);
}

TEST(DirectRenderRequest, BelowGroundMaskReachesFillContoursAndBarbs) {
    const auto* r = vorlant_models::plot_recipe("850mb_temperature_height_winds");
    DirectFields f = fields_of(*r, 280.f, 10.f);
    // 95000 Pa at the surface is more than 850 hPa (85000 Pa), so the 850 hPa level lies above the
    // ground everywhere until one cell is changed.
    vorlant_core::SelectedField2D ps = field_of({CanonicalField::Pressure, VerticalSelector::surface(), {}}, 95000.f);
    // Cell 19 (row 2, column 3) gets 80000 Pa, less than 85000 Pa, which puts the 850 hPa level
    // below the ground there.
    ps.values[2 * kNx + 3] = 80000.f;  // a mountain
    // Surface pressure is not handed over as an argument of its own: the build has to find it
    // among the fields by its selector.
    f.emplace(ps.selector, ps);
    FakeStyle fake;
    const DirectRenderCaches caches;
    const auto built = build_render_request(*r, f.at(*r->filled->selector), f, projected(), kBounds, 900, 700, caches,
                                            0, 1, std::nullopt, fake.style(), vorlant_base::MapEnvironment{});
    ASSERT_TRUE(built);
    const auto& q = built->request;
    // The neighbour, cell 28, touches cell 19 at a corner and has 95000 Pa itself, so a NaN there
    // shows that the mask spreads past the mountain cell, diagonally too. Cell 47, the last of the
    // grid, is far enough away to keep its value.
    const std::size_t k = 2 * kNx + 3, neighbour = 3 * kNx + 4, far = 5 * kNx + 7;
    for (std::size_t cell : {k, neighbour}) {
        EXPECT_TRUE(std::isnan(q.field.values[cell]));
        EXPECT_TRUE(std::isnan(q.contours[0].grid_values()[cell]));
        EXPECT_TRUE(std::isnan(q.wind_barbs[0].us()[cell]));
    }
    // The batch's cached contour field, which other maps read in place,
    // keeps its values.
    const auto cached = cached_contour_layer(*r->contour->selector, {}, *caches.contour_layers,
                                             [](const FieldSelector&, std::span<const float>) {
                                                 // This maker returns no layer, so a layer found here
                                                 // can only be the one the build stored.
                                                 return std::optional<vorlant_render::request::ContourLayer>();
                                             });
    ASSERT_TRUE(cached);
    // Different storage shows that the mask was applied to a copy. Masking in place would put NaN
    // into the layer that other maps share.
    EXPECT_NE(cached->grid_values().data(), q.contours[0].grid_values().data());
    for (std::size_t cell : {k, neighbour}) EXPECT_FALSE(std::isnan(cached->grid_values()[cell]));
    EXPECT_FALSE(std::isnan(q.field.values[far]));
    const auto ground = std::count_if(q.projected_polygons.begin(), q.projected_polygons.end(),
                                      [](const auto& p) { return p.kind == 3 && p.color.r == 0xd2; });
    EXPECT_EQ(ground, 2);
}

TEST(DirectRenderRequest, StatisticOnlyAndContourOnlyMaps) {
    const auto* mslp = vorlant_models::plot_recipe("mslp_10m_winds");
    DirectFields f = fields_of(*mslp, 101300.f, 10.f);
    FakeStyle fake;
    // Streamlines are switched on in the environment, so their absence below is due to the
    // statistic and not to a switch left off.
    const auto stat = build_render_request(*mslp, f.at(*mslp->filled->selector), f, projected(), kBounds, 900, 700,
                                           DirectRenderCaches{}, 0, 1, Selector::make_statistic(Stat::Min), fake.style(),
                                           vorlant_base::MapEnvironment{{"VORLANT_WIND_STREAMLINES", "on"}});
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->request.field.units, "hPa");  // the converted field, no wind-speed fill
    // 101300 Pa divided by 100 is 1013 hPa.
    EXPECT_FLOAT_EQ(stat->request.field.values[0], 1013.0f);
    EXPECT_TRUE(stat->request.wind_barbs.empty());
    EXPECT_TRUE(stat->request.wind_streamlines.empty());
    EXPECT_TRUE(stat->request.contours.empty());
    // Without a statistic the map's fill is the wind speed.
    const auto plain = build_render_request(*mslp, f.at(*mslp->filled->selector), f, projected(), kBounds, 900, 700,
                                            DirectRenderCaches{}, 0, 1, std::nullopt, fake.style(),
                                            vorlant_base::MapEnvironment{});
    ASSERT_TRUE(plain);
    // The field's name, the recipe's slug with a suffix, tells the computed wind speed from the
    // pressure field that was passed in.
    EXPECT_EQ(plain->request.field.name, "mslp_10m_winds_wind_speed");

    const auto* spread = vorlant_models::plot_recipe("gefs_spr_500mb_height_stddev");
    ASSERT_NE(spread, nullptr);
    DirectFields g = fields_of(*spread, 30.f, 0.f);
    const auto contour = build_render_request(*spread, g.at(*spread->filled->selector), g, projected(), kBounds, 900,
                                              700, DirectRenderCaches{}, 0, 1, std::nullopt, fake.style(),
                                              vorlant_base::MapEnvironment{});
    ASSERT_TRUE(contour);
    EXPECT_FALSE(contour->request.colorbar);
    // The size is asserted, not just expected, so that a missing layer ends the test here.
    ASSERT_EQ(contour->request.contours.size(), 1u);  // the cached layer of the field itself, first
    EXPECT_EQ(contour->request.visual_mode, vorlant_render::presentation::ProductVisualMode::OverlayAnalysis);
}

TEST(DirectRenderRequest, SpreadScaleAndFilledContourPolygons) {
    const auto* r = vorlant_models::plot_recipe("2m_temperature");
    DirectFields f = fields_of(*r, 280.f, 0.f);
    // A reference into the map: the edits below change the field both as the filled argument and
    // as the entry in f, so the two cannot disagree.
    auto& t = f.at(*r->filled->selector);
    // Values rise eastwards from 270 to 305 in steps of 5 and are the same in every row, which
    // gives the filled bands boundaries to follow; a constant field would have none.
    for (std::size_t k = 0; k < kN; ++k) t.values[k] = 270.f + static_cast<float>(k % kNx) * 5.f;
    FakeStyle fake;
    // The statistic Std keeps kelvin and takes the spread scale.
    const auto sd = build_render_request(*r, t, f, projected(), kBounds, 900, 700, DirectRenderCaches{}, 0, 1,
                                         Selector::make_statistic(Stat::Std), fake.style(), vorlant_base::MapEnvironment{});
    ASSERT_TRUE(sd);
    EXPECT_EQ(sd->request.field.units, "K");
    // std::get throws if the scale holds another kind, so this line also checks that the scale is
    // discrete.
    const auto& scale = std::get<DiscreteColorScale>(sd->request.scale.value);
    EXPECT_EQ(scale.colors.size(), 8u);
    EXPECT_EQ(scale.extend, vorlant_render::request::ExtendMode::Max);

    // Fill-geometry mode 3 with density 1: the scale stays as it is, bands
    // become polygons and the raster fill draws nothing.
    const auto poly = build_render_request(*r, t, f, projected(), kBounds, 900, 700, DirectRenderCaches{}, 3, 1,
                                           std::nullopt, fake.style(), vorlant_base::MapEnvironment{});
    ASSERT_TRUE(poly) << poly.error().message();
    EXPECT_EQ(std::get<DiscreteColorScale>(poly->request.scale.value).levels, (std::vector<double>{0, 10, 20, 30}));
    EXPECT_TRUE(std::all_of(poly->request.field.values.begin(), poly->request.field.values.end(),
                            [](float v) { return std::isnan(v); }));
    EXPECT_FALSE(poly->request.projected_polygons.empty());
    // Same data and mode with density 2: levels are added to the style's four, where density 1
    // left them alone.
    const auto dense = build_render_request(*r, t, f, projected(), kBounds, 900, 700, DirectRenderCaches{}, 3, 2,
                                            std::nullopt, fake.style(), vorlant_base::MapEnvironment{});
    ASSERT_TRUE(dense);
    EXPECT_GT(std::get<DiscreteColorScale>(dense->request.scale.value).levels.size(), 4u);
}

// A request referring to the shared map leaves the filled field's latitudes
// and longitudes out (the map's projected coordinates are drawn) and draws
// the map the copying request draws; an inverse raster, which reads them,
// keeps them.
TEST(DirectRenderRequest, ASharedMapRequestDrawsWithoutTheFieldsCoordinates) {
    for (const char* slug : {"2m_temperature", "850mb_temperature_height_winds"}) {
        const auto* r = vorlant_models::plot_recipe(slug);
        ASSERT_NE(r, nullptr) << slug;
        for (const bool inverse : {false, true}) {
            DirectFields f = fields_of(*r, 280.0f, 10.f);
            // Values run from 250 to 320.5 and differ in every cell, so the image comparison has a
            // pattern to compare and not one flat colour.
            for (std::size_t k = 0; k < kN; ++k) f.at(*r->filled->selector).values[k] = 250.0f + 1.5f * float(k);
            ProjectedMap map = projected();
            if (inverse) {
                // Set before the shared copy is made below, so that both forms of the map carry
                // the same projection.
                map.inverse_raster = vorlant_render::request::InverseRasterProjection{
                    std::nullopt, std::nullopt, std::nullopt, vorlant_render::projection::ProjectionSpec::Geographic{}};
            }
            const auto shared = std::make_shared<const ProjectedMap>(map);
            FakeStyle fake;
            // Generic, so that one call serves both forms: the type of the argument, a map or a
            // shared pointer to one, picks how the build holds the map, and all else stays equal.
            const auto build = [&](auto&& with_map) {
                return build_render_request(*r, f.at(*r->filled->selector), f, with_map, kBounds, 240, 180,
                                            DirectRenderCaches{}, 0, 1, std::nullopt, fake.style(),
                                            vorlant_base::MapEnvironment{});
            };
            const auto copied = build(map);
            const auto referring = build(shared);
            ASSERT_TRUE(copied && referring) << slug;
            const auto& grid = referring->request.field.grid;
            // The grid's dimensions must survive without its coordinates, so code that handles
            // such a request has to take the cell count from nx and ny, not from the size of lat.
            EXPECT_EQ(grid.nx, kNx) << slug;
            EXPECT_EQ(grid.ny, kNy) << slug;
            EXPECT_EQ(grid.lat.size(), inverse ? kN : 0u) << slug << inverse;
            EXPECT_EQ(grid.lon.size(), inverse ? kN : 0u) << slug << inverse;
            EXPECT_EQ(copied->request.field.grid.lat.size(), kN) << slug << inverse;
            const vorlant_render::OrdaneRenderer renderer;
            const auto a = renderer.render_image(copied->request);
            const auto b = renderer.render_image(referring->request);
            ASSERT_TRUE(a && b) << slug << inverse;
            EXPECT_EQ(*a, *b) << slug << inverse;
        }
    }
}

}  // namespace

namespace {

TEST(DirectRenderRequest, EveryMapNamesTheUnitsOfItsScaleAndContours) {
    // Before, no direct map named a unit: 2 m temperature was drawn in °F
    // and 850 hPa temperature in °C under bars alike, heights in dam.
    // Fields carry the units extraction gives them (the field's own, "%" for
    // probabilities); the operational scales and contour layers draw them.
    const DirectMapServices services = default_direct_map_services();
    // Pairs of recipe slug and expected label. An empty label means that the map names no unit.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"2m_temperature", "°F"},
        {"850mb_temperature_height_winds", "shaded °C, contours dam"},
        {"500mb_height_winds", "shaded kt, contours dam"},
        {"mslp_10m_winds", "shaded kt, contours hPa"},
        {"2m_relative_humidity_10m_winds", "shaded %, contours hPa"},
        {"composite_reflectivity_uh", "shaded dBZ, contours m²/s²"},
        {"500mb_absolute_vorticity_height_winds", "shaded 10⁻⁵ s⁻¹, contours dam"},
        {"10m_wind_gusts", "kt"},
        {"precipitable_water", "in"},
        {"visibility", "mi"},
        {"smoke_column", "mg/m²"},
        {"nbm_qmd_prob_2m_temperature_below_273p15k", "%"},
        // Before, a probability of another field than temperature took that
        // field's units: "kt", "in" and "mi" over percentages.
        {"href_prob_10m_wind_speed_above_15p4ms", "%"},
        {"nbm_qmd_prob_10m_wind_gust_above_17p4911ms", "%"},
        {"href_prob_pwat_above_25mm", "%"},
        {"href_prob_visibility_below_1600m", "%"},
        {"gefs_spr_500mb_height_stddev", "dam"},  // contours only
        {"categorical_rain", ""},                 // yes or no: no unit
    };
    for (const auto& [slug, label] : cases) {
        const auto* r = vorlant_models::plot_recipe(slug);
        ASSERT_NE(r, nullptr) << slug;
        DirectFields f = fields_of(*r, 1.f, 5.f);
        for (auto& [selector, field] : f) {
            // Replaces the "raw" of field_of, which would otherwise stand where the label needs a
            // real unit. The kind of the selector's product decides: a probability gets "%",
            // whatever field it is a probability of.
            field.units = selector.product.kind == vorlant_core::FieldProduct::Probability ? "%"
                                                                                          : std::string(selector.field.unit());
        }
        const auto built = build_render_request(*r, f.at(*r->filled->selector), f, projected(), kBounds, 900, 700,
                                                DirectRenderCaches{}, 0, 1, std::nullopt, services.style,
                                                vorlant_base::MapEnvironment{});
        ASSERT_TRUE(built) << slug << ": " << built.error().message();
        // A request without a label gives an empty optional; value_or turns it into the empty text
        // that the table uses for categorical_rain.
        EXPECT_EQ(vorlant_render::request::map_units_label(built->request).value_or(""), label) << slug;
    }
}

}  // namespace
