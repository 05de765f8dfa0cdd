// The render styles of the light derived recipes and the native contour pass.

#include "vorlant_products/derived/render_style.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "vorlant_base/text.hpp"
#include "vorlant_products/common/field_title.hpp"
#include "vorlant_products/common/units.hpp"
#include "vorlant_products/direct/settings.hpp"
#include "vorlant_products/plans/crop.hpp"
#include "vorlant_products/plans/presentation.hpp"
#include "vorlant_products/plans/shared_context.hpp"
#include "vorlant_render/colormap.hpp"

namespace vorlant_products::derived {

namespace {

using Clock = std::chrono::steady_clock;
using vorlant_render::color::Rgba;
using vorlant_render::presentation::ProductVisualMode;
using vorlant_render::request::Color;
using vorlant_render::request::DerivedProduct;
using vorlant_render::request::ExtendMode;
using vorlant_render::request::WeatherProduct;
using vorlant_render::weather::WeatherPalette;
using vorlant_render::weather::WeatherPreset;
using R = DerivedRecipe;

// The sign is tested before the cast, since a negative count cast to unsigned would become a huge
// number. Whole milliseconds are kept and the rest dropped, so 1.9 ms reports as 1.
std::uint64_t elapsed_ms(Clock::time_point start) {
    const auto d = Clock::now() - start;
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Gives one colour for each string, in the same order, so a table's position is also its position
// in the scale.
std::vector<Color> hex_colors(std::span<const std::string_view> hex) {
    std::vector<Color> out;
    out.reserve(hex.size());
    for (std::string_view h : hex) out.push_back(Rgba::from_hex(h));
    return out;
}

// Takes the field by value and moves its parts out. The builders below pass a named field, so the
// request gets its own copy and the original stays whole for Built::field.
vorlant_render::request::Field2D render_field(vorlant_core::Field2D f) {
    return {std::move(f.name), std::move(f.units), {std::move(f.grid.lat), std::move(f.grid.lon), f.grid.nx, f.grid.ny},
            std::move(f.values)};
}

// A field and the request that draws it.
struct Built {
    // Separate storage from the values inside the request. The contour pass blanks the request's
    // values, and this copy still holds the real ones when the artifact is returned.
    vorlant_core::Field2D field;
    MapRenderRequest request;
};

// Starts from the renderer's own product style, then replaces scale and tick for the products
// listed in the switch. A field that cannot be made returns its error before any request exists.
Result<Built, ProductsError> weather_request(DerivedRecipe recipe, const vorlant_core::LatLonGrid& grid,
                                             std::string_view unit, std::span<const double> values,
                                             WeatherProduct product) {
    auto field = VORLANT_TRY(core_field(recipe, unit, grid, values));
    MapRenderRequest r = MapRenderRequest::for_weather_product(render_field(field), product);
    // The severe products whose preset the map draws as its discrete scale,
    // with the tick step of the derived maps; CIN and LCL keep the
    // renderer's own scale and tick.
    std::optional<std::pair<WeatherPreset, double>> resolved;
    // The three CAPE products share one preset and tick, as do the two SRH depths. A product left
    // to the default keeps whatever for_weather_product gave it, because resolved stays empty.
    switch (product) {
        case WeatherProduct::Sbcape:
        case WeatherProduct::Mlcape:
        case WeatherProduct::Mucape: resolved = {WeatherPreset::Cape, 250.0}; break;
        case WeatherProduct::Srh01Km:
        case WeatherProduct::Srh03Km: resolved = {WeatherPreset::Srh, 100.0}; break;
        case WeatherProduct::StpFixed: resolved = {WeatherPreset::Stp, 1.0}; break;
        case WeatherProduct::Scp: resolved = {WeatherPreset::Scp, 1.0}; break;
        case WeatherProduct::Ehi: resolved = {WeatherPreset::Ehi, 0.5}; break;
        default: break;
    }
    // Scale and tick change together or not at all, so a preset is not shown with ticks meant for
    // another scale.
    if (resolved) {
        r.scale = resolved->first.scale();
        r.tick_step = resolved->second;
    }
    r.visual_mode = ProductVisualMode::SevereDiagnostic;
    return Built{std::move(field), std::move(r)};
}

// Colours come from a named palette and the levels from the caller. The fill constructor gets no
// levels here; the scale built from them just below is what the request ends up with.
Result<Built, ProductsError> palette_request(DerivedRecipe recipe, const vorlant_core::LatLonGrid& grid,
                                             std::string_view unit, std::span<const double> values,
                                             WeatherPalette palette, std::vector<double> levels, double tick,
                                             ExtendMode extend, ProductVisualMode mode) {
    auto field = VORLANT_TRY(core_field(recipe, unit, grid, values));
    MapRenderRequest r = MapRenderRequest::for_palette_fill(render_field(field), palette, {}, extend);
    // Uses the same extend mode as the constructor call above, so the request and its scale agree
    // on colouring past the end levels. No mask is set.
    DiscreteColorScale scale = vorlant_render::weather::palette_scale(palette, levels, extend, std::nullopt);
    // palette_scale is not told the unit, so it is written in afterwards, before the scale is
    // moved into the request.
    scale.units = std::string(unit);
    r.scale = std::move(scale);
    r.tick_step = tick;
    r.visual_mode = mode;
    return Built{std::move(field), std::move(r)};
}

// For recipes with their own colour table. Levels and colours are passed on as given, without a
// length check here, so a change to one list should be weighed against the other.
Result<Built, ProductsError> custom_scale_request(DerivedRecipe recipe, const vorlant_core::LatLonGrid& grid,
                                                  std::string_view unit, std::span<const double> values,
                                                  std::vector<double> levels, std::vector<Color> colors, double tick,
                                                  ExtendMode extend) {
    auto field = VORLANT_TRY(core_field(recipe, unit, grid, values));
    // No public constructor takes a scale: start from a palette fill and
    // replace its scale.
    MapRenderRequest r =
        MapRenderRequest::for_palette_fill(render_field(field), WeatherPalette::Cape, {}, ExtendMode::Neither);
    // This replaces the whole placeholder scale, including its extend mode, so the Cape palette
    // and Neither given above do not describe the final map.
    r.scale = DiscreteColorScale{std::move(levels), std::move(colors), extend, std::nullopt, std::string(unit)};
    r.tick_step = tick;
    // Four recipes reach this builder. VPD and dewpoint depression count as filled meteorology;
    // DCAPE and the fire weather composite fall to the severe style. A new recipe sent here gets
    // the severe style unless it is named in this test.
    r.visual_mode = (recipe == R::Vpd2m || recipe == R::DewpointDepression2m) ? ProductVisualMode::FilledMeteorology
                                                                                : ProductVisualMode::SevereDiagnostic;
    return Built{std::move(field), std::move(r)};
}

// Used for the wet bulb map, which takes the half-degree surface temperature scale with a tick
// every 5 degrees. As above, the palette in the constructor call is only a starting point.
Result<Built, ProductsError> scale_request(DerivedRecipe recipe, const vorlant_core::LatLonGrid& grid,
                                           std::span<const double> values) {
    auto field = VORLANT_TRY(core_field(recipe, "degC", grid, values));
    MapRenderRequest r =
        MapRenderRequest::for_palette_fill(render_field(field), WeatherPalette::Temperature, {}, ExtendMode::Neither);
    r.scale = surface_temperature_scale_c();
    r.tick_step = 5.0;
    r.visual_mode = ProductVisualMode::FilledMeteorology;
    return Built{std::move(field), std::move(r)};
}

// The scale and tick stay as for_derived_product sets them; only the visual mode is changed. The
// style is fixed to apparent temperature whatever recipe is passed, so the recipe affects just the
// field made by core_field.
Result<Built, ProductsError> derived_style_request(DerivedRecipe recipe, const vorlant_core::LatLonGrid& grid,
                                                   std::span<const double> values) {
    auto field = VORLANT_TRY(core_field(recipe, "degC", grid, values));
    MapRenderRequest r = MapRenderRequest::for_derived_product(render_field(field), DerivedProduct::ApparentTemperature);
    r.visual_mode = ProductVisualMode::FilledMeteorology;
    return Built{std::move(field), std::move(r)};
}

Result<Built, ProductsError> weather_lapse_request(DerivedRecipe recipe, const vorlant_core::LatLonGrid& grid,
                                                   std::span<const double> values) {
    // 3.0 plus 0.1 seventy times, accumulated: the last level is close to,
    // not exactly, 10.0.
    std::vector<double> levels;
    levels.reserve(71);
    double v = 3.0;
    // The integer counter fixes the number of levels at 71. A loop ending on a comparison with
    // 10.0 could gain or lose a level through the rounding gathered in v.
    for (int i = 0; i < 71; ++i, v += 0.1) levels.push_back(v);
    return palette_request(recipe, grid, "degC/km", values, WeatherPalette::LapseRate, std::move(levels), 1.0,
                           ExtendMode::Both, ProductVisualMode::SevereDiagnostic);
}

// The member a light recipe draws, with its name.
std::pair<const DerivedComputedFields::Member*, std::string_view> member_of(DerivedRecipe recipe,
                                                                            const DerivedComputedFields& f) {
    // The pointer refers into the caller's fields, so those must outlive it. The name serves the
    // error text when the member was not computed. This list and the one in build_styled must name
    // the same recipes: one found only here would pass the lookup and then fail for want of a
    // style.
    switch (recipe) {
        case R::Sbcape: return {&f.sbcape_jkg, "sbcape_jkg"};
        case R::Sbcin: return {&f.sbcin_jkg, "sbcin_jkg"};
        case R::Sblcl: return {&f.sblcl_m, "sblcl_m"};
        case R::Mlcape: return {&f.mlcape_jkg, "mlcape_jkg"};
        case R::Mlcin: return {&f.mlcin_jkg, "mlcin_jkg"};
        case R::Mucape: return {&f.mucape_jkg, "mucape_jkg"};
        case R::Mucin: return {&f.mucin_jkg, "mucin_jkg"};
        case R::Dcape: return {&f.dcape_jkg, "dcape_jkg"};
        case R::ThetaE2m10mWinds: return {&f.theta_e_2m_k, "theta_e_2m_k"};
        case R::Vpd2m: return {&f.vpd_2m_hpa, "vpd_2m_hpa"};
        case R::DewpointDepression2m: return {&f.dewpoint_depression_2m_c, "dewpoint_depression_2m_c"};
        case R::Wetbulb2m: return {&f.wetbulb_2m_c, "wetbulb_2m_c"};
        case R::FireWeatherComposite: return {&f.fire_weather_composite, "fire_weather_composite"};
        case R::ApparentTemperature2m: return {&f.apparent_temperature_2m_c, "apparent_temperature_2m_c"};
        case R::HeatIndex2m: return {&f.heat_index_2m_c, "heat_index_2m_c"};
        case R::WindChill2m: return {&f.wind_chill_2m_c, "wind_chill_2m_c"};
        case R::LiftedIndex: return {&f.lifted_index_c, "lifted_index_c"};
        case R::LapseRate700500: return {&f.lapse_rate_700_500_cpkm, "lapse_rate_700_500_cpkm"};
        case R::LapseRate03km: return {&f.lapse_rate_0_3km_cpkm, "lapse_rate_0_3km_cpkm"};
        case R::BulkShear01km: return {&f.shear_01km_kt, "shear_01km_kt"};
        case R::BulkShear06km: return {&f.shear_06km_kt, "shear_06km_kt"};
        case R::Srh01km: return {&f.srh_01km_m2s2, "srh_01km_m2s2"};
        case R::Srh03km: return {&f.srh_03km_m2s2, "srh_03km_m2s2"};
        case R::Ehi01km: return {&f.ehi_01km, "ehi_01km"};
        case R::Ehi03km: return {&f.ehi_03km, "ehi_03km"};
        case R::StpFixed: return {&f.stp_fixed, "stp_fixed"};
        case R::ScpMu03km06kmProxy: return {&f.scp_mu_03km_06km_proxy, "scp_mu_03km_06km_proxy"};
        case R::TemperatureAdvection700mb:
            return {&f.temperature_advection_700mb_cph, "temperature_advection_700mb_cph"};
        case R::TemperatureAdvection850mb:
            return {&f.temperature_advection_850mb_cph, "temperature_advection_850mb_cph"};
        default: return {nullptr, ""};
    }
}

// Chooses unit, levels, colours and tick for each recipe and hands them to one of the builders
// above. The unit is only a label: no value is converted, so it must match what the computed
// member already holds.
Result<Built, ProductsError> build_styled(DerivedRecipe recipe, const vorlant_core::LatLonGrid& grid,
                                          std::span<const double> v) {
    using M = ProductVisualMode;
    // range_step leaves out its end, so one more step is added to make hi the last level. For 280
    // to 380 by 4 the end passed is 384, which gives 280, 284 and so on to 380, 26 levels.
    const auto temperature = [&](std::string_view unit, double lo, double hi, double step, double tick, M mode) {
        return palette_request(recipe, grid, unit, v, WeatherPalette::Temperature, range_step(lo, hi + step, step), tick,
                               ExtendMode::Both, mode);
    };
    switch (recipe) {
        case R::Sbcape: return weather_request(recipe, grid, "J/kg", v, WeatherProduct::Sbcape);
        case R::Sbcin: return weather_request(recipe, grid, "J/kg", v, WeatherProduct::Sbcin);
        case R::Sblcl: return weather_request(recipe, grid, "m", v, WeatherProduct::Lcl);
        case R::Mlcape: return weather_request(recipe, grid, "J/kg", v, WeatherProduct::Mlcape);
        case R::Mlcin: return weather_request(recipe, grid, "J/kg", v, WeatherProduct::Mlcin);
        case R::Mucape: return weather_request(recipe, grid, "J/kg", v, WeatherProduct::Mucape);
        case R::Mucin: return weather_request(recipe, grid, "J/kg", v, WeatherProduct::Mucin);
        // The end of 2501 lets 2500 in as the last level, giving 26 levels from 0. The other
        // custom scales reach past their last level in the same way: 42 by 2 ends at 40, 44 by 4
        // at 40, and 110 by 10 at 100.
        case R::Dcape:
            return custom_scale_request(recipe, grid, "J/kg", v, range_step(0, 2501, 100), dcape_scale_colors(), 250,
                                        ExtendMode::Max);
        // Only the filled field is styled here. The wind barbs of this recipe are added in
        // build_render_artifact_with_contour_mode, once the map is known.
        case R::ThetaE2m10mWinds: return temperature("K", 280, 380, 4, 8, M::UpperAirAnalysis);
        case R::Vpd2m:
            return custom_scale_request(recipe, grid, "hPa", v, range_step(0, 42, 2), vpd_scale_colors(), 4,
                                        ExtendMode::Max);
        case R::DewpointDepression2m:
            return custom_scale_request(recipe, grid, "degC", v, range_step(0, 44, 4),
                                        dewpoint_depression_scale_colors(), 8, ExtendMode::Max);
        case R::Wetbulb2m: return scale_request(recipe, grid, v);
        // The one custom scale here with no extension at either end: its levels run from 0 to 100
        // and no colour is reserved for values outside them.
        case R::FireWeatherComposite:
            return custom_scale_request(recipe, grid, "index", v, range_step(0, 110, 10),
                                        fire_weather_composite_scale_colors(), 20, ExtendMode::Neither);
        case R::ApparentTemperature2m: return derived_style_request(recipe, grid, v);
        case R::HeatIndex2m: return temperature("degC", -30, 50, 5, 5, M::FilledMeteorology);
        case R::WindChill2m: return temperature("degC", -40, 30, 5, 5, M::FilledMeteorology);
        case R::LiftedIndex: return temperature("degC", -12, 12, 1, 1, M::SevereDiagnostic);
        case R::LapseRate700500:
        case R::LapseRate03km: return weather_lapse_request(recipe, grid, v);
        // Both shear depths share the levels 0 to 80 kt by 5, 17 in all. Only the upper end is
        // extended, since a wind speed cannot fall below the first level.
        case R::BulkShear01km:
        case R::BulkShear06km:
            return palette_request(recipe, grid, "kt", v, WeatherPalette::Winds, range_step(0, 85, 5), 5,
                                   ExtendMode::Max, M::SevereDiagnostic);
        case R::Srh01km: return weather_request(recipe, grid, "m^2/s^2", v, WeatherProduct::Srh01Km);
        case R::Srh03km: return weather_request(recipe, grid, "m^2/s^2", v, WeatherProduct::Srh03Km);
        // Both depths use the same EHI scale, so the colours of the two maps can be compared
        // directly.
        case R::Ehi01km:
        case R::Ehi03km: return weather_request(recipe, grid, "dimensionless", v, WeatherProduct::Ehi);
        case R::StpFixed: return weather_request(recipe, grid, "dimensionless", v, WeatherProduct::StpFixed);
        case R::ScpMu03km06kmProxy: return weather_request(recipe, grid, "dimensionless", v, WeatherProduct::Scp);
        case R::TemperatureAdvection700mb:
        case R::TemperatureAdvection850mb: return temperature("degC/hr", -12, 12, 1, 1, M::UpperAirAnalysis);
        default: break;
    }
    // Reached by a recipe that has no case above. The same wording is used when member_of finds no
    // member, so callers see one message for both.
    return vorlant_base::fail(ProductsError::message(fmt::format("recipe '{}' has no light render style", recipe.slug())));
}

long round_half_away(double v) { return std::lround(v); }

// These are stops, not final colours: surface_temperature_scale_c blends the 17 of them into one
// colour for each level. Adding or moving a stop shifts the colours between its neighbours.
constexpr std::array<std::string_view, 17> kSurfaceTemperatureStops = {
    "#aee3dc", "#a0b8d6", "#968bc5", "#8243b2", "#a343b3", "#f7f7ff", "#a0b8d6", "#0f5575", "#6d8c77",
    "#f8eea2", "#aa714d", "#5f0000", "#852c40", "#b28f85", "#e7e0da", "#959391", "#454844"};

}  // namespace

// Lists start, start + step and so on, leaving out end. The step must be positive, as zero or a
// negative step would never reach the stop. A start at or past the end gives an empty list.
std::vector<double> range_step(double start, double end, double step) {
    std::vector<double> out;
    // Pulls the stop back by a billionth of a step so that rounding cannot let the end in. From 0
    // to 1 by 0.1, ten additions reach 0.9999999999999999; against a plain 1.0 that would be an
    // eleventh value, but the stop is 0.9999999999.
    const double stop = end - step * 1e-9;
    for (double v = start; v < stop; v += step) out.push_back(v);
    return out;
}

// Shared by the raster style and the native contour settings of DCAPE, which both use it with the
// levels 0 to 2500 by 100. A change here alters both kinds of map.
std::vector<Color> dcape_scale_colors() {
    static constexpr std::string_view k[] = {"#f5faff", "#daedfb", "#b9dbf1", "#8ec3de", "#66aac8", "#539db0",
                                             "#5fa98b", "#84bc67", "#b8cd52", "#e2d34d", "#f5ba46", "#ee913d",
                                             "#dc6439", "#be3f3e", "#962a48", "#691f50"};
    return hex_colors(k);
}

// Fifteen colours, used with the 21 levels from 0 to 40 hPa. Their order is the order of the
// scale, lowest values first.
std::vector<Color> vpd_scale_colors() {
    static constexpr std::string_view k[] = {"#185a91", "#2781ac", "#43a4b8", "#6ebea8", "#9ad38e",
                                             "#c4e27e", "#e5e87e", "#f7db76", "#f8c366", "#f0a355",
                                             "#e28248", "#cf6441", "#b84a3d", "#9d353c", "#80253f"};
    return hex_colors(k);
}

// Ten colours for the 11 levels from 0 to 40 degC by 4, so one for each interval.
std::vector<Color> dewpoint_depression_scale_colors() {
    static constexpr std::string_view k[] = {"#006837", "#1a9850", "#66bd63", "#a6d96a", "#d9ef8b",
                                             "#fee08b", "#fdae61", "#f46d43", "#d73027", "#a50026"};
    return hex_colors(k);
}

// Ten colours for the 11 levels from 0 to 100 by 10, one for each interval, which suits a scale
// with no extension.
std::vector<Color> fire_weather_composite_scale_colors() {
    static constexpr std::string_view k[] = {"#fafaf7", "#e0ecd6", "#a9dc8b", "#5bb35d", "#eee85e",
                                             "#fcc443", "#f7912d", "#e74c29", "#b81c26", "#771223"};
    return hex_colors(k);
}

ColorScale surface_temperature_scale_c() {
    std::vector<double> levels;
    // The bound is 50.5 less a billionth of the 0.5 step, the same margin range_step uses. The
    // levels are -50.0 to 50.0, 201 in all, and halves are exact in binary, so no rounding builds
    // up.
    for (double v = -50.0; v < 50.4999999995; v += 0.5) levels.push_back(v);
    // Must run before the levels are moved into the scale, since their count decides how many
    // colours are blended.
    auto colors = vorlant_render::color::lerp_hex(kSurfaceTemperatureStops, levels.size());
    return DiscreteColorScale{std::move(levels), std::move(colors), ExtendMode::Both, std::nullopt, "degC"};
}

// Narrows the computed doubles to the float values a field stores and names the field by the
// recipe's slug. NaN stays NaN. If Field2D::make refuses the input, its error goes back to the
// caller.
Result<vorlant_core::Field2D, ProductsError> core_field(DerivedRecipe recipe, std::string_view unit,
                                                        const vorlant_core::LatLonGrid& grid,
                                                        std::span<const double> values) {
    std::vector<float> narrowed(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) narrowed[i] = static_cast<float>(values[i]);
    return VORLANT_TRY(vorlant_core::Field2D::make(std::string(recipe.slug()), unit, grid, std::move(narrowed)));
}

// Returns a view, not a copy, so the computed fields must stay alive while it is used. Only an
// absent member is an error; one that is present but empty gives an empty span.
Result<std::span<const double>, ProductsError> required_values(const DerivedComputedFields::Member& member,
                                                               DerivedRecipe recipe, std::string_view member_label) {
    if (!member) {
        return vorlant_base::fail(ProductsError::message(fmt::format(
            "derived field '{}' was not computed for requested recipe '{}'", member_label, recipe.slug())));
    }
    return std::span<const double>(*member);
}

// Spaces the barbs by the part of the grid in view, not the whole grid, so a small crop of a large
// grid still gets enough of them. The extent is ordered x min, x max, y min, y max, and xs and ys
// hold one point per cell in the same units.
vorlant_render::request::WindBarbLayer surface_wind_barb_layer(std::size_t nx, std::size_t ny,
                                                               const std::array<double, 4>& extent,
                                                               std::span<const double> xs, std::span<const double> ys,
                                                               std::vector<float> u_kt, std::vector<float> v_kt,
                                                               bool closes_rows) {
    // Rows need only a lowest and highest index, but columns are flagged one by one. On a grid
    // that closes round the globe the visible columns may be a run at each end, which a plain
    // minimum and maximum would turn into the full width.
    gridded::FrameCells cells{std::numeric_limits<std::size_t>::max(), 0, 0, 0, std::vector<char>(nx, 0)};
    bool any = false;
    // Stops at the shortest of the three sizes, so a short coordinate list is not read past its
    // end. With nx of zero the count is zero too, and the division by nx below is not reached.
    const std::size_t n = std::min({nx * ny, xs.size(), ys.size()});
    for (std::size_t k = 0; k < n; ++k) {
        const double x = xs[k], y = ys[k];
        // NaN fails every comparison, so it never counts as inside.
        if (!(x >= extent[0] && x <= extent[1] && y >= extent[2] && y <= extent[3])) continue;
        // Cells are stored row by row: with nx of 10, cell 25 is column 5 of row 2.
        const std::size_t i = k % nx, j = k / nx;
        cells.columns[i] = 1;
        cells.min_row = std::min(cells.min_row, j);
        cells.max_row = std::max(cells.max_row, j);
        any = true;
    }
    // The extent's columns as every lane cuts them: one run round the end of
    // rows that close round the globe.
    std::optional<gridded::FrameCut> cut;
    // At least one column is flagged here, so both searches succeed. With nx of 10 and columns 3
    // to 7 flagged, the forward search gives 3, and the reverse one skips two cells, giving 10 - 1
    // - 2 = 7.
    if (any) {
        cells.min_col = std::size_t(std::find(cells.columns.begin(), cells.columns.end(), char{1}) - cells.columns.begin());
        cells.max_col = nx - 1 - std::size_t(std::find(cells.columns.rbegin(), cells.columns.rend(), char{1}) -
                                             cells.columns.rbegin());
        cut = gridded::frame_cut(cells, nx, ny, 0, closes_rows);
    }
    // Without a cut, as when no point lies inside the extent, the full grid size is used, taken as
    // at least 1.
    const double w = cut ? static_cast<double>(cut->frame_columns) : static_cast<double>(std::max<std::size_t>(nx, 1));
    const double h = cut ? static_cast<double>(cut->frame_rows) : static_cast<double>(std::max<std::size_t>(ny, 1));
    // Aims at about 30 barbs across and 18 down. A view of 600 columns gives a stride of 20; one
    // of 45 gives 1.5, rounded to 2 and raised to the minimum of 3. The upper limits keep barbs on
    // very large grids from becoming too sparse.
    const auto stride_x = static_cast<std::size_t>(std::clamp(round_half_away(w / 30.0), 3L, 128L));
    const auto stride_y = static_cast<std::size_t>(std::clamp(round_half_away(h / 18.0), 3L, 96L));
    vorlant_render::request::WindBarbLayer layer;
    // The components stay at full grid size; the thinning is carried by the strides in the style.
    layer.u = std::move(u_kt);
    layer.v = std::move(v_kt);
    layer.style = {stride_x, stride_y, 20.0, Color{0, 0, 0, 255}, 1};
    return layer;
}

// Uses the projected coordinates and bounds of the map, so the extent test is made in map units.
// Rows count as closed if either the map says so or the grid's longitudes go full circle.
vorlant_render::request::WindBarbLayer surface_wind_barb_layer_on_map(
    const vorlant_core::LatLonGrid& grid, const vorlant_render::projected_map::ProjectedMap& map,
    std::vector<float> u_kt, std::vector<float> v_kt) {
    return surface_wind_barb_layer(grid.nx, grid.ny, {map.x_min, map.x_max, map.y_min, map.y_max}, map.x, map.y,
                                   std::move(u_kt), std::move(v_kt),
                                   map.closes_rows || direct::has_periodic_geographic_axis(grid, std::nullopt));
}

std::string derived_title_for_request(const DerivedBatchRequest& request, std::string_view recipe_title,
                                      const std::optional<vorlant_core::FieldIdentity>& identity,
                                      const vorlant_base::Environment& env) {
    // AIFS titles skip field_title because the archive view title below works from the plain
    // recipe title. The string must stay in scope, as title is a view of it.
    const std::string named = request.model == vorlant_core::ModelId::Aifs
                                  ? std::string(recipe_title)
                                  : common::field_title(request.model, recipe_title, identity, "");
    const std::string_view title = named;
    std::string t(title);
    if (request.model == vorlant_core::ModelId::Aifs) {
        // The ensemble label is passed only when the request selects one; otherwise the archive
        // title is built without a view.
        const std::optional<std::string> view =
            request.ensemble ? std::optional(request.ensemble->label()) : std::nullopt;
        t = common::archive_view_title(title, view, identity);
    } else if (request.model == vorlant_core::ModelId::WrfGdex) {
        // An absent override does not count as local, and letter case is ignored.
        const auto local = [](const std::optional<std::string>& p) {
            return p && vorlant_base::ascii_lowercase(*p) == "local_wrf_netcdf";
        };
        // A single local override, surface or pressure, is enough to leave the dataset name off
        // the title.
        if (!local(request.surface_product_override) && !local(request.pressure_product_override)) {
            std::optional<std::string_view> token;
            // The surface override takes precedence. If it is set but yields no token, the
            // pressure override is not tried and the title falls back to d612005.
            if (request.surface_product_override) token = dataset_token_from_product(*request.surface_product_override);
            else if (request.pressure_product_override) {
                token = dataset_token_from_product(*request.pressure_product_override);
            }
            t = fmt::format("{} ({})", title, token.value_or("d612005"));
        }
    }
    return shared_context::static_title_with_suffix(std::move(t), env);
}

// Joins the ensemble slug and a cleaned label, each with a leading underscore, and is empty when
// neither is given. The label " Run A/1 " becomes "_run_a1_" once cleaned, is trimmed to "run_a1",
// and adds "_run_a1".
std::string derived_output_suffix(const std::optional<vorlant_io::earth2_archive::Earth2EnsembleSelector>& ensemble,
                                  const std::optional<std::string>& label) {
    std::string out;
    if (ensemble) out = fmt::format("_{}", ensemble->filename_slug());
    if (!label) return out;
    std::string clean;
    const std::string_view text = *label;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = 0;
        const std::size_t len = vorlant_base::decode_utf8(text, pos, c);
        // A length of zero means nothing could be decoded there. Stepping one byte keeps the loop
        // moving, where adding zero would repeat the same position for ever.
        pos += len == 0 ? 1 : len;
        // Digits, small letters and the marks - . _ pass as they are, capitals become small, and
        // white space turns into an underscore. Anything else is dropped with nothing in its
        // place, so accented letters vanish.
        if (c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) {
            clean.push_back(static_cast<char>(c));
        } else if (c >= 'A' && c <= 'Z') {
            clean.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (vorlant_base::is_unicode_white_space(c)) {
            clean.push_back('_');
        }
    }
    const std::size_t b = clean.find_first_not_of("_-.");
    // A label made only of separators or dropped characters, such as "--", adds nothing, not even
    // an underscore.
    if (b == std::string::npos) return out;
    const std::size_t e = clean.find_last_not_of("_-.");
    // Marks are trimmed only at the two ends; those inside stay, so "v1.2" keeps its dot.
    return fmt::format("{}_{}", out, std::string_view(clean).substr(b, e - b + 1));
}

// Recipes without a case here get no settings, and the contour pass then leaves them as raster
// maps unless mode 3 asks for every map. MUCAPE and SCP are among these, though they have severe
// presets for the raster.
std::optional<NativeContourProductConfig> native_contour_product_config(DerivedRecipe recipe) {
    // The mask comes before the tick in this argument list, while the config stores the tick
    // first. The preset's scale is resolved into a local so that the mask can be set on it alone.
    const auto preset = [](WeatherPreset p, double mask, double tick, std::vector<double> iso, Color c) {
        DiscreteColorScale s = p.scale();
        s.mask_below = mask;
        return NativeContourProductConfig{tick, std::move(s), std::move(iso), c, 2};
    };
    switch (recipe) {
        // The tick of 500 replaces the 250 that the raster style sets for these recipes. The mask
        // at 250 lies below the first isoline at 500, so some filled colour shows outside the
        // outermost line.
        case R::Sbcape:
        case R::Mlcape: return preset(WeatherPreset::Cape, 250, 500, {500, 1000, 2000, 3000, 4000}, {84, 44, 18, 215});
        case R::Dcape: {
            // Same levels and colours as the raster style, with a mask added. Here the mask equals
            // the first isoline, 500, so that line runs along the edge of the filled area.
            DiscreteColorScale s{range_step(0, 2501, 100), dcape_scale_colors(), ExtendMode::Max, 500.0, "J/kg"};
            return NativeContourProductConfig{250.0, std::move(s), {500, 1000, 1500, 2000}, {70, 40, 20, 215}, 2};
        }
        case R::Srh01km:
        case R::Srh03km: return preset(WeatherPreset::Srh, 100, 50, {150, 250, 350, 450}, {15, 35, 56, 220});
        case R::Ehi01km:
        case R::Ehi03km: return preset(WeatherPreset::Ehi, 0.5, 0.5, {1, 2, 3, 5}, {44, 18, 66, 220});
        case R::StpFixed: return preset(WeatherPreset::Stp, 1.0, 1.0, {1, 3, 5}, {55, 16, 16, 210});
        default: return std::nullopt;
    }
}

// Replaces the raster fill with projected polygons and lines, changing the request in place. Mode
// 2 turns it off, mode 3 applies it to every recipe, and other modes only to recipes with contour
// settings. When it does nothing, it returns a default timing, not an error.
Result<ContourPassTiming, ProductsError> maybe_apply_native_contour_fill_for_mode_profiled(
    DerivedRecipe recipe, MapRenderRequest& request, std::uint8_t contour_mode, std::size_t contour_density) {
    const auto start = Clock::now();
    // The geometry is built in map space, so the request must already have its projected domain.
    // Calling this before apply_projected_map would leave a raster map without any error.
    if (contour_mode == 2 || !request.projected_domain) return ContourPassTiming{};
    std::optional<NativeContourProductConfig> config = native_contour_product_config(recipe);
    if (!config && contour_mode != 3) return ContourPassTiming{};
    // Mode 3 contours every map: without settings of its own a recipe keeps
    // its scale (preset or discrete) and tick, and gets no isolines.
    ColorScale scale = config ? ColorScale(config->scale) : request.scale;
    const std::optional<double> tick = config ? config->tick_step : request.tick_step;
    const std::vector<double> isolines = config ? config->isoline_levels : std::vector<double>{};
    const Color iso_color = config ? config->isoline_color : Color{0, 0, 0, 255};
    const std::uint32_t iso_width = config ? config->isoline_width : 1;
    // A density of 0 or 1 leaves the scale as it is. Above that, a preset is first resolved to
    // discrete levels, since only those can be subdivided.
    if (contour_density > 1) {
        scale = vorlant_render::colormap::densify_discrete_scale(scale.resolved_discrete(), contour_density, 2);
    }
    // Set before the geometry is built because the builder reads the scale from the request. If
    // the build then fails, the request already has the new scale and tick, so it should be
    // dropped and not drawn.
    request.scale = scale;
    if (tick) request.tick_step = tick;
    auto built = vorlant_render::contour_fill::build_projected_contour_geometry_profile(
        request.field, *request.projected_domain, request.scale, isolines, iso_color, iso_width);
    if (!built) return vorlant_base::fail(ProductsError(std::move(built.error())));
    // These names refer into the result, so the loops below can move the rings and points out of
    // it without copying.
    auto& [geometry, timing] = *built;
    // The bar shows the bands' colours, not those a raster fill of the
    // scale would take.
    request.fill_colormap = geometry.colormap;
    // New shapes are added after those already in the request, so the reserve counts both.
    request.projected_polygons.reserve(request.projected_polygons.size() + geometry.fills.size());
    for (auto& p : geometry.fills) {
        request.projected_polygons.push_back({std::move(p.rings), Rgba::from_u32(p.color), p.kind});
    }
    for (auto& l : geometry.isolines) {
        request.projected_lines.push_back({std::move(l.points), Rgba::from_u32(l.color), l.width, l.kind});
    }
    // Must come last, since the geometry is computed from these values. Blanking them leaves the
    // raster nothing to fill beneath the polygons. Only the request's copy is cleared.
    std::fill(request.field.values.begin(), request.field.values.end(), std::numeric_limits<float>::quiet_NaN());
    return ContourPassTiming{elapsed_ms(start), timing};
}

Result<DerivedRenderArtifact, ProductsError> build_render_artifact_with_contour_mode(
    DerivedRecipe recipe, const vorlant_core::LatLonGrid& grid, const vorlant_render::projected_map::ProjectedMap& map,
    std::string_view date_yyyymmdd, std::uint8_t cycle_hour, std::uint16_t forecast_hour, vorlant_core::SourceId source,
    vorlant_core::ModelId model, std::uint32_t width, std::uint32_t height, const DerivedComputedFields& fields,
    std::uint8_t contour_mode, std::size_t contour_density) {
    // Checked first, so a heavy recipe gets an error naming its proper path and not the general
    // one about a missing style.
    if (recipe.is_heavy()) {
        return vorlant_base::fail(ProductsError::message(
            fmt::format("heavy derived recipe '{}' must render through the cropped ECAPE path", recipe.slug())));
    }
    const auto [member, label] = member_of(recipe, fields);
    if (member == nullptr) {
        return vorlant_base::fail(
            ProductsError::message(fmt::format("recipe '{}' has no light render style", recipe.slug())));
    }
    // The view points into the caller's fields; core_field copies the values, so the finished
    // artifact does not depend on them.
    const std::span<const double> values = VORLANT_TRY(required_values(*member, recipe, label));
    Built built = VORLANT_TRY(build_styled(recipe, grid, values));
    // A reference into built, so the settings below land in the request that is moved out at the
    // end. It must not be used after that move.
    MapRenderRequest& r = built.request;
    r.chrome_scale = shared_context::static_chrome_scale();
    r.supersample = shared_context::static_supersample_factor();
    r.supersample_sharpen = shared_context::static_supersample_sharpen();
    r.width = width;
    r.height = height;
    // The regional frame; the recipe render turns it global for near-global
    // domains.
    r.domain_frame = direct::product_domain_frame(false);

    // Two titles are kept: the plain one goes into the artifact, while the drawn one may gain the
    // dataset name and the static suffix.
    std::string title(recipe.title());
    std::string drawn = title;
    if (model == vorlant_core::ModelId::WrfGdex) drawn = fmt::format("{} ({})", title, "d612005");
    r.title = shared_context::static_title_with_suffix(std::move(drawn));
    // The lead is padded to at least three digits: hour 6 shows as F006 and hour 120 as F120.
    r.subtitle_left = shared_context::model_time_subtitle_with_lead_label(
        model, date_yyyymmdd, cycle_hour, forecast_hour, fmt::format("F{:03}", forecast_hour));
    r.subtitle_center.reset();
    r.subtitle_right = fmt::format("source: {}", source.slug());
    // The map's own inverse raster: the grid sampled in the map's projection
    // and clipped to the frame, as the direct maps of the domain are.
    vorlant_render::request::apply_projected_map(r, map);

    // Placed after the projected map has been applied, which supplies the domain the pass needs.
    // Its timing is not used here, but an error ends the build.
    VORLANT_TRY(maybe_apply_native_contour_fill_for_mode_profiled(recipe, r, contour_mode, contour_density));

    // Only this recipe draws barbs, and it needs both 10 m wind components: a missing one fails
    // the whole map instead of leaving the barbs out.
    if (recipe == R::ThetaE2m10mWinds) {
        const std::span<const double> u = VORLANT_TRY(required_values(fields.surface_u10_ms, recipe, "surface_u10_ms"));
        std::vector<float> u_kt(u.size());
        // Barbs are drawn in knots while the stored u component is in m/s, so 10 m/s becomes about
        // 19.4 kt.
        for (std::size_t i = 0; i < u.size(); ++i) u_kt[i] = static_cast<float>(u[i] * common::kKnotsPerMs);
        std::vector<float> v_kt = VORLANT_TRY(computed_surface_v10(fields));
        r.wind_barbs.push_back(surface_wind_barb_layer_on_map(grid, map, std::move(u_kt), std::move(v_kt)));
    }
    return DerivedRenderArtifact{std::move(built.request), std::string(recipe.slug()), std::move(title),
                                 std::move(built.field)};
}

}  // namespace vorlant_products::derived
