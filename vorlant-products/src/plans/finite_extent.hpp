#pragma once
// The least and greatest values of grid-sized float lists over the points
// where every list is finite: the extent of a grid's coordinates, the range of
// a field's values. Read eight points abreast in vectors without a branch per
// point, and equal to a pass point by point that widens each float to double
// and keeps the first of tied extremes.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace vorlant_products::detail {

template <std::size_t N>
struct FiniteExtent {
    // Infinite (low +inf, high -inf) while no point counts.
    std::array<double, N> low, high;

    FiniteExtent() {
        low.fill(std::numeric_limits<double>::infinity());
        high.fill(-std::numeric_limits<double>::infinity());
    }
    bool any() const { return std::isfinite(low[0]); }
    // `later` is of points after this one's: ties keep this one's.
    void join(const FiniteExtent& later) {
        for (std::size_t l = 0; l < N; ++l) {
            low[l] = std::min(low[l], later.low[l]);
            high[l] = std::max(high[l], later.high[l]);
        }
    }
};

// Points [begin, end) one after another.
template <std::size_t N>
FiniteExtent<N> finite_extent_in_order(const std::array<const float*, N>& lists, std::size_t begin, std::size_t end,
                                       FiniteExtent<N> e = {}) {
    for (std::size_t i = begin; i < end; ++i) {
        bool finite = true;
        for (std::size_t l = 0; l < N; ++l) finite = finite && std::isfinite(lists[l][i]);
        if (!finite) continue;
        for (std::size_t l = 0; l < N; ++l) {
            const double v = lists[l][i];
            e.low[l] = std::min(e.low[l], v);
            e.high[l] = std::max(e.high[l], v);
        }
    }
    return e;
}

// The same, in two vectors of four lanes (the compiler's vector extension):
// floats compare as the doubles they widen to, and a point with a value that
// is not finite offers the lanes nothing. Lanes lose the order of ties, and
// 0 and -0 are the only ties that differ: a range whose extreme is a zero is
// read again in order.
template <std::size_t N>
FiniteExtent<N> finite_extent(const std::array<const float*, N>& lists, std::size_t begin, std::size_t end) {
    using Floats = float __attribute__((vector_size(16)));
    using Mask = std::int32_t __attribute__((vector_size(16)));
    constexpr std::size_t kFour = sizeof(Floats) / sizeof(float);
    const auto chosen = [](Mask m, Floats a, Floats b) {
        return reinterpret_cast<Floats>((m & reinterpret_cast<Mask>(a)) | (~m & reinterpret_cast<Mask>(b)));
    };
    const Floats inf = Floats{} + std::numeric_limits<float>::infinity();
    Floats low[N][2], high[N][2];
    for (std::size_t l = 0; l < N; ++l) {
        for (std::size_t h = 0; h < 2; ++h) {
            low[l][h] = inf;
            high[l][h] = -inf;
        }
    }
    std::size_t i = begin;
    for (; i + 2 * kFour <= end; i += 2 * kFour) {
        for (std::size_t h = 0; h < 2; ++h) {
            Floats v[N];
            Mask ok = Mask{} - 1;
            for (std::size_t l = 0; l < N; ++l) {
                std::memcpy(&v[l], lists[l] + i + h * kFour, sizeof v[l]);
                ok &= (v[l] - v[l]) == 0.0f;  // 0 for a finite value, NaN otherwise
            }
            for (std::size_t l = 0; l < N; ++l) {
                const Floats down = chosen(ok, v[l], inf), up = chosen(ok, v[l], -inf);
                low[l][h] = chosen(down < low[l][h], down, low[l][h]);
                high[l][h] = chosen(high[l][h] < up, up, high[l][h]);
            }
        }
    }
    FiniteExtent<N> e;
    for (std::size_t h = 0; h < 2; ++h) {
        for (std::size_t k = 0; k < kFour; ++k) {
            FiniteExtent<N> lane;
            for (std::size_t l = 0; l < N; ++l) {
                lane.low[l] = low[l][h][k];
                lane.high[l] = high[l][h][k];
            }
            e.join(lane);
        }
    }
    e = finite_extent_in_order(lists, i, end, e);
    for (std::size_t l = 0; l < N; ++l) {
        if (e.low[l] == 0.0 || e.high[l] == 0.0) return finite_extent_in_order(lists, begin, end);
    }
    return e;
}

}  // namespace vorlant_products::detail
