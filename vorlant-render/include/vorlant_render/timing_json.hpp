#pragma once
// The JSON form of a render's timings, as the products copy them into their
// reports: one member per field, named and ordered as the fields;
// `domain_clip_rect` appears only when present, as [x0, x1, y0, y1].

#include "vorlant_base/json.hpp"
#include "vorlant_render/renderer.hpp"

namespace vorlant_base::json {

template <>
struct Codec<vorlant_render::render::RenderStateTiming> {
    static void encode(Writer& w, const vorlant_render::render::RenderStateTiming& t);
};

template <>
struct Codec<vorlant_render::render::RenderImageTiming> {
    static void encode(Writer& w, const vorlant_render::render::RenderImageTiming& t);
};

template <>
struct Codec<vorlant_render::render::RenderPngTiming> {
    static void encode(Writer& w, const vorlant_render::render::RenderPngTiming& t);
};

}  // namespace vorlant_base::json
