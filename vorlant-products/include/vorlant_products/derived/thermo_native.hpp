#pragma once
// The thermodynamic diagnostics that models publish themselves (surface and
// layer CAPE/CIN, LCL height, lifted index; WRF's shear and helicity), which
// can stand in for a derived recipe: the candidate table per model and
// quantity, each candidate a quantity of the field loader, which loads it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_core/grid.hpp"
#include "vorlant_core/ids.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_io/message_choice.hpp"
#include "vorlant_products/common/error.hpp"

namespace vorlant_products::thermo_native {

using common::ProductsError;
using vorlant_base::Result;

// No WRF NetCDF reader is part of this system, so the WRF diagnostics table
// below can never be read: while this is false a WRF candidate counts as
// none, and recipes that would have read one are computed (canonical mode)
// or blocked (fastest mode) like those of any model without a candidate.
inline constexpr bool kWrfNetcdfBuiltIn = false;

// The quantities with GRIB2 candidates, one byte.
enum class NativeThermoFieldKind : std::uint8_t {
    SurfaceCape,
    SurfaceCin,
    SurfaceLcl,
    MixedLayerCape,
    MixedLayerCin,
    MostUnstableCape,
    MostUnstableCin,
    LiftedIndex,
};

enum class NativeThermoSemantics : std::uint8_t {
    ExactEquivalent,  // the same quantity
    ProxyEquivalent,  // a related quantity standing in for it
};

// "exact_equivalent" / "proxy_equivalent".
[[nodiscard]] std::string_view slug(NativeThermoSemantics semantics);

// One row of the candidate table (constant data).
struct NativeThermoCandidate {
    // The model quantity the field loader reads it as (its message and
    // level in the chooser's table): what is fetched and what is drawn are
    // that one want.
    vorlant_io::Read quantity = vorlant_io::Read::SurfaceBasedCape;
    std::string_view label;
    std::string_view detail;
    NativeThermoSemantics semantics = NativeThermoSemantics::ExactEquivalent;
    bool auto_eligible = false;  // validated against the canonical computation
    std::string_view fetch_product;  // the model file that carries it
};

[[nodiscard]] std::optional<NativeThermoCandidate> candidate_spec(vorlant_core::ModelId model,
                                                                  NativeThermoFieldKind kind);

// The inventory patterns of every candidate of the model that the file
// carries, as the field loader fetches their wants (fetch_patterns: "CAPE:
// surface", "CIN:90-0 mb above ground", ECMWF's "mucape" ...), so that only
// those messages are fetched; empty, to fetch the whole file, when one of
// them has no name in the inventories.
[[nodiscard]] std::vector<std::string> candidate_idx_patterns(vorlant_core::ModelId model,
                                                              std::string_view fetch_product);

// One WRF diagnostic: a variable, or a U/V pair combined into a magnitude
// times `scale`.
struct WrfNativeCandidate {
    std::string_view label;
    std::string_view detail;
    std::string_view variable;  // empty for a component pair
    std::string_view u_component;
    std::string_view v_component;
    double scale = 1.0;
};

// The WRF diagnostic of a recipe, by catalogue position; absent for recipes
// WRF files carry no diagnostic of.
[[nodiscard]] std::optional<WrfNativeCandidate> wrf_candidate_for_recipe(std::uint8_t recipe_position);

// True when the text names a WRF dataset product: normalised ('_' read as
// '-', ASCII lower-cased), split at its first '-' into 'd' and digits (two
// characters at least) and "hist2d", "future2d" or 'd' and two digits.
[[nodiscard]] bool is_wrf_dataset_product(std::string_view product);

// The field loader's want of the model's candidate for the kind; nothing
// when the model has none.
[[nodiscard]] std::optional<vorlant_io::FieldWant> native_want(vorlant_core::ModelId model,
                                                               NativeThermoFieldKind kind);

// A native field as the field loader delivers it.
struct NativeThermoField {
    std::vector<double> values;  // row-major, nx * ny
    vorlant_core::LatLonGrid grid;
    std::string units;           // the loader's unit of the quantity ("J/kg", "gpm", "K")
    std::string parameter_name;  // the decoder's table names
    std::string level_name;
    std::string label;
    std::string detail;
    std::string fetch_product;
    NativeThermoSemantics semantics = NativeThermoSemantics::ExactEquivalent;
    bool auto_eligible = false;
    NativeThermoFieldKind kind = NativeThermoFieldKind::SurfaceCape;
    double level_value = 0.0;  // the matched message's first fixed surface value
    // What the message states it is (a forecast, a member, a mean ...).
    std::optional<vorlant_core::FieldIdentity> identity;
};

// What a load of a candidate gives: its field, or why the file's message of
// it was set aside (nothing when the file held none, or the model has no
// candidate).
struct NativeThermoLoad {
    std::optional<NativeThermoField> field;
    std::optional<std::string> set_aside;
    // The candidate when the file lists it twice (the first message is
    // read), with the loader's text; kept by the decoded cache as well.
    std::vector<vorlant_io::RefusedWant> duplicates;
};

// The model's candidate for the kind, loaded from a fetched file by the field
// loader (from its decoded cache when the options name one) with its
// coordinates, in the one row order of decoded grids. Errors: the loader's
// (bytes that are no GRIB2, a chosen message that cannot be decoded).
[[nodiscard]] Result<NativeThermoLoad, ProductsError> load_native_thermo_field(
    vorlant_core::ModelId model, NativeThermoFieldKind kind, const vorlant_io::ModelFile& file,
    const vorlant_io::LoadOptions& options);

// The same from bytes read by the caller, at the run and hour of `at`
// (no cache); the field alone.
[[nodiscard]] Result<std::optional<NativeThermoField>, ProductsError> extract_native_thermo_field(
    vorlant_core::ModelId model, NativeThermoFieldKind kind, std::span<const std::uint8_t> bytes,
    const vorlant_io::ReadAt& at);

}  // namespace vorlant_products::thermo_native
