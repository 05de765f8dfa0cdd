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

std::string_view default_surface_product(ModelId model) {
    switch (model) {
    case ModelId::Hrrr: return "sfc";
    case ModelId::HrrrAk: return "sfc";
    case ModelId::Gfs: return "pgrb2.0p25";
    case ModelId::Gdas: return "pgrb2.0p25";
    case ModelId::Gefs: return "pgrb2ap5/gec00";
    case ModelId::Aigfs: return "sfc";
    case ModelId::Aigefs: return "sfc/avg";
    case ModelId::Hgefs: return "sfc/avg";
    case ModelId::EcmwfOpenData: return "oper";
    case ModelId::Aifs: return "oper";
    case ModelId::Rap: return "awp130pgrb";
    case ModelId::Nam: return "awip3d";
    case ModelId::Hiresw: return "arw_2p5km/conus";
    case ModelId::Href: return "ensprod/conus/sprd";
    case ModelId::Sref: return "ensprod/pgrb212/mean_3hrly";
    case ModelId::Rtma: return "2dvaranl_ndfd";
    case ModelId::Urma: return "2dvaranl_ndfd";
    case ModelId::Nbm: return "core/co";
    case ModelId::RrfsA: return "nat-na";
    case ModelId::RrfsPublic: return "2dfld-conus";
    case ModelId::Refs: return "mean-conus";
    case ModelId::RrfsFireWx: return "2dfld-firewx";
    case ModelId::WrfGdex: return "d612005-hist2d";
    }
    return "sfc";
}

bool model_supports_cross_model_qpf_total(ModelId model) {
    switch (model) {
    case ModelId::HrrrAk:
    case ModelId::Gfs:
    case ModelId::Gdas:
    case ModelId::Gefs:
    case ModelId::Aigfs:
    case ModelId::Aigefs:
    case ModelId::Rap:
    case ModelId::Nam:
    case ModelId::Hiresw:
    case ModelId::Sref:
    case ModelId::Nbm:
    case ModelId::RrfsA:
        return true;
    default:
        return false;
    }
}

}  // namespace vorlant_products::orchestration
