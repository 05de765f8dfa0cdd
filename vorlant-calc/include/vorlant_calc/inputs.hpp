#pragma once
// The named input records of the calculation interface. They borrow their
// arrays for one call and own nothing. The field names double as the names
// that length errors report, and each record's fields are checked in the
// order they are declared. 2-D arrays hold nx*ny values (index j*nx + i); 3-D
// arrays hold nx*ny*nz values level after level (index k*nx*ny + j*nx + i),
// in whatever vertical order the source gives.

#include <cstddef>
#include <span>

namespace vorlant_calc {

using Values = std::span<const double>;

// The thermodynamic and wind columns of a volume.
struct VolumeInputs {
    Values pressure_pa;    // Pa; where an operation allows, nz values shared by every column
    Values temperature_c;  // °C
    Values qvapor_kgkg;    // water-vapour mixing ratio, kg/kg
    Values height_agl_m;   // m above ground
    Values u_ms;
    Values v_ms;
    std::size_t nz = 0;
};

struct SurfaceInputs {
    Values psfc_pa;
    Values t2_k;
    Values q2_kgkg;
    Values u10_ms;
    Values v10_ms;
};

struct StpFixedInputs {
    Values sbcape_jkg;
    Values lcl_m;
    Values srh_1km_m2s2;
    Values shear_6km_ms;
    std::size_t nx = 0;
    std::size_t ny = 0;
};

struct ScpEffectiveInputs {
    Values mucape_jkg;
    Values effective_srh_m2s2;
    Values effective_bulk_wind_difference_ms;
    std::size_t nx = 0;
    std::size_t ny = 0;
};

struct StpEffectiveInputs {
    Values mlcape_jkg;
    Values mlcin_jkg;
    Values ml_lcl_m;
    Values effective_srh_m2s2;
    Values effective_bulk_wind_difference_ms;
    std::size_t nx = 0;
    std::size_t ny = 0;
};

struct ScpEhiInputs {
    Values scp_cape_jkg;
    Values scp_srh_m2s2;
    Values scp_bulk_wind_difference_ms;
    Values ehi_cape_jkg;
    Values ehi_srh_m2s2;
    std::size_t nx = 0;
    std::size_t ny = 0;
};

// The wind columns and the surface they stand on: the levels of a column
// below the ground (pressure at or above the surface pressure) are left out
// and the 10 m wind is its lowest wind.
struct WindVolumeInputs {
    Values u_3d_ms;
    Values v_3d_ms;
    Values height_agl_3d_m;
    Values pressure_pa;  // Pa; nx*ny*nz values, or nz shared by every column
    Values psfc_pa;      // nx*ny values, as the 10 m winds
    Values u10_ms;
    Values v10_ms;
    std::size_t nx = 0;
    std::size_t ny = 0;
    std::size_t nz = 0;
};

struct AdvectionInputs {
    Values temperature_2d;
    Values u_2d_ms;
    Values v_2d_ms;
    std::size_t nx = 0;
    std::size_t ny = 0;
    double dx = 0;  // grid spacing, m
    double dy = 0;
    // Columns round the globe when the rows go round it (nx, or nx - 1 with
    // the seam column twice): the x derivative runs across the seam. 0 for
    // rows with two edges.
    std::size_t period_x = 0;
};

}  // namespace vorlant_calc
