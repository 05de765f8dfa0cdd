#pragma once
// Column calculations over whole model grids on the shared data-parallel
// pool: the ECAPE of the surface-based, mixed-layer and most-unstable parcel
// of every column with a failure mask per parcel, and the helicity and bulk
// shear of every column.
//
// A grid has N = nx*ny points (point n = j*nx + i); a 3-D list holds N*nz
// values level after level (level k of point n at k*N + n), bottom first or
// top first, as the source gives them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/calc/wind.hpp"
#include "kelvane_math/composite.hpp"
#include "lofton/ecape.hpp"
#include "vorlant_base/result.hpp"

namespace corvane::calc::severe::grid {

using Values = std::span<const double>;
using vorlant_base::Result;

// The grids of one parcel kind, N values each; failure_mask is 1 where the
// parcel could not be computed (its six values are then 0, or NaN where the
// values it needs are missing). A parcel whose values are missing is NaN in
// all six: its own (a surface
// value, or a level above the ground inside its mixed layer or search layer,
// not finite), or one of a level it rises through (every parcel rises
// through the whole column: its EL, its NCAPE and the storm motion read
// it). ecape_jkg and ncape_jkg are the analytic ECAPE of the parcel lifted
// undiluted and the NCAPE it took, cape_jkg that parcel's CAPE (the energy
// its ECAPE is diluted from); CIN, LFC and EL are the entraining parcel's.
struct EcapeGridFieldsWithFailureMask {
    std::vector<double> ecape_jkg;
    std::vector<double> ncape_jkg;
    std::vector<double> cape_jkg;
    std::vector<double> cin_jkg;
    std::vector<double> lfc_m;  // 0 where there is none
    std::vector<double> el_m;   // 0 where there is none
    std::vector<std::uint8_t> failure_mask;
};

// The three parcel kinds, in this order.
struct EcapeGridTriplet {
    EcapeGridFieldsWithFailureMask surface_based;
    EcapeGridFieldsWithFailureMask mixed_layer;
    EcapeGridFieldsWithFailureMask most_unstable;
};

// The inputs of the triplet: pressure Pa (N*nz values, or nz shared by every
// column in the _levels form), temperature °C, water-vapour mixing ratio
// kg/kg, height above ground m, winds m/s; surface pressure Pa, 2 m
// temperature K, 2 m mixing ratio kg/kg, 10 m winds m/s.
struct EcapeGridInputs {
    Values pressure_pa, temperature_c, qvapor_kgkg, height_agl_m, u_ms, v_ms;
    Values psfc_pa, t2_k, q2_kgkg, u10_ms, v10_ms;
    std::size_t nx = 0, ny = 0, nz = 0;
};

struct EcapeGridOptions {
    std::string_view storm_motion_type = "right_moving";
    std::optional<double> entrainment_rate;  // derived per parcel when absent
    std::optional<bool> pseudoadiabatic;     // default true
    std::optional<double> storm_u_ms;        // both or neither
    std::optional<double> storm_v_ms;
    // The word names the storm of the northern hemisphere; where
    // latitude_deg is given (N values), a southern point takes its mirror,
    // the left mover for a right-moving word and the right mover for a
    // left-moving one (kelvane_math::composite::supercell_storm): the
    // supercell storm of every hemisphere for "right_moving".
    Values latitude_deg;
};

// The ECAPE triplet of every column, or the text of what is wrong with the
// request (lengths, an unpaired storm component, an unknown storm-motion
// word) before any work.
[[nodiscard]] Result<EcapeGridTriplet, std::string> compute_ecape_triplet_with_failure_mask(
    const EcapeGridInputs& inputs, const EcapeGridOptions& options);
// The same with pressure_pa holding nz level pressures for every column.
[[nodiscard]] Result<EcapeGridTriplet, std::string> compute_ecape_triplet_with_failure_mask_levels(
    const EcapeGridInputs& inputs, const EcapeGridOptions& options);

struct WindDiagnosticsGrids {
    std::vector<double> srh_0_1km_m2s2;
    std::vector<double> srh_0_3km_m2s2;
    std::vector<double> shear_0_6km_ms;
};

// Helicity over 0-1 km and 0-3 km for the supercell storm of each point's
// latitude (kelvane_math::composite::supercell_storm), and the 0-6 km bulk
// shear, of every ground column (read: pressure, heights, winds, surface
// pressure and 10 m wind; the caller checks the lengths, latitude_deg one
// per point); NaN where a column has no wind profile
// (kelvane_math::composite::has_wind_profile).
[[nodiscard]] WindDiagnosticsGrids compute_wind_diagnostics_bundle(
    const kelvane_math::composite::GridColumns& columns, Values latitude_deg);

// ---- The steps of the triplet ----

// The column handed to the parcel calculation, lowest level first. missing:
// a level it holds has a value that is not finite (kept in place, as the
// ground column keeps it); the parcel calculation refuses such a column and
// its parcels are missing.
struct EcapeColumn {
    std::vector<double> pressure_pa, height_m, temperature_k, dewpoint_k, u_ms, v_ms;
    bool missing = false;

    [[nodiscard]] std::size_t size() const { return height_m.size(); }
    void clear();
    void reserve(std::size_t levels);
};

// One parcel of one column; all values 0 when it failed.
struct EcapeParcelSummary {
    double ecape_jkg = 0, ncape_jkg = 0, cape_jkg = 0, cin_jkg = 0, lfc_m = 0, el_m = 0;
    bool failed = true;
};

// The nz values of column (i, j) of a 3-D list.
[[nodiscard]] std::vector<double> extract_column(Values field, std::size_t nx, std::size_t ny, std::size_t nz,
                                                 std::size_t i, std::size_t j);

// Dewpoint (K) of a water-vapour mixing ratio at p (Pa), at most t_k.
[[nodiscard]] double dewpoint_from_mixing_ratio_k(double p_pa, double q_kgkg, double t_k);

// Appends a level (the first one whatever it is, then one that lies strictly
// above the last: lower pressure, greater height; the ground column's rule,
// kelvane_math::composite::level_above), and marks the column missing when
// one of its six values is not finite. The dewpoint is kept at or below the
// temperature. False when the level is skipped.
bool push_ecape_level(EcapeColumn& column, double p_pa, double z_m, double t_k, double td_k, double u_ms, double v_ms);

// The column of point n: the surface level, then the model levels upwards.
// Level 0 is taken as the lowest when its pressure is at least that of the
// top level, or else when its height is at most the top level's; otherwise
// the levels are read from the last down (as every ground column,
// kelvane_math::composite::stored_ground_up).
void build_surface_augmented_ecape_column(const EcapeGridInputs& inputs, std::size_t n, EcapeColumn& column);
// The same with pressure_pa holding the nz level pressures of every column
// (their order decides before the heights, levels_bottom_first being that
// of every column's).
void build_surface_augmented_ecape_column_levels(const EcapeGridInputs& inputs, std::size_t n, bool levels_bottom_first,
                                                 EcapeColumn& column);
// Whether the shared level pressures run from the bottom up.
[[nodiscard]] bool level_pressures_bottom_first(Values level_pressure_pa);

// The storm motion of a column: the given one, else the Bunkers motion that
// the storm-motion word names (the right mover for the right-moving and
// user-defined words), mirrored where `mirrored` (a southern point of a grid
// with latitudes, EcapeGridOptions::latitude_deg).
[[nodiscard]] wind::WindVector resolve_grid_storm_motion(const EcapeColumn& column, const EcapeGridOptions& options,
                                                         lofton::StormMotionType storm_motion_type,
                                                         bool mirrored = false);

// Helicity (m²/s²) over 0..depth of a ground-up column for the Bunkers right
// mover of its 0-6 km winds (the left mover's, negated, where left_mover).
[[nodiscard]] double compute_srh_column(Values height_m, Values u_ms, Values v_ms, double depth_m,
                                        bool left_mover = false);

// Linear in height, clamped to the end values; NaN without levels.
[[nodiscard]] double interp_at_height(Values height_m, Values values, double z_m);

// The per-column summaries of one parcel kind as its grids.
[[nodiscard]] EcapeGridFieldsWithFailureMask pack_ecape_results(std::span<const EcapeParcelSummary> summaries);

}  // namespace corvane::calc::severe::grid
