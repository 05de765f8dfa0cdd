#pragma once
// Doubles side by side (sixteen unless a caller asks for fewer), and the exp
// and log that the parcel lifts (the moist adiabat, the entraining parcel)
// evaluate on them. A pack is built from native vectors V (GCC vector extensions): pairs
// of doubles on a plain x86-64 build (SSE2) or on Arm (NEON), fours where the
// processor has AVX2 and FMA (see use_avx2). Every operation on a pack is
// its vectors' operations written one after another, so that the processor
// overlaps their latencies. exp and log stay within an ulp of the C
// library's over the arguments the lift meets; callers send anything else
// (NaN, zero, huge values) to the library.

#include <atomic>
#include <bit>
#include <cstdint>

// Passing packs of 32-byte vectors by value changes no ABI that matters:
// everything here is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kelvane_math::thermo::simd {

using v2d = double __attribute__((vector_size(16)));
using v4d = double __attribute__((vector_size(32)));

// The integer vectors of the same shape: masks and bit patterns.
template <class V>
struct Integers;
template <>
struct Integers<v2d> {
    using Mask = std::int64_t __attribute__((vector_size(16)));
    using Bits = std::uint64_t __attribute__((vector_size(16)));
};
template <>
struct Integers<v4d> {
    using Mask = std::int64_t __attribute__((vector_size(32)));
    using Bits = std::uint64_t __attribute__((vector_size(32)));
};

inline constexpr int kWidth = 16;

#define KELVANE_INLINE [[gnu::always_inline]] inline
#define KELVANE_EACH _Pragma("GCC unroll 16") for (int i = 0; i < kVectors; ++i)

// W doubles (a multiple of V's width) in vectors of type V.
template <class V, int W = kWidth>
struct Pack {
    static constexpr int kLanes = sizeof(V) / sizeof(double);
    static constexpr int kVectors = W / kLanes;
    using Mask = typename Integers<V>::Mask;
    using Bits = typename Integers<V>::Bits;

    V v[kVectors];

    KELVANE_INLINE double& operator[](int l) { return v[l / kLanes][l % kLanes]; }
    KELVANE_INLINE double operator[](int l) const { return v[l / kLanes][l % kLanes]; }

    KELVANE_INLINE static Pack splat(double x) {
        Pack r;
        KELVANE_EACH r.v[i] = V{} + x;
        return r;
    }
};

// W 64-bit masks (all ones where true), one per lane of a Pack<V, W>.
template <class V, int W = kWidth>
struct MaskPack {
    using Mask = typename Pack<V, W>::Mask;
    static constexpr int kLanes = Pack<V, W>::kLanes;
    static constexpr int kVectors = Pack<V, W>::kVectors;
    Mask v[kVectors];
};

#define KELVANE_PACK_BINARY(op)                                                       \
    template <class V, int W>                                                         \
    KELVANE_INLINE Pack<V, W> operator op(const Pack<V, W>& a, const Pack<V, W>& b) { \
        constexpr int kVectors = Pack<V, W>::kVectors;                                \
        Pack<V, W> r;                                                                 \
        KELVANE_EACH r.v[i] = a.v[i] op b.v[i];                                       \
        return r;                                                                     \
    }                                                                                 \
    template <class V, int W>                                                         \
    KELVANE_INLINE Pack<V, W> operator op(const Pack<V, W>& a, double b) {            \
        return a op Pack<V, W>::splat(b);                                             \
    }                                                                                 \
    template <class V, int W>                                                         \
    KELVANE_INLINE Pack<V, W> operator op(double a, const Pack<V, W>& b) {            \
        return Pack<V, W>::splat(a) op b;                                             \
    }
KELVANE_PACK_BINARY(+)
KELVANE_PACK_BINARY(-)
KELVANE_PACK_BINARY(*)
KELVANE_PACK_BINARY(/)
#undef KELVANE_PACK_BINARY

template <class V, int W>
KELVANE_INLINE Pack<V, W> operator-(const Pack<V, W>& a) {
    constexpr int kVectors = Pack<V, W>::kVectors;
    Pack<V, W> r;
    KELVANE_EACH r.v[i] = -a.v[i];
    return r;
}

#define KELVANE_MASK_BINARY(op)                                                                   \
    template <class V, int W>                                                                     \
    KELVANE_INLINE MaskPack<V, W> operator op(const MaskPack<V, W>& a, const MaskPack<V, W>& b) { \
        constexpr int kVectors = Pack<V, W>::kVectors;                                            \
        MaskPack<V, W> r;                                                                         \
        KELVANE_EACH r.v[i] = a.v[i] op b.v[i];                                                   \
        return r;                                                                                 \
    }
KELVANE_MASK_BINARY(&)
KELVANE_MASK_BINARY(|)
#undef KELVANE_MASK_BINARY

template <class V, int W>
KELVANE_INLINE MaskPack<V, W> operator~(const MaskPack<V, W>& a) {
    constexpr int kVectors = Pack<V, W>::kVectors;
    MaskPack<V, W> r;
    KELVANE_EACH r.v[i] = ~a.v[i];
    return r;
}

#define KELVANE_PACK_COMPARE(name, op)                                             \
    template <class V, int W>                                                      \
    KELVANE_INLINE MaskPack<V, W> name(const Pack<V, W>& a, double b) {            \
        constexpr int kVectors = Pack<V, W>::kVectors;                             \
        MaskPack<V, W> r;                                                          \
        KELVANE_EACH r.v[i] = a.v[i] op b;                                         \
        return r;                                                                  \
    }                                                                              \
    template <class V, int W>                                                      \
    KELVANE_INLINE MaskPack<V, W> name(const Pack<V, W>& a, const Pack<V, W>& b) { \
        constexpr int kVectors = Pack<V, W>::kVectors;                             \
        MaskPack<V, W> r;                                                          \
        KELVANE_EACH r.v[i] = a.v[i] op b.v[i];                                    \
        return r;                                                                  \
    }
KELVANE_PACK_COMPARE(greater, >)
KELVANE_PACK_COMPARE(greater_equal, >=)
KELVANE_PACK_COMPARE(less, <)
KELVANE_PACK_COMPARE(less_equal, <=)
#undef KELVANE_PACK_COMPARE

// mask ? a : b, lane by lane.
template <class V, int W>
KELVANE_INLINE Pack<V, W> select(const MaskPack<V, W>& m, const Pack<V, W>& a, const Pack<V, W>& b) {
    using Mask = typename Pack<V, W>::Mask;
    constexpr int kVectors = Pack<V, W>::kVectors;
    Pack<V, W> r;
    KELVANE_EACH r.v[i] = (V)((m.v[i] & (Mask)a.v[i]) | (~m.v[i] & (Mask)b.v[i]));
    return r;
}

template <class V, int W>
KELVANE_INLINE Pack<V, W> abs(const Pack<V, W>& a) {
    using Mask = typename Pack<V, W>::Mask;
    constexpr int kVectors = Pack<V, W>::kVectors;
    Pack<V, W> r;
    KELVANE_EACH r.v[i] = (V)((Mask)a.v[i] & 0x7fffffffffffffffLL);
    return r;
}

template <class V, int W>
KELVANE_INLINE bool lane(const MaskPack<V, W>& m, int l) {
    return m.v[l / Pack<V, W>::kLanes][l % Pack<V, W>::kLanes] != 0;
}

template <class V, int W>
KELVANE_INLINE bool all(const MaskPack<V, W>& m) {
    for (int l = 0; l < W; ++l) {
        if (!lane(m, l)) return false;
    }
    return true;
}

// True where exp_pack and log_pack may be used: exp arguments within ±700,
// log arguments positive, normal and below 2^1000.
template <class V, int W>
KELVANE_INLINE MaskPack<V, W> exp_safe(const Pack<V, W>& x) {
    return greater(x, -700.0) & less(x, 700.0);
}
template <class V, int W>
KELVANE_INLINE MaskPack<V, W> log_safe(const Pack<V, W>& x) {
    return greater(x, 0x1p-1000) & less(x, 0x1p1000);
}

inline constexpr double kLn2Hi = 6.93147180369123816490e-01;  // trailing bits zero: k * kLn2Hi is exact
inline constexpr double kLn2Lo = 1.90821492927058770002e-10;

// x = k ln2 + r, |r| <= ln2/2; exp(r) from its Taylor series to r^13
// (truncation below 5e-18) by Horner's rule, then scaled by 2^k through the
// exponent bits.
template <class V, int W>
KELVANE_INLINE Pack<V, W> exp_pack(const Pack<V, W>& x) {
    using Mask = typename Pack<V, W>::Mask;
    constexpr int kVectors = Pack<V, W>::kVectors;
    constexpr double kLog2e = 1.4426950408889634;
    constexpr double kShift = 0x1.8p52;
    const Pack<V, W> kd = x * kLog2e + kShift;
    const Pack<V, W> kf = kd - kShift;
    const Pack<V, W> r = (x - kf * kLn2Hi) - kf * kLn2Lo;
    Pack<V, W> q = Pack<V, W>::splat(1.0 / 6227020800.0);
    q = q * r + 1.0 / 479001600.0;
    q = q * r + 1.0 / 39916800.0;
    q = q * r + 1.0 / 3628800.0;
    q = q * r + 1.0 / 362880.0;
    q = q * r + 1.0 / 40320.0;
    q = q * r + 1.0 / 5040.0;
    q = q * r + 1.0 / 720.0;
    q = q * r + 1.0 / 120.0;
    q = q * r + 1.0 / 24.0;
    q = q * r + 1.0 / 6.0;
    q = q * r + 0.5;
    const Pack<V, W> em1 = r + r * r * q;
    Pack<V, W> scale;
    KELVANE_EACH {
        const Mask k = (Mask)kd.v[i] - std::bit_cast<std::int64_t>(kShift);
        scale.v[i] = (V)((k + 1023) << 52);
    }
    return (1.0 + em1) * scale;
}

// x = 2^e m with m in [sqrt(1/2), sqrt(2)); with f = m - 1 and
// s = f/(2 + f), log(m) = 2 atanh(s) = f - f²/2 + s (f²/2 + R(s²)), R the
// classic minimax fit of the atanh series (error below 2^-58).
template <class V, int W>
KELVANE_INLINE Pack<V, W> log_pack(const Pack<V, W>& x) {
    using Mask = typename Pack<V, W>::Mask;
    using Bits = typename Pack<V, W>::Bits;
    constexpr int kVectors = Pack<V, W>::kVectors;
    constexpr double kLg1 = 6.666666666666735130e-01, kLg2 = 3.999999999940941908e-01,
                     kLg3 = 2.857142874366239149e-01, kLg4 = 2.222219843214978396e-01,
                     kLg5 = 1.818357216161805012e-01, kLg6 = 1.531383769920937332e-01,
                     kLg7 = 1.479819860511658591e-01;
    Pack<V, W> m, ed;
    KELVANE_EACH {
        const Mask bits = (Mask)x.v[i];
        Mask e = (Mask)((Bits)bits >> 52) - 1023;
        V mi = (V)((bits & 0x000fffffffffffffLL) | 0x3ff0000000000000LL);
        const Mask big = mi > 1.4142135623730951;  // -1 where true
        mi = (V)((big & (Mask)(mi * 0.5)) | (~big & (Mask)mi));
        e -= big;
        m.v[i] = mi;
        // e as a double: its bits added to those of 1.5 * 2^52.
        ed.v[i] = (V)(e + std::bit_cast<std::int64_t>(0x1.8p52)) - 0x1.8p52;
    }
    const Pack<V, W> f = m - 1.0;
    const Pack<V, W> s = f / (2.0 + f);
    const Pack<V, W> z = s * s;
    const Pack<V, W> w = z * z;
    const Pack<V, W> r = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7))) + w * (kLg2 + w * (kLg4 + w * kLg6));
    const Pack<V, W> hfsq = 0.5 * f * f;
    return ed * kLn2Hi - ((hfsq - (s * (hfsq + r) + ed * kLn2Lo)) - f);
}

#undef KELVANE_EACH

// Set by the tests to run the baseline packs on a processor that has wider
// ones, so that both are checked.
inline std::atomic<bool>& baseline_only() {
    static std::atomic<bool> flag{false};
    return flag;
}

// The widest packs this processor runs: on x86-64 with GCC, code built for
// AVX2 and FMA (functions marked KELVANE_AVX2) when the processor has them.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KELVANE_AVX2 __attribute__((target("avx2,fma")))
inline bool use_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes && !baseline_only().load(std::memory_order_relaxed);
}
#else
inline bool use_avx2() { return false; }
#endif

}  // namespace kelvane_math::thermo::simd

#pragma GCC diagnostic pop
