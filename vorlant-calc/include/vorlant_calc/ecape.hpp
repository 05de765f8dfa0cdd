#pragma once
// Entraining CAPE of the surface-based, mixed-layer and most-unstable parcels
// of every column of a grid, with a failure mask per parcel.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "corvane/calc/severe/grid.hpp"
#include "vorlant_base/result.hpp"
#include "vorlant_calc/error.hpp"
#include "vorlant_calc/inputs.hpp"

namespace vorlant_calc::ecape {

using error::CalcError;
using vorlant_base::Result;

struct EcapeTripletOptions {
    std::optional<double> entrainment_rate;                 // 1/m; derived per parcel when absent
    std::optional<std::pair<double, double>> storm_motion;  // u, v (m/s); Bunkers motion when absent
    std::string storm_motion_type = "right_moving";
    std::optional<bool> pseudoadiabatic;  // default true
    // The latitude of every point (checked by name, "lat_deg", against
    // nx*ny when given): the word then names the northern hemisphere's
    // storm and a southern point takes its mirror, so that "right_moving"
    // is the supercell storm of each hemisphere
    // (corvane::calc::severe::grid::EcapeGridOptions::latitude_deg).
    Values lat_deg;
};

// ecape_jkg, ncape_jkg, cape_jkg, cin_jkg, lfc_m, el_m and failure_mask
// (nonzero where the parcel failed, its values then 0), nx*ny each.
using EcapeFieldsWithFailureMask = corvane::calc::severe::grid::EcapeGridFieldsWithFailureMask;

struct EcapeTripletFieldsWithFailureMask {
    EcapeFieldsWithFailureMask surface_based;
    EcapeFieldsWithFailureMask mixed_layer;
    EcapeFieldsWithFailureMask most_unstable;

    // Nonzero mask bytes over the three parcels: a point where two parcels
    // failed counts twice.
    [[nodiscard]] std::size_t total_failure_count() const;
};

// pressure_pa holds one value per point and level, or nz values, one per
// level for every column. Errors: a length (by name, before any work), or
// the text of a refused request as CalcError::Corvane.
[[nodiscard]] Result<EcapeTripletFieldsWithFailureMask, CalcError> compute_ecape_triplet_with_failure_mask_from_parts(
    std::size_t nx, std::size_t ny, const VolumeInputs& volume, const SurfaceInputs& surface,
    const EcapeTripletOptions& options);

}  // namespace vorlant_calc::ecape
