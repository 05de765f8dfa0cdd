// Execution plans: merging requirements into bundles and aliases, the order
// of bundles and fetch keys, as one table. Each row requires bundles in the
// given order and compares the whole plan written out as text.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorlant_products/plans/planner.hpp"

namespace {

using namespace vorlant_products::planner;
using B = vorlant_core::CanonicalBundleDescriptor;
using vorlant_core::ModelId;
using vorlant_core::SourceId;

// Feeds requirements to an ExecutionPlanBuilder and checks the plan it builds as lines of text,
// then checks the ordering of keys and aliases directly. In the first test, each Case starts a
// fresh builder, each Call becomes one requirement, and the returned id is checked before the next
// call; after the build, plan_text and alias_text turn the plan into strings to compare with the
// expected ones. The second test uses no builder: it compares hand-made values, where each pair
// isolates a rule of the order.
struct Call {
    B::Value descriptor;
    std::optional<std::string> product;
    std::uint16_t hour = 6;
    // With patterns present, an absent family reaches the builder as an empty string; without them
    // it is passed on as absent.
    std::optional<std::string> family = std::nullopt;
    // An empty list still counts as present, so it takes the form with patterns and gives an alias
    // that prints [].
    std::optional<std::vector<std::string>> patterns = std::nullopt;  // present: the form with patterns
};

// A dash stands for an absent product or family, so an empty string, printed as nothing, stays
// distinct from it. A surface alias with only the family severe gives
// surface_analysis|-|severe|[].
std::string alias_text(const PlannedFamilyAlias& a) {
    return fmt::format("{}|{}|{}|[{}]", a.descriptor.display(), a.requested_product.value_or("-"),
                       a.logical_family.value_or("-"), fmt::join(a.extra_patterns, ","));
}

// One line per bundle, then "keys:" with one entry per fetch key.
std::vector<std::string> plan_text(const ExecutionPlan& plan) {
    std::vector<std::string> out;
    // Bundles, aliases and keys are written in the order the plan gives them. Sorting here would
    // hide a wrong order from the comparison.
    for (const PlannedBundle& b : plan.bundles) {
        std::vector<std::string> aliases;
        for (const auto& a : b.aliases) aliases.push_back(alias_text(a));
        out.push_back(fmt::format("{} source={} families=[{}] aliases={}", b.id.display(), b.id.source.slug(),
                                  fmt::join(b.planned_family_slugs(), ","), fmt::join(aliases, " ; ")));
    }
    std::vector<std::string> keys;
    for (const BundleFetchKey& k : plan.fetch_keys()) {
        // An absent source prints as auto, and the hour is padded to three digits, so hour 6 gives
        // f006/auto/sfc.
        keys.push_back(fmt::format("f{:03}/{}/{}", k.forecast_hour, k.source ? k.source->slug() : "auto", k.product));
    }
    // This line is added even without keys, so an empty plan gives exactly one string, with a
    // space after the colon.
    out.push_back(fmt::format("keys: {}", fmt::join(keys, " ")));
    return out;
}

// Long expected lines are split into neighbouring string literals, which the compiler joins into
// one element of want. A comma between the halves would make two elements, and the comparison
// would fail.
struct Case {
    const char* name;
    ModelId model;
    std::optional<SourceId> source;
    std::vector<Call> calls;
    std::vector<std::string> want;
};

TEST(ExecutionPlan, RequirementsMergeIntoBundlesAliasesAndFetchKeys) {
    const std::string run = "hrrr:2024061512z";
    const std::vector<Case> cases = {
        {"the same requirement and family twice: one bundle, one alias",
         ModelId::Hrrr,
         SourceId::Aws,
         {{B::SurfaceAnalysis, std::nullopt, 6, "severe"}, {B::SurfaceAnalysis, std::nullopt, 6, "severe"}},
         {"surface_analysis@hrrr:2024061512z+f006:sfc source=aws families=[severe] aliases=surface_analysis|-|severe|[]",
          "keys: f006/aws/sfc"}},
        {"one requirement under two families: two aliases, both names once, ascending",
         ModelId::Hrrr,
         SourceId::Aws,
         {{B::PressureAnalysis, std::nullopt, 6, "windowed"},
          {B::PressureAnalysis, std::nullopt, 6, "direct"},
          {B::PressureAnalysis, std::nullopt, 6, "windowed"}},
         {"pressure_analysis@hrrr:2024061512z+f006:prs source=aws families=[direct,windowed] "
          "aliases=pressure_analysis|-|direct|[] ; pressure_analysis|-|windowed|[]",
          "keys: f006/aws/prs"}},
        {"the default product given and not given: one bundle, two aliases (absent first)",
         ModelId::Hrrr,
         SourceId::Aws,
         {{B::SurfaceAnalysis, "sfc", 6, std::nullopt}, {B::SurfaceAnalysis, std::nullopt, 6, std::nullopt}},
         {"surface_analysis@hrrr:2024061512z+f006:sfc source=aws families=[] "
          "aliases=surface_analysis|-|-|[] ; surface_analysis|sfc|-|[]",
          "keys: f006/aws/sfc"}},
        {"surface and pressure in one product file: two bundles, one fetch key",
         ModelId::Gfs,
         SourceId::Aws,
         {{B::PressureAnalysis, std::nullopt, 6, "pair"}, {B::SurfaceAnalysis, std::nullopt, 6, "pair"}},
         {"surface_analysis@gfs:2024061512z+f006:pgrb2.0p25 source=aws families=[pair] "
          "aliases=surface_analysis|-|pair|[]",
          "pressure_analysis@gfs:2024061512z+f006:pgrb2.0p25 source=aws families=[pair] "
          "aliases=pressure_analysis|-|pair|[]",
          "keys: f006/aws/pgrb2.0p25"}},
        {"hours 2 and 1: two bundles and two keys, by hour",
         ModelId::Hrrr,
         SourceId::Nomads,
         {{B::SurfaceAnalysis, std::nullopt, 2, "w"}, {B::SurfaceAnalysis, std::nullopt, 1, "w"}},
         {"surface_analysis@hrrr:2024061512z+f001:sfc source=nomads families=[w] aliases=surface_analysis|-|w|[]",
          "surface_analysis@hrrr:2024061512z+f002:sfc source=nomads families=[w] aliases=surface_analysis|-|w|[]",
          "keys: f001/nomads/sfc f002/nomads/sfc"}},
        {"patterns b, a, b are kept as a, b; in another order they are the same alias",
         ModelId::Hrrr,
         SourceId::Aws,
         {{B::NativeAnalysis, "sfc", 6, "native:x", std::vector<std::string>{"b", "a", "b"}},
          {B::NativeAnalysis, "sfc", 6, "native:x", std::vector<std::string>{"a", "b"}},
          {B::NativeAnalysis, "sfc", 6, "native:x", std::vector<std::string>{}}},
         {"native_analysis@hrrr:2024061512z+f006:sfc source=aws families=[native:x] "
          "aliases=native_analysis|sfc|native:x|[] ; native_analysis|sfc|native:x|[a,b]",
          "keys: f006/aws/sfc"}},
        {"patterns sort byte-wise: upper case before lower case, a prefix first",
         ModelId::Hrrr,
         SourceId::Aws,
         {{B::NativeAnalysis, "sfc", 6, "f", std::vector<std::string>{"b", "TMP:2 m", "TMP", "a"}}},
         {"native_analysis@hrrr:2024061512z+f006:sfc source=aws families=[f] "
          "aliases=native_analysis|sfc|f|[TMP,TMP:2 m,a,b]",
          "keys: f006/aws/sfc"}},
        {"an empty builder: no bundles, no keys", ModelId::Hrrr, SourceId::Aws, {}, {"keys: "}},
        {"bundles come out by id whatever the order they were required in",
         ModelId::Hrrr,
         SourceId::Aws,
         {{B::NativeAnalysis, std::nullopt, 2, std::nullopt},
          {B::PressureAnalysis, std::nullopt, 1, std::nullopt},
          {B::SurfaceAnalysis, std::nullopt, 2, std::nullopt},
          {B::SurfaceAnalysis, std::nullopt, 1, std::nullopt},
          {B::SurfaceAnalysis, "nat", 1, std::nullopt}},
         {"surface_analysis@hrrr:2024061512z+f001:nat source=aws families=[] aliases=surface_analysis|nat|-|[]",
          "surface_analysis@hrrr:2024061512z+f001:sfc source=aws families=[] aliases=surface_analysis|-|-|[]",
          "pressure_analysis@hrrr:2024061512z+f001:prs source=aws families=[] aliases=pressure_analysis|-|-|[]",
          "surface_analysis@hrrr:2024061512z+f002:sfc source=aws families=[] aliases=surface_analysis|-|-|[]",
          "native_analysis@hrrr:2024061512z+f002:nat source=aws families=[] aliases=native_analysis|-|-|[]",
          "keys: f001/aws/nat f001/aws/prs f001/aws/sfc f002/aws/nat f002/aws/sfc"}},
        {"a plan without a source: ids name the model's first catalogue source, keys none",
         ModelId::Hrrr,
         std::nullopt,
         {{B::SurfaceAnalysis, std::nullopt, 6, "pair"}, {B::PressureAnalysis, std::nullopt, 6, "pair"}},
         {"surface_analysis@hrrr:2024061512z+f006:sfc source=nomads families=[pair] aliases=surface_analysis|-|pair|[]",
          "pressure_analysis@hrrr:2024061512z+f006:prs source=nomads families=[pair] "
          "aliases=pressure_analysis|-|pair|[]",
          "keys: f006/auto/prs f006/auto/sfc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The date and cycle hour 12 appear in the ids as 2024061512z. The 6 is the forecast hour
        // of the plan; a bundle takes its hour from its requirement, so the row with hours 2 and 1
        // still ends with a plan hour of 6.
        ExecutionPlanBuilder builder(c.model, vorlant_core::CycleSpec::make("20240615", 12).value(), 6, c.source);
        for (const Call& call : c.calls) {
            const BundleRequirement req{call.product, call.hour, call.descriptor};
            const CanonicalBundleId id =
                call.patterns ? builder.require_with_logical_family_and_patterns(req, call.family.value_or(""),
                                                                                 *call.patterns)
                              : builder.require_with_logical_family(req, call.family);
            EXPECT_EQ(id.descriptor, call.descriptor);
            EXPECT_EQ(id.forecast_hour, call.hour);
            EXPECT_TRUE(builder.bundles().contains(id));
        }
        // Building takes the builder as an rvalue, so every look at bundles() has to come before
        // this.
        const ExecutionPlan plan = std::move(builder).build();
        EXPECT_EQ(plan_text(plan), c.want);
        EXPECT_EQ(plan.source, c.source);
        EXPECT_EQ(plan.forecast_hour, 6);
        for (const PlannedBundle& b : plan.bundles) {
            EXPECT_EQ(b.fetch_product, b.id.product);
            EXPECT_EQ(b.fetch_descriptor, b.id.descriptor);
            // The fetch source is compared with the requested source, not with the id's. In the
            // row without a source the id says nomads while this stays absent, as the key with
            // auto shows.
            EXPECT_EQ(b.fetch_source, c.source);
        }
    }
}

TEST(ExecutionPlan, KeysAndAliasesOrderFieldByField) {
    const auto cycle = vorlant_core::CycleSpec::make("20240615", 12).value();
    // Model and cycle are the same in all keys made here, so only hour, source and product can
    // decide a comparison.
    const auto key = [&](std::optional<SourceId> s, std::string product, std::uint16_t fh = 6) {
        return BundleFetchKey{ModelId::Hrrr, cycle, fh, s, std::move(product)};
    };
    // Absent source before any source; sources in declaration order; then the
    // product byte by byte (a proper prefix first, bytes as unsigned).
    EXPECT_LT(key(std::nullopt, "z"), key(SourceId::Aws, "a"));
    EXPECT_LT(key(SourceId::Aws, "z"), key(SourceId::Nomads, "a"));
    EXPECT_LT(key(SourceId::Aws, "pr"), key(SourceId::Aws, "prs"));
    // The first byte, 0xC3, is 195 as unsigned and sorts after z, which is 122. Read as a signed
    // char it would be -61 and come before every ASCII letter.
    EXPECT_LT(key(SourceId::Aws, "z"), key(SourceId::Aws, "\xc3\xa9"));
    // Hour 5 comes before hour 6 although both source and product would put this key second, so
    // the hour is compared before them.
    EXPECT_LT(key(SourceId::Nomads, "z", 5), key(SourceId::Aws, "a", 6));

    const auto alias = [](std::optional<std::string> product, std::optional<std::string> family,
                          std::vector<std::string> patterns) {
        return PlannedFamilyAlias{B::SurfaceAnalysis, std::move(product), std::move(family), std::move(patterns)};
    };
    // An absent product comes before an empty one, and the product is compared before the family,
    // since z against a would reverse the result.
    EXPECT_LT(alias(std::nullopt, "z", {}), alias("", "a", {}));
    EXPECT_LT(alias("a", std::nullopt, {"z"}), alias("a", "", {}));
    EXPECT_LT(alias("a", "f", {"a"}), alias("a", "f", {"a", "b"}));
    // The first differing pattern decides, not the length of the list: a is less than b, so the
    // longer list comes first.
    EXPECT_LT(alias("a", "f", {"a", "z"}), alias("a", "f", {"b"}));
    EXPECT_EQ(alias("a", "f", {"a"}), alias("a", "f", {"a"}));
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces. The descriptor is compared first and not by its text, as pressure_analysis would
    // sort after native_analysis.
    EXPECT_LT((PlannedFamilyAlias{B::PressureAnalysis, "z", "z", {}}), (PlannedFamilyAlias{B::NativeAnalysis, "a", "a", {}}));
}

}  // namespace
