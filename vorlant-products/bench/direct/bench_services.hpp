#pragma once
// The fields of the direct benchmark and review maps: fields in their own
// units made from the 2 m temperature and sea-level pressure of Debian's GFS
// example. Both draw with the default presentation services.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "vorlant_products/direct/recipe_render.hpp"
#include "vorlant_products/direct/default_services.hpp"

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

}  // namespace direct_bench
