#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "vorlant_base/compact.hpp"
#include "vorlant_base/read_iterator.hpp"

namespace {

using vorlant_base::ReadIterator;

// Doubles read through a conversion, one source element per value.
struct Doubled {
    using source_type = double;
    using value_type = double;
    static constexpr std::size_t kStep = 1;
    double operator()(const double* at) const { return 2.0 * *at; }
};

// Little-endian u16 in unaligned bytes, two source bytes per value.
struct LittleU16 {
    using source_type = std::uint8_t;
    using value_type = std::uint16_t;
    static constexpr std::size_t kStep = 2;
    std::uint16_t operator()(const std::uint8_t* at) const { return std::uint16_t(at[0] | (at[1] << 8)); }
};

// Every step of the iterator agrees with indexing: an element count or an
// offset taken in source units instead of elements fills a vector of the
// wrong length or reads between elements.
template <class Read>
void check_walk(const typename Read::source_type* from, std::size_t n,
                const std::vector<typename Read::value_type>& expected) {
    using It = ReadIterator<Read>;
    const It first(from, Read{}), last(from + n * Read::kStep, Read{});
    ASSERT_EQ(last - first, static_cast<std::ptrdiff_t>(n));
    std::vector<typename Read::value_type> got;
    got.assign(first, last);
    EXPECT_EQ(got, expected);
    got.insert(got.end(), first + 1, last);
    EXPECT_EQ(got.size(), 2 * n - 1);
    for (std::size_t k = 0; k < n; ++k) {
        EXPECT_EQ(first[static_cast<std::ptrdiff_t>(k)], expected[k]);
        EXPECT_EQ(*(first + static_cast<std::ptrdiff_t>(k)), expected[k]);
        EXPECT_EQ(*(last - static_cast<std::ptrdiff_t>(n - k)), expected[k]);
    }
    It walk = last;
    --walk;
    EXPECT_EQ(*walk, expected.back());
    EXPECT_TRUE(first < walk && walk < last);
}

TEST(ReadIterator, StepsByElementsWhateverTheirSourceWidth) {
    const double doubles[] = {1.5, -2.0, 8.25};
    check_walk<Doubled>(doubles, 3, {3.0, -4.0, 16.5});
    // By hand: 0x0201 = 513, 0xff00 = 65280, 0x0007 = 7; one byte of offset
    // first so that the values sit unaligned.
    const std::uint8_t bytes[] = {0xaa, 0x01, 0x02, 0x00, 0xff, 0x07, 0x00};
    check_walk<LittleU16>(bytes + 1, 3, {513, 65280, 7});
}

// The compact reader's lists go through it: a list behind a one-byte
// boolean (every element unaligned) reads back as written, by list() and by
// list_into() over a vector that held other values.
TEST(ReadIterator, CompactListsReadBackUnaligned) {
    const std::vector<double> values{0.1, -3.5e300, 7.0};
    vorlant_base::compact::Writer w;
    w.boolean(true);
    w.list(values);
    const std::vector<std::uint8_t> bytes = std::move(w).take();
    vorlant_base::compact::Reader r(bytes);
    ASSERT_EQ(r.boolean(), true);
    std::vector<double> into{9.0, 9.0, 9.0, 9.0, 9.0};
    ASSERT_TRUE(r.list_into(into));
    EXPECT_EQ(into, values);
    vorlant_base::compact::Reader again(bytes);
    ASSERT_EQ(again.boolean(), true);
    EXPECT_EQ(again.list<double>(), values);
}

}  // namespace
