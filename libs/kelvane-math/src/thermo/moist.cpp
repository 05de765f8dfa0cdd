// The moist adiabat: fourth-order Runge-Kutta of the saturated lapse rate,
// several paths at once.

#include <algorithm>
#include <cmath>

#include "kernels_simd.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace kelvane_math::thermo {

namespace detail {

// Moves to the next step that needs integrating, writing the outputs of the
// steps that do not; false when the path is complete.
bool MoistLanes::Lane::advance() {
    while (++i < size) {
        const double dp = p[i] - p[i - 1];
        if (std::fabs(dp) < 1e-10) {
            out[i] = out[i - 1];
            continue;
        }
        const double steps = std::max(std::floor(std::fabs(dp) / 5.0), 4.0);
        // A non-finite pressure (or one so far off that the substeps could not
        // be counted) leaves nothing to integrate along.
        if (!(steps <= 1e7)) {
            t = std::nan("");
            out[i] = t;
            continue;
        }
        n = static_cast<long>(steps);
        h = dp / steps;
        s = 0;
        return true;
    }
    return false;
}

bool MoistLanes::start(const MoistPath& path, std::size_t tag) {
    if (path.pressures_hpa.empty()) return false;
    path.out[0] = path.t0_c;
    Lane lane{path.pressures_hpa.data(), path.pressures_hpa.size(), 0, path.out.data(), 0, 0, 0.0,
              path.t0_c + kCelsiusOffset, tag, true};
    if (!lane.advance()) return false;
    for (Lane& slot : lanes_) {
        if (!slot.busy) {
            slot = lane;
            ++active_;
            return true;
        }
    }
    return false;  // unreachable while has_free_lane() holds
}

template <class V>
KELVANE_INLINE std::size_t MoistLanes::step_with(std::size_t* done) {
    using P = simd::Pack<V>;
    static_assert(kLanes == simd::kWidth);
    P ps, h, t;
    for (std::size_t l = 0; l < kLanes; ++l) {
        const Lane& lane = lanes_[l];
        // Idle lanes compute on harmless values and are ignored.
        const int at = static_cast<int>(l);
        ps[at] = lane.busy ? lane.p[lane.i - 1] + static_cast<double>(lane.s) * lane.h : 500.0;
        h[at] = lane.busy ? lane.h : -1.0;
        t[at] = lane.busy ? lane.t : 280.0;
    }
    // The classical fourth-order Runge-Kutta stages.
    const P k1 = moist_rate_pack(ps, t);
    const P k2 = moist_rate_pack(ps + 0.5 * h, t + 0.5 * h * k1);
    const P k3 = moist_rate_pack(ps + 0.5 * h, t + 0.5 * h * k2);
    const P k4 = moist_rate_pack(ps + h, t + h * k3);
    t = t + h / 6.0 * (k1 + 2.0 * k2 + 2.0 * k3 + k4);

    std::size_t completed = 0;
    for (std::size_t l = 0; l < kLanes; ++l) {
        Lane& lane = lanes_[l];
        if (!lane.busy) continue;
        lane.t = t[static_cast<int>(l)];
        if (++lane.s < lane.n) continue;
        lane.out[lane.i] = lane.t - kCelsiusOffset;
        if (lane.advance()) continue;
        lane.busy = false;
        --active_;
        done[completed++] = lane.tag;
    }
    return completed;
}

#ifdef KELVANE_AVX2
KELVANE_AVX2 std::size_t MoistLanes::step_avx2(std::size_t* done) { return step_with<simd::v4d>(done); }
#endif

std::size_t MoistLanes::step(std::size_t* done) {
#ifdef KELVANE_AVX2
    if (simd::use_avx2()) return step_avx2(done);
#endif
    return step_with<simd::v2d>(done);
}

}  // namespace detail

void moist_lapse_into(std::span<const double> p, double t0_c, std::span<double> out) {
    detail::MoistLanes lanes;
    if (!lanes.start({p, t0_c, out}, 0)) return;
    std::size_t done[detail::MoistLanes::kLanes];
    while (lanes.active() > 0) lanes.step(done);
}

std::vector<double> moist_lapse(std::span<const double> p, double t0_c) {
    std::vector<double> out(p.size());
    moist_lapse_into(p, t0_c, out);
    return out;
}

}  // namespace kelvane_math::thermo
