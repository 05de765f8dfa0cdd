// Direct batch preparation.

#include "vorlant_products/direct/prepare.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "vorlant_io/message_choice.hpp"
#include "vorlant_io/cache/record_file.hpp"
#include "vorlant_products/common/accumulation.hpp"
#include "vorlant_products/common/field_title.hpp"
#include "vorlant_products/direct/map_request.hpp"

namespace vorlant_products::direct {

namespace {

using Clock = std::chrono::steady_clock;
using vorlant_core::FieldSelector;
using SelectorSet = std::unordered_set<FieldSelector>;

constexpr std::string_view kCloudComponents[] = {"low_cloud_cover", "middle_cloud_cover", "high_cloud_cover"};
constexpr std::string_view kPrecipitationComponents[] = {"categorical_rain", "categorical_freezing_rain",
                                                         "categorical_ice_pellets", "categorical_snow"};

// A missing selector whose file held messages of its parameter and level,
// none of which serves (another hour, statistic, product, run ...), and why
// the first of them was set aside.
struct SetAsideSelector {
    FieldSelector selector;
    std::string why;
};

struct Served {
    std::vector<vorlant_core::SelectedField2D> fields;  // hits, then extracted
    std::vector<FieldSelector> missing;
    std::vector<SetAsideSelector> set_aside;  // why missing ones were set aside
    std::vector<std::pair<FieldSelector, AccumulationWindow>> accumulations;
    // The notes of the fields their file lists twice (common::duplicate_note).
    std::vector<std::pair<FieldSelector, std::string>> duplicates;
    DirectFetchTiming timing;
};

// The windows of the group's accumulated fields, as the loader states them
// (a message's time range, a local archive's variable at the lead read;
// kept with cached fields too). A field read from a message over no window
// of whole hours is no total: it is missing, set aside saying so.
std::vector<std::pair<FieldSelector, AccumulationWindow>> accumulation_windows(Served& served) {
    std::vector<std::pair<FieldSelector, AccumulationWindow>> out;
    std::vector<FieldSelector> unplaced;
    for (const vorlant_core::SelectedField2D& f : served.fields) {
        if (f.selector.field != vorlant_core::CanonicalField::TotalPrecipitation ||
            f.selector.product.kind != vorlant_core::FieldProduct::Default) {
            continue;
        }
        if (!f.identity) continue;
        const common::FileWindow held = common::held_window_of(*f.identity);
        if (held.window) out.emplace_back(f.selector, *held.window);
        if (held.unplaced) unplaced.push_back(f.selector);
    }
    for (const FieldSelector& s : unplaced) {
        const auto field = std::find_if(served.fields.begin(), served.fields.end(),
                                        [&](const vorlant_core::SelectedField2D& f) { return f.selector == s; });
        if (field == served.fields.end()) continue;
        served.fields.erase(field);
        served.missing.push_back(s);
        served.set_aside.push_back({s, std::string(common::kUnplacedWindow)});
    }
    return out;
}

// The windows the recipes' filled accumulations name ("GEFS 6h QPF Mean"
// is over the six hours ending at the hour), by selector.
using NamedWindows = std::unordered_map<FieldSelector, std::uint32_t>;
NamedWindows named_windows(std::span<const PlannedDirectRecipe> planned) {
    NamedWindows out;
    for (const PlannedDirectRecipe& p : planned) {
        const vorlant_models::RecipeField* filled = p.recipe == nullptr ? nullptr : p.recipe->filled;
        if (filled == nullptr || !filled->selector) continue;
        if (const auto hours = common::named_window_hours(filled->key)) out.emplace(*filled->selector, *hours);
    }
    return out;
}

// A field whose recipe names its window is the amount over that window
// (the one home's algebra over the windows its file holds, ending at the
// hour): the field itself, or the other window of its file that is (a
// bucket beside the run total the field was read as); else it is missing,
// set aside with the window that is. A field that states no window (a local
// archive's) keeps its archive's own window rules.
void serve_named_windows(Served& served, const NamedWindows& named, std::span<const FieldSelector> selectors,
                         const vorlant_io::ReadAt& at) {
    for (const FieldSelector& s : selectors) {
        const auto hours = named.find(s);
        if (hours == named.end() || !at.forecast_hour) continue;
        const auto field = std::find_if(served.fields.begin(), served.fields.end(),
                                        [&](const vorlant_core::SelectedField2D& f) { return f.selector == s; });
        if (field == served.fields.end() || !field->identity) continue;
        const std::uint32_t hour = *at.forecast_hour;
        const AccumulationWindow wanted{hour >= hours->second ? hour - hours->second : 0u, hour};
        // Held window i is the field's own for i = 0, else its other window i - 1.
        std::vector<AccumulationWindow> held;
        std::vector<std::size_t> which;
        const auto hold = [&](const vorlant_core::FieldIdentity& identity, std::size_t i) {
            if (const auto window = common::held_window(identity)) {
                held.push_back(*window);
                which.push_back(i);
            }
        };
        hold(*field->identity, 0);
        for (std::size_t i = 0; i < field->other_windows.size(); ++i) hold(field->other_windows[i].identity, i + 1);
        common::MissingWindow missing;
        const auto plan = common::plan_accumulation(wanted, held, &missing);
        // The windows of one file all end at its hour: only one serves.
        if (!plan || plan->terms.size() != 1 || plan->subtracts()) {
            served.set_aside.push_back({s, plan ? fmt::format("precipitation over {} is no window of the file",
                                                               common::window_text(wanted))
                                                : missing.text()});
            served.missing.push_back(s);
            served.fields.erase(field);
            continue;
        }
        const std::size_t taken = which[plan->terms.front().held];
        if (taken == 0) continue;
        vorlant_core::OtherWindow& other = field->other_windows[taken - 1];
        std::swap(field->values, other.values);
        std::swap(*field->identity, other.identity);
    }
}

// Serves one group from its fetched file; the error is the group's reason.
Result<Served, std::string> serve_group(const DirectBatchRequest& request, const FetchGroup& group,
                                        const DirectFetchedFile& file, const std::filesystem::path& cache_root,
                                        bool use_cache, const DirectFieldLoader& load, const NamedWindows& named) {
    const auto total_start = Clock::now();
    const vorlant_io::FetchRequest& fetch = *file.request;
    const vorlant_io::cache::CachedFetchResult& result = *file.result;
    const auto extract_start = Clock::now();
    const std::vector<std::string> aliases(group.planned_products.begin(), group.planned_products.end());
    // The input's identity (for a fresh download the SHA-256 of the whole
    // file) is worked out beside the loading, which does not need it.
    publication::PublishedFetchIdentity identity;
    tbb::task_group beside;
    beside.run([&] {
        identity = publication::fetch_identity_from_cached_result_with_aliases(group.product, aliases, fetch, result);
    });
    Served served;
    // Winds as their file states them: the maps turn either frame as they
    // draw.
    std::vector<vorlant_io::FieldWant> wants;
    wants.reserve(group.selectors.size());
    for (const FieldSelector& s : group.selectors) {
        wants.push_back(vorlant_io::FieldWant::of(s, vorlant_io::WindFrame::Stated));
    }
    vorlant_io::LoadOptions options;
    if (use_cache) options.cache_root = cache_root;
    const auto parse_start = Clock::now();
    auto loaded = load(vorlant_io::ModelFile{&fetch, &result}, wants, options);
    const auto extracted = [&]() -> Result<void, std::string> {
        if (!loaded) return vorlant_base::fail(ProductsError(std::move(loaded.error())).message());
        // Each field copies its grid's coordinates (two lists of an HRRR
        // grid's size): the copies are made side by side.
        std::vector<std::optional<vorlant_core::SelectedField2D>> taken(loaded->fields.size());
        tbb::parallel_for(std::size_t{0}, taken.size(), [&](std::size_t i) {
            taken[i] = vorlant_io::selected_field(std::move(loaded->fields[i]));
        });
        for (auto& f : taken) served.fields.push_back(std::move(*f));
        for (vorlant_io::RefusedWant& r : loaded->refused) {
            const FieldSelector& s = *r.want.selector();
            served.missing.push_back(s);
            if (r.why) served.set_aside.push_back({s, std::move(*r.why)});
        }
        for (const vorlant_io::RefusedWant& d : loaded->duplicates) {
            served.duplicates.emplace_back(*d.want.selector(), common::duplicate_note(d, fetch.request.forecast_hour));
        }
        return {};
    }();
    if (extracted && !named.empty()) {
        serve_named_windows(served, named, group.selectors, vorlant_io::ReadAt::of(fetch.request));
    }
    if (extracted) {
        served.accumulations = accumulation_windows(served);
    }
    const auto parse_end = Clock::now();
    const auto extract_end = Clock::now();
    beside.wait();
    if (!extracted) return vorlant_base::fail(extracted.error());

    DirectFetchTiming& t = served.timing;
    t.product = group.product;
    t.fetch_mode = group.fetch_mode;
    t.fetch_ms = file.fetch_ms;
    t.parse_ms = elapsed_ms(parse_start, parse_end);
    t.extract_ms = elapsed_ms(extract_start, extract_end);
    t.fetch_cache_hit = result.cache_hit;
    t.extract_cache_hits = loaded->cache_hits;
    t.extract_cache_misses = loaded->cache_misses;
    DirectFetchRuntimeInfo& r = t.runtime_fetch;
    r.fetch_key = fmt::format("{}:{}:{:02}z:f{:03}:{}->{}", fetch.request.model.slug(), fetch.request.cycle.date_yyyymmdd,
                              fetch.request.cycle.hour_utc, fetch.request.forecast_hour, group.product,
                              fetch.request.product);
    r.planned_product = group.product;
    r.fetched_product = fetch.request.product;
    r.planned_family_aliases = aliases;
    r.resolved_source = result.result.source;
    r.requested_source = fetch.source_override.value_or(result.result.source);
    r.resolved_url = result.result.url;
    r.earth2_ensemble = fetch.earth2_ensemble;
    t.total_ms = elapsed_ms(total_start, Clock::now());
    t.input_fetch = std::move(identity);
    (void)request;
    return served;
}

// The selectors a map of the recipe draws, each once, with the layer that
// first draws it: the fill, the contour lines, the wind barbs (and the
// streamlines, drawn from the same components).
std::vector<std::pair<std::string_view, const FieldSelector*>> drawn_selectors(const vorlant_models::PlotRecipe& r) {
    std::vector<std::pair<std::string_view, const FieldSelector*>> out;
    const std::pair<std::string_view, const vorlant_models::RecipeField*> layers[] = {
        {"filled", r.filled}, {"contour", r.contour}, {"wind", r.wind_u}, {"wind", r.wind_v}};
    for (const auto& [layer, field] : layers) {
        if (field == nullptr || !field->selector) continue;
        const FieldSelector* s = &*field->selector;
        if (std::none_of(out.begin(), out.end(), [&](const auto& seen) { return *seen.second == *s; })) {
            out.emplace_back(layer, s);
        }
    }
    return out;
}

using SetAsideReasons = std::unordered_map<FieldSelector, std::string>;

// "selector {key}", with why its message was set aside when one was.
std::string missing_selector_text(std::string_view layer, const FieldSelector& s, const SetAsideReasons& why) {
    const auto reason = why.find(s);
    if (reason == why.end()) return fmt::format("{} selector {}", layer, s.key());
    return fmt::format("{} selector {} (set aside: {})", layer, s.key(), reason->second);
}

// The notes of the fields a map draws (a composite's: its components') that
// their file lists twice, each once, in drawing order.
std::vector<std::string> drawn_field_notes(const vorlant_models::PlotRecipe& recipe,
                                           const std::unordered_map<FieldSelector, std::string>& notes) {
    std::vector<std::string> out;
    if (notes.empty()) return out;
    std::vector<const vorlant_models::PlotRecipe*> drawn{&recipe};
    std::span<const std::string_view> components;
    if (recipe.slug == "cloud_cover_levels") components = kCloudComponents;
    else if (recipe.slug == "precipitation_type") components = kPrecipitationComponents;
    if (!components.empty()) {
        drawn.clear();
        for (std::string_view slug : components) {
            if (const vorlant_models::PlotRecipe* component = vorlant_models::plot_recipe(slug)) drawn.push_back(component);
        }
    }
    for (const vorlant_models::PlotRecipe* r : drawn) {
        for (const auto& [layer, s] : drawn_selectors(*r)) {
            const auto note = notes.find(*s);
            if (note != notes.end() && std::find(out.begin(), out.end(), note->second) == out.end()) {
                out.push_back(note->second);
            }
        }
    }
    return out;
}

// A map is drawn from every field it shows or not at all: a missing contour
// or wind field blocks it like a missing fill, since a map drawn without
// that layer looks whole (a height map without its winds would fill the
// height into the wind-speed scale).
std::optional<std::string> recipe_blocker(const vorlant_models::PlotRecipe& recipe, const SelectorSet& failed,
                                          const SetAsideReasons& why) {
    std::span<const std::string_view> components;
    if (recipe.slug == "cloud_cover_levels") components = kCloudComponents;
    else if (recipe.slug == "precipitation_type") components = kPrecipitationComponents;
    if (!components.empty()) {
        for (std::string_view slug : components) {
            const vorlant_models::PlotRecipe* component = vorlant_models::plot_recipe(slug);
            if (component == nullptr) continue;
            for (const auto& [layer, s] : drawn_selectors(*component)) {
                if (failed.contains(*s)) {
                    std::string text = fmt::format("composite component '{}' missing selector {}", slug, s->key());
                    if (const auto reason = why.find(*s); reason != why.end()) {
                        text += fmt::format(" (set aside: {})", reason->second);
                    }
                    return text;
                }
            }
        }
        return std::nullopt;
    }
    std::vector<std::string> missing;
    for (const auto& [layer, s] : drawn_selectors(recipe)) {
        if (failed.contains(*s)) missing.push_back(missing_selector_text(layer, *s, why));
    }
    if (missing.empty()) return std::nullopt;
    return fmt::format("missing GRIB message{} for {}", missing.size() > 1 ? "s" : "", fmt::join(missing, ", "));
}

bool same_points(const vorlant_core::SelectedField2D& a, const vorlant_core::SelectedField2D& b) {
    return vorlant_io::same_points(a.grid, b.grid);
}

// The grid of every prepared field: the first field (in map order) on the
// same points. Most files hold one grid: every field is compared with the
// first side by side, and only the others among themselves.
std::unordered_map<FieldSelector, const vorlant_core::SelectedField2D*> grids_of(const DirectFields& fields) {
    std::vector<const vorlant_core::SelectedField2D*> all;
    all.reserve(fields.size());
    for (const auto& [selector, field] : fields) all.push_back(&field);
    std::vector<char> like_first(all.size(), 0);
    if (!all.empty()) {
        like_first[0] = 1;
        tbb::parallel_for(std::size_t{1}, all.size(), [&](std::size_t i) { like_first[i] = same_points(*all[0], *all[i]); });
    }
    std::unordered_map<FieldSelector, const vorlant_core::SelectedField2D*> out;
    std::vector<const vorlant_core::SelectedField2D*> others;  // the first field of each other grid
    for (std::size_t i = 0; i < all.size(); ++i) {
        const vorlant_core::SelectedField2D* grid = all[0];
        if (!like_first[i]) {
            const auto known =
                std::find_if(others.begin(), others.end(), [&](const auto* o) { return same_points(*o, *all[i]); });
            if (known == others.end()) {
                others.push_back(all[i]);
                grid = all[i];
            } else {
                grid = *known;
            }
        }
        out.emplace(all[i]->selector, grid);
    }
    return out;
}

// A map whose fields lie on different grids cannot be drawn: the fields are
// combined point by point on one projected map, so a field of another grid
// of the same shape would be drawn at the first field's points, and one of
// another shape would fail the domain's whole lane.
std::optional<std::string> grid_blocker(const vorlant_models::PlotRecipe& recipe,
                                        const std::unordered_map<FieldSelector, const vorlant_core::SelectedField2D*>& grids) {
    const auto grid_of = [&](const FieldSelector& s) -> const vorlant_core::SelectedField2D* {
        const auto it = grids.find(s);
        return it == grids.end() ? nullptr : it->second;
    };
    std::span<const std::string_view> components;
    if (recipe.slug == "cloud_cover_levels") components = kCloudComponents;
    else if (recipe.slug == "precipitation_type") components = kPrecipitationComponents;
    if (!components.empty()) {
        const vorlant_core::SelectedField2D* first = nullptr;
        std::string_view first_slug;
        for (std::string_view slug : components) {
            const vorlant_models::PlotRecipe* component = vorlant_models::plot_recipe(slug);
            if (component == nullptr) continue;
            for (const auto& [layer, s] : drawn_selectors(*component)) {
                const auto* grid = grid_of(*s);
                if (grid == nullptr) continue;
                if (first == nullptr) {
                    first = grid;
                    first_slug = slug;
                } else if (grid != first) {
                    return fmt::format("composite component '{}' selector {} lies on another grid than component '{}' "
                                       "selector {}",
                                       slug, s->key(), first_slug, first->selector.key());
                }
            }
        }
        return std::nullopt;
    }
    const auto drawn = drawn_selectors(recipe);
    if (drawn.empty()) return std::nullopt;
    const FieldSelector& reference = *drawn.front().second;
    const auto* first = grid_of(reference);
    if (first == nullptr) return std::nullopt;
    for (const auto& [layer, s] : drawn) {
        const auto* grid = grid_of(*s);
        if (grid != nullptr && grid != first) {
            return fmt::format("{} selector {} lies on another grid than {} selector {}", layer, s->key(),
                               drawn.front().first, reference.key());
        }
    }
    return std::nullopt;
}

}  // namespace

DirectFieldLoader default_direct_field_loader() {
    return [](const vorlant_io::ModelFile& file, std::span<const vorlant_io::FieldWant> wants,
              const vorlant_io::LoadOptions& options) { return vorlant_io::load_fields<float>(file, wants, options); };
}

Result<PreparedDirectBatch, ProductsError> prepare_direct_batch_from_inputs(const DirectBatchRequest& request,
                                                                            const DirectLoadedInputs& loaded,
                                                                            const std::filesystem::path& cache_root,
                                                                            bool use_cache,
                                                                            const DirectFieldLoader& load) {
    VORLANT_TRY(check_direct_request_names(request));
    {
        DirectBatchRequest dirs = request;
        dirs.cache_root = cache_root;
        VORLANT_TRY(prepare_direct_directories(dirs, use_cache));
    }
    std::vector<PlannedDirectRecipe> planned = VORLANT_TRY(plan_direct_recipes(request.model, request.recipe_slugs));
    PreparedDirectBatch out;
    // A statistic that is no wind blocks a wind map before any of its fields
    // is served: the request, not the data, is the one cause.
    std::erase_if(planned, [&](const PlannedDirectRecipe& p) {
        auto reason = wind_statistic_blocker(*p.recipe, request.ensemble);
        if (reason) out.blockers.push_back({std::string(p.recipe->slug), std::move(*reason)});
        return reason.has_value();
    });
    const std::vector<FetchGroup> groups = group_direct_fetches(request, planned);
    const NamedWindows named = named_windows(planned);

    out.cycle = loaded.cycle;
    out.source = loaded.source;
    out.model = loaded.model;
    // What a fetched file did not hold, and what a group that failed as a
    // whole could not deliver: a recipe is blocked once, by its cause (a
    // group's failure already names it; a second blocker blaming missing
    // messages would send the reader of the manifest after the wrong one).
    SelectorSet failed;
    SelectorSet lost;
    SetAsideReasons set_aside;
    std::unordered_map<FieldSelector, std::string> duplicates;
    for (const FetchGroup& group : groups) {
        Result<Served, std::string> served = vorlant_base::fail(std::string());
        const auto file = std::find_if(loaded.fetched.begin(), loaded.fetched.end(),
                                       [&](const DirectFetchedFile& f) { return f.product == group.product; });
        if (file != loaded.fetched.end()) {
            served = serve_group(request, group, *file, cache_root, use_cache, load, named);
        } else {
            const auto error = std::find_if(loaded.fetch_errors.begin(), loaded.fetch_errors.end(),
                                            [&](const DirectFetchFailure& f) { return f.product == group.product; });
            served = vorlant_base::fail(
                error != loaded.fetch_errors.end()
                    ? fmt::format("direct fetch failed for canonical family '{}' from {}: {}", group.product,
                                  error->source.type_name(), error->error)
                    : fmt::format("direct planner missed fetch for canonical family '{}'", group.product));
        }
        if (!served) {
            for (const FieldSelector& s : group.selectors) lost.insert(s);
            for (std::string& slug : recipe_slugs_depending_on_group(planned, group)) {
                out.blockers.push_back({std::move(slug), served.error()});
            }
            continue;
        }
        for (auto& field : served->fields) {
            const FieldSelector key = field.selector;
            out.fields.insert_or_assign(key, std::move(field));
        }
        for (const FieldSelector& s : served->missing) failed.insert(s);
        for (auto& s : served->set_aside) set_aside.insert_or_assign(s.selector, std::move(s.why));
        for (auto& [selector, window] : served->accumulations) out.accumulations.insert_or_assign(selector, window);
        for (auto& [selector, note] : served->duplicates) duplicates.insert_or_assign(selector, std::move(note));
        out.fetch_runtime.insert_or_assign(group.product, served->timing.runtime_fetch);
        out.fetches.push_back(std::move(served->timing));
    }
    // A selector another group delivered is not lost.
    for (const auto& [selector, field] : out.fields) lost.erase(selector);
    const auto grids = grids_of(out.fields);
    for (PlannedDirectRecipe& p : planned) {
        auto reason = recipe_blocker(*p.recipe, failed, set_aside);
        if (!reason) reason = grid_blocker(*p.recipe, grids);
        if (reason) {
            out.blockers.push_back({std::string(p.recipe->slug), std::move(*reason)});
        } else if (!recipe_blocker(*p.recipe, lost, {})) {
            if (auto notes = drawn_field_notes(*p.recipe, duplicates); !notes.empty()) {
                out.notes.insert_or_assign(std::string(p.recipe->slug), std::move(notes));
            }
            out.recipes.push_back(std::move(p));
        }
    }
    return out;
}

}  // namespace vorlant_products::direct
