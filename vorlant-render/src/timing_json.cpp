/*
 * Writes the render timings as JSON objects, one encoder per timing struct. The PNG timing is the
 * outermost: it nests the state and image timings under keys of their own. Values go out as
 * stored, with no totals computed or checked here, and keys appear in the order of the calls.
 */
#include "vorlant_render/timing_json.hpp"

namespace vorlant_base::json {

using namespace vorlant_render::render;

void Codec<RenderStateTiming>::encode(Writer& w, const RenderStateTiming& t) {
    w.begin_object();
    w.key("validate_ms").u64(t.validate_ms);
    w.key("data_buffer_ms").u64(t.data_buffer_ms);
    w.key("projected_grid_ms").u64(t.projected_grid_ms);
    w.key("projected_lines_ms").u64(t.projected_lines_ms);
    w.key("projected_polygons_ms").u64(t.projected_polygons_ms);
    w.key("contour_prep_ms").u64(t.contour_prep_ms);
    w.key("barb_prep_ms").u64(t.barb_prep_ms);
    w.key("state_prep_ms").u64(t.state_prep_ms);
    w.end_object();
}

void Codec<RenderImageTiming>::encode(Writer& w, const RenderImageTiming& t) {
    w.begin_object();
    w.key("layout_ms").u64(t.layout_ms);
    w.key("background_ms").u64(t.background_ms);
    w.key("polygon_fill_ms").u64(t.polygon_fill_ms);
    w.key("projected_pixel_ms").u64(t.projected_pixel_ms);
    w.key("rasterize_ms").u64(t.rasterize_ms);
    w.key("raster_blit_ms").u64(t.raster_blit_ms);
    w.key("linework_ms").u64(t.linework_ms);
    w.key("contour_ms").u64(t.contour_ms);
    w.key("barb_ms").u64(t.barb_ms);
    w.key("outside_frame_clear_ms").u64(t.outside_frame_clear_ms);
    w.key("chrome_ms").u64(t.chrome_ms);
    w.key("colorbar_ms").u64(t.colorbar_ms);
    w.key("downsample_ms").u64(t.downsample_ms);
    w.key("postprocess_ms").u64(t.postprocess_ms);
    w.key("total_ms").u64(t.total_ms);
    // The map's position is written signed, so a negative offset keeps its sign, while its size is
    // unsigned.
    w.key("map_x").i64(t.map_x);
    w.key("map_y").i64(t.map_y);
    w.key("map_w").u64(t.map_w);
    w.key("map_h").u64(t.map_h);
    w.key("has_projected_grid").boolean(t.has_projected_grid);
    w.key("has_inverse_raster").boolean(t.has_inverse_raster);
    w.key("projection_clip_mask_present").boolean(t.projection_clip_mask_present);
    // The key is left out when there is no clip rectangle, rather than written as null, so a
    // reader must accept its absence.
    if (t.domain_clip_rect) {
        const auto& r = *t.domain_clip_rect;
        // Both x bounds come before the y bounds: x0 = 10, x1 = 90, y0 = 5, y1 = 45 gives
        // [10,90,5,45], not corner pairs.
        w.key("domain_clip_rect").begin_array().u64(r.x0).u64(r.x1).u64(r.y0).u64(r.y1).end_array();
    }
    w.end_object();
}

void Codec<RenderPngTiming>::encode(Writer& w, const RenderPngTiming& t) {
    w.begin_object();
    // Nested under its own key, so that total_ms here and the one inside image_timing don't clash.
    w.key("state_timing").write(t.state_timing);
    w.key("file_write_ms").u64(t.file_write_ms);
    w.key("total_ms").u64(t.total_ms);
    w.key("render_to_image_ms").u64(t.render_to_image_ms);
    w.key("png_encode_ms").u64(t.png_encode_ms);
    w.key("render_ms").u64(t.render_ms);
    w.key("image_timing").write(t.image_timing);
    w.end_object();
}

}  // namespace vorlant_base::json
