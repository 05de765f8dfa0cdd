/*
 * Maps a model's catalogue source region to a named domain with fixed bounds, or hands back the
 * first requested domain.
 */
#include "vorlant_products/orchestration/hour_preparation.hpp"

#include "vorlant_models/catalog.hpp"

namespace vorlant_products::orchestration {

using vorlant_core::ModelId;

shared_context::DomainSpec source_domain_for(ModelId model, const shared_context::DomainSpec& first_requested) {
    using vorlant_models::SourceRegion;
    switch (vorlant_models::catalog_entry(model).source_region) {
    case SourceRegion::Conus: return {"conus_source", {-127.0, -66.0, 23.0, 51.5}};
    case SourceRegion::Global: return {"global_source", {-180.0, 179.999, -90.0, 90.0}};
    case SourceRegion::Alaska: return {"alaska_source", {-180.0, -100.0, 40.0, 75.0}};
    case SourceRegion::FirstRequested: break;
    }
    // Reached through FirstRequested, so for such a model the result depends on the order of the
    // caller's domains.
    return first_requested;
}

}  // namespace vorlant_products::orchestration
