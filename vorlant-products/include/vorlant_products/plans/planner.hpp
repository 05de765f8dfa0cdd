#pragma once
// Execution plans: the model files ("bundles") one batch of map products
// needs for one model run. Product families state their requirements through
// a builder; requirements naming the same bundle merge into one planned
// bundle, and bundles that live in one file share one fetch key, so that each
// distinct file is fetched once and each bundle decoded once however many
// families and domains use it. A plan is a plain value: no input or output,
// nothing here fails.
//
// A plan may have no source (a run given by an explicit cycle and no source):
// its fetches then leave the choice of source to the fetch layer. Bundle ids
// always carry a source, as the decoded records are keyed by it; in a plan
// without one that is the model's first catalogue source, a name only, never
// used to fetch. Fetch keys carry the plan's source as it is.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorlant_core/field.hpp"
#include "vorlant_core/ids.hpp"

namespace vorlant_products::planner {

using vorlant_core::CanonicalBundleDescriptor;
using vorlant_core::CanonicalBundleId;
using vorlant_core::CycleSpec;
using vorlant_core::ModelId;
using vorlant_core::SourceId;

// What a family asks for.
struct BundleRequirement {
    // The bundle file's product; absent: the model's default product for the
    // descriptor.
    std::optional<std::string> product;
    std::uint16_t forecast_hour = 0;
    CanonicalBundleDescriptor descriptor;
};

// One distinct reason a bundle was planned. Ordered field by field (absent
// before present, texts byte by byte, pattern lists element by element and
// the shorter first).
struct PlannedFamilyAlias {
    CanonicalBundleDescriptor descriptor;
    std::optional<std::string> requested_product;  // exactly as the caller passed it
    std::optional<std::string> logical_family;     // e.g. "thermo-native:…"
    std::vector<std::string> extra_patterns;       // ascending, no repeats

    friend bool operator==(const PlannedFamilyAlias& a, const PlannedFamilyAlias& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }
    friend std::strong_ordering operator<=>(const PlannedFamilyAlias& a, const PlannedFamilyAlias& b);
};

// The identity of one fetched file: a bundle id without its descriptor (two
// bundles of one product file share a key and a fetch), with the plan's
// source as it is (absent: any source). Ordered field by field.
struct BundleFetchKey {
    ModelId model;
    CycleSpec cycle;
    std::uint16_t forecast_hour = 0;
    std::optional<SourceId> source;
    std::string product;

    friend bool operator==(const BundleFetchKey& a, const BundleFetchKey& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }
    friend std::strong_ordering operator<=>(const BundleFetchKey& a, const BundleFetchKey& b);
};

struct PlannedBundle {
    CanonicalBundleId id;
    std::string fetch_product;                    // = id.product, never changed
    CanonicalBundleDescriptor fetch_descriptor;   // = id.descriptor; chooses .idx patterns outside a plan
    std::set<PlannedFamilyAlias> aliases;
    std::optional<SourceId> fetch_source;         // the plan's source; absent: any source

    [[nodiscard]] BundleFetchKey fetch_key() const;
    // Every family name among the aliases, ascending, each once.
    [[nodiscard]] std::vector<std::string> planned_family_slugs() const;
};

struct ExecutionPlan {
    CycleSpec cycle;
    std::vector<PlannedBundle> bundles;  // ascending by id
    std::uint16_t forecast_hour = 0;     // the hour of the surface/pressure pair
    std::optional<SourceId> source;
    ModelId model;

    // The distinct fetch keys, ascending: the order files are fetched and
    // reported in.
    [[nodiscard]] std::vector<BundleFetchKey> fetch_keys() const;
};

// The source bundle ids of a plan carry: the plan's, else the model's first
// catalogue source.
[[nodiscard]] SourceId bundle_id_source(ModelId model, std::optional<SourceId> plan_source);

class ExecutionPlanBuilder {
public:
    ExecutionPlanBuilder(ModelId model, CycleSpec cycle, std::uint16_t forecast_hour,
                         std::optional<SourceId> source);

    // Requires one bundle under a family name (or none); returns its id.
    CanonicalBundleId require_with_logical_family(const BundleRequirement& requirement,
                                                  std::optional<std::string> logical_family);
    // The same with extra .idx patterns; order and repeats of the patterns do
    // not matter.
    CanonicalBundleId require_with_logical_family_and_patterns(const BundleRequirement& requirement,
                                                               std::string logical_family,
                                                               std::vector<std::string> patterns);

    [[nodiscard]] ExecutionPlan build() &&;

    [[nodiscard]] const std::map<CanonicalBundleId, PlannedBundle>& bundles() const noexcept { return bundles_; }

private:
    CanonicalBundleId require(const BundleRequirement& requirement, PlannedFamilyAlias alias);

    CycleSpec cycle_;
    std::map<CanonicalBundleId, PlannedBundle> bundles_;
    std::uint16_t forecast_hour_ = 0;
    std::optional<SourceId> source_;
    ModelId model_;
};

}  // namespace vorlant_products::planner
