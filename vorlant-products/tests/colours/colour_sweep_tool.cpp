// colour_sweep_tool: maps of stripes of known values, each map built by a
// lane's own request builder and drawn as that lane draws it, for
// test_colour_sweep.py, which reads every stripe back through the map's own
// colour bar.
//
//   colour_sweep_tool direct|derived|weather OUTDIR
//
// direct: every recipe of the catalogue with a filled field, its field given
//   in the units the decode gives (the lane converts it), drawn as a raster
//   and as filled contour bands (fill geometry mode 3);
// derived: every light derived recipe in the three contour modes (2: the
//   raster, 0: bands for the recipes that have native contour settings, 3:
//   bands for all), with and without the scale densified by 4;
// weather: every weather product's panel as the heavy ECAPE lane draws it.
//
// Maps with one scale, one unit and the same request settings are drawn once.
// Writes OUTDIR/<case>.png and OUTDIR/manifest.json, one entry per map:
// {"lane", "case", "png", "levels" (the levels the colour bar shows),
// "mask_below", "vertical" and "outline" (the bar's orientation and outline
// colour in the plot style of VORLANT_PLOT_STYLE), "units", "stripes": [{"value",
// "x", "y"}]}: the value the lane draws for each stripe and a pixel at its
// middle in the written image. A map the lane refuses goes into "refused"
// with the lane's text. Errors: their text on stderr, exit status 1.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorlant_base/json.hpp"
#include "vorlant_models/recipes.hpp"
#include "vorlant_products/common/units.hpp"
#include "vorlant_products/derived/computed_fields.hpp"
#include "vorlant_products/derived/recipes.hpp"
#include "vorlant_products/derived/render_style.hpp"
#include "vorlant_products/direct/batch.hpp"
#include "vorlant_products/direct/default_services.hpp"
#include "vorlant_products/direct/render_request.hpp"
#include "vorlant_products/plans/presentation.hpp"
#include "vorlant_products/plans/shared_context.hpp"
#include "vorlant_render/presentation.hpp"
#include "vorlant_render/renderer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlant_products;
using common::ProductsError;
using vorlant_base::Result;
using vorlant_render::request::MapRenderRequest;

constexpr std::uint32_t kWidth = 900;
constexpr std::uint32_t kHeight = 700;
// The grid: 0.25 degrees over 30-46 N, 112-78 W, in kStripes stripes of
// equal longitude span, each one value.
constexpr std::size_t kNx = 137;
constexpr std::size_t kNy = 65;
constexpr std::size_t kStripes = 12;
constexpr double kWest = -112.0, kSouth = 30.0, kStep = 0.25;

struct Grid {
    std::vector<float> lat, lon;
};

Grid make_grid() {
    Grid g;
    for (std::size_t j = 0; j < kNy; ++j) {
        for (std::size_t i = 0; i < kNx; ++i) {
            g.lat.push_back(static_cast<float>(kSouth + kStep * double(j)));
            g.lon.push_back(static_cast<float>(kWest + kStep * double(i)));
        }
    }
    return g;
}

std::size_t stripe_of(std::size_t column) { return column * kStripes / kNx; }

// The middle column of a stripe.
std::size_t middle_column(std::size_t stripe) {
    std::size_t first = kNx, last = 0;
    for (std::size_t i = 0; i < kNx; ++i) {
        if (stripe_of(i) == stripe) first = std::min(first, i), last = std::max(last, i);
    }
    return (first + last) / 2;
}

// Values spread over a bar's levels: bins across the whole scale, at
// fractions of their width that move from stripe to stripe (near both edges
// and in the middle), none below the mask.
std::vector<double> stripe_values(std::span<const double> levels, std::optional<double> mask) {
    std::vector<double> out;
    if (levels.size() < 2) return out;
    std::size_t first_bin = 0;
    while (mask && first_bin + 2 < levels.size() && levels[first_bin + 1] <= *mask) ++first_bin;
    const std::size_t bins = levels.size() - 1 - first_bin;
    constexpr double kFractions[] = {0.5, 0.2, 0.8, 0.35, 0.65, 0.1, 0.9};
    for (std::size_t k = 0; k < kStripes; ++k) {
        const std::size_t bin = first_bin + (bins <= 1 ? 0 : (k * (bins - 1) + (kStripes - 1) / 2) / (kStripes - 1));
        const double lo = std::max(levels[bin], mask.value_or(levels[bin]));
        const double hi = levels[bin + 1];
        out.push_back(lo + kFractions[k % std::size(kFractions)] * (hi - lo));
    }
    return out;
}

// A value in the units a map shows, in the units the decode gives the
// direct lane (the inverse of the lane's conversion).
double decoded(double shown, std::string_view units) {
    if (units == "degF") return (shown - 32.0) * 5.0 / 9.0 + 273.15;
    if (units == "degC") return shown + 273.15;
    if (units == "hPa") return shown * 100.0;
    if (units == "10^-5 s^-1") return shown * 1e-5;
    if (units == "kt") return shown / common::kKnotsPerMs;
    if (units == "in") return shown * 25.4;
    if (units == "mi") return shown / 0.0006213712;
    if (units == "mg/m^2") return shown * 1e-6;
    if (units == "ug/m^3") return shown * 1e-9;
    return shown;
}

struct Case {
    std::string lane;
    std::string name;
    MapRenderRequest request;
    std::vector<double> shown;  // the value the lane draws, per stripe
};

struct Sweep {
    fs::path out;
    vorlant_render::presentation::StaticPlotStyle style = vorlant_render::presentation::StaticPlotStyle::from_env();
    std::set<std::string> drawn;  // keys of the maps drawn
    vorlant_base::json::Writer manifest{vorlant_base::json::Style::Pretty};
    std::vector<std::pair<std::string, std::string>> refused;
    Grid grid = make_grid();
    vorlant_render::projected_map::ProjectedMap map;
    double aspect = 1.0;

    explicit Sweep(fs::path dir) : out(std::move(dir)) {
        aspect = direct::product_frame_aspect(vorlant_render::presentation::ProductVisualMode::FilledMeteorology,
                                              kWidth, kHeight);
        const vorlant_render::projected_map::GeographicBounds bounds{kWest, kWest + kStep * double(kNx - 1), kSouth,
                                                                     kSouth + kStep * double(kNy - 1)};
        auto built = direct::build_projected_map_with_projection(
            grid.lat, grid.lon, vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::Geographic{}},
            bounds, aspect);
        if (!built) throw std::runtime_error(built.error().message());
        map = std::move(*built);
        manifest.begin_object();
        manifest.key("maps").begin_array();
    }

    // Values per grid point from one value per stripe.
    static std::vector<double> striped(std::span<const double> per_stripe) {
        std::vector<double> out(kNx * kNy);
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = per_stripe[stripe_of(k % kNx)];
        return out;
    }

    // What makes two maps draw alike: the scale, the units and the settings
    // the colour map and the bar are made from.
    static std::string key_of(const std::string& lane, const MapRenderRequest& r, bool bands) {
        const auto s = r.scale.resolved_discrete();
        std::string key = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", lane, r.field.units, int(s.extend),
                                      s.mask_below.value_or(NAN), r.fill_density, r.fill_density_min_levels,
                                      r.palette_density, r.continuous_colorbar, int(r.visual_mode), bands,
                                      r.colorbar);
        for (double l : s.levels) key += fmt::format(",{}", l);
        for (const auto& c : s.colors) key += fmt::format(",{:08x}", c.to_u32());
        return key;
    }

    void draw(Case c, bool bands) {
        if (!c.request.colorbar) return;
        if (!drawn.insert(key_of(c.lane, c.request, bands)).second) return;
        const fs::path png = out / (c.name + ".png");
        const vorlant_render::OrdaneRenderer renderer;
        auto saved = renderer.save_png_profile_with_options_and_style(c.request, png,
                                                                      vorlant_render::PngEncodeOptions::Fast, style);
        if (!saved) {
            refused.emplace_back(c.name, saved.error().message());
            return;
        }
        const auto& t = saved->image_timing;
        const auto presentation =
            vorlant_render::presentation::RenderPresentation::for_mode_with_style(c.request.visual_mode, style);
        const auto scale = c.request.scale.resolved_discrete();
        auto& w = manifest;
        w.begin_object();
        w.key("lane").string(c.lane);
        w.key("case").string(c.name);
        w.key("png").string(png.string());
        w.key("units").string(c.request.field.units);
        w.key("levels").begin_array();
        for (double l : scale.levels) w.f64(l);
        w.end_array();
        w.key("mask_below");
        if (scale.mask_below) w.f64(*scale.mask_below);
        else w.null();
        w.key("vertical").boolean(presentation.vertical_colorbar);
        w.key("continuous").boolean(c.request.continuous_colorbar);
        const auto o = presentation.colorbar_outline_color;
        w.key("outline").begin_array().u64(o.r).u64(o.g).u64(o.b).u64(o.a).end_array();
        w.key("stripes").begin_array();
        const auto& p = *map.projection;
        for (std::size_t s = 0; s < kStripes; ++s) {
            const std::size_t i = middle_column(s);
            const std::size_t j = kNy / 2;
            const auto [x, y] = p.project(grid.lat[j * kNx + i], grid.lon[j * kNx + i]);
            const double fx = (x - map.x_min) / (map.x_max - map.x_min) * double(t.map_w - 1);
            const double fy = (1.0 - (y - map.y_min) / (map.y_max - map.y_min)) * double(t.map_h - 1);
            w.begin_object();
            w.key("value").f64(c.shown[s]);
            w.key("x").i64(t.map_x + std::llround(fx));
            w.key("y").i64(t.map_y + std::llround(fy));
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }

    void finish() {
        manifest.end_array();
        manifest.key("refused").begin_array();
        for (const auto& [name, text] : refused) manifest.begin_object().key("case").string(name).key("text").string(text).end_object();
        manifest.end_array();
        manifest.end_object();
        std::ofstream(out / "manifest.json") << std::move(manifest).take() << '\n';
    }

    // --- direct ---------------------------------------------------------------

    vorlant_core::SelectedField2D field_of(const vorlant_core::FieldSelector& s, std::span<const double> values) const {
        vorlant_core::SelectedField2D f;
        f.selector = s;
        f.units = s.product.kind == vorlant_core::FieldProduct::Probability ? "%" : std::string(s.field.unit());
        f.grid = {grid.lat, grid.lon, kNx, kNy};
        f.native_projection = vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::Geographic{}};
        f.values.assign(values.begin(), values.end());
        return f;
    }

    // The fields of a recipe: the filled field holding `filled` (decode
    // units), and a wind along x of `speed_ms` where the recipe has winds
    // (the speed of the isotach maps comes from them).
    direct::DirectFields fields_of(const vorlant_models::PlotRecipe& r, std::span<const double> filled,
                                   std::span<const double> speed_ms) const {
        direct::DirectFields f;
        const std::vector<double> calm(filled.size(), 0.0);
        if (r.wind_u != nullptr && r.wind_u->selector) f.emplace(*r.wind_u->selector, field_of(*r.wind_u->selector, speed_ms));
        if (r.wind_v != nullptr && r.wind_v->selector) f.emplace(*r.wind_v->selector, field_of(*r.wind_v->selector, calm));
        f.insert_or_assign(*r.filled->selector, field_of(*r.filled->selector, filled));
        return f;
    }

    Result<MapRenderRequest, ProductsError> direct_request(const vorlant_models::PlotRecipe& r,
                                                           const direct::DirectFields& fields, std::uint8_t mode) {
        static const direct::DirectMapServices services = direct::default_direct_map_services();
        const direct::DirectFieldSet set(fields);
        const direct::DirectRenderCaches caches;
        const direct::MapBounds bounds{kWest, kWest + kStep * double(kNx - 1), kSouth, kSouth + kStep * double(kNy - 1)};
        auto built = direct::build_render_request(r, fields.at(*r.filled->selector), set, map, bounds, kWidth, kHeight,
                                                  caches, mode, 1, std::nullopt, services.style,
                                                  vorlant_base::MapEnvironment{});
        if (!built) return vorlant_base::fail(std::move(built.error()));
        return std::move(built->request);
    }

    void sweep_direct() {
        for (const vorlant_models::PlotRecipe& r : vorlant_models::plot_recipes()) {
            if (r.filled == nullptr || !r.filled->selector) continue;
            const std::vector<double> zero(kNx * kNy, 0.0);
            auto probe = direct_request(r, fields_of(r, zero, zero), 0);
            if (!probe) {
                refused.emplace_back(std::string(r.slug), probe.error().message());
                continue;
            }
            if (!probe->colorbar) continue;  // contour-only maps
            const auto scale = probe->scale.resolved_discrete();
            const std::vector<double> shown = stripe_values(scale.levels, scale.mask_below);
            std::vector<double> filled, speed;
            for (double v : shown) filled.push_back(decoded(v, probe->field.units));
            for (double v : shown) speed.push_back(v / common::kKnotsPerMs);
            const direct::DirectFields fields = fields_of(r, striped(filled), striped(speed));
            auto raster = direct_request(r, fields, 0);
            if (!raster) {
                refused.emplace_back(std::string(r.slug), raster.error().message());
                continue;
            }
            // The value the lane draws: its converted field.
            std::vector<double> drawn;
            for (std::size_t s = 0; s < kStripes; ++s) drawn.push_back(raster->field.values[(kNy / 2) * kNx + middle_column(s)]);
            auto bands = direct_request(r, fields, 3);
            draw({"direct", fmt::format("direct_{}_raster", r.slug), std::move(*raster), drawn}, false);
            if (!bands) {
                refused.emplace_back(fmt::format("{}_bands", r.slug), bands.error().message());
                continue;
            }
            draw({"direct", fmt::format("direct_{}_bands", r.slug), std::move(*bands), drawn}, true);
        }
    }

    // --- derived --------------------------------------------------------------

    Result<MapRenderRequest, ProductsError> derived_request(derived::DerivedRecipe recipe, std::span<const double> values,
                                                            std::uint8_t mode, std::size_t density) {
        derived::DerivedComputedFields f;
        for (std::size_t m = 0; m < derived::DerivedComputedFields::kMemberCount; ++m) {
            f.member(m) = std::vector<double>(values.begin(), values.end());
        }
        f.surface_u10_ms = std::vector<double>(values.size(), 0.0);
        f.surface_v10_ms = std::vector<double>(values.size(), 0.0);
        const vorlant_core::LatLonGrid g{grid.lat, grid.lon, kNx, kNy};
        auto built = derived::build_render_artifact_with_contour_mode(
            recipe, g, map, "20240501", 12, 6, vorlant_core::SourceId::Aws, vorlant_core::ModelId::Gfs, kWidth,
            kHeight, f, mode, density);
        if (!built) return vorlant_base::fail(std::move(built.error()));
        return std::move(built->request);
    }

    void sweep_derived() {
        for (const derived::DerivedRecipe recipe : derived::DerivedRecipe::all()) {
            if (recipe.is_heavy()) continue;
            const std::vector<double> zero(kNx * kNy, 0.0);
            auto probe = derived_request(recipe, zero, 2, 1);
            if (!probe) {
                refused.emplace_back(std::string(recipe.slug()), probe.error().message());
                continue;
            }
            // The bands of mode 0 and 3 go through the scale the contour pass
            // sets (a preset with its own mask for some); their stripes are
            // chosen on that scale.
            for (const std::uint8_t mode : {std::uint8_t{2}, std::uint8_t{0}, std::uint8_t{3}}) {
                for (const std::size_t density : {std::size_t{1}, std::size_t{4}}) {
                    if (mode == 2 && density > 1) continue;
                    auto first = derived_request(recipe, zero, mode, density);
                    if (!first) continue;
                    const auto banded = first->scale.resolved_discrete();
                    const std::vector<double> own = stripe_values(banded.levels, banded.mask_below);
                    auto request = derived_request(recipe, striped(own), mode, density);
                    if (!request) {
                        refused.emplace_back(fmt::format("{}_mode{}_density{}", recipe.slug(), mode, density),
                                             request.error().message());
                        continue;
                    }
                    std::vector<double> drawn;
                    for (double v : own) drawn.push_back(static_cast<float>(v));
                    draw({"derived", fmt::format("derived_{}_mode{}_density{}", recipe.slug(), mode, density),
                          std::move(*request), drawn},
                         mode != 2);
                }
            }
        }
    }

    // --- weather panels ---------------------------------------------------------

    static std::string_view panel_units(vorlant_render::request::WeatherProduct p) {
        using W = vorlant_render::request::WeatherProduct;
        switch (p) {
            case W::Lcl:
            case W::Lfc:
            case W::El:
            case W::EcapeLfc:
            case W::EcapeEl: return "m";
            case W::Srh01Km:
            case W::Srh03Km:
            case W::Uh: return "m^2/s^2";
            case W::SbEcapeDerivedCapeRatio:
            case W::MlEcapeDerivedCapeRatio:
            case W::MuEcapeDerivedCapeRatio:
            case W::SbEcapeNativeCapeRatio:
            case W::MlEcapeNativeCapeRatio:
            case W::MuEcapeNativeCapeRatio:
            case W::Stp:
            case W::StpFixed:
            case W::StpEffective:
            case W::Scp:
            case W::Ehi:
            case W::Tehi:
            case W::Tts:
            case W::VtpMod:
            case W::EcapeScpExp:
            case W::EcapeEhi01KmExp:
            case W::EcapeEhi03KmExp:
            case W::EcapeStpExp: return "dimensionless";
            default: return "J/kg";
        }
    }

    void sweep_weather() {
        const vorlant_core::LatLonGrid g{grid.lat, grid.lon, kNx, kNy};
        for (std::size_t i = 0; i < vorlant_render::request::kWeatherProductCount; ++i) {
            const auto product = static_cast<vorlant_render::request::WeatherProduct>(i);
            const auto units = panel_units(product);
            const std::vector<double> zero(kNx * kNy, 0.0);
            auto probe = shared_context::build_weather_map_request(
                g, map, shared_context::WeatherPanelField::make(product, units, zero), kWidth, kHeight, "", "");
            if (!probe) {
                refused.emplace_back(fmt::format("weather_{}", i), probe.error().message());
                continue;
            }
            const auto scale = probe->scale.resolved_discrete();
            const std::vector<double> shown = stripe_values(scale.levels, scale.mask_below);
            auto request = shared_context::build_weather_map_request(
                g, map, shared_context::WeatherPanelField::make(product, units, striped(shown)), kWidth, kHeight, "",
                "");
            if (!request) continue;
            std::vector<double> drawn;
            for (double v : shown) drawn.push_back(static_cast<float>(v));
            draw({"weather", fmt::format("weather_{}", shared_context::weather_product_slug(product)),
                  std::move(*request), drawn},
                 false);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc != 3) {
            std::fprintf(stderr, "usage: colour_sweep_tool direct|derived|weather OUTDIR\n");
            return 1;
        }
        const std::string lane = argv[1];
        fs::create_directories(argv[2]);
        Sweep sweep(argv[2]);
        if (lane == "direct") sweep.sweep_direct();
        else if (lane == "derived") sweep.sweep_derived();
        else if (lane == "weather") sweep.sweep_weather();
        else throw std::runtime_error("unknown lane " + lane);
        sweep.finish();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "colour_sweep_tool: %s\n", e.what());
        return 1;
    }
}
