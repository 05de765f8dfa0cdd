#pragma once
// Order statistics of a grid's values without sorting or copying them.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorlant_render::detail {

// A finite value's key in the order of the values: the unsigned integers of
// its bits with the sign bit flipped for positive values and every bit for
// negative ones (-0 comes just before +0; no NaN or infinity is keyed).
template <class F>
auto order_key(F v) {
    using U = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
    constexpr U kSign = U{1} << (sizeof(U) * 8 - 1);
    const U u = std::bit_cast<U>(v);
    return (u & kSign) ? U(~u) : U(u | kSign);
}

// The value of a key made by order_key.
template <class F, class U>
F from_order_key(U key) {
    constexpr U kSign = U{1} << (sizeof(U) * 8 - 1);
    return std::bit_cast<F>((key & kSign) ? U(key & ~kSign) : U(~key));
}

// The values at the two ranks (counted from 0 upward) that `ranks` gives for
// the count of finite values of v, where sorting those values would put them, found digit by
// digit of their keys (16 bits at a time, the highest first): the first pass
// counts every finite value by its highest digit, each later one the values
// whose key begins as the wanted one's does so far. No copy of the values is
// made. Nothing when no value is finite.
template <class F, class Ranks>
std::optional<std::pair<double, double>> two_order_statistics(const F* v, std::size_t n, Ranks ranks) {
    using U = decltype(order_key(F{}));
    constexpr int kDigit = 16, kBits = sizeof(U) * 8;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigit;
    std::vector<std::size_t> counts(2 * kBuckets);
    std::size_t finite = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!std::isfinite(v[k])) continue;
        ++finite;
        ++counts[std::size_t(order_key(v[k]) >> (kBits - kDigit))];
    }
    if (finite == 0) return std::nullopt;
    std::size_t rank[2];
    std::tie(rank[0], rank[1]) = ranks(finite);
    U prefix[2] = {0, 0};
    // rank[w] within the counts of its digit, that digit added to its prefix.
    const auto settle = [&](int w, const std::size_t* c, int shift) {
        std::size_t d = 0;
        while (rank[w] >= c[d]) rank[w] -= c[d++];
        prefix[w] |= U(d) << shift;
    };
    settle(0, counts.data(), kBits - kDigit);
    settle(1, counts.data(), kBits - kDigit);
    for (int shift = kBits - 2 * kDigit; shift >= 0; shift -= kDigit) {
        std::fill(counts.begin(), counts.end(), 0);
        const int above = shift + kDigit;  // the digits found so far are the key's bits from here up
        const U head_a = prefix[0] >> above, head_b = prefix[1] >> above;
        for (std::size_t k = 0; k < n; ++k) {
            if (!std::isfinite(v[k])) continue;
            const U key = order_key(v[k]);
            const U head = key >> above;
            const std::size_t digit = std::size_t(key >> shift) & (kBuckets - 1);
            if (head == head_a) ++counts[digit];
            if (head == head_b) ++counts[kBuckets + digit];
        }
        settle(0, counts.data(), shift);
        settle(1, counts.data() + kBuckets, shift);
    }
    return std::pair{double(from_order_key<F>(prefix[0])), double(from_order_key<F>(prefix[1]))};
}

}  // namespace vorlant_render::detail
