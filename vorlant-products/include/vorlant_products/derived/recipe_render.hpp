#pragma once
// Rendering one light derived recipe of one domain to one PNG file, and the
// pool of worker threads that renders a domain's light recipes. Every PNG of
// the derived lane is written through one seam, DerivedRenderServices, whose
// default is the map renderer; tests hand in a recording fake.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorlant_products/derived/batch_request.hpp"
#include "vorlant_products/derived/computed_fields.hpp"
#include "vorlant_products/derived/source_routes.hpp"
#include "vorlant_products/plans/manifest.hpp"
#include "vorlant_render/png.hpp"
#include "vorlant_render/projected_map.hpp"
#include "vorlant_render/renderer.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_products::derived {

// Whole milliseconds of one map, in report order.
struct DerivedRecipeTiming {
    std::uint64_t render_to_image_ms = 0;
    std::uint64_t data_layer_draw_ms = 0;  // polygon fill, projected pixels, rasterise, blit
    std::uint64_t overlay_draw_ms = 0;     // linework, contours, barbs
    std::uint64_t render_state_prep_ms = 0;
    std::uint64_t png_encode_ms = 0;
    std::uint64_t file_write_ms = 0;
    std::uint64_t render_ms = 0;  // artifact build to saved PNG
    std::uint64_t total_ms = 0;   // equal to render_ms
    vorlant_render::render::RenderStateTiming state_timing;
    vorlant_render::render::RenderImageTiming image_timing;
};

struct DerivedRenderedRecipe {
    std::string recipe_slug;
    std::string title;  // as drawn
    DerivedSourceRoute source_route = DerivedSourceRoute::CanonicalDerived;
    std::filesystem::path output_path;
    publication::ContentIdentity content_identity;
    std::vector<std::string> input_fetch_keys;
    DerivedRecipeTiming timing;
    // The fields of its records that their file lists twice (the first
    // message is read); written only when there is one.
    std::vector<std::string> notes = {};
};

// A file-name label and replacement subtitles; the batch runner passes none.
struct DerivedRenderOverrides {
    std::optional<std::string> label;
    std::optional<std::string> subtitle_left;
    std::optional<std::string> subtitle_right;
};

// The PNG save of every derived map.
using DerivedPngSave = std::function<Result<vorlant_render::render::RenderPngTiming, ProductsError>(
    const vorlant_render::request::MapRenderRequest&, const std::filesystem::path&, vorlant_render::PngEncodeOptions)>;

struct DerivedRenderServices {
    DerivedPngSave save_png;
};

// The map renderer in the plot style of the environment.
[[nodiscard]] const DerivedRenderServices& default_derived_render_services();

// The report's timing from the renderer's, with the render clock.
[[nodiscard]] DerivedRecipeTiming derived_recipe_timing(const vorlant_render::render::RenderPngTiming& png,
                                                        std::uint64_t render_ms);

// "vorlant_{model word}_{date}_{cycle}z_f{hour:03}_{domain}_{recipe}{suffix}.png".
[[nodiscard]] std::string derived_output_file_name(vorlant_core::ModelId model, std::string_view date_yyyymmdd,
                                                   std::uint8_t cycle_hour, std::uint16_t forecast_hour,
                                                   std::string_view domain_slug, std::string_view recipe_slug,
                                                   std::string_view suffix);

// The domain frame of a derived map drawn on `map`: global (no frame
// rectangle) on a near-global frame, as every lane's, else the regional
// frame.
void apply_derived_frame_settings(vorlant_render::request::MapRenderRequest& request,
                                  const vorlant_render::projected_map::ProjectedMap& map);

// Every error is a plain message with the failing step's text.
[[nodiscard]] Result<DerivedRenderedRecipe, ProductsError> render_derived_output_recipe(
    const DerivedBatchRequest& request, DerivedRecipe recipe, const vorlant_core::LatLonGrid& grid,
    const std::optional<vorlant_core::NativeGridProjection>& projection,
    const vorlant_render::projected_map::ProjectedMap& map, std::string_view date_yyyymmdd, std::uint8_t cycle_hour,
    std::uint16_t forecast_hour, vorlant_core::SourceId source, vorlant_core::ModelId model,
    const DerivedComputedFields& fields, std::vector<std::string> input_fetch_keys,
    const DerivedRenderOverrides& overrides, const DerivedRenderServices& services = default_derived_render_services());

// The maps drawn and those whose render failed, each blocked alone.
struct DerivedRenderOutcome {
    std::vector<DerivedRenderedRecipe> rendered;  // in list order
    std::vector<DerivedRecipeBlocker> blockers;   // likewise; route canonical_derived
};

// The same inputs for a whole list: on the request's map workers when it
// has them, else on `workers` threads of the call's own that take recipe
// positions one at a time (in turn on the calling thread below two). Every
// map is rendered whatever the others did; one that fails is blocked with
// its error's text, one that throws with "render worker panicked: {}" (the
// text of what it threw, "unknown panic" when there is none). The call
// returns only after every worker has finished.
[[nodiscard]] DerivedRenderOutcome render_derived_recipes_on_workers(
    const DerivedBatchRequest& request, std::span<const DerivedRecipe> recipes, std::size_t workers,
    const vorlant_core::LatLonGrid& grid, const std::optional<vorlant_core::NativeGridProjection>& projection,
    const vorlant_render::projected_map::ProjectedMap& map, std::string_view date_yyyymmdd, std::uint8_t cycle_hour,
    std::uint16_t forecast_hour, vorlant_core::SourceId source, vorlant_core::ModelId model,
    const DerivedComputedFields& fields, const std::vector<std::string>& input_fetch_keys,
    const DerivedRenderServices& services = default_derived_render_services());

// The order in which a worker pool takes the recipes: those that get the
// contour pass in `contour_mode` first (building their geometry takes several
// times longer than drawing a plain map), each group in list order. Files and
// report do not depend on it.
[[nodiscard]] std::vector<DerivedRecipe> derived_render_queue(std::span<const DerivedRecipe> recipes,
                                                              std::uint8_t contour_mode);

}  // namespace vorlant_products::derived
