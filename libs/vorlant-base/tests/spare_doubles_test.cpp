// The lists of doubles one step hands on to the next: what is kept, what an
// ask gets, and that a kept list comes back empty.

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "vorlant_base/spare_doubles.hpp"

namespace {

using vorlant_base::give_back_doubles;
using vorlant_base::kMostSpareDoubles;
using vorlant_base::kSpareDoublesMinBytes;
using vorlant_base::spare_doubles_kept;
using vorlant_base::take_spare_doubles;

constexpr std::size_t kGrid = kSpareDoublesMinBytes / sizeof(double);  // the smallest list kept

// A list with room for exactly `n` doubles, holding `n` values (its pages
// untouched beyond the first few: reserve only maps them).
std::vector<double> list_of(std::size_t n) {
    std::vector<double> v;
    v.reserve(n);
    v.assign(4, 1.5);
    return v;
}

// Empties the process's store: kMostSpareDoubles lists of one odd size push
// out whatever an earlier test left, then are taken.
void drain() {
    for (std::size_t k = 0; k < kMostSpareDoubles; ++k) give_back_doubles(list_of(3 * kGrid + 1));
    while (spare_doubles_kept() > 0) ASSERT_GE(take_spare_doubles(3 * kGrid + 1).capacity(), 3 * kGrid + 1);
}

TEST(SpareDoubles, AnAskGetsTheSmallestKeptListThatFitsIt) {
    struct Case {
        const char* what;
        std::vector<std::size_t> given;  // rooms given back, in order
        std::size_t ask;
        std::size_t room;  // of the list taken; 0: none
    };
    const std::vector<Case> cases{
        {"the same size", {kGrid}, kGrid, kGrid},
        {"a smaller ask that fills half of it", {2 * kGrid}, kGrid, 2 * kGrid},
        {"an ask that fills less than half", {2 * kGrid}, kGrid - 1, 0},
        {"an ask larger than every list", {kGrid, 2 * kGrid}, 2 * kGrid + 1, 0},
        {"the smallest of those that fit", {4 * kGrid, 2 * kGrid, 3 * kGrid}, 2 * kGrid, 2 * kGrid},
        // A list of a small grid would hold its room for nothing.
        {"a list below the least kept", {kGrid - 1}, kGrid - 1, 0},
        {"nothing asked", {kGrid}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drain();
        for (const std::size_t room : c.given) give_back_doubles(list_of(room));
        const std::vector<double> taken = take_spare_doubles(c.ask);
        EXPECT_EQ(taken.capacity(), c.room);
        // What it held is gone: it is as empty as a fresh list.
        EXPECT_TRUE(taken.empty());
    }
    drain();
}

TEST(SpareDoubles, TheListKeptLongestGoesWhenTheStoreIsFull) {
    drain();
    // One list more than is kept: the first (the odd one) goes.
    give_back_doubles(list_of(kGrid + 7));
    for (std::size_t k = 0; k < kMostSpareDoubles; ++k) give_back_doubles(list_of(kGrid));
    EXPECT_EQ(spare_doubles_kept(), kMostSpareDoubles);
    for (std::size_t k = 0; k < kMostSpareDoubles; ++k) EXPECT_EQ(take_spare_doubles(kGrid).capacity(), kGrid);
    EXPECT_EQ(take_spare_doubles(kGrid + 7).capacity(), 0u);
    EXPECT_EQ(spare_doubles_kept(), 0u);
}

TEST(SpareDoubles, TheListTakenIsTheOneGivenBack) {
    drain();
    std::vector<double> v = list_of(kGrid);
    const double* const at = v.data();
    give_back_doubles(std::move(v));
    EXPECT_TRUE(v.empty());
    const std::vector<double> taken = take_spare_doubles(kGrid);
    EXPECT_EQ(taken.data(), at);
    EXPECT_EQ(spare_doubles_kept(), 0u);
}

}  // namespace
