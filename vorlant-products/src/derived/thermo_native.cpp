// The models' own thermodynamic diagnostics: the candidate table, each a
// quantity the field loader loads.

#include "vorlant_products/derived/thermo_native.hpp"

#include <algorithm>
#include <utility>

#include "tarnwell/grib2/tables.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_io/message_choice.hpp"
#include "vorlant_products/common/units.hpp"

namespace vorlant_products::thermo_native {

namespace {

using vorlant_core::ModelId;
using K = NativeThermoFieldKind;
using S = NativeThermoSemantics;

using vorlant_io::Read;

// A parcel's native CAPE is the quantity the surface record reads for the
// heavy lane's ECAPE/native CAPE ratios: what is fetched, what the native
// maps show and what the ratios divide by are one field.
NativeThermoCandidate candidate(Read quantity, std::string_view label, std::string_view detail,
                                NativeThermoSemantics semantics, bool auto_eligible, std::string_view product) {
    return NativeThermoCandidate{quantity, label, detail, semantics, auto_eligible, product};
}

// The layer candidates of HRRR, GFS and RRFS-A: CAPE/CIN of the 90 hPa and
// 255 hPa layers above ground.
std::optional<NativeThermoCandidate> layer_proxy(K kind, std::string_view product) {
    // Each layer candidate is a proxy and not auto-eligible whatever the model; only the product
    // differs, so the caller passes the one its files come from.
    switch (kind) {
        case K::MixedLayerCape:
            return candidate(Read::MixedLayerCape, "90-0 mb CAPE", "native mixed-layer CAPE proxy", S::ProxyEquivalent,
                             false, product);
        case K::MixedLayerCin:
            return candidate(Read::MixedLayerCin, "90-0 mb CIN", "native mixed-layer CIN proxy", S::ProxyEquivalent,
                             false, product);
        case K::MostUnstableCape:
            return candidate(Read::MostUnstableCape, "255-0 mb CAPE", "native most-unstable CAPE proxy",
                             S::ProxyEquivalent, false, product);
        case K::MostUnstableCin:
            return candidate(Read::MostUnstableCin, "255-0 mb CIN", "native most-unstable CIN proxy",
                             S::ProxyEquivalent, false, product);
        // The model functions reach this through their own default, so a kind that neither they
        // nor this switch names ends up without a candidate.
        default: return std::nullopt;
    }
}

// Surface kinds are decided here and the four layer kinds fall through to layer_proxy. A case
// added here for a layer kind would take precedence over the shared proxy.
std::optional<NativeThermoCandidate> hrrr(K kind) {
    constexpr std::string_view p = "sfc";
    switch (kind) {
        case K::SurfaceCape:
            // This is the one entry in the candidate table with auto_eligible set; the other
            // candidates, even those marked ExactEquivalent, carry false.
            return candidate(Read::SurfaceBasedCape, "surface CAPE",
                             "native surface CAPE validated against canonical-derived baseline", S::ExactEquivalent,
                             true, p);
        case K::SurfaceCin:
            return candidate(Read::SurfaceCin, "surface CIN", "HRRR surface CIN candidate; compare before promotion",
                             S::ExactEquivalent, false, p);
        case K::SurfaceLcl:
            return candidate(Read::CondensationLevelHeight, "surface LCL height",
                             "HRRR surface LCL-height candidate; compare before promotion", S::ExactEquivalent, false,
                             p);
        // None: NCEP's local 0-7-198, once read here, is the leaf area
        // index, and no rule of the chooser reads the lifted indices of
        // HRRR's files (LFTX, 4LFTX); the recipe is computed.
        case K::LiftedIndex: return std::nullopt;
        default: return layer_proxy(kind, p);
    }
}

// Same scheme as hrrr: surface kinds first, layer kinds through layer_proxy, with every candidate
// tied to the one product p. That string must equal the fetch_product given to
// candidate_idx_patterns, or the candidate is passed over there.
std::optional<NativeThermoCandidate> gfs(K kind) {
    constexpr std::string_view p = "pgrb2.0p25";
    switch (kind) {
        case K::SurfaceCape:
            return candidate(Read::SurfaceBasedCape, "surface CAPE",
                             "GFS surface CAPE candidate; compare before promotion", S::ExactEquivalent, false, p);
        case K::SurfaceCin:
            return candidate(Read::SurfaceCin, "surface CIN", "GFS surface CIN candidate; compare before promotion",
                             S::ExactEquivalent, false, p);
        // The default would give the same empty answer through layer_proxy; the case spells out
        // that GFS has no candidate for this kind.
        case K::SurfaceLcl: return std::nullopt;
        case K::LiftedIndex:
            return candidate(Read::SurfaceLiftedIndex, "surface lifted index",
                             "GFS surface LI candidate; compare before promotion", S::ExactEquivalent, false, p);
        default: return layer_proxy(kind, p);
    }
}

// Differs from the other two layer models in the last two surface kinds: LCL height and lifted
// index are answered by related quantities, so they are marked ProxyEquivalent where surface CAPE
// and CIN are ExactEquivalent.
std::optional<NativeThermoCandidate> rrfs_a(K kind) {
    constexpr std::string_view p = "nat-na";
    switch (kind) {
        case K::SurfaceCape:
            return candidate(Read::SurfaceBasedCape, "surface CAPE",
                             "RRFS surface CAPE candidate; compare before promotion", S::ExactEquivalent, false, p);
        case K::SurfaceCin:
            return candidate(Read::SurfaceCin, "surface CIN", "RRFS surface CIN candidate; compare before promotion",
                             S::ExactEquivalent, false, p);
        case K::SurfaceLcl:
            return candidate(Read::CloudBaseHeight, "cloud-base height",
                             "RRFS cloud-base height proxy for surface LCL height", S::ProxyEquivalent, false, p);
        case K::LiftedIndex:
            // The quantity spans 500-1000 mb and is not the surface lifted index GFS offers as
            // exact, hence the proxy mark.
            return candidate(Read::LiftedIndex500To1000, "500-1000 mb lifted index",
                             "RRFS 500-1000 mb lifted-index proxy; compare before promotion", S::ProxyEquivalent,
                             false, p);
        default: return layer_proxy(kind, p);
    }
}

// Only most-unstable CAPE has a candidate. It does not go through layer_proxy, because the
// quantity is offered as the exact one and not as a 255 hPa layer standing in for it.
std::optional<NativeThermoCandidate> ecmwf_open_data(K kind) {
    if (kind != K::MostUnstableCape) return std::nullopt;
    return candidate(Read::MostUnstableCape, "most unstable CAPE",
                     "ECMWF open-data MUCAPE candidate; compare before promotion", S::ExactEquivalent, false, "oper");
}

// Catalogue positions of the recipes WRF carries diagnostics for (see
// recipes.hpp): sbcape .. mucin, the two shears and the two helicities.
struct WrfRow {
    // Compared with the recipe_position given to wrf_candidate_for_recipe, so it has to follow the
    // catalogue: if recipes are inserted or reordered there, these numbers must change too.
    std::uint8_t position;
    WrfNativeCandidate candidate;
};
// Rows come in two forms. Most name one diagnostic and have factor 1.0; the two shear rows leave
// that name empty and give a U and V component instead, with the m/s to knots factor. Positions
// are unique, so the order of the rows does not affect a lookup.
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

// Tests for ExactEquivalent alone, so any other value gets the proxy slug; a third semantics would
// need its own branch here.
std::string_view slug(NativeThermoSemantics semantics) {
    return semantics == S::ExactEquivalent ? "exact_equivalent" : "proxy_equivalent";
}

// The single way into the per-model tables: pattern building, native_want and both loaders all ask
// here, so they agree on which quantity stands for a kind. An empty result means the model has no
// native candidate, which callers treat as a normal case and not as an error.
std::optional<NativeThermoCandidate> candidate_spec(ModelId model, NativeThermoFieldKind kind) {
    switch (model) {
        case ModelId::Hrrr: return hrrr(kind);
        case ModelId::Gfs: return gfs(kind);
        case ModelId::RrfsA: return rrfs_a(kind);
        case ModelId::EcmwfOpenData: return ecmwf_open_data(kind);
        default: return std::nullopt;
    }
}

std::vector<std::string> candidate_idx_patterns(ModelId model, std::string_view fetch_product) {
    std::vector<vorlant_io::FieldWant> wants;
    // Walks the enum by value, which relies on the kinds being contiguous from 0 with LiftedIndex
    // last. A kind added after LiftedIndex would not be visited until this bound is moved.
    for (std::uint8_t k = 0; k <= static_cast<std::uint8_t>(K::LiftedIndex); ++k) {
        const auto c = candidate_spec(model, static_cast<K>(k));
        // Skips kinds without a candidate and those from another product. For GFS and
        // "pgrb2.0p25", surface LCL is skipped here while surface CAPE goes on.
        if (!c || c->fetch_product != fetch_product) continue;
        // Each want is tried by itself, since in a joint list one quantity without patterns would
        // be hidden by the patterns of the others. A single such want gives up the whole list,
        // including wants already gathered.
        const vorlant_io::FieldWant want = vorlant_io::FieldWant::of(c->quantity);
        // A candidate no inventory names is read from the whole file.
        if (vorlant_io::fetch_patterns(std::span(&want, 1), model).empty()) return {};
        wants.push_back(want);
    }
    return vorlant_io::fetch_patterns(wants, model);
}

// Returns a copy of the matching row's candidate. Position 35 gives the 0-1 km shear; 7 to 34 have
// no row and give nothing.
std::optional<WrfNativeCandidate> wrf_candidate_for_recipe(std::uint8_t recipe_position) {
    for (const WrfRow& row : kWrfRows) {
        if (row.position == recipe_position) return row.candidate;
    }
    return std::nullopt;
}

// Accepts a domain and a dataset joined by a dash or underscore, in either letter case.
// "D01_HIST2D" becomes "d01-hist2d", splits into "d01" and "hist2d", and is accepted.
bool is_wrf_dataset_product(std::string_view product) {
    std::string text = vorlant_base::ascii_lowercase(product);
    for (char& c : text) {
        if (c == '_') c = '-';
    }
    // Only the first dash separates; later ones stay in the dataset, so "d01-hist-2d" leaves
    // "hist-2d" and is refused.
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos) return false;
    // Both views point into text, which must stay alive and unchanged while they are used. Calling
    // substr on the string itself would leave them viewing a destroyed temporary.
    const std::string_view domain = std::string_view(text).substr(0, dash);
    const std::string_view dataset = std::string_view(text).substr(dash + 1);
    const auto digits = [](std::string_view s) { return vorlant_base::all_ascii_digits(s); };
    // The size test comes first, so an empty domain is never indexed and a bare "d" is refused
    // before the digit test sees an empty string.
    if (domain.size() < 2 || domain[0] != 'd' || !digits(domain.substr(1))) return false;
    if (dataset == "hist2d" || dataset == "future2d") return true;
    // The dataset needs exactly two digits after its d, while the domain takes one or more:
    // "d1-d02" passes, "d01-d2" and "d01-d002" do not.
    return dataset.size() == 3 && dataset[0] == 'd' && digits(dataset.substr(1));
}

// Builds the want just as the loaders below do, so a caller gathering wants of its own asks for
// the same field they would.
std::optional<vorlant_io::FieldWant> native_want(ModelId model, NativeThermoFieldKind kind) {
    const auto c = candidate_spec(model, kind);
    if (!c) return std::nullopt;
    return vorlant_io::FieldWant::of(c->quantity);
}

namespace {

// The options every candidate is loaded with: its grid's coordinates, the
// whole grid (the map cuts it to its frame).
vorlant_io::LoadOptions with_coordinates(vorlant_io::LoadOptions options) {
    // The options were taken by value, so these settings override what the caller chose without
    // changing the caller's copy.
    options.coordinates = true;
    options.window.reset();
    options.one_grid = false;
    return options;
}

// Takes the loaded file by value and moves the field's data out of it. The result has three forms:
// a field, no field with the loader's reason in set_aside, or no field and no reason. Duplicates
// are passed on in each of them.
NativeThermoLoad native_field_of(const NativeThermoCandidate& candidate, NativeThermoFieldKind kind,
                                 vorlant_io::LoadedFile64 loaded) {
    const vorlant_io::FieldWant want = vorlant_io::FieldWant::of(candidate.quantity);
    NativeThermoLoad out;
    out.duplicates = std::move(loaded.duplicates);
    vorlant_io::LoadedField64* f = loaded.find(want);
    if (f == nullptr) {
        if (const std::string* why = loaded.why_refused(want)) out.set_aside = *why;
        return out;
    }
    NativeThermoField field;
    // The grid is copied, whereas the values and units are moved, so f must not be read for those
    // two after this point.
    field.grid = *f->grid;
    field.values = std::move(f->values);
    field.units = std::move(f->units);
    // Without an identity the parameter name, level name and level value keep their defaults, and
    // the field is still returned.
    if (f->identity) {
        const vorlant_core::FieldIdentity& id = *f->identity;
        field.parameter_name = tarnwell::grib2::tables::parameter_name(id.discipline, id.category, id.number);
        field.level_name = tarnwell::grib2::tables::level_name(id.level_type);
        field.level_value = id.level_value;
    }
    field.label = candidate.label;
    field.detail = candidate.detail;
    field.fetch_product = candidate.fetch_product;
    field.semantics = candidate.semantics;
    field.auto_eligible = candidate.auto_eligible;
    field.kind = kind;
    // Moved only now because id above refers into f->identity; moving it earlier would have the
    // names looked up from a moved-from object.
    field.identity = std::move(f->identity);
    out.field = std::move(field);
    return out;
}

}  // namespace

// A model without a candidate for the kind gives a successful, empty load, and the file is not
// read. Failures of the loader itself are returned as errors, so callers must check the field as
// well as the result.
Result<NativeThermoLoad, ProductsError> load_native_thermo_field(ModelId model, NativeThermoFieldKind kind,
                                                                 const vorlant_io::ModelFile& file,
                                                                 const vorlant_io::LoadOptions& options) {
    const auto candidate = candidate_spec(model, kind);
    if (!candidate) return NativeThermoLoad{};
    const vorlant_io::FieldWant wants[] = {vorlant_io::FieldWant::of(candidate->quantity)};
    auto loaded = VORLANT_TRY(vorlant_io::load_fields<double>(file, wants, with_coordinates(options)));
    return native_field_of(*candidate, kind, std::move(loaded));
}

// The counterpart of load_native_thermo_field for bytes already in memory. It returns just the
// field, so a missing candidate, an absent field and a refused one all come back as an empty
// optional; a caller that needs the reason or the duplicates has to use the other function.
Result<std::optional<NativeThermoField>, ProductsError> extract_native_thermo_field(
    ModelId model, NativeThermoFieldKind kind, std::span<const std::uint8_t> bytes, const vorlant_io::ReadAt& at) {
    const auto candidate = candidate_spec(model, kind);
    if (!candidate) return std::optional<NativeThermoField>{};
    const vorlant_io::FieldWant wants[] = {vorlant_io::FieldWant::of(candidate->quantity)};
    // No options come from the caller here, so with_coordinates starts from the defaults.
    auto loaded = VORLANT_TRY(vorlant_io::load_fields_from_bytes<double>(model, bytes, std::nullopt, wants, at,
                                                                         std::nullopt, with_coordinates({})));
    return native_field_of(*candidate, kind, std::move(loaded)).field;
}

}  // namespace vorlant_products::thermo_native
