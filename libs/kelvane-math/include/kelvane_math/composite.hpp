#pragma once
// Column computations over whole grids: bulk shear, parcel CAPE/CIN and
// storm-relative helicity. 2-D fields are nx*ny values (index j*nx + i); 3-D
// fields hold nx*ny*nz values level after level (index k*nx*ny + j*nx + i),
// in whatever vertical order the source gives: every column is turned to run
// from the ground up. Lengths are the caller's to check.

#include <cstddef>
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

// The wind and height column of one point, turned to run from the ground up
// (reversed together when the first height is above the last). A caller
// that loads many columns keeps one and reuses its memory.
struct WindColumn {
    std::vector<double> u, v, h;
    // Point `point` of level-major volumes with `plane` points per level.
    void load(std::span<const double> u3, std::span<const double> v3, std::span<const double> h3, std::size_t point,
              std::size_t plane, std::size_t nz);
};

// Linear in height, clamped to the end values; NaN without levels.
[[nodiscard]] double interp_at_height(std::span<const double> heights, std::span<const double> values, double target);

// Dewpoint (°C) from pressure (hPa) and water-vapour mixing ratio (kg/kg),
// the mixing ratio floored at q_floor and the vapour pressure at 1e-10 hPa.
[[nodiscard]] double dewpoint_from_mixing_ratio(double p_hpa, double q_kgkg, double q_floor = 1e-10);

// Magnitude of the wind difference between two heights above ground (m/s).
[[nodiscard]] std::vector<double> compute_shear(std::span<const double> u, std::span<const double> v,
                                                std::span<const double> heights, std::size_t nx, std::size_t ny,
                                                double bottom_m, double top_m, std::size_t nz);

// Parcel CAPE/CIN of every column: pressures Pa, temperatures °C, mixing
// ratio kg/kg, heights m; surface pressure Pa, 2 m temperature K, 2 m mixing
// ratio kg/kg. Parcel kind "sb", "ml" or "mu" (any other text: surface-based).
[[nodiscard]] CapeCinGrids compute_cape_cin(std::span<const double> pressure_pa, std::span<const double> temperature_c,
                                            std::span<const double> qvapor_kgkg, std::span<const double> height_agl_m,
                                            std::span<const double> psfc_pa, std::span<const double> t2_k,
                                            std::span<const double> q2_kgkg, std::size_t nx, std::size_t ny,
                                            std::size_t nz, std::string_view parcel_kind,
                                            std::optional<double> cap_height_m);

// Storm-relative helicity over 0..depth of every column, with the Bunkers
// right mover in the northern hemisphere and the negated left-mover helicity
// where the latitude is finite and below zero.
[[nodiscard]] std::vector<double> compute_srh_hemispheric(std::span<const double> u, std::span<const double> v,
                                                          std::span<const double> heights,
                                                          std::span<const double> latitude_deg, double depth_m,
                                                          std::size_t nx, std::size_t ny, std::size_t nz);

// Helicity of one ground-up column for the Bunkers right (or left) mover.
[[nodiscard]] double compute_srh_column_for_motion(std::span<const double> heights, std::span<const double> u,
                                                   std::span<const double> v, bool left_mover, double depth_m);

// ---- For callers that hold one pressure per level for the whole grid ----

// Where the columns' pressures come from: one value per point and level
// (level k of point n at k*nx*ny + n), or one per level shared by every
// column (level k at k), in Pa or hPa. top_down, when known for the whole
// grid, saves deciding the order column by column (a column is stored top
// down when its first pressure is lower than its last).
struct PressureSource {
    std::span<const double> values;
    bool per_point;
    bool in_pa;
    std::optional<bool> top_down;
};

// compute_cape_cin with the pressures of `pressure`.
[[nodiscard]] CapeCinGrids compute_cape_cin_from(PressureSource pressure, std::span<const double> temperature_c,
                                                 std::span<const double> qvapor_kgkg,
                                                 std::span<const double> height_agl_m,
                                                 std::span<const double> psfc_pa, std::span<const double> t2_k,
                                                 std::span<const double> q2_kgkg, std::size_t nx, std::size_t ny,
                                                 std::size_t nz, std::string_view parcel_kind,
                                                 std::optional<double> cap_height_m);

}  // namespace kelvane_math::composite
