#pragma once
// A loaded bundle set made by hand from the severe pair plan of a model
// hour: each file "fetched" with its own time and cache flag, each bundle
// decoded into the records given, without any fetch or decode.

#include <optional>
#include <string>
#include <utility>

#include "vorlant_products/derived/severe_pair.hpp"

namespace derived_test {

using vorlant_core::CanonicalBundleDescriptor;
using vorlant_core::ModelId;
using vorlant_core::SourceId;

inline vorlant_models::LatestAvailableRun pair_run(ModelId model, std::optional<SourceId> source = SourceId::Aws) {
    return {model, vorlant_core::CycleSpec{"20240115", 12}, source};
}

struct LoadedPair {
    vorlant_products::runtime::LoadedBundleSet set;
    vorlant_core::CanonicalBundleId surface_id;
    vorlant_core::CanonicalBundleId pressure_id;
};

// Fetch times 40 ms (surface file) and 70 ms (pressure file), the pressure
// file a fetch-cache hit, the pressure record from the decode cache.
inline LoadedPair loaded_pair(ModelId model, vorlant_products::gridded::SurfaceFields surface,
                              std::optional<vorlant_products::gridded::PressureFields> pressure,
                              std::uint16_t forecast_hour = 6) {
    using namespace vorlant_products;
    LoadedPair out;
    auto& set = out.set;
    const auto run = pair_run(model);
    set.plan = severe::build_severe_execution_plan(run, forecast_hour, std::nullopt, std::nullopt);
    set.model = model;
    set.cycle = run.cycle;
    set.source = run.source;
    set.forecast_hour = forecast_hour;
    for (const planner::PlannedBundle& b : set.plan.bundles) {
        const bool is_surface = b.id.descriptor == CanonicalBundleDescriptor::SurfaceAnalysis;
        (is_surface ? out.surface_id : out.pressure_id) = b.id;
        gridded::FetchedModelFile file;
        file.request.request.product = b.fetch_product;
        file.fetched.result.source = SourceId::Aws;
        file.fetched.result.url = "https://example.invalid/" + b.fetch_product;
        file.fetched.cache_hit = !is_surface;
        set.fetched.insert_or_assign(b.fetch_key(), runtime::FetchedBundleBytes{b.fetch_key(), file, is_surface ? 40u : 70u});
        if (is_surface) {
            set.surface.insert_or_assign(b.id, gridded::CachedDecode<gridded::SurfaceFields>{surface, "surface.bin", false});
        } else if (pressure) {
            set.pressure.insert_or_assign(b.id, gridded::CachedDecode<gridded::PressureFields>{*pressure, "pressure.bin", true});
        }
    }
    return out;
}

}  // namespace derived_test
