#pragma once
// The decoded records of one model hour: the surface bundle on the model grid
// and the isobaric bundle as level-major volumes on the same grid, and the
// wrapper that says which decode-cache file a record belongs to.
//
// Grids are row-major (index = row * nx + column) in the one row order of
// decoded grids (first row northernmost; full-circle latitude/longitude rows
// starting at their westernmost point); volumes are level-major (index =
// level * nx * ny + row * nx + column) with the levels in the order of
// `levels_hpa`. Every value is a 64-bit float; missing values are NaN.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "vorlant_core/grid.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_products/common/error.hpp"

namespace vorlant_products::gridded {

using common::ProductsError;
using vorlant_base::Result;

// The surface bundle.
struct SurfaceFields {
    std::vector<double> lat;  // degrees north
    std::vector<double> lon;  // degrees east, -180..180
    std::uint64_t nx = 0;
    std::uint64_t ny = 0;
    std::optional<vorlant_core::NativeGridProjection> native_projection;
    // What the 2 m temperature's message states it is: the product (a
    // forecast, a control, an ensemble mean ...) the record was read as.
    std::optional<vorlant_core::FieldIdentity> identity;
    std::vector<double> psfc_pa;
    std::vector<double> orography_m;  // zeros when `orography_missing`
    bool orography_missing = false;
    std::vector<double> t2_k;
    std::vector<double> q2_kgkg;  // 2 m water-vapour mixing ratio
    std::vector<double> u10_ms;
    std::vector<double> v10_ms;
    std::optional<std::vector<double>> native_sbcape_jkg;  // the model's own surface-based CAPE
    std::optional<std::vector<double>> native_mlcape_jkg;  // 90-0 hPa above ground
    std::optional<std::vector<double>> native_mucape_jkg;  // 255-0 hPa above ground
    std::optional<std::vector<double>> native_pblh_m;      // boundary layer height
    // The wants whose element the file lists twice (the loader reads the
    // first message, and its decoded cache keeps the note): what the maps
    // made of the record say of it.
    std::vector<vorlant_io::RefusedWant> duplicates;

    // The grid with 32-bit coordinates; InvalidGridShape with nx and ny when
    // either is 0 or a coordinate list does not hold nx * ny values.
    [[nodiscard]] Result<vorlant_core::LatLonGrid, vorlant_core::VorlantError> core_grid() const;

    friend bool operator==(const SurfaceFields&, const SurfaceFields&) = default;
};

// The isobaric bundle; fields in payload order. The grid size is that of
// the surface record of the same hour.
struct PressureFields {
    std::vector<double> levels_hpa;                       // highest pressure first
    std::optional<std::vector<double>> pressure_3d_pa;    // absent after a GRIB2 decode
    std::vector<double> temperature_c_3d;
    std::vector<double> qvapor_kgkg_3d;  // water-vapour mixing ratio
    std::vector<double> u_ms_3d;
    std::vector<double> v_ms_3d;
    std::vector<double> gh_m_3d;  // geopotential height
    std::optional<std::vector<double>> omega_pa_s_3d;
    std::optional<std::vector<double>> absolute_vorticity_s_3d;
    std::optional<std::vector<double>> cloud_liquid_kgkg_3d;
    std::optional<std::vector<double>> cloud_ice_kgkg_3d;
    std::optional<std::vector<double>> rain_kgkg_3d;
    std::optional<std::vector<double>> snow_kgkg_3d;
    std::optional<std::vector<double>> graupel_kgkg_3d;
    // The frame of u_ms_3d and v_ms_3d, one for every level: along the axes
    // of the grid's projection, else east and north. The plan asks the
    // field loader for the frame of the surface record of the same hour (a
    // file may state one frame for its 10 m winds and another aloft, and
    // the derived fields combine the two); without one, the frame the file
    // states at its first level.
    bool uv_relative_to_grid = false;
    // As SurfaceFields::duplicates.
    std::vector<vorlant_io::RefusedWant> duplicates;

    friend bool operator==(const PressureFields&, const PressureFields&) = default;
};

// A decoded record with the decode-cache file it was read from or would be
// written to (kept even when caching is off).
template <class T>
struct CachedDecode {
    T value;
    std::filesystem::path cache_path;
    bool from_cache = false;
};

}  // namespace vorlant_products::gridded
