/*
 * Checks the inputs of an ECAPE calculation, passes them to corvane's grid routines and hands back
 * the surface-based, mixed-layer and most-unstable results with their failure masks. Length errors
 * end the call before any calculation, while an error from corvane is wrapped as
 * CalcError::Corvane. The shape of the pressure array decides which of the two corvane routines
 * runs.
 */
#include "vorlant_calc/ecape.hpp"

#include <algorithm>

#include "length_rule.hpp"

namespace vorlant_calc::ecape {

namespace grid = corvane::calc::severe::grid;

// Counts failures over all three parcels, so a point that failed for each of them adds 3.
std::size_t EcapeTripletFieldsWithFailureMask::total_failure_count() const {
    std::size_t count = 0;
    for (const auto* f : {&surface_based, &mixed_layer, &most_unstable}) {
        count += static_cast<std::size_t>(
            std::count_if(f->failure_mask.begin(), f->failure_mask.end(), [](std::uint8_t b) { return b != 0; }));
    }
    return count;
}

Result<EcapeTripletFieldsWithFailureMask, CalcError> compute_ecape_triplet_with_failure_mask_from_parts(
    std::size_t nx, std::size_t ny, const VolumeInputs& v, const SurfaceInputs& s, const EcapeTripletOptions& o) {
    VORLANT_TRY(detail::check_volume(v, nx, ny, detail::Pressure::PerPointOrLevel));
    VORLANT_TRY(detail::check_surface(s, nx, ny));
    // Latitude is optional: an empty array skips the check and is passed on empty.
    if (!o.lat_deg.empty()) VORLANT_TRY(detail::check_lengths({{"lat_deg", o.lat_deg}}, detail::element_count(nx, ny)));
    const grid::EcapeGridInputs in{
        v.pressure_pa, v.temperature_c, v.qvapor_kgkg, v.height_agl_m, v.u_ms, v.v_ms, s.psfc_pa,
        s.t2_k,        s.q2_kgkg,       s.u10_ms,      s.v10_ms,       nx,     ny,     v.nz};
    // The storm motion components stay unset unless the caller gave a pair, so they are set
    // together or not at all.
    grid::EcapeGridOptions options{o.storm_motion_type, o.entrainment_rate, o.pseudoadiabatic, std::nullopt,
                                   std::nullopt, o.lat_deg};
    if (o.storm_motion) {
        options.storm_u_ms = o.storm_motion->first;
        options.storm_v_ms = o.storm_motion->second;
    }
    // check_volume let through only nx*ny*nz or nz values, so any other size than the full volume
    // means one pressure per level.
    const bool per_level = v.pressure_pa.size() != detail::element_count(nx, ny, v.nz);
    auto result = per_level ? grid::compute_ecape_triplet_with_failure_mask_levels(in, options)
                            : grid::compute_ecape_triplet_with_failure_mask(in, options);
    if (!result) return vorlant_base::fail(CalcError::Corvane{std::move(result.error())});
    return EcapeTripletFieldsWithFailureMask{std::move(result->surface_based), std::move(result->mixed_layer),
                                             std::move(result->most_unstable)};
}

}  // namespace vorlant_calc::ecape
