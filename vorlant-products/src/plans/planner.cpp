/*
 * Gathers what the parts of a run need from one model cycle and merges requirements that come to
 * the same bundle. Both convenience methods end in require, which finds or creates the bundle and
 * adds the caller's alias to it; build then empties the builder into a plan. The orderings defined
 * first decide which aliases and fetch keys count as equal, so they control merging as well as the
 * order of the output.
 */
#include "vorlant_products/plans/planner.hpp"

#include <algorithm>
#include <utility>

#include "vorlant_models/catalog.hpp"

namespace vorlant_products::planner {

namespace {

std::strong_ordering compare_text(const std::string& a, const std::string& b) {
    // Byte-wise: std::string compares its characters as unsigned char.
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::strong_ordering compare_optional_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // A missing text sorts before a present one, even an empty one; two missing texts are equal.
    if (a.has_value() != b.has_value()) return a.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
    return a ? compare_text(*a, *b) : std::strong_ordering::equal;
}

}  // namespace

// Compares field by field, then the patterns in order, with a shorter list ahead of a longer one
// it begins: {a} comes before {a, b}. Aliases that compare equal merge into one entry, so a new
// field that tells aliases apart must be compared here.
std::strong_ordering operator<=>(const PlannedFamilyAlias& a, const PlannedFamilyAlias& b) {
    if (auto c = a.descriptor.index() <=> b.descriptor.index(); c != 0) return c;
    if (auto c = compare_optional_text(a.requested_product, b.requested_product); c != 0) return c;
    if (auto c = compare_optional_text(a.logical_family, b.logical_family); c != 0) return c;
    const std::size_t n = std::min(a.extra_patterns.size(), b.extra_patterns.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_text(a.extra_patterns[i], b.extra_patterns[i]); c != 0) return c;
    }
    return a.extra_patterns.size() <=> b.extra_patterns.size();
}

// Two keys that compare equal are one fetch in fetch_keys, so each field that selects a different
// file has to take part. A key with no source sorts before one with a source.
std::strong_ordering operator<=>(const BundleFetchKey& a, const BundleFetchKey& b) {
    if (auto c = a.model.index() <=> b.model.index(); c != 0) return c;
    if (auto c = compare_text(a.cycle.date_yyyymmdd, b.cycle.date_yyyymmdd); c != 0) return c;
    if (auto c = a.cycle.hour_utc <=> b.cycle.hour_utc; c != 0) return c;
    if (auto c = a.forecast_hour <=> b.forecast_hour; c != 0) return c;
    if (a.source.has_value() != b.source.has_value()) {
        return a.source.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (a.source) {
        if (auto c = a.source->index() <=> b.source->index(); c != 0) return c;
    }
    return compare_text(a.product, b.product);
}

BundleFetchKey PlannedBundle::fetch_key() const {
    // Uses the optional fetch_source and not the source in the id, which bundle_id_source may have
    // filled from the catalog. A plan without a source thus keeps that freedom when fetching.
    return BundleFetchKey{id.model, id.cycle, id.forecast_hour, fetch_source, id.product};
}

// Aliases without a logical family add nothing; the set makes the names sorted and distinct.
std::vector<std::string> PlannedBundle::planned_family_slugs() const {
    std::set<std::string> names;
    for (const PlannedFamilyAlias& alias : aliases) {
        if (alias.logical_family) names.insert(*alias.logical_family);
    }
    return {names.begin(), names.end()};
}

// The bundle kind is not part of a fetch key, so a surface and a pressure bundle that read the
// same product of the same run share one key and one fetch.
std::vector<BundleFetchKey> ExecutionPlan::fetch_keys() const {
    std::set<BundleFetchKey> keys;
    for (const PlannedBundle& bundle : bundles) keys.insert(bundle.fetch_key());
    return {keys.begin(), keys.end()};
}

// An id needs some source even when the plan names none: the first one in the catalog stands in,
// or a default SourceId when the catalog lists none.
SourceId bundle_id_source(ModelId model, std::optional<SourceId> plan_source) {
    if (plan_source) return *plan_source;
    const auto sources = vorlant_models::catalog_entry(model).sources;
    return sources.empty() ? SourceId{} : sources.front().source;
}

ExecutionPlanBuilder::ExecutionPlanBuilder(ModelId model, CycleSpec cycle, std::uint16_t forecast_hour,
                                           std::optional<SourceId> source)
    : cycle_(std::move(cycle)), forecast_hour_(forecast_hour), source_(source), model_(model) {}

CanonicalBundleId ExecutionPlanBuilder::require(const BundleRequirement& requirement, PlannedFamilyAlias alias) {
    std::string product = requirement.product
                              ? *requirement.product
                              : std::string(vorlant_models::default_canonical_bundle_product(model_, requirement.descriptor));
    // The forecast hour comes from the requirement, not the builder, so one plan can hold bundles
    // for several hours.
    CanonicalBundleId id{model_, cycle_, requirement.forecast_hour, bundle_id_source(model_, source_),
                         requirement.descriptor, product};
    auto it = bundles_.find(id);
    if (it == bundles_.end()) {
        // The id already holds its own copy of product, so the string can be moved here. For an
        // existing bundle just the alias is added.
        PlannedBundle bundle{id, std::move(product), requirement.descriptor, {}, source_};
        it = bundles_.emplace(id, std::move(bundle)).first;
    }
    it->second.aliases.insert(std::move(alias));
    return id;
}

CanonicalBundleId ExecutionPlanBuilder::require_with_logical_family(const BundleRequirement& requirement,
                                                                    std::optional<std::string> logical_family) {
    return require(requirement,
                   PlannedFamilyAlias{requirement.descriptor, requirement.product, std::move(logical_family), {}});
}

CanonicalBundleId ExecutionPlanBuilder::require_with_logical_family_and_patterns(const BundleRequirement& requirement,
                                                                                 std::string logical_family,
                                                                                 std::vector<std::string> patterns) {
    // The first occurrence of each text survives; then a stable byte-wise sort.
    std::vector<std::string> unique;
    unique.reserve(patterns.size());
    for (std::string& p : patterns) {
        // Moving p out is harmless, since later comparisons look only at the kept texts. Patterns
        // b, a, b end as a, b, so callers that list them in another order produce the same alias.
        if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(std::move(p));
    }
    std::stable_sort(unique.begin(), unique.end(),
                     [](const std::string& a, const std::string& b) { return compare_text(a, b) < 0; });
    return require(requirement, PlannedFamilyAlias{requirement.descriptor, requirement.product,
                                                   std::move(logical_family), std::move(unique)});
}

// Callable only on an rvalue, as it moves the cycle and bundles out and leaves the builder spent.
// Bundles come out in the map's id order, not in the order they were required.
ExecutionPlan ExecutionPlanBuilder::build() && {
    ExecutionPlan plan{std::move(cycle_), {}, forecast_hour_, source_, model_};
    plan.bundles.reserve(bundles_.size());
    for (auto& [id, bundle] : bundles_) plan.bundles.push_back(std::move(bundle));
    bundles_.clear();
    return plan;
}

}  // namespace vorlant_products::planner
