#pragma once
// Column computations over whole grids: bulk shear, parcel CAPE/CIN and
// storm-relative helicity. 2-D fields are nx*ny values (index j*nx + i); 3-D
// fields hold nx*ny*nz values level after level (index k*nx*ny + j*nx + i),
// in whatever vertical order the source gives: every column is turned to run
// from the ground up. Lengths are the caller's to check.

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kelvane_math/thermo.hpp"

namespace kelvane_math::composite {

// The four grids of a CAPE/CIN run, nx*ny values each.
struct CapeCinGrids {
    CapeCinGrids() = default;
    explicit CapeCinGrids(std::size_t points) : cape_jkg(points), cin_jkg(points), lcl_m(points), lfc_m(points) {}
    // Writes one column's result to slot n.
    void set(std::size_t n, const thermo::CapeCinResult& r) {
        cape_jkg[n] = r.cape_jkg;
        cin_jkg[n] = r.cin_jkg;
        lcl_m[n] = r.lcl_height_m;
        lfc_m[n] = r.lfc_height_m;
    }

    std::vector<double> cape_jkg;
    std::vector<double> cin_jkg;
    std::vector<double> lcl_m;
    std::vector<double> lfc_m;  // NaN where there is no LFC
};

// The nz values of column (i, j).
[[nodiscard]] std::vector<double> extract_column(std::span<const double> field, std::size_t nz, std::size_t ny,
                                                 std::size_t nx, std::size_t j, std::size_t i);

// Where the columns' pressures come from: one value per point and level
// (level k of point n at k*nx*ny + n), or one per level shared by every
// column (level k at k), in Pa or hPa.
struct PressureSource {
    std::span<const double> values;
    bool per_point;
    bool in_pa;
};

// ---- The column of one grid point ----
//
// Every column computation of the derived fields reads the same column: the
// surface first (height 0 above ground, the surface pressure, the 2 m
// temperature and mixing ratio, the 10 m wind), then the stored levels from
// the ground up, each taken only when it lies strictly above the last level
// taken: a lower pressure and a greater height. A model's isobaric levels
// under the terrain (extrapolated values whose heights above ground are
// clamped to 0, 1, 2 ... m) and a level that would turn the column back
// drop out, so that a column reads the same whether or not its source stored
// levels below the ground. Only its pressure and height place a level: one
// taken keeps its other values, missing ones (NaN) included, so that nothing
// reads across a missing value as if the levels beside it were the data
// (the parcel lifts leave NaN the energy of the layers it enters, the
// entraining parcels of the ECAPE columns are NaN).

// Whether level (p, h) lies above the last level taken (p_last, h_last):
// pressures in one unit, heights in m. False when any of them is NaN.
[[nodiscard]] constexpr bool level_above(double p_last, double h_last, double p, double h) {
    return p < p_last && h > h_last;
}

// Whether a column stored as levels 0 .. last runs from the ground up: its
// first pressure at least its last (pressures_ground_up, when the order of
// shared level pressures is decided once for a grid), or else its first
// height at most its last.
[[nodiscard]] constexpr bool stored_ground_up(bool pressures_ground_up, double h_first, double h_last) {
    return pressures_ground_up || h_first <= h_last;
}
[[nodiscard]] constexpr bool stored_ground_up(double p_first, double p_last, double h_first, double h_last) {
    return stored_ground_up(p_first >= p_last, h_first, h_last);
}

// The rule above, walked once for every caller (the ground columns of the
// light grids, their parcel lifts, the heavy grid's ECAPE columns, and a
// single column's lift): the stored levels of one point in ground-up order
// (stored_ground_up of its first and last level decides), each handed to
// take(k, p, h) when it lies above the last level taken, the surface
// (p_surface, 0 m) to begin with; level(k) gives level k's (pressure, height)
// in p_surface's unit. A level that is not taken goes to skipped(k, p, h):
// one below the ground or behind the column, or one that cannot be placed
// because its pressure or height is missing (NaN).
struct LevelPlace {
    double p, h;
};
template <class Level, class Take, class Skipped>
void walk_ground_column(double p_surface, std::size_t nz, Level&& level, Take&& take, Skipped&& skipped) {
    if (nz == 0) return;
    const LevelPlace first = level(0), last = level(nz - 1);
    const bool ground_up = stored_ground_up(first.p, last.p, first.h, last.h);
    double p_last = p_surface, h_last = 0.0;
    for (std::size_t step = 0; step < nz; ++step) {
        const std::size_t k = ground_up ? step : nz - 1 - step;
        const LevelPlace at = level(k);
        if (!level_above(p_last, h_last, at.p, at.h)) {
            skipped(k, at.p, at.h);
            continue;
        }
        p_last = at.p;
        h_last = at.h;
        take(k, at.p, at.h);
    }
}
template <class Level, class Take>
void walk_ground_column(double p_surface, std::size_t nz, Level&& level, Take&& take) {
    walk_ground_column(p_surface, nz, level, take, [](std::size_t, double, double) {});
}

// ---- The storm of a supercell forecast ----
//
// Every lane takes one storm for a column's helicity and its storm-relative
// inflow: the Bunkers right mover north of the equator and its mirror, the
// left mover, south of it, where the hodographs of supercells turn the
// other way. Helicity is reported with the sign that makes that storm's
// inflow streamwise positive, negated in the south, so that one colour scale
// and the composites' max(SRH, 0) read alike in both hemispheres. A latitude
// of -0.0, NaN or an infinity counts as northern.
struct SupercellStorm {
    bool left_mover;       // the left mover's motion (else the right mover's)
    double helicity_sign;  // +1 in the north, -1 in the south
};
[[nodiscard]] constexpr SupercellStorm supercell_storm(double latitude_deg) {
    const bool southern = latitude_deg < 0.0 && latitude_deg > -std::numeric_limits<double>::infinity();
    return southern ? SupercellStorm{true, -1.0} : SupercellStorm{false, 1.0};
}

// The volumes and surface grids the columns of a grid are read from: 3-D
// lists of plane*nz values (level k of point n at k*plane + n), 2-D lists of
// plane values. Pressures as `pressure` says, heights in m above ground,
// temperatures °C, mixing ratios kg/kg, winds m/s; surface pressure Pa, 2 m
// temperature K. A list that a computation does not read may be empty.
struct GridColumns {
    PressureSource pressure;
    std::span<const double> height_agl_m;
    std::span<const double> temperature_c, qvapor_kgkg, u_ms, v_ms;
    std::span<const double> psfc_pa, t2_k, q2_kgkg, u10_ms, v10_ms;
    std::size_t plane = 0, nz = 0;
};

// The column of one point by the rule above: pressure hPa, height m above
// ground, temperature °C, mixing ratio kg/kg, dewpoint °C, wind m/s; level
// 0 is the surface. Only the quantities a load asks for are filled (the
// others are left empty). A caller that loads many columns keeps one and
// reuses its memory.
struct GroundColumn {
    enum Reads : unsigned { kTemperature = 1u, kMixingRatio = 2u, kDewpoint = 4u, kWind = 8u };

    std::vector<double> p, h, t, q, td, u, v;

    // Point n of `in`; dewpoints from the mixing ratio floored at q_floor
    // (dewpoint_from_mixing_ratio).
    void load(const GridColumns& in, std::size_t n, unsigned reads, double q_floor = 1e-10);
    [[nodiscard]] std::size_t size() const { return p.size(); }
};

// Whether a column loaded with its winds has a wind profile: a surface
// pressure and a 10 m wind, and a level above the ground. The wind
// computations give NaN for a column without one.
[[nodiscard]] bool has_wind_profile(const GroundColumn& column);

// Linear in height, clamped to the end values; NaN without levels.
[[nodiscard]] double interp_at_height(std::span<const double> heights, std::span<const double> values, double target);

// Dewpoint (°C) from pressure (hPa) and water-vapour mixing ratio (kg/kg),
// the mixing ratio floored at q_floor and the vapour pressure at 1e-10 hPa.
[[nodiscard]] double dewpoint_from_mixing_ratio(double p_hpa, double q_kgkg, double q_floor = 1e-10);

// Magnitude of the wind difference (m/s) between two heights above ground of
// every ground column (read: pressure, heights, winds, surface pressure and
// 10 m wind); NaN where a column has no wind profile (has_wind_profile).
[[nodiscard]] std::vector<double> compute_shear(const GridColumns& columns, double bottom_m, double top_m);

// Parcel CAPE/CIN of every column: pressures Pa, temperatures °C, mixing
// ratio kg/kg, heights m; surface pressure Pa, 2 m temperature K, 2 m mixing
// ratio kg/kg. Parcel kind "sb", "ml" or "mu" (any other text: surface-based).
// The lift reads the levels of the ground column (the lift itself puts the
// surface first).
[[nodiscard]] CapeCinGrids compute_cape_cin(std::span<const double> pressure_pa, std::span<const double> temperature_c,
                                            std::span<const double> qvapor_kgkg, std::span<const double> height_agl_m,
                                            std::span<const double> psfc_pa, std::span<const double> t2_k,
                                            std::span<const double> q2_kgkg, std::size_t nx, std::size_t ny,
                                            std::size_t nz, std::string_view parcel_kind,
                                            std::optional<double> cap_height_m);

// Storm-relative helicity over 0..depth of every ground column (read as for
// compute_shear) for the supercell storm of its latitude (supercell_storm);
// NaN where a column has no wind profile (has_wind_profile).
[[nodiscard]] std::vector<double> compute_srh_hemispheric(const GridColumns& columns,
                                                          std::span<const double> latitude_deg, double depth_m);

// Helicity of one ground-up column for the Bunkers right (or left) mover.
[[nodiscard]] double compute_srh_column_for_motion(std::span<const double> heights, std::span<const double> u,
                                                   std::span<const double> v, bool left_mover, double depth_m);

// compute_cape_cin with the pressures of `pressure`.
[[nodiscard]] CapeCinGrids compute_cape_cin_from(PressureSource pressure, std::span<const double> temperature_c,
                                                 std::span<const double> qvapor_kgkg,
                                                 std::span<const double> height_agl_m,
                                                 std::span<const double> psfc_pa, std::span<const double> t2_k,
                                                 std::span<const double> q2_kgkg, std::size_t nx, std::size_t ny,
                                                 std::size_t nz, std::string_view parcel_kind,
                                                 std::optional<double> cap_height_m);

}  // namespace kelvane_math::composite
