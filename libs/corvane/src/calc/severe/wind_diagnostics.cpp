// Helicity and bulk shear of every column.

#include <cmath>
#include <limits>

#include "corvane/calc/severe/grid.hpp"
#include "kelvane_math/composite.hpp"
#include "kelvane_math/parallel.hpp"

namespace corvane::calc::severe::grid {

double interp_at_height(Values h, Values values, double z) {
    return kelvane_math::composite::interp_at_height(h, values, z);
}

double compute_srh_column(Values h, Values u, Values v, double depth_m, bool left_mover) {
    const double srh = kelvane_math::composite::compute_srh_column_for_motion(h, u, v, left_mover, depth_m);
    // In a mirrored wind profile the left mover's helicity has the opposite sign, so negating it
    // lets southern storms read positive as northern ones do.
    return left_mover ? -srh : srh;
}

WindDiagnosticsGrids compute_wind_diagnostics_bundle(const kelvane_math::composite::GridColumns& columns,
                                                     Values latitude_deg) {
    using kelvane_math::composite::GroundColumn;
    const std::size_t points = columns.plane;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    WindDiagnosticsGrids out{std::vector<double>(points), std::vector<double>(points), std::vector<double>(points)};
    // Ranges run on pool threads without a lock: each point writes its own index in the three
    // lists, and the column buffer is local to the task and reloaded per point.
    kelvane_math::parallel::for_each_range(points, [&](std::size_t begin, std::size_t end) {
        GroundColumn c;
        for (std::size_t n = begin; n < end; ++n) {
            c.load(columns, n, GroundColumn::kWind);
            if (!kelvane_math::composite::has_wind_profile(c)) {
                // Zero would read as a real calm column, so NaN marks the lack of a profile.
                out.srh_0_1km_m2s2[n] = out.srh_0_3km_m2s2[n] = out.shear_0_6km_ms[n] = nan;
                continue;
            }
            const bool left = kelvane_math::composite::supercell_storm(latitude_deg[n]).left_mover;
            out.srh_0_1km_m2s2[n] = compute_srh_column(c.h, c.u, c.v, 1000.0, left);
            out.srh_0_3km_m2s2[n] = compute_srh_column(c.h, c.u, c.v, 3000.0, left);
            // Heights are clamped, so a column ending below 6 km gives the shear up to its top
            // level. Winds of (-2, 3) at the ground and (16, 7) at 6 km differ by (18, 4), about
            // 18.4 m/s.
            const double du = interp_at_height(c.h, c.u, 6000.0) - interp_at_height(c.h, c.u, 0.0);
            const double dv = interp_at_height(c.h, c.v, 6000.0) - interp_at_height(c.h, c.v, 0.0);
            out.shear_0_6km_ms[n] = std::sqrt(du * du + dv * dv);
        }
        return end - begin;
    });
    return out;
}

}  // namespace corvane::calc::severe::grid
