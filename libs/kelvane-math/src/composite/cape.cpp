// Parcel CAPE/CIN of every column of a grid.

#include <algorithm>
#include <array>

#include "kelvane_math/composite.hpp"
#include "kelvane_math/parallel.hpp"

namespace kelvane_math::composite {

namespace {

// Sizes the per-task arrays below, so it is also the most columns that load_columns may fill at
// once.
constexpr std::size_t kBatch = thermo::kCapeCinBatch;

// The profile of one column as stored (raw_*), and its ground column (the
// lift puts the surface first itself), dewpoints from the mixing ratio.
struct Column {
    // The raw values are indexed by grid level, nz of them; p, t, td and h hold only the levels
    // kept, so one index can mean different levels in the two sets.
    std::vector<double> raw_p, raw_t, raw_td, raw_h;
    std::vector<double> p, t, td, h;
};

// Level k of a point lies at k * plane + point in the volumes, while psfc_pa, t2_k and q2_kgkg
// hold a single plane.
struct Inputs {
    PressureSource pressure;
    std::span<const double> temperature_c, qvapor_kgkg, height_agl_m, psfc_pa, t2_k, q2_kgkg;
    std::size_t plane, nz;
};

// Loads the columns [first, first + count) level by level, so that the
// reads of a level are contiguous, then keeps the levels of each one's
// ground column.
void load_columns(const Inputs& in, std::size_t first, std::size_t count, Column* columns,
                  thermo::CapeCinColumn* lifts) {
    const std::size_t nz = in.nz;
    for (std::size_t l = 0; l < count; ++l) {
        for (auto* x : {&columns[l].raw_p, &columns[l].raw_t, &columns[l].raw_td, &columns[l].raw_h}) x->resize(nz);
    }
    for (std::size_t k = 0; k < nz; ++k) {
        const std::size_t at = k * in.plane + first;
        for (std::size_t l = 0; l < count; ++l) {
            // With plane 6, first 3, k 2 and l 1 this reads values[16] of a per-point volume, but
            // values[2] when a level has one pressure.
            const double p = in.pressure.values[in.pressure.per_point ? at + l : k];
            Column& c = columns[l];
            c.raw_p[k] = in.pressure.in_pa ? p / 100.0 : p;
            c.raw_t[k] = in.temperature_c[at + l];
            // Needs raw_p[k] in hPa, so the pressure has to be converted first.
            c.raw_td[k] = dewpoint_from_mixing_ratio(c.raw_p[k], in.qvapor_kgkg[at + l]);
            c.raw_h[k] = in.height_agl_m[at + l];
        }
    }
    for (std::size_t l = 0; l < count; ++l) {
        Column& c = columns[l];
        const std::size_t point = first + l;
        const double psfc_hpa = in.psfc_pa[point] / 100.0;
        // The columns are reused from batch to batch and the walk only appends.
        for (auto* x : {&c.p, &c.t, &c.td, &c.h}) x->clear();
        walk_ground_column(
            psfc_hpa, nz, [&](std::size_t k) { return LevelPlace{c.raw_p[k], c.raw_h[k]}; },
            [&](std::size_t k, double p, double h) {
                c.p.push_back(p);
                c.t.push_back(c.raw_t[k]);
                c.td.push_back(c.raw_td[k]);
                c.h.push_back(h);
            });
        // The lift holds views of these vectors, so it is made after the last push_back, which
        // could move their storage, and the column must stay untouched until it is lifted.
        // Everything is in hPa and Celsius because begin_lift judges the units of the whole column
        // by its surface values.
        lifts[l] = {c.p, c.t, c.td, c.h, psfc_hpa, in.t2_k[point] - thermo::kCelsiusOffset,
                    dewpoint_from_mixing_ratio(psfc_hpa, in.q2_kgkg[point])};
    }
}

}  // namespace

CapeCinGrids compute_cape_cin_from(PressureSource pressure, std::span<const double> temperature_c,
                                   std::span<const double> qvapor_kgkg, std::span<const double> height_agl_m,
                                   std::span<const double> psfc_pa, std::span<const double> t2_k,
                                   std::span<const double> q2_kgkg, std::size_t nx, std::size_t ny, std::size_t nz,
                                   std::string_view parcel_kind, std::optional<double> cap_height_m) {
    const Inputs in{pressure, temperature_c, qvapor_kgkg, height_agl_m, psfc_pa, t2_k, q2_kgkg, nx * ny, nz};
    CapeCinGrids out(in.plane);
    parallel::for_each_range(in.plane, [&](std::size_t begin, std::size_t end) {
        // The columns of a task are lifted a batch at a time, side by side.
        std::array<Column, kBatch> columns;
        // Kept outside the loop so that the vectors reuse their capacity over the batches, and
        // local to the task so that threads share none.
        std::array<thermo::CapeCinScratch, kBatch> scratch;
        std::array<thermo::CapeCinColumn, kBatch> lifts;
        std::array<thermo::CapeCinResult, kBatch> results;
        for (std::size_t first = begin; first < end; first += kBatch) {
            const std::size_t count = std::min(kBatch, end - first);
            load_columns(in, first, count, columns.data(), lifts.data());
            // The depths are in hPa: 100 for the "ml" mixed layer, 300 for the "mu" search;
            // another kind lifts the surface parcel. Columns may finish in any order, but
            // results[l] still belongs to lifts[l].
            thermo::cape_cin_core_lanes({lifts.data(), count}, 100.0, 300.0, cap_height_m, parcel_kind,
                                        {scratch.data(), count}, {results.data(), count});
            for (std::size_t l = 0; l < count; ++l) out.set(first + l, results[l]);
        }
        // The number of columns written; run_ranges sums these counts and throws if they do not
        // add up to the plane.
        return end - begin;
    });
    return out;
}

CapeCinGrids compute_cape_cin(std::span<const double> pressure_pa, std::span<const double> temperature_c,
                              std::span<const double> qvapor_kgkg, std::span<const double> height_agl_m,
                              std::span<const double> psfc_pa, std::span<const double> t2_k,
                              std::span<const double> q2_kgkg, std::size_t nx, std::size_t ny, std::size_t nz,
                              std::string_view parcel_kind, std::optional<double> cap_height_m) {
    // Both flags are set: the pressure has a value per grid point and is in Pa.
    return compute_cape_cin_from({pressure_pa, true, true}, temperature_c, qvapor_kgkg, height_agl_m,
                                 psfc_pa, t2_k, q2_kgkg, nx, ny, nz, parcel_kind, cap_height_m);
}

}  // namespace kelvane_math::composite
