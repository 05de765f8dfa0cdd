#pragma once
// The JSON forms of the projected-map records. Every record reads from an
// object (a key the record does not take refused as "unknown field `{}`,
// expected one of ..." naming the keys it takes, a key given twice refused,
// missing required keys named in declaration order, null for an optional key
// meaning "not given") or from an array of its values in declaration order
// whose optional tail may be left off. Names of enumerations are exact. The
// surface spec and the projection's holder skip the render spec's other keys,
// and a scale skips the tag and the other variant's fields.

#include <span>
#include <string_view>

#include "vorlant_base/json.hpp"
#include "vorlant_python/wrf_render/spec.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_python::wrf_render::spec {

[[nodiscard]] std::string_view palette_name(PaletteSpec palette);
// The renderer weather palette a palette name draws with.
[[nodiscard]] vorlant_render::weather::WeatherPalette renderer_palette(PaletteSpec palette);
[[nodiscard]] std::string_view basemap_style_name(BasemapStyle style);
[[nodiscard]] std::span<const std::string_view> basemap_style_names();
[[nodiscard]] std::span<const std::string_view> wind_frame_names();
[[nodiscard]] std::string_view coordinate_name(CrossSectionCoordinate coordinate);
[[nodiscard]] std::span<const std::string_view> coordinate_names();
// Whether a render spec takes the key.
[[nodiscard]] bool is_render_spec_key(std::string_view key);

// The renderer's discrete colour scale of a scale spec: levels, colours,
// extension and mask handed on as they stand.
[[nodiscard]] vorlant_render::request::ColorScale to_renderer_scale(const ScaleSpec& scale);

}  // namespace vorlant_python::wrf_render::spec

namespace vorlant_base::json {

namespace wrf_spec = vorlant_python::wrf_render::spec;

// {"map_proj": int, "truelat1", "truelat2", "stand_lon", "cen_lat", "cen_lon"}
// (numbers or null); written with every key, absent values as null.
template <>
struct Codec<wrf_spec::ProjectionSpec> {
    static Result<wrf_spec::ProjectionSpec, Error> decode(const Value& v);
    static void encode(Writer& w, const wrf_spec::ProjectionSpec& p);
};

template <>
struct Codec<wrf_spec::ProjectionSpecHolder> {
    static Result<wrf_spec::ProjectionSpecHolder, Error> decode(const Value& v);
};

// A palette name, or its number 0 to 17.
template <>
struct Codec<wrf_spec::PaletteSpec> {
    static Result<wrf_spec::PaletteSpec, Error> decode(const Value& v);
    static void encode(Writer& w, wrf_spec::PaletteSpec p);
};

// An object tagged by "kind" ("palette" or "discrete"). Apart from the tag,
// the scale is taken in whole before its fields are read, so their errors
// stand at the scale's end.
template <>
struct Codec<wrf_spec::ScaleSpec> {
    static Result<wrf_spec::ScaleSpec, Error> decode(const Value& v);
    static void encode(Writer& w, const wrf_spec::ScaleSpec& s);
};

template <>
struct Codec<wrf_spec::BasemapStyle> {
    static Result<wrf_spec::BasemapStyle, Error> decode(const Value& v);
    static void encode(Writer& w, wrf_spec::BasemapStyle s);
};

template <>
struct Codec<wrf_spec::ContourSpec> {
    static Result<wrf_spec::ContourSpec, Error> decode(const Value& v);
};

template <>
struct Codec<wrf_spec::OverlaySpec> {
    static Result<wrf_spec::OverlaySpec, Error> decode(const Value& v);
};

template <>
struct Codec<wrf_spec::RenderSpec> {
    static Result<wrf_spec::RenderSpec, Error> decode(const Value& v);
};

template <>
struct Codec<wrf_spec::ProjectedSurfaceSpec> {
    static Result<wrf_spec::ProjectedSurfaceSpec, Error> decode(const Value& v);
};

template <>
struct Codec<wrf_spec::CrossSectionRequestSpec> {
    static Result<wrf_spec::CrossSectionRequestSpec, Error> decode(const Value& v);
};

// The cross-section report: kind, schema version, status, the filled
// request and the path metrics.
template <>
struct Codec<wrf_spec::NormalizedCrossSectionRequest> {
    static void encode(Writer& w, const wrf_spec::NormalizedCrossSectionRequest& r);
};

}  // namespace vorlant_base::json
