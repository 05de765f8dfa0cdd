// The direct lane of one domain: cutting, the render pool and the report.

#include "vorlant_products/direct/batch.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <exception>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "vorlant_base/processors.hpp"
#include "vorlant_base/threads.hpp"
#include "vorlant_io/grib_decode.hpp"
#include "vorlant_products/direct/spec.hpp"
#include "vorlant_render/projected_map.hpp"
#include "vorlant_render/timing_json.hpp"
#include "vorlant_products/common/map_jobs.hpp"
#include "vorlant_products/derived/render_workers.hpp"

namespace vorlant_products::direct {

namespace {

using vorlant_core::FieldSelector;
using vorlant_core::SelectedField2D;
using vorlant_render::presentation::ProductVisualMode;

// The nearest integer of x (halves away from zero), at least 1.
std::uint32_t scaled_size(double x) {
    const double r = std::round(x);
    return r < 1.0 ? 1u : static_cast<std::uint32_t>(r);
}

const vorlant_core::FieldSelector* filled_selector(const PlannedDirectRecipe& p) {
    if (p.recipe == nullptr || p.recipe->filled == nullptr || !p.recipe->filled->selector) return nullptr;
    return &*p.recipe->filled->selector;
}

ProductVisualMode mode_of(const PlannedDirectRecipe& p) {
    return visual_mode_for_direct_recipe(*p.recipe, filled_level_kind(*p.recipe), is_overlay_recipe(*p.recipe));
}

// The first recipe, in list order, whose filled selector is among `fields`.
template <class Fields>
const SelectedField2D* reference_field(const std::vector<PlannedDirectRecipe>& recipes, const Fields& fields,
                                       const PlannedDirectRecipe** recipe_out = nullptr) {
    for (const PlannedDirectRecipe& p : recipes) {
        const auto* s = filled_selector(p);
        if (s == nullptr) continue;
        const SelectedField2D* found = nullptr;
        if constexpr (std::is_same_v<Fields, DirectFields>) {
            if (const auto it = fields.find(*s); it != fields.end()) found = &it->second;
        } else {
            found = fields.find(*s);
        }
        if (found != nullptr) {
            if (recipe_out != nullptr) *recipe_out = &p;
            return found;
        }
    }
    return nullptr;
}

// Same size and projection, and coordinate arrays of equal length.
bool same_shape(const SelectedField2D& a, const SelectedField2D& b) {
    return a.grid.nx == b.grid.nx && a.grid.ny == b.grid.ny && a.native_projection == b.native_projection &&
           a.grid.lat.size() == b.grid.lat.size() && a.grid.lon.size() == b.grid.lon.size();
}

// Same size, projection and coordinates, compared byte for byte.
bool same_geometry(const SelectedField2D& a, const SelectedField2D& b) {
    const auto same_bytes = [](const std::vector<float>& x, const std::vector<float>& y) {
        return x.data() == y.data() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
    };
    return same_shape(a, b) && same_bytes(a.grid.lat, b.grid.lat) && same_bytes(a.grid.lon, b.grid.lon);
}

// For every field, whether it has the first field's geometry (same_geometry;
// the first itself counts as 0 and is not compared). Comparing thirty
// HRRR-size grids reads close to a gigabyte when done field by field; here
// the coordinates are compared in blocks side by side, every field's block
// against the first's while that is in cache, which halves what is read.
std::vector<char> same_geometry_as_first(const std::vector<const SelectedField2D*>& fields) {
    std::vector<char> out(fields.size(), 0);
    if (fields.size() < 2) return out;
    const SelectedField2D& first = *fields[0];
    // 1: still equal, 0: differs; fields sharing the first's arrays need no comparison.
    std::vector<std::atomic<char>> equal(fields.size());
    std::vector<std::size_t> compared;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const SelectedField2D& f = *fields[i];
        const bool shape = same_shape(first, f);
        equal[i].store(shape ? 1 : 0, std::memory_order_relaxed);
        if (shape && (f.grid.lat.data() != first.grid.lat.data() || f.grid.lon.data() != first.grid.lon.data())) {
            compared.push_back(i);
        }
    }
    constexpr std::size_t kBlock = 16384;  // values of one array per block
    const std::size_t lat_blocks = (first.grid.lat.size() + kBlock - 1) / kBlock;
    const std::size_t lon_blocks = (first.grid.lon.size() + kBlock - 1) / kBlock;
    tbb::parallel_for(std::size_t{0}, lat_blocks + lon_blocks, [&](std::size_t b) {
        const bool lat = b < lat_blocks;
        const std::vector<float>& mine = lat ? first.grid.lat : first.grid.lon;
        const std::size_t start = (lat ? b : b - lat_blocks) * kBlock;
        const std::size_t count = std::min(kBlock, mine.size() - start);
        for (std::size_t i : compared) {
            if (equal[i].load(std::memory_order_relaxed) == 0) continue;
            const std::vector<float>& theirs = lat ? fields[i]->grid.lat : fields[i]->grid.lon;
            if (theirs.data() == mine.data()) continue;
            if (std::memcmp(mine.data() + start, theirs.data() + start, count * sizeof(float)) != 0) {
                equal[i].store(0, std::memory_order_relaxed);
            }
        }
    });
    for (std::size_t i = 1; i < fields.size(); ++i) out[i] = equal[i].load(std::memory_order_relaxed);
    return out;
}

using Rendered = Result<DirectRenderedRecipe, ProductsError>;

// Every map of the domain, each on its own terms: the maps are drawn on the
// hour's map workers, on workers of the lane's own or in turn, in render
// order, and whatever one of them meets (an error, a throw, a poisoned
// projected-map cache) blocks that map alone, with a text naming the cause.
DirectRenderOutcome render_each(const DirectBatchRequest& request, const DirectRecipeRenderer& renderer,
                                const DirectDomainRender& domain, const std::vector<PlannedDirectRecipe>& recipes,
                                std::size_t workers) {
    const std::vector<std::size_t> order = direct_render_order(recipes);
    std::vector<std::optional<Rendered>> results(recipes.size());
    const auto outcomes = common::run_map_jobs(request.map_jobs, order.size(), workers, [&](std::size_t k) {
        const std::size_t i = order[k];
        results[i].emplace(renderer.render_recipe(domain, recipes[i]));
    });
    std::vector<const common::MapJobOutcome*> thrown(recipes.size(), nullptr);
    for (std::size_t k = 0; k < order.size(); ++k) thrown[order[k]] = &outcomes[k];
    DirectRenderOutcome out;
    out.rendered.reserve(recipes.size());
    for (std::size_t i = 0; i < recipes.size(); ++i) {
        const std::string slug(recipes[i].recipe->slug);
        if (auto panic = thrown[i] != nullptr ? common::render_job_panic(*thrown[i], results[i].has_value())
                                              : common::render_job_panic({}, results[i].has_value())) {
            out.blockers.push_back({slug, std::move(*panic)});
        } else if (!*results[i]) {
            out.blockers.push_back(
                {slug, fmt::format("failed rendering recipe '{}': {}", slug, results[i]->error().message())});
        } else {
            out.rendered.push_back(std::move(**results[i]));
        }
    }
    return out;
}

}  // namespace

DirectFieldSet::DirectFieldSet(const DirectFields& fields) {
    refs_.reserve(fields.size());
    for (const auto& [selector, field] : fields) refs_.emplace(selector, &field);
}

const SelectedField2D* DirectFieldSet::find(const vorlant_core::FieldSelector& selector) const {
    const auto it = refs_.find(selector);
    return it == refs_.end() ? nullptr : it->second;
}

void DirectFieldSet::refer(const vorlant_core::FieldSelector& selector, const SelectedField2D& field) {
    refs_.insert_or_assign(selector, &field);
}

void DirectFieldSet::lend_referred() {
    for (const auto& [selector, field] : refs_) {
        const bool owned = std::any_of(owned_.begin(), owned_.end(), [&](const auto& o) { return o.get() == field; });
        const bool lent = std::any_of(lent_.begin(), lent_.end(), [&](const auto& l) { return l.get() == &field->values; });
        // No deleter: the owner frees the values.
        if (!owned && !lent) lent_.emplace_back(&field->values, [](const std::vector<float>*) {});
    }
}

void DirectFieldSet::own(SelectedField2D field) {
    owned_.push_back(std::make_shared<const SelectedField2D>(std::move(field)));
    refs_.insert_or_assign(owned_.back()->selector, owned_.back().get());
}

std::shared_ptr<const std::vector<float>> DirectFieldSet::shared_values(const vorlant_core::FieldSelector& selector) const {
    const SelectedField2D* field = find(selector);
    if (field == nullptr) return nullptr;
    for (const auto& owned : owned_) {
        if (owned.get() == field) return std::shared_ptr<const std::vector<float>>(owned, &owned->values);
    }
    for (const auto& values : lent_) {
        if (values.get() == &field->values) return values;
    }
    return nullptr;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) noexcept {
    if (end < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

std::vector<std::size_t> direct_render_order(const std::vector<PlannedDirectRecipe>& recipes) {
    // 4 for the first map of a wind pair, 2 for a later one, 0 without winds;
    // one more with a contour.
    std::vector<int> weight(recipes.size(), 0);
    std::set<std::pair<std::string_view, std::string_view>> pairs;
    for (std::size_t i = 0; i < recipes.size(); ++i) {
        const vorlant_models::PlotRecipe* r = recipes[i].recipe;
        if (r == nullptr) continue;
        if (r->wind_u != nullptr && r->wind_v != nullptr) {
            weight[i] = pairs.insert({r->wind_u->key, r->wind_v->key}).second ? 4 : 2;
        }
        if (r->contour != nullptr) weight[i] += 1;
    }
    std::vector<std::size_t> order(recipes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weight[a] > weight[b]; });
    return order;
}

namespace {

// The projected-map key of a recipe's map: its panels' for the two
// composites, else the canvas and the recipe's mode; none without a
// selector-bound fill.
std::optional<ProjectedMapKey> layout_key(std::uint32_t width, std::uint32_t height, const PlannedDirectRecipe& p) {
    const double w = width, h = height;
    if (p.recipe->slug == "cloud_cover_levels") {
        return ProjectedMapKey{scaled_size(w / 1600.0 * 420.0), scaled_size(h / 900.0 * 320.0),
                               ProductVisualMode::PanelMember};
    }
    if (p.recipe->slug == "precipitation_type") {
        return ProjectedMapKey{scaled_size(w / 1600.0 * 600.0), scaled_size(h / 900.0 * 415.0),
                               ProductVisualMode::PanelMember};
    }
    if (filled_selector(p) != nullptr) return ProjectedMapKey{width, height, mode_of(p)};
    return std::nullopt;
}

}  // namespace

std::vector<ProjectedMapKey> direct_layout_keys(std::uint32_t width, std::uint32_t height,
                                                const std::vector<PlannedDirectRecipe>& recipes) {
    std::set<ProjectedMapKey> keys;
    for (const PlannedDirectRecipe& p : recipes) {
        if (const auto key = layout_key(width, height, p)) keys.insert(*key);
    }
    return {keys.begin(), keys.end()};
}

CropFrame direct_crop_frame(const DirectBatchRequest& request, const std::vector<PlannedDirectRecipe>& recipes,
                            const DirectFields& fields, const DirectRecipeRenderer& renderer) {
    const PlannedDirectRecipe* recipe = nullptr;
    std::array<double, 4> b = request.domain.bounds;
    if (const SelectedField2D* field = reference_field(recipes, fields, &recipe)) {
        b = renderer.render_bounds(request, *field, mode_of(*recipe));
    }
    return crop_frame(b[0], b[1], b[2], b[3]);
}

namespace {

// cut_direct_fields with the comparison of every field's geometry with the
// first's made (same_geometry_as_first, in map order), and, given `keep`,
// only the fields it marks (in map order) cut.
Result<DirectFieldSet, ProductsError> cut_fields(const DirectBatchRequest& request,
                                                 const std::vector<PlannedDirectRecipe>& recipes,
                                                 const DirectFields& fields, const DirectRecipeRenderer& renderer,
                                                 const vorlant_base::Environment& env,
                                                 const std::vector<char>& grid_of_first, const std::vector<char>* keep) {
    const CropFrame frame = direct_crop_frame(request, recipes, fields, renderer);
    // The frame's shape, of the recipe the crop bounds follow: a window on a
    // projected grid is widened to it, so that the map is filled to its frame.
    std::optional<double> aspect;
    std::optional<ProductVisualMode> mode;
    {
        const PlannedDirectRecipe* recipe = nullptr;
        if (reference_field(recipes, fields, &recipe) != nullptr) {
            mode = mode_of(*recipe);
            aspect = renderer.frame_aspect(request, *mode);
        }
    }
    // What the frame shows of each grid: its corners reach latitudes and
    // longitudes beyond the crop bounds (far beyond on a polar map).
    const auto cover_of = [&](const SelectedField2D& field) {
        if (!mode) return frame;
        const auto b = renderer.frame_cover(request, field, *mode);
        return b ? crop_frame((*b)[0], (*b)[1], (*b)[2], (*b)[3]) : frame;
    };
    DirectFieldSet out;
    // The fields of a model file share one grid: its window is found once.
    struct Known {
        const SelectedField2D* field;
        std::size_t pad;
        bool periodic;
        std::optional<DirectCropWindow> window;
    };
    std::vector<Known> known;
    // Most fields come from one file and share the first field's grid, and
    // comparing two HRRR-size grids reads 30 MB: those comparisons run side
    // by side before the fields are taken in order.
    std::vector<const SelectedField2D*> in_order;
    in_order.reserve(fields.size());
    for (const auto& entry : fields) in_order.push_back(&entry.second);
    std::size_t index = 0;
    for (const auto& [selector, field] : fields) {
        const std::size_t i = index++;
        if (keep != nullptr && (*keep)[i] == 0) continue;
        // The settings are read for every field, as a changed environment
        // must reach the next cut.
        const FieldCropSettings settings = field_crop_settings(renderer.lambert_variant(), env);
        const bool inverse = renderer.drawn_by_inverse_raster(field, frame);
        // Rows round the globe are cut round their end however they are drawn.
        const bool periodic = renderer.periodic(field);
        const std::size_t pad = direct_crop_pad_cells(field, settings, inverse);
        const auto same = std::find_if(known.begin(), known.end(), [&](const Known& k) {
            if (k.pad != pad || k.periodic != periodic) return false;
            return k.field == in_order[0] ? i == 0 || grid_of_first[i] != 0 : same_geometry(*k.field, field);
        });
        std::optional<DirectCropWindow> window;
        if (same != known.end()) {
            window = same->window;
        } else {
            window = domain_crop_window(field.grid, field.native_projection, cover_of(field), pad, inverse, periodic,
                                        aspect);
            known.push_back({&field, pad, periodic, window});
        }
        if (!window) {
            out.refer(selector, field);
            continue;
        }
        out.own(VORLANT_TRY(cut_direct_field_to(field, frame, *window, periodic)));
    }
    return out;
}

std::vector<const SelectedField2D*> fields_in_order(const DirectFields& fields) {
    std::vector<const SelectedField2D*> out;
    out.reserve(fields.size());
    for (const auto& entry : fields) out.push_back(&entry.second);
    return out;
}

// Whether two fields lie on the same points (whatever their projections say
// of their wind components).
bool same_points(const SelectedField2D& a, const SelectedField2D& b) { return vorlant_io::same_points(a.grid, b.grid); }

// The recipes of one domain on the points of one grid: the fields (those
// `keep` marks) cut, the projected maps made ready, the maps rendered; a map
// whose field covers almost none of its frame is blocked, as is one whose
// render fails.
Result<DirectRenderOutcome, ProductsError> render_on_one_grid(
    const DirectBatchRequest& request, DirectRun run, const std::vector<PlannedDirectRecipe>& recipes,
    const DirectFields& fields, const std::map<std::string, DirectFetchRuntimeInfo>& fetch_runtime,
    const DirectRecipeRenderer& renderer, const vorlant_base::Environment& env, const std::vector<char>& grid_of_first,
    const std::vector<char>* keep) {
    if (recipes.empty()) return DirectRenderOutcome{};
    // The projected map's coordinate arrays are made ready while the fields
    // are cut: fresh memory of a grid's size is slow to map, and the cut
    // mostly waits on memory too.
    std::optional<Result<DirectFieldSet, ProductsError>> cut;
    if (const SelectedField2D* reference = reference_field(recipes, fields)) {
        const std::size_t points = std::min(reference->grid.lat.size(), reference->grid.lon.size());
        tbb::parallel_invoke([&] { vorlant_render::projected_map::keep_coordinate_arrays_for(points); },
                             [&] {
                                 cut.emplace(cut_fields(request, recipes, fields, renderer, env, grid_of_first, keep));
                             });
    } else {
        cut.emplace(cut_fields(request, recipes, fields, renderer, env, grid_of_first, keep));
    }
    DirectFieldSet cropped = VORLANT_TRY(std::move(*cut));
    // The prepared fields outlive every map of this call: the maps read the
    // uncut ones in place too (wind pairs converted as they are read, not
    // copied into knots first).
    cropped.lend_referred();
    DirectDomainRender domain{request, run, cropped, fetch_runtime, DirectRenderCaches{}, std::make_shared<ReadyProjectedMaps>()};
    // Inside a multi-domain hour the maps go to the hour's map workers.
    const std::size_t workers = recipes.size() == 1   ? 1
                                : request.map_jobs     ? request.map_jobs->size()
                                                       : derived::png_render_parallelism(
                                                             recipes.size(), env, vorlant_base::usable_processor_count());
    // With several workers the shared work runs beside the maps from here
    // (joined before `domain` goes); one worker meets it in its first map.
    std::jthread ahead;
    if (workers >= 2) {
        auto thread = vorlant_base::try_start_thread([&renderer, &domain, &recipes] {
            try {
                renderer.prepare_shared(domain, recipes);
            } catch (...) {
                // The maps that need the work do it themselves and report
                // what fails.
            }
        });
        // Without the thread the first map meets the work instead.
        if (thread) ahead = *std::move(thread);
    }
    // Without a selector-bound fill (the composites alone) nothing is made
    // ready; each composite builds its panel map into the cache itself.
    // A map whose field covers almost none of its frame is blocked, not drawn.
    std::vector<PlannedDirectRecipe> drawn;
    std::vector<DirectRecipeBlocker> covered_too_little;
    if (const SelectedField2D* reference = reference_field(recipes, cropped)) {
        domain.ready_maps = std::make_shared<const ReadyProjectedMaps>(
            VORLANT_TRY(renderer.ready_maps(request, *reference, direct_layout_keys(request.width, request.height, recipes))));
        for (const PlannedDirectRecipe& p : recipes) {
            const auto key = layout_key(request.width, request.height, p);
            const auto map = key ? domain.ready_maps->find(*key) : domain.ready_maps->end();
            if (map != domain.ready_maps->end() && map->second) {
                if (auto reason = renderer.frame_coverage_blocker(*map->second, *reference)) {
                    covered_too_little.push_back({std::string(p.recipe->slug), std::move(*reason)});
                    continue;
                }
            }
            drawn.push_back(p);
        }
    } else {
        drawn = recipes;
    }
    DirectRenderOutcome out;
    if (!drawn.empty()) out = render_each(request, renderer, domain, drawn, workers);
    out.blockers.insert(out.blockers.begin(), covered_too_little.begin(), covered_too_little.end());
    return out;
}

// The grid of a recipe's map: the first field it draws that is prepared
// (a composite's components, in order); nothing when it draws none.
std::optional<FieldSelector> first_drawn_prepared(const PlannedDirectRecipe& p, const DirectFields& fields) {
    if (p.recipe == nullptr) return std::nullopt;
    std::vector<const vorlant_models::PlotRecipe*> drawn{p.recipe};
    if (p.recipe->slug == "cloud_cover_levels" || p.recipe->slug == "precipitation_type") {
        drawn.clear();
        for (std::string_view slug : p.recipe->slug == "cloud_cover_levels"
                                         ? std::vector<std::string_view>{"low_cloud_cover", "middle_cloud_cover",
                                                                         "high_cloud_cover"}
                                         : std::vector<std::string_view>{"categorical_rain", "categorical_freezing_rain",
                                                                         "categorical_ice_pellets", "categorical_snow"}) {
            if (const auto* component = vorlant_models::plot_recipe(slug)) drawn.push_back(component);
        }
    }
    for (const auto* r : drawn) {
        for (const vorlant_models::RecipeField* f : {r->filled, r->contour, r->wind_u, r->wind_v}) {
            if (f != nullptr && f->selector && fields.contains(*f->selector)) return *f->selector;
        }
    }
    return std::nullopt;
}

}  // namespace

Result<DirectFieldSet, ProductsError> cut_direct_fields(const DirectBatchRequest& request,
                                                        const std::vector<PlannedDirectRecipe>& recipes,
                                                        const DirectFields& fields, const DirectRecipeRenderer& renderer,
                                                        const vorlant_base::Environment& env) {
    return cut_fields(request, recipes, fields, renderer, env, same_geometry_as_first(fields_in_order(fields)), nullptr);
}

Result<DirectRenderOutcome, ProductsError> render_direct_recipes(
    const DirectBatchRequest& request, DirectRun run, const std::vector<PlannedDirectRecipe>& recipes,
    const DirectFields& fields, const std::map<std::string, DirectFetchRuntimeInfo>& fetch_runtime,
    const DirectRecipeRenderer& renderer, const vorlant_base::Environment& env) {
    if (recipes.empty()) return DirectRenderOutcome{};
    const std::vector<const SelectedField2D*> in_order = fields_in_order(fields);
    const std::vector<char> grid_of_first = same_geometry_as_first(in_order);
    // The grid of every field: 0 for the first's points, else the first
    // field (in map order) on the same points.
    std::vector<std::size_t> grid(in_order.size(), 0);
    bool one_grid = true;
    for (std::size_t i = 1; i < in_order.size(); ++i) {
        if (grid_of_first[i] != 0 || same_points(*in_order[0], *in_order[i])) continue;
        one_grid = false;
        grid[i] = i;
        for (std::size_t k = 1; k < i; ++k) {
            if (grid[k] == k && same_points(*in_order[k], *in_order[i])) {
                grid[i] = k;
                break;
            }
        }
    }
    if (one_grid) {
        return render_on_one_grid(request, run, recipes, fields, fetch_runtime, renderer, env, grid_of_first, nullptr);
    }

    // Maps on other grids than the first's: each grid's maps are drawn on
    // projected maps and crop frames of their own, since the projected map
    // of the first recipe's grid places no other grid's points.
    std::unordered_map<FieldSelector, std::size_t> index_of;
    {
        std::size_t i = 0;
        for (const auto& entry : fields) index_of.emplace(entry.first, i++);
    }
    std::vector<std::size_t> grids_in_order;
    std::vector<std::size_t> recipe_grid(recipes.size(), 0);
    for (std::size_t r = 0; r < recipes.size(); ++r) {
        if (const auto s = first_drawn_prepared(recipes[r], fields)) recipe_grid[r] = grid[index_of.at(*s)];
        if (std::find(grids_in_order.begin(), grids_in_order.end(), recipe_grid[r]) == grids_in_order.end()) {
            grids_in_order.push_back(recipe_grid[r]);
        }
    }
    std::vector<std::optional<DirectRenderedRecipe>> slots(recipes.size());
    DirectRenderOutcome out;
    for (const std::size_t g : grids_in_order) {
        std::vector<PlannedDirectRecipe> on_grid;
        std::vector<std::size_t> at;
        for (std::size_t r = 0; r < recipes.size(); ++r) {
            if (recipe_grid[r] != g) continue;
            on_grid.push_back(recipes[r]);
            at.push_back(r);
        }
        std::vector<char> keep(in_order.size(), 0);
        for (std::size_t i = 0; i < in_order.size(); ++i) keep[i] = grid[i] == g ? 1 : 0;
        // A grid's maps come back in their order, less those blocked: matched
        // to their recipes by slug.
        DirectRenderOutcome drawn_here = VORLANT_TRY(
            render_on_one_grid(request, run, on_grid, fields, fetch_runtime, renderer, env, grid_of_first, &keep));
        std::size_t next = 0;
        for (std::size_t k = 0; k < at.size() && next < drawn_here.rendered.size(); ++k) {
            if (on_grid[k].recipe != nullptr && drawn_here.rendered[next].recipe_slug == on_grid[k].recipe->slug) {
                slots[at[k]] = std::move(drawn_here.rendered[next++]);
            }
        }
        if (next != drawn_here.rendered.size() || next + drawn_here.blockers.size() != at.size()) {
            return vorlant_base::fail(ProductsError::message("direct render dropped a recipe result"));
        }
        for (auto& b : drawn_here.blockers) out.blockers.push_back(std::move(b));
    }
    out.rendered.reserve(recipes.size());
    for (auto& slot : slots) {
        if (slot) out.rendered.push_back(std::move(*slot));
    }
    return out;
}

Result<DirectBatchReport, ProductsError> run_direct_batch_from_prepared_with_total_start(
    const DirectBatchRequest& request, const PreparedDirectBatch& prepared,
    std::chrono::steady_clock::time_point total_start, const DirectRecipeRenderer& renderer,
    const vorlant_base::Environment& env) {
    VORLANT_TRY(prepare_direct_directories(request, false));
    DirectRenderOutcome rendered = VORLANT_TRY(
        render_direct_recipes(request, DirectRun{prepared.cycle.hour_utc, prepared.source, prepared.accumulations},
                              prepared.recipes, prepared.fields, prepared.fetch_runtime, renderer, env));
    DirectBatchReport report;
    report.model = request.model;
    report.date_yyyymmdd = request.date_yyyymmdd;
    report.cycle_utc = prepared.cycle.hour_utc;
    report.forecast_hour = request.forecast_hour;
    report.source = prepared.source;
    report.domain = request.domain;
    report.fetches = prepared.fetches;
    report.recipes = std::move(rendered.rendered);
    for (DirectRenderedRecipe& r : report.recipes) {
        const auto notes = prepared.notes.find(r.recipe_slug);
        if (notes != prepared.notes.end()) r.notes.insert(r.notes.end(), notes->second.begin(), notes->second.end());
    }
    report.blockers = prepared.blockers;
    for (auto& b : rendered.blockers) report.blockers.push_back(std::move(b));
    report.total_ms = elapsed_ms(total_start, std::chrono::steady_clock::now());
    return report;
}

}  // namespace vorlant_products::direct

namespace vorlant_base::json {

using namespace vorlant_products::direct;

void Codec<DirectFetchRuntimeInfo>::encode(Writer& w, const DirectFetchRuntimeInfo& r) {
    w.begin_object();
    w.key("fetch_key").string(r.fetch_key);
    w.key("planned_product").string(r.planned_product);
    w.key("fetched_product").string(r.fetched_product);
    w.key("planned_family_aliases").begin_array();
    for (const auto& a : r.planned_family_aliases) w.string(a);
    w.end_array();
    w.key("requested_source").write(r.requested_source);
    w.key("resolved_source").write(r.resolved_source);
    w.key("resolved_url").string(r.resolved_url);
    w.key("earth2_ensemble");
    if (r.earth2_ensemble) w.write(*r.earth2_ensemble);
    else w.null();
    w.end_object();
}

void Codec<DirectFetchTiming>::encode(Writer& w, const DirectFetchTiming& t) {
    w.begin_object();
    w.key("product").string(t.product);
    w.key("fetch_mode").string(vorlant_models::display(t.fetch_mode));
    w.key("fetch_ms").u64(t.fetch_ms);
    w.key("parse_ms").u64(t.parse_ms);
    w.key("extract_ms").u64(t.extract_ms);
    w.key("total_ms").u64(t.total_ms);
    w.key("fetch_cache_hit").boolean(t.fetch_cache_hit);
    w.key("extract_cache_hits").u64(t.extract_cache_hits);
    w.key("extract_cache_misses").u64(t.extract_cache_misses);
    w.key("runtime_fetch").write(t.runtime_fetch);
    w.key("input_fetch").write(t.input_fetch);
    w.end_object();
}

void Codec<DirectRecipeBlocker>::encode(Writer& w, const DirectRecipeBlocker& b) {
    w.begin_object();
    w.key("recipe_slug").string(b.recipe_slug);
    w.key("reason").string(b.reason);
    w.end_object();
}

void Codec<DirectRenderedRecipe>::encode(Writer& w, const DirectRenderedRecipe& r) {
    w.begin_object();
    w.key("recipe_slug").string(r.recipe_slug);
    w.key("title").string(r.title);
    w.key("source_route").string(r.source_route);
    w.key("grib_product").string(r.grib_product);
    w.key("fetched_grib_product").string(r.fetched_grib_product);
    w.key("resolved_source").write(r.resolved_source);
    w.key("resolved_url").string(r.resolved_url);
    w.key("output_path").string(r.output_path.string());
    w.key("content_identity").write(r.content_identity);
    w.key("input_fetch_keys").begin_array();
    for (const auto& k : r.input_fetch_keys) w.string(k);
    w.end_array();
    if (!r.notes.empty()) {
        w.key("notes").begin_array();
        for (const auto& n : r.notes) w.string(n);
        w.end_array();
    }
    const DirectRenderTiming& t = r.timing;
    w.key("timing").begin_object();
    w.key("project_ms").u64(t.project_ms);
    w.key("field_prepare_ms").u64(t.field_prepare_ms);
    w.key("contour_prepare_ms").u64(t.contour_prepare_ms);
    w.key("barb_prepare_ms").u64(t.barb_prepare_ms);
    w.key("render_to_image_ms").u64(t.render_to_image_ms);
    w.key("data_layer_draw_ms").u64(t.data_layer_draw_ms);
    w.key("overlay_draw_ms").u64(t.overlay_draw_ms);
    w.key("panel_compose_ms").u64(t.panel_compose_ms);
    w.key("request_build_ms").u64(t.request_build_ms);
    w.key("render_state_prep_ms").u64(t.render_state_prep_ms);
    w.key("png_encode_ms").u64(t.png_encode_ms);
    w.key("file_write_ms").u64(t.file_write_ms);
    w.key("render_ms").u64(t.render_ms);
    w.key("total_ms").u64(t.total_ms);
    w.key("state_timing").write(t.state_timing);
    w.key("image_timing").write(t.image_timing);
    w.end_object();
    w.end_object();
}

void Codec<DirectBatchReport>::encode(Writer& w, const DirectBatchReport& r) {
    w.begin_object();
    w.key("model").write(r.model);
    w.key("date_yyyymmdd").string(r.date_yyyymmdd);
    w.key("cycle_utc").u64(r.cycle_utc);
    w.key("forecast_hour").u64(r.forecast_hour);
    w.key("source").write(r.source);
    w.key("domain").begin_object();
    w.key("slug").string(r.domain.slug);
    w.key("bounds").begin_array();
    for (double b : r.domain.bounds) w.f64(b);
    w.end_array();
    w.end_object();
    w.key("fetches").begin_array();
    for (const auto& f : r.fetches) w.write(f);
    w.end_array();
    w.key("recipes").begin_array();
    for (const auto& x : r.recipes) w.write(x);
    w.end_array();
    w.key("blockers").begin_array();
    for (const auto& b : r.blockers) w.write(b);
    w.end_array();
    w.key("total_ms").u64(r.total_ms);
    w.end_object();
}

}  // namespace vorlant_base::json
