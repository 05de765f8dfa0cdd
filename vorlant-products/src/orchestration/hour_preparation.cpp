#include "vorlant_products/orchestration/hour_preparation.hpp"

namespace vorlant_products::orchestration {

using vorlant_core::ModelId;

shared_context::DomainSpec source_domain_for(ModelId model, const shared_context::DomainSpec& first_requested) {
    switch (model) {
    case ModelId::Hrrr:
    case ModelId::Rap:
    case ModelId::Nam:
    case ModelId::Hiresw:
    case ModelId::Nbm:
    case ModelId::RrfsA:
    case ModelId::RrfsPublic:
    case ModelId::RrfsFireWx:
        return {"conus_source", {-127.0, -66.0, 23.0, 51.5}};
    case ModelId::Gfs:
    case ModelId::Gdas:
    case ModelId::Gefs:
    case ModelId::Aigfs:
    case ModelId::Aigefs:
    case ModelId::EcmwfOpenData:
    case ModelId::Aifs:
        return {"global_source", {-180.0, 179.999, -90.0, 90.0}};
    case ModelId::HrrrAk:
        return {"alaska_source", {-180.0, -100.0, 40.0, 75.0}};
    case ModelId::Hgefs:
    case ModelId::Href:
    case ModelId::Sref:
    case ModelId::Rtma:
    case ModelId::Urma:
    case ModelId::Refs:
    case ModelId::WrfGdex:
        break;
    }
    return first_requested;
}

}  // namespace vorlant_products::orchestration
