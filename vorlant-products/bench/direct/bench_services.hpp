#pragma once
// The fields and presentation stand-ins of the direct benchmark and review
// maps: fields in their own units made from the 2 m temperature and
// sea-level pressure of Debian's GFS example, a colour ramp per style, height
// contours in decametres, and projected maps from the renderer's builder
// cropped to the domain.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "vorlant_products/direct/recipe_render.hpp"
#include "vorlant_render/projected_map.hpp"

namespace direct_bench {

using namespace vorlant_products::direct;
using vorlant_core::CanonicalField;
namespace fs = std::filesystem;

inline std::vector<float> read_f32(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// A field in the selector's own units from the two source fields (the 2 m
// temperature in degC and the sea-level pressure in hPa of the GFS example).
inline std::vector<float> values_for(const vorlant_core::FieldSelector& s, const std::vector<float>& t,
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
inline vorlant_render::request::ColorScale ramp(const vorlant_models::PlotRecipe& r, const vorlant_core::FieldSelector&) {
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

inline DirectMapServices services() {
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

}  // namespace direct_bench
