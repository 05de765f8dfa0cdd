// The models' own thermodynamic diagnostics: candidate table and extraction.

#include "vorlant_products/derived/thermo_native.hpp"

#include <cmath>
#include <utility>

#include "tarnwell/grib2/parser.hpp"
#include "tarnwell/grib2/tables.hpp"
#include "vorlant_base/float_text.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_io/grib_decode.hpp"
#include "vorlant_io/message_choice.hpp"
#include "vorlant_products/common/units.hpp"

namespace vorlant_products::thermo_native {

namespace {

using vorlant_base::fail;
using vorlant_core::ModelId;
using K = NativeThermoFieldKind;
using S = NativeThermoSemantics;

// The message of a parcel's native CAPE is the one the surface decode reads
// for the heavy lane's ECAPE/native CAPE ratios (vorlant-io's quantities):
// the candidates below and the inventory patterns that fetch them take it
// from there, so what is fetched, what the native maps show and what the
// ratios divide by are one field.
std::optional<vorlant_io::Read> parcel_cape_read(K kind) {
    switch (kind) {
        case K::SurfaceCape: return vorlant_io::Read::SurfaceBasedCape;
        case K::MixedLayerCape: return vorlant_io::Read::MixedLayerCape;
        case K::MostUnstableCape: return vorlant_io::Read::MostUnstableCape;
        default: return std::nullopt;
    }
}

// The key and level of one want of a parcel's CAPE.
std::pair<NativeThermoGribKey, std::optional<double>> parcel_cape(const vorlant_io::MessageWant& want) {
    const vorlant_io::ParameterCode& code = want.candidates.front();
    if (want.level.kind == vorlant_io::LevelRule::TypeAt) {
        return {{code.discipline, code.category, code.number, want.level.type}, want.level.value};
    }
    // Any value of a surface type (ECMWF's most unstable parcel).
    return {{code.discipline, code.category, code.number, static_cast<std::uint8_t>(want.level.parameter)},
            std::nullopt};
}

// A candidate of a parcel's CAPE: its first want (NCEP's), or the one of the
// surface type given (ECMWF's most unstable parcel, 17).
NativeThermoCandidate parcel_cape_candidate(K kind, std::string_view label, std::string_view detail,
                                            NativeThermoSemantics semantics, bool auto_eligible,
                                            std::string_view product, std::uint8_t surface_type = 0) {
    const auto wants = vorlant_io::wants_of(*parcel_cape_read(kind));
    const vorlant_io::MessageWant* want = &wants.front();
    for (const vorlant_io::MessageWant& w : wants) {
        if (parcel_cape(w).first.surface_type == surface_type) want = &w;
    }
    const auto [key, level] = parcel_cape(*want);
    return NativeThermoCandidate{key, level, label, detail, semantics, auto_eligible, product};
}

// The layer candidates of HRRR, GFS and RRFS-A: CAPE/CIN of the 90 hPa and
// 255 hPa layers above ground (fixed surface 108 at 9000 and 25500 Pa).
std::optional<NativeThermoCandidate> layer_proxy(K kind, std::string_view product) {
    switch (kind) {
        case K::MixedLayerCape:
            return parcel_cape_candidate(kind, "90-0 mb CAPE", "native mixed-layer CAPE proxy", S::ProxyEquivalent,
                                         false, product);
        case K::MixedLayerCin:
            return NativeThermoCandidate{{0, 7, 7, 108}, 9000.0, "90-0 mb CIN", "native mixed-layer CIN proxy",
                                         S::ProxyEquivalent, false, product};
        case K::MostUnstableCape:
            return parcel_cape_candidate(kind, "255-0 mb CAPE", "native most-unstable CAPE proxy", S::ProxyEquivalent,
                                         false, product);
        case K::MostUnstableCin:
            return NativeThermoCandidate{{0, 7, 7, 108}, 25500.0, "255-0 mb CIN", "native most-unstable CIN proxy",
                                         S::ProxyEquivalent, false, product};
        default: return std::nullopt;
    }
}

std::optional<NativeThermoCandidate> hrrr(K kind) {
    constexpr std::string_view p = "sfc";
    switch (kind) {
        case K::SurfaceCape:
            return parcel_cape_candidate(kind, "surface CAPE",
                                         "native surface CAPE validated against canonical-derived baseline",
                                         S::ExactEquivalent, true, p);
        case K::SurfaceCin:
            return NativeThermoCandidate{{0, 7, 7, 1}, 0.0, "surface CIN",
                                         "HRRR surface CIN candidate; compare before promotion", S::ExactEquivalent,
                                         false, p};
        case K::SurfaceLcl:
            return NativeThermoCandidate{{0, 3, 5, 5}, 0.0, "surface LCL height",
                                         "HRRR surface LCL-height candidate; compare before promotion",
                                         S::ExactEquivalent, false, p};
        case K::LiftedIndex:
            return NativeThermoCandidate{{0, 7, 198, 1}, 0.0, "surface lifted index",
                                         "HRRR surface LI candidate; compare before promotion", S::ExactEquivalent,
                                         false, p};
        default: return layer_proxy(kind, p);
    }
}

std::optional<NativeThermoCandidate> gfs(K kind) {
    constexpr std::string_view p = "pgrb2.0p25";
    switch (kind) {
        case K::SurfaceCape:
            return parcel_cape_candidate(kind, "surface CAPE", "GFS surface CAPE candidate; compare before promotion",
                                         S::ExactEquivalent, false, p);
        case K::SurfaceCin:
            return NativeThermoCandidate{{0, 7, 7, 1}, 0.0, "surface CIN",
                                         "GFS surface CIN candidate; compare before promotion", S::ExactEquivalent,
                                         false, p};
        case K::SurfaceLcl: return std::nullopt;
        case K::LiftedIndex:
            return NativeThermoCandidate{{0, 7, 192, 1}, 0.0, "surface lifted index",
                                         "GFS surface LI candidate; compare before promotion", S::ExactEquivalent,
                                         false, p};
        default: return layer_proxy(kind, p);
    }
}

std::optional<NativeThermoCandidate> rrfs_a(K kind) {
    constexpr std::string_view p = "nat-na";
    switch (kind) {
        case K::SurfaceCape:
            return parcel_cape_candidate(kind, "surface CAPE", "RRFS surface CAPE candidate; compare before promotion",
                                         S::ExactEquivalent, false, p);
        case K::SurfaceCin:
            return NativeThermoCandidate{{0, 7, 7, 1}, 0.0, "surface CIN",
                                         "RRFS surface CIN candidate; compare before promotion", S::ExactEquivalent,
                                         false, p};
        case K::SurfaceLcl:
            return NativeThermoCandidate{{0, 3, 5, 2}, 0.0, "cloud-base height",
                                         "RRFS cloud-base height proxy for surface LCL height", S::ProxyEquivalent,
                                         false, p};
        case K::LiftedIndex:
            return NativeThermoCandidate{{0, 7, 10, 100}, 50000.0, "500-1000 mb lifted index",
                                         "RRFS 500-1000 mb lifted-index proxy; compare before promotion",
                                         S::ProxyEquivalent, false, p};
        default: return layer_proxy(kind, p);
    }
}

std::optional<NativeThermoCandidate> ecmwf_open_data(K kind) {
    if (kind != K::MostUnstableCape) return std::nullopt;
    return parcel_cape_candidate(kind, "most unstable CAPE", "ECMWF open-data MUCAPE candidate; compare before promotion",
                                 S::ExactEquivalent, false, "oper", 17);
}

std::string_view units_of(const NativeThermoGribKey& key) {
    if (key.discipline == 0 && key.category == 7 && (key.number == 6 || key.number == 7)) return "J/kg";
    if (key.discipline == 0 && key.category == 3 && key.number == 5) return "gpm";
    return "?";
}

// Catalogue positions of the recipes WRF carries diagnostics for (see
// recipes.hpp): sbcape .. mucin, the two shears and the two helicities.
struct WrfRow {
    std::uint8_t position;
    WrfNativeCandidate candidate;
};
constexpr WrfRow kWrfRows[] = {
    {0, {"surface CAPE", "WRF native SBCAPE from model diagnostics", "SBCAPE", {}, {}, 1.0}},
    {1, {"surface CIN", "WRF native SBCINH from model diagnostics", "SBCINH", {}, {}, 1.0}},
    {2, {"surface LCL height", "WRF native SBLCL from model diagnostics", "SBLCL", {}, {}, 1.0}},
    {3, {"mixed-layer CAPE", "WRF native MLCAPE from model diagnostics", "MLCAPE", {}, {}, 1.0}},
    {4, {"mixed-layer CIN", "WRF native MLCINH from model diagnostics", "MLCINH", {}, {}, 1.0}},
    {5, {"most-unstable CAPE", "WRF native MUCAPE from model diagnostics", "MUCAPE", {}, {}, 1.0}},
    {6, {"most-unstable CIN", "WRF native MUCINH from model diagnostics", "MUCINH", {}, {}, 1.0}},
    {35,
     {"0-1 km bulk shear", "WRF native 0-1 km shear magnitude from model diagnostics", {}, "USHR1", "VSHR1",
      common::kKnotsPerMs}},
    {36,
     {"0-6 km bulk shear", "WRF native 0-6 km shear magnitude from model diagnostics", {}, "USHR6", "VSHR6",
      common::kKnotsPerMs}},
    {37, {"0-1 km SRH", "WRF native SRH01 from model diagnostics", "SRH01", {}, {}, 1.0}},
    {38, {"0-3 km SRH", "WRF native SRH03 from model diagnostics", "SRH03", {}, {}, 1.0}},
};

}  // namespace

std::string_view slug(NativeThermoSemantics semantics) {
    return semantics == S::ExactEquivalent ? "exact_equivalent" : "proxy_equivalent";
}

std::optional<NativeThermoCandidate> candidate_spec(ModelId model, NativeThermoFieldKind kind) {
    switch (model) {
        case ModelId::Hrrr: return hrrr(kind);
        case ModelId::Gfs: return gfs(kind);
        case ModelId::RrfsA: return rrfs_a(kind);
        case ModelId::EcmwfOpenData: return ecmwf_open_data(kind);
        default: return std::nullopt;
    }
}

namespace {

// A candidate as the inventories name it: NCEP's abbreviations and wgrib2's
// level words; ECMWF's most-unstable CAPE by its own parameter name.
std::optional<std::string> idx_pattern(const NativeThermoCandidate& c) {
    const NativeThermoGribKey& k = c.key;
    if (k.surface_type == 17) return std::string("mucape");  // ECMWF's "departure level of the most unstable parcel"
    std::string_view variable;
    if (k.discipline == 0 && k.category == 7 && k.number == 6) variable = "CAPE";
    else if (k.discipline == 0 && k.category == 7 && k.number == 7) variable = "CIN";
    else if (k.discipline == 0 && k.category == 3 && k.number == 5) variable = "HGT";
    else if (k.discipline == 0 && k.category == 7 && (k.number == 10 || k.number == 192)) variable = "LFTX";
    else return std::nullopt;
    switch (k.surface_type) {
        case 1: return fmt::format("{}:surface", variable);
        case 2: return fmt::format("{}:cloud base", variable);
        case 5: return fmt::format("{}:level of adiabatic condensation from sfc", variable);
        case 100:
            if (c.level_value == 50000.0) return fmt::format("{}:500-1000 mb", variable);
            return std::nullopt;
        case 108:
            if (!c.level_value) return std::nullopt;
            return fmt::format("{}:{}-0 mb above ground", variable, vorlant_base::shortest_text(*c.level_value / 100.0));
        default: return std::nullopt;
    }
}

}  // namespace

std::vector<std::string> candidate_idx_patterns(ModelId model, std::string_view fetch_product) {
    std::vector<std::string> out;
    for (std::uint8_t k = 0; k <= static_cast<std::uint8_t>(K::LiftedIndex); ++k) {
        const auto c = candidate_spec(model, static_cast<K>(k));
        if (!c || c->fetch_product != fetch_product) continue;
        const auto pattern = idx_pattern(*c);
        if (!pattern) return {};
        if (std::find(out.begin(), out.end(), *pattern) == out.end()) out.push_back(*pattern);
    }
    return out;
}

std::vector<std::string> native_parcel_cape_idx_patterns() {
    std::vector<std::string> out;
    for (const K kind : {K::SurfaceCape, K::MixedLayerCape, K::MostUnstableCape}) {
        for (const vorlant_io::MessageWant& want : vorlant_io::wants_of(*parcel_cape_read(kind))) {
            const auto [key, level] = parcel_cape(want);
            if (auto pattern = idx_pattern(NativeThermoCandidate{key, level, {}, {}, S::ExactEquivalent, false, {}})) {
                out.push_back(*std::move(pattern));
            }
        }
    }
    return out;
}

std::optional<WrfNativeCandidate> wrf_candidate_for_recipe(std::uint8_t recipe_position) {
    for (const WrfRow& row : kWrfRows) {
        if (row.position == recipe_position) return row.candidate;
    }
    return std::nullopt;
}

bool is_wrf_dataset_product(std::string_view product) {
    std::string text = vorlant_base::ascii_lowercase(product);
    for (char& c : text) {
        if (c == '_') c = '-';
    }
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos) return false;
    const std::string_view domain = std::string_view(text).substr(0, dash);
    const std::string_view dataset = std::string_view(text).substr(dash + 1);
    const auto digits = [](std::string_view s) { return vorlant_base::all_ascii_digits(s); };
    if (domain.size() < 2 || domain[0] != 'd' || !digits(domain.substr(1))) return false;
    if (dataset == "hist2d" || dataset == "future2d") return true;
    return dataset.size() == 3 && dataset[0] == 'd' && digits(dataset.substr(1));
}

Result<std::optional<NativeThermoField>, ProductsError> extract_native_thermo_field(
    ModelId model, NativeThermoFieldKind kind, std::span<const std::uint8_t> bytes, const vorlant_io::ReadAt& at) {
    const auto candidate = candidate_spec(model, kind);
    if (!candidate) return std::optional<NativeThermoField>{};
    const auto messages = VORLANT_TRY(vorlant_io::parse_grib2_messages(bytes));

    // The model's field as the one chooser takes it at the run and hour read;
    // levels written with scale factors (9000.2 Pa) still name 9000 Pa.
    // The candidates are the model's own: a local number is its centre's.
    const std::uint16_t centre = model == ModelId::EcmwfOpenData ? vorlant_io::kEcmwf : vorlant_io::kNcep;
    const vorlant_io::ParameterCode triple[] = {
        {candidate->key.discipline, candidate->key.category, candidate->key.number, centre}};
    const vorlant_io::LevelRule level =
        candidate->level_value
            ? vorlant_io::LevelRule{vorlant_io::LevelRule::TypeAt, 0, candidate->key.surface_type, *candidate->level_value}
            : vorlant_io::LevelRule{vorlant_io::LevelRule::SurfaceType, candidate->key.surface_type};
    const vorlant_io::MessageWant want{triple, level, {}, vorlant_io::Quantity::Value};
    const tarnwell::grib2::parser::Grib2Message* match = vorlant_io::choose_message(messages, want, at).message;
    if (match == nullptr) return std::optional<NativeThermoField>{};

    const auto& grid = match->grid;
    if (grid.nx == 0 || grid.ny == 0) {
        return fail(ProductsError(vorlant_core::VorlantError::InvalidGridShape{grid.nx, grid.ny}));
    }
    // The one row order of decoded grids: first row northernmost, full-circle
    // latitude/longitude rows from their westernmost point; projected rows
    // are never rotated, whatever their longitudes do.
    vorlant_io::GribDecoding decoding;
    const vorlant_io::GridOrder& order = decoding.orders.of(grid, true);
    auto values = VORLANT_TRY(vorlant_io::unpack_normalized(*match, decoding));
    const std::size_t points = std::size_t{grid.nx} * grid.ny;
    if (values.size() != points || order.lat().size() != points || order.lon().size() != points) {
        return fail(ProductsError(vorlant_core::VorlantError::InvalidGridShape{grid.nx, grid.ny}));
    }

    std::vector<float> lat(order.lat().begin(), order.lat().end());
    std::vector<float> lon(order.lon().begin(), order.lon().end());
    NativeThermoField field;
    field.grid = VORLANT_TRY(vorlant_core::LatLonGrid::make(grid.nx, grid.ny, std::move(lat), std::move(lon)));
    field.values = std::move(values);
    field.units = units_of(candidate->key);
    field.parameter_name = tarnwell::grib2::tables::parameter_name(match->discipline, match->product.parameter_category,
                                                                   match->product.parameter_number);
    field.level_name = tarnwell::grib2::tables::level_name(match->product.first_surface_type);
    field.label = candidate->label;
    field.detail = candidate->detail;
    field.fetch_product = candidate->fetch_product;
    field.semantics = candidate->semantics;
    field.auto_eligible = candidate->auto_eligible;
    field.kind = kind;
    field.identity = vorlant_io::identity_of(*match);
    field.level_value = match->product.first_surface_value;
    return std::optional<NativeThermoField>(std::move(field));
}

}  // namespace vorlant_products::thermo_native
