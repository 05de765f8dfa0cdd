#pragma once
// The direct lane of one domain and one model hour: the prepared hour (every
// field of the planned recipes on the full model grid, with its fetch
// timings, provenance and blockers), the rendered recipes and the batch
// report. The orchestration prepares an hour once and runs the lane for each
// domain; the prepared batch is only read, by several domains at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorlant_base/json.hpp"
#include "vorlant_core/grid.hpp"
#include "vorlant_core/ids.hpp"
#include "vorlant_io/earth2_archive/ensemble.hpp"
#include "vorlant_products/common/accumulation.hpp"
#include "vorlant_products/direct/caches.hpp"
#include "vorlant_products/direct/domain_cut.hpp"
#include "vorlant_products/direct/planning.hpp"
#include "vorlant_products/direct/request.hpp"
#include "vorlant_products/plans/manifest.hpp"
#include "vorlant_render/renderer.hpp"

namespace vorlant_products::direct {

using DirectFields = std::unordered_map<vorlant_core::FieldSelector, vorlant_core::SelectedField2D>;

// The fields one domain's maps read: the fields cut to the domain, held
// here, and the prepared fields that need no cut, referred to where they
// are (an HRRR-size field is tens of megabytes; copying every uncut field
// for every domain cost more than drawing the maps). Made from a map of
// fields it refers to each of them, which must outlive it.
class DirectFieldSet {
public:
    DirectFieldSet() = default;
    DirectFieldSet(const DirectFields& fields);  // NOLINT: a set referring to every field of the map
    DirectFieldSet(const DirectFieldSet&) = delete;
    DirectFieldSet& operator=(const DirectFieldSet&) = delete;
    DirectFieldSet(DirectFieldSet&&) = default;
    DirectFieldSet& operator=(DirectFieldSet&&) = default;

    // The field of a selector, or null.
    [[nodiscard]] const vorlant_core::SelectedField2D* find(const vorlant_core::FieldSelector& selector) const;
    void refer(const vorlant_core::FieldSelector& selector, const vorlant_core::SelectedField2D& field);
    // For owners that keep the fields the set refers to while anything made
    // of the set lives (the lane's prepared fields outlive every map drawn of
    // them): from now on their values are shared like those of owned fields.
    void lend_referred();
    void own(vorlant_core::SelectedField2D field);
    [[nodiscard]] std::size_t size() const noexcept { return refs_.size(); }
    // The values of a field the set owns or was lent, shared read only: owned
    // ones live as long as the set or anything still referring to them. Null
    // for a field the set only refers to (its owner decides how long it
    // lives) or none.
    [[nodiscard]] std::shared_ptr<const std::vector<float>> shared_values(
        const vorlant_core::FieldSelector& selector) const;

private:
    std::unordered_map<vorlant_core::FieldSelector, const vorlant_core::SelectedField2D*> refs_;
    std::vector<std::shared_ptr<const vorlant_core::SelectedField2D>> owned_;
    std::vector<std::shared_ptr<const std::vector<float>>> lent_;
};

struct DirectRecipeBlocker {
    std::string recipe_slug;
    std::string reason;
    friend bool operator==(const DirectRecipeBlocker&, const DirectRecipeBlocker&) = default;
};

// The runtime truth of one served fetch group.
struct DirectFetchRuntimeInfo {
    std::string fetch_key;        // "{model}:{date}:{hour:02}z:f{fh:03}:{group product}->{fetched product}"
    std::string planned_product;  // the group's canonical product
    std::string fetched_product;  // the product of the fetch request
    std::vector<std::string> planned_family_aliases;  // the group's planned products, ascending
    vorlant_core::SourceId requested_source;  // the request's source override, else the resolved source
    vorlant_core::SourceId resolved_source;
    std::string resolved_url;
    std::optional<vorlant_io::earth2_archive::Earth2EnsembleSelector> earth2_ensemble;
    friend bool operator==(const DirectFetchRuntimeInfo&, const DirectFetchRuntimeInfo&) = default;
};

// Timing and provenance of one served fetch group; whole milliseconds.
struct DirectFetchTiming {
    std::string product;
    vorlant_models::PlotRecipeFetchMode fetch_mode = vorlant_models::PlotRecipeFetchMode::WholeFileStructuredExtract;
    std::uint64_t fetch_ms = 0;    // the fetch itself
    std::uint64_t parse_ms = 0;    // extracting the cache misses, storing them included
    std::uint64_t extract_ms = 0;  // cache reads, extraction and cache writes
    std::uint64_t total_ms = 0;    // from the match of the group to this record
    bool fetch_cache_hit = false;
    std::uint64_t extract_cache_hits = 0;    // selectors served by the field loader's cache
    std::uint64_t extract_cache_misses = 0;  // selectors loaded from the file
    DirectFetchRuntimeInfo runtime_fetch;
    publication::PublishedFetchIdentity input_fetch;
};

// The hours after the run's start an accumulated field sums over, as its
// message states them, and the title that names them.
using common::AccumulationWindow;
using common::accumulation_title;

struct PreparedDirectBatch {
    vorlant_core::CycleSpec cycle;
    vorlant_core::SourceId source;
    vorlant_core::ModelId model;
    std::vector<PlannedDirectRecipe> recipes;  // the renderable recipes, in planned order
    std::vector<DirectFetchTiming> fetches;    // one per served group, in group order
    std::vector<DirectRecipeBlocker> blockers;
    DirectFields fields;  // on the model grid
    std::map<std::string, DirectFetchRuntimeInfo> fetch_runtime;  // by the group's canonical product
    // The window of each accumulated field served (total precipitation).
    std::unordered_map<vorlant_core::FieldSelector, AccumulationWindow> accumulations;
    // By recipe slug, what the report says of the fields a renderable recipe
    // draws: those their file lists twice (the first message is read).
    std::map<std::string, std::vector<std::string>> notes;
};

// The run a domain's maps belong to: the prepared hour's cycle and source,
// and the windows of its accumulated fields.
struct DirectRun {
    std::uint8_t cycle_hour = 0;
    vorlant_core::SourceId source;
    std::unordered_map<vorlant_core::FieldSelector, AccumulationWindow> accumulations;
};

// Whole milliseconds of one map, in report order.
struct DirectRenderTiming {
    std::uint64_t project_ms = 0;
    std::uint64_t field_prepare_ms = 0;
    std::uint64_t contour_prepare_ms = 0;
    std::uint64_t barb_prepare_ms = 0;
    std::uint64_t render_to_image_ms = 0;
    std::uint64_t data_layer_draw_ms = 0;
    std::uint64_t overlay_draw_ms = 0;
    std::uint64_t panel_compose_ms = 0;
    std::uint64_t request_build_ms = 0;
    std::uint64_t render_state_prep_ms = 0;
    std::uint64_t png_encode_ms = 0;
    std::uint64_t file_write_ms = 0;
    std::uint64_t render_ms = 0;  // total_ms - project_ms, not below 0
    std::uint64_t total_ms = 0;
    vorlant_render::render::RenderStateTiming state_timing;
    vorlant_render::render::RenderImageTiming image_timing;
};

struct DirectRenderedRecipe {
    std::string recipe_slug;
    std::string title;
    std::string source_route;  // "direct_native_composite_exact" or "direct_native_exact"
    std::string grib_product;  // the fetch product of the recipe's plan
    std::string fetched_grib_product;
    vorlant_core::SourceId resolved_source;
    std::string resolved_url;
    std::filesystem::path output_path;
    publication::ContentIdentity content_identity;
    std::vector<std::string> input_fetch_keys;
    // What the map leaves out and why (an overlay the model's files never
    // carry), and the fields it draws that their file lists twice; written to the report only when there is something to say.
    std::vector<std::string> notes;
    DirectRenderTiming timing;
};

struct DirectBatchReport {
    vorlant_core::ModelId model;
    std::string date_yyyymmdd;
    std::uint8_t cycle_utc = 0;
    std::uint16_t forecast_hour = 0;
    vorlant_core::SourceId source;
    shared_context::DomainSpec domain;
    std::vector<DirectFetchTiming> fetches;
    std::vector<DirectRenderedRecipe> recipes;  // in the prepared batch's recipe order
    std::vector<DirectRecipeBlocker> blockers;
    std::uint64_t total_ms = 0;  // from the caller's start instant
};

// What one domain call shares with the render of each of its recipes: the
// fields cut to the domain, the five caches and the projected maps made
// ready before rendering (read only). Keys whose maps would be the same hold
// one map between them: a map of an HRRR-size grid is tens of megabytes.
using ReadyProjectedMaps =
    std::map<ProjectedMapKey, std::shared_ptr<const vorlant_render::projected_map::ProjectedMap>>;
struct DirectDomainRender {
    const DirectBatchRequest& request;
    DirectRun run;
    const DirectFieldSet& fields;
    const std::map<std::string, DirectFetchRuntimeInfo>& fetch_runtime;
    DirectRenderCaches caches;
    std::shared_ptr<const ReadyProjectedMaps> ready_maps = std::make_shared<ReadyProjectedMaps>();
};

// How a domain's maps are made: where the map of a field will be framed (the
// crop bounds), whether a field is drawn by inverse raster (which needs a
// wide margin and may wrap round the globe), the projected maps to make
// ready, and the render of one recipe. Called from several worker threads at
// once.
class DirectRecipeRenderer {
public:
    virtual ~DirectRecipeRenderer() = default;
    // West, east, south, north of the map frame of `field` in `mode`.
    [[nodiscard]] virtual std::array<double, 4> render_bounds(const DirectBatchRequest& request,
                                                              const vorlant_core::SelectedField2D& field,
                                                              vorlant_render::presentation::ProductVisualMode mode) const = 0;
    // Whether the field is drawn by inverse raster within the crop bounds,
    // and whether its rows then go once round the globe.
    [[nodiscard]] virtual bool drawn_by_inverse_raster(const vorlant_core::SelectedField2D& field,
                                                       const CropFrame& frame) const = 0;
    [[nodiscard]] virtual bool periodic(const vorlant_core::SelectedField2D& field) const = 0;
    // The presentation variant 4 widens geographic margins.
    [[nodiscard]] virtual bool lambert_variant() const = 0;
    // Width over height of the map frame of a recipe in `mode` on the
    // request's canvas; none when the renderer does not tell it (the cut
    // then keeps the domain's window as it is).
    [[nodiscard]] virtual std::optional<double> frame_aspect(const DirectBatchRequest& /*request*/,
                                                             vorlant_render::presentation::ProductVisualMode /*mode*/) const {
        return std::nullopt;
    }
    // West, east, south, north of the latitudes and longitudes the map frame
    // of `field` in `mode` shows, which the cut keeps with a ring of cells
    // around them; none when the renderer does not tell them (the cut then
    // keeps the crop bounds' part of the grid).
    [[nodiscard]] virtual std::optional<std::array<double, 4>> frame_cover(
        const DirectBatchRequest& /*request*/, const vorlant_core::SelectedField2D& /*field*/,
        vorlant_render::presentation::ProductVisualMode /*mode*/) const {
        return std::nullopt;
    }
    // Why a map of `field` on `map` is not drawn: its field covers almost
    // none of the frame. None by default.
    [[nodiscard]] virtual std::optional<std::string> frame_coverage_blocker(
        const vorlant_render::projected_map::ProjectedMap& /*map*/,
        const vorlant_core::SelectedField2D& /*field*/) const {
        return std::nullopt;
    }
    // The projected maps of the layout keys, from the reference field.
    [[nodiscard]] virtual Result<ReadyProjectedMaps, ProductsError> ready_maps(
        const DirectBatchRequest& request, const vorlant_core::SelectedField2D& reference,
        const std::vector<ProjectedMapKey>& keys) const = 0;
    [[nodiscard]] virtual Result<DirectRenderedRecipe, ProductsError> render_recipe(
        const DirectDomainRender& domain, const PlannedDirectRecipe& recipe) const = 0;
    // Work several of the recipes' maps wait for, done ahead of them on a
    // thread of its own while the maps are made ready and the first drawn.
    // Reads only the domain's fields and caches; errors are left to the maps
    // (which meet them again). By default nothing.
    virtual void prepare_shared(const DirectDomainRender& /*domain*/,
                                const std::vector<PlannedDirectRecipe>& /*recipes*/) const {}
};

// The order the render workers take the recipes in, as positions in
// `recipes`. A map's first wind pair, its first highs-and-lows search and
// its base layer are built once per process while the maps that need them
// wait, so the longest maps go first: the first map of each wind pair (the
// builds of different pairs run side by side), then the other wind maps,
// then the maps without winds; contoured maps before plain ones within each,
// list order otherwise. Results are still reported in list order.
[[nodiscard]] std::vector<std::size_t> direct_render_order(const std::vector<PlannedDirectRecipe>& recipes);

// The projected-map keys a domain's recipes need, ascending: the panel sizes
// of the two composites in panel mode, (width, height, mode of the recipe)
// for every other recipe with a selector-bound fill.
[[nodiscard]] std::vector<ProjectedMapKey> direct_layout_keys(std::uint32_t width, std::uint32_t height,
                                                              const std::vector<PlannedDirectRecipe>& recipes);

// The crop bounds of a batch: the render bounds of the first recipe's filled
// field that is prepared, else the domain bounds.
[[nodiscard]] CropFrame direct_crop_frame(const DirectBatchRequest& request,
                                          const std::vector<PlannedDirectRecipe>& recipes, const DirectFields& fields,
                                          const DirectRecipeRenderer& renderer);

// Every field cut to the domain (the prepared field itself where no cut
// applies); the first error ends the cut. Fields on one grid share the
// window of the first of them.
[[nodiscard]] Result<DirectFieldSet, ProductsError> cut_direct_fields(const DirectBatchRequest& request,
                                                                    const std::vector<PlannedDirectRecipe>& recipes,
                                                                    const DirectFields& fields,
                                                                    const DirectRecipeRenderer& renderer,
                                                                    const vorlant_base::Environment& env =
                                                                        vorlant_base::Environment::process());

// What became of the maps of one domain: those drawn, in recipe order, and
// those whose render failed, each blocked alone.
struct DirectRenderOutcome {
    std::vector<DirectRenderedRecipe> rendered;
    std::vector<DirectRecipeBlocker> blockers;
};

// Renders the recipes of one domain: the fields cut, the projected maps made
// ready, then every map on the request's map workers, else one after another
// on the calling thread (one recipe, or fewer than two workers) or on
// scoped workers taking the next index from one counter. A map whose render
// fails is blocked with "failed rendering recipe '{}': {}" and one that
// throws (a poisoned projected-map cache among them) with "render worker
// panicked: {}"; the other maps are drawn all the same. A map whose field
// covers almost none of its frame (the renderer's frame_coverage_blocker) is
// blocked too, not drawn. Fields on several grids are drawn on projected maps
// of each grid's own. Only the cut and the projected maps fail the call. No
// exception leaves a worker. The cut's settings and the worker count
// (derived::png_render_parallelism) are read from `env`.
[[nodiscard]] Result<DirectRenderOutcome, ProductsError> render_direct_recipes(
    const DirectBatchRequest& request, DirectRun run, const std::vector<PlannedDirectRecipe>& recipes,
    const DirectFields& fields, const std::map<std::string, DirectFetchRuntimeInfo>& fetch_runtime,
    const DirectRecipeRenderer& renderer, const vorlant_base::Environment& env = vorlant_base::Environment::process());

// The lane of one domain: the names checked, the output directory made, the
// recipes rendered, the report assembled with total_ms counted from
// `total_start`. Neither input is changed. The settings are read from `env`
// (render_direct_recipes).
[[nodiscard]] Result<DirectBatchReport, ProductsError> run_direct_batch_from_prepared_with_total_start(
    const DirectBatchRequest& request, const PreparedDirectBatch& prepared,
    std::chrono::steady_clock::time_point total_start, const DirectRecipeRenderer& renderer,
    const vorlant_base::Environment& env = vorlant_base::Environment::process());

// Whole milliseconds from `start` to `end`, 0 when `end` is earlier.
[[nodiscard]] std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                                       std::chrono::steady_clock::time_point end) noexcept;

}  // namespace vorlant_products::direct

namespace vorlant_base::json {

template <>
struct Codec<vorlant_products::direct::DirectFetchRuntimeInfo> {
    static void encode(Writer& w, const vorlant_products::direct::DirectFetchRuntimeInfo& r);
};
template <>
struct Codec<vorlant_products::direct::DirectFetchTiming> {
    static void encode(Writer& w, const vorlant_products::direct::DirectFetchTiming& t);
};
template <>
struct Codec<vorlant_products::direct::DirectRecipeBlocker> {
    static void encode(Writer& w, const vorlant_products::direct::DirectRecipeBlocker& b);
};
template <>
struct Codec<vorlant_products::direct::DirectRenderedRecipe> {
    static void encode(Writer& w, const vorlant_products::direct::DirectRenderedRecipe& r);
};
template <>
struct Codec<vorlant_products::direct::DirectBatchReport> {
    static void encode(Writer& w, const vorlant_products::direct::DirectBatchReport& r);
};

}  // namespace vorlant_base::json
