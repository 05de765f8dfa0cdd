// Direct maps of one HRRR-size hour over CONUS, timed by the wall clock.
//
//   vorlant_products_direct_bench DATA_DIR OUT_DIR THREADS
//
// DATA_DIR holds lat.f32, lon.f32, fill.f32 and contour.f32 of an HRRR-size
// Lambert grid (1799 x 1059, written by direct_vs_matplotlib.py from Debian's
// GFS example). Every selector of about thirty HRRR recipes gets a field
// made from those two, in its own units; the recipes are drawn at 1100 x 850
// over CONUS with VORLANT_RENDER_THREADS = THREADS. Prints one JSON line:
// maps, seconds, maps per second.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorlant_products/direct/recipe_render.hpp"
#include "vorlant_render/projected_map.hpp"

namespace {

using namespace vorlant_products::direct;
using vorlant_core::CanonicalField;
namespace fs = std::filesystem;

std::vector<float> read_f32(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

const std::vector<std::string> kRecipes = {
    "2m_temperature", "2m_temperature_10m_winds", "2m_dewpoint", "2m_dewpoint_10m_winds", "2m_relative_humidity",
    "2m_relative_humidity_10m_winds", "mslp_10m_winds", "10m_wind_gusts", "precipitable_water", "cloud_cover",
    "low_cloud_cover", "middle_cloud_cover", "high_cloud_cover", "visibility", "total_qpf", "categorical_rain",
    "categorical_snow", "200mb_height_winds", "250mb_height_winds", "300mb_height_winds", "500mb_height_winds",
    "700mb_height_winds", "850mb_height_winds", "500mb_temperature_height_winds", "700mb_temperature_height_winds",
    "850mb_temperature_height_winds", "500mb_rh_height_winds", "700mb_rh_height_winds",
    "500mb_absolute_vorticity_height_winds", "850mb_dewpoint_height_winds"};

// A field in the selector's own units from the two source fields (the 2 m
// temperature in degC and the sea-level pressure in hPa of the GFS example).
std::vector<float> values_for(const vorlant_core::FieldSelector& s, const std::vector<float>& t,
                              const std::vector<float>& p) {
    std::vector<float> v(t.size());
    const float level = static_cast<float>(s.vertical.value);
    for (std::size_t i = 0; i < t.size(); ++i) {
        const float a = t[i], b = p[i] - 1013.0f;
        float x = 0;
        switch (s.field) {
            case CanonicalField::Temperature: x = a + 273.15f - (s.vertical.kind == 5 ? (1000 - level) * 0.07f : 0); break;
            case CanonicalField::Dewpoint: x = a + 268.0f; break;
            case CanonicalField::RelativeHumidity: x = 50 + 45 * std::sin(a * 0.2f); break;
            case CanonicalField::UWind: x = 8 + b * 0.8f; break;
            case CanonicalField::VWind: x = a * 0.5f; break;
            case CanonicalField::WindGust: x = std::abs(b) * 1.2f + 3; break;
            case CanonicalField::PressureReducedToMeanSeaLevel: x = p[i] * 100.0f; break;
            case CanonicalField::GeopotentialHeight: x = 44330.0f * (1 - std::pow(level / 1013.25f, 0.19f)) + b * 8 + a * 3; break;
            case CanonicalField::PrecipitableWater: x = std::max(0.0f, a + 15) * 1.2f; break;
            case CanonicalField::Visibility: x = std::max(0.0f, 16000 + b * 900); break;
            case CanonicalField::TotalPrecipitation: x = std::max(0.0f, -b * 2); break;
            case CanonicalField::AbsoluteVorticity: x = (b * 2 + a) * 1e-5f; break;
            default: x = std::clamp(50 + a * 3 + b * 2, 0.0f, 100.0f);  // cloud cover, categorical flags
        }
        if (s.field == CanonicalField::CategoricalRain || s.field == CanonicalField::CategoricalSnow) x = x > 60 ? 1 : 0;
        v[i] = x;
    }
    return v;
}

// A simple ramp over the range a recipe's fill is shown in.
vorlant_render::request::ColorScale ramp(const vorlant_models::PlotRecipe& r, const vorlant_core::FieldSelector&) {
    using vorlant_models::RecipeStyle;
    double lo = 0, hi = 100;
    switch (r.style) {
        case RecipeStyle::Temperature: lo = -30, hi = 110; break;
        case RecipeStyle::Dewpoint: lo = -20, hi = 80; break;
        case RecipeStyle::Winds:
        case RecipeStyle::WindGust:
        case RecipeStyle::Height: lo = 0, hi = 120; break;
        case RecipeStyle::PrecipitableWater: lo = 0, hi = 2.5; break;
        case RecipeStyle::Qpf: lo = 0, hi = 3; break;
        case RecipeStyle::Visibility: lo = 0, hi = 10; break;
        case RecipeStyle::Vorticity: lo = -20, hi = 40; break;
        case RecipeStyle::Categorical: lo = 0, hi = 1; break;
        default: break;
    }
    vorlant_render::request::DiscreteColorScale s;
    for (int k = 0; k <= 20; ++k) s.levels.push_back(lo + (hi - lo) * k / 20.0);
    s.colors = {{49, 54, 149, 255},  {69, 117, 180, 255}, {116, 173, 209, 255}, {171, 217, 233, 255},
                {224, 243, 248, 255}, {254, 224, 144, 255}, {253, 174, 97, 255}, {244, 109, 67, 255},
                {215, 48, 39, 255},  {165, 0, 38, 255}};
    s.extend = vorlant_render::request::ExtendMode::Both;
    return s;
}

DirectMapServices services() {
    DirectMapServices s;
    s.style.fill_scale = ramp;
    s.style.contour_layer = [](const vorlant_core::FieldSelector& sel, std::span<const float> values) {
        std::optional<vorlant_render::request::ContourLayer> layer;
        if (sel.field != CanonicalField::GeopotentialHeight) return layer;
        float lo = INFINITY, hi = -INFINITY;
        for (float v : values) {
            if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
        }
        vorlant_render::request::ContourLayer c;
        c.values.resize(values.size());
        std::transform(values.begin(), values.end(), c.values.begin(), [](float v) { return v / 10.0f; });  // dam
        for (double l = std::floor(lo / 60.0) * 6; l <= hi / 10.0; l += 6) c.levels.push_back(l);
        c.style.color = {0, 0, 0, 255};
        c.style.width = 2;
        c.style.labels = true;
        layer = std::move(c);
        return layer;
    };
    s.style.conus_lambert_candidate = [](const MapBounds&) { return true; };
    s.render_bounds = [](const MapBounds& d, const vorlant_core::SelectedField2D&,
                         vorlant_render::presentation::ProductVisualMode, std::uint32_t, std::uint32_t) { return d; };
    s.build_projected_map = [](const vorlant_core::SelectedField2D& f, const MapBounds& b, double aspect)
        -> vorlant_base::Result<vorlant_render::projected_map::ProjectedMap, ProductsError> {
        vorlant_render::projected_map::ProjectedMapOptions o;
        o.reference_latitude = 38.5;
        o.crop_bounds = vorlant_render::projected_map::GeographicBounds{b[0], b[1], b[2], b[3]};
        o.target_aspect = aspect;
        auto map = vorlant_render::projected_map::build_projected_map_with_options(f.grid.lat, f.grid.lon, o);
        if (!map) return vorlant_base::fail(ProductsError::message(map.error().message()));
        return std::move(*map);
    };
    s.model_time_subtitle = [](vorlant_core::ModelId m, std::string_view date, std::uint8_t cycle, std::uint16_t fh) {
        return fmt::format("Init {} {:02}Z | F{:03} | {}", date, cycle, fh, m.slug());
    };
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DATA_DIR OUT_DIR THREADS\n", argv[0]);
        return 2;
    }
    const fs::path data = argv[1], out = argv[2];
    ::setenv("VORLANT_RENDER_THREADS", argv[3], 1);
    const auto lat = read_f32(data / "lat.f32"), lon = read_f32(data / "lon.f32");
    const auto t = read_f32(data / "fill.f32"), p = read_f32(data / "contour.f32");
    const std::size_t nx = 1799, ny = 1059;
    if (lat.size() != nx * ny || t.size() != nx * ny) {
        std::fprintf(stderr, "%s: expected %zu points\n", argv[0], nx * ny);
        return 1;
    }
    DirectBatchRequest q;
    q.model = vorlant_core::ModelId::Hrrr;
    q.date_yyyymmdd = "20240101";
    q.forecast_hour = 6;
    q.domain = {"conus", {-127, -65, 22, 52}};
    q.output_dir = out;
    q.width = 1100;
    q.height = 850;
    q.recipe_slugs = kRecipes;
    auto planned = plan_direct_recipes(q.model, q.recipe_slugs);
    if (!planned) {
        std::fprintf(stderr, "%s\n", planned.error().message().c_str());
        return 1;
    }
    PreparedDirectBatch prepared;
    prepared.cycle = {"20240101", 0};
    prepared.source = vorlant_core::SourceId::Aws;
    prepared.model = q.model;
    prepared.recipes = *planned;
    vorlant_core::LatLonGrid grid{lat, lon, nx, ny};
    for (const auto& r : prepared.recipes) {
        for (const auto& s : plan_selectors(r.fetch_plan)) {
            if (prepared.fields.contains(s)) continue;
            vorlant_core::SelectedField2D f;
            f.selector = s;
            f.grid = grid;
            f.values = values_for(s, t, p);
            f.native_projection = vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::LambertConformal{38.5, 38.5, -97.5}};
            prepared.fields.emplace(s, std::move(f));
        }
    }
    for (const char* product : {"sfc", "prs"}) {
        DirectFetchRuntimeInfo info;
        info.fetch_key = fmt::format("hrrr:20240101:00z:f006:{0}->{0}", product);
        info.planned_product = info.fetched_product = product;
        prepared.fetch_runtime[product] = info;
    }
    const DirectMapRenderer renderer(services());
    if (std::getenv("DIRECT_BENCH_PHASES")) {
        {
            const auto& f = prepared.fields.begin()->second;
            const auto fr = crop_frame(-127, -65, 22, 52);
            const auto a = std::chrono::steady_clock::now();
            auto w = direct_crop_window(f, fr, 6, false);
            const auto b = std::chrono::steady_clock::now();
            auto c = cut_direct_field(f, fr, FieldCropSettings{}, false, false);
            const auto e = std::chrono::steady_clock::now();
            vorlant_core::SelectedField2D copy = f;
            const auto g = std::chrono::steady_clock::now();
            std::fprintf(stderr, "window %.1f ms (%d), cut %.1f ms, copy %.1f ms\n",
                         std::chrono::duration<double, std::milli>(b - a).count(), w.has_value(),
                         std::chrono::duration<double, std::milli>(e - b).count(),
                         std::chrono::duration<double, std::milli>(g - e).count());
        }
        const auto c0 = std::chrono::steady_clock::now();
        auto cut = cut_direct_fields(q, prepared.recipes, prepared.fields, renderer);
        const auto c1 = std::chrono::steady_clock::now();
        const auto keys = direct_layout_keys(q.width, q.height, prepared.recipes);
        auto maps = renderer.ready_maps(q, prepared.fields.begin()->second, keys);
        const auto c2 = std::chrono::steady_clock::now();
        std::fprintf(stderr, "cut %.0f ms, %zu ready maps %.0f ms\n",
                     std::chrono::duration<double, std::milli>(c1 - c0).count(), keys.size(),
                     std::chrono::duration<double, std::milli>(c2 - c1).count());
    }
    const auto start = std::chrono::steady_clock::now();
    const auto report = run_direct_batch_from_prepared_with_total_start(q, prepared, start, renderer);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!report) {
        std::fprintf(stderr, "%s\n", report.error().message().c_str());
        return 1;
    }
    if (std::getenv("DIRECT_BENCH_PHASES")) {
        for (const auto& r : report->recipes) {
            const auto& m = r.timing;
            std::fprintf(stderr, "%-40s total %4llu project %4llu field %4llu contour %4llu barb %4llu build %4llu image %4llu data %4llu overlay %4llu state %4llu encode %4llu\n",
                         r.recipe_slug.c_str(), (unsigned long long)m.total_ms, (unsigned long long)m.project_ms,
                         (unsigned long long)m.field_prepare_ms, (unsigned long long)m.contour_prepare_ms,
                         (unsigned long long)m.barb_prepare_ms, (unsigned long long)m.request_build_ms,
                         (unsigned long long)m.render_to_image_ms, (unsigned long long)m.data_layer_draw_ms,
                         (unsigned long long)m.overlay_draw_ms, (unsigned long long)m.render_state_prep_ms,
                         (unsigned long long)m.png_encode_ms);
        }
    }
    std::printf("{\"threads\": %s, \"maps\": %zu, \"seconds\": %.3f, \"maps_per_second\": %.3f}\n", argv[3],
                report->recipes.size(), seconds, static_cast<double>(report->recipes.size()) / seconds);
    return 0;
}
