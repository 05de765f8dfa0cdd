#pragma once
// Grid-size lists of doubles that one step of a process is done with, kept
// for the next step that needs one. The first map of a process touches
// every page of its working lists for the first time, and the kernel clears
// each fresh page before handing it out: on an HRRR grid (1.9 million
// points, 15 MB of doubles) the unpacking of a file's messages frees four
// such lists just before the projected map and the highs-and-lows search
// ask for four of the same size. A list taken here is empty, as a fresh one
// is: what it held is gone, only its room (pages already backed) stays.
// Every function is safe to call from any thread and throws nothing.

#include <cstddef>
#include <vector>

#include "vorlant_base/memory.hpp"

namespace vorlant_base {

// Lists with room for fewer bytes than this are left to the allocator.
inline constexpr std::size_t kSpareDoublesMinBytes = kHugePageHintBytes;
// At most this many lists are kept, and at most this many bytes in all:
// what a map of the largest common grids hands on, not a cache.
inline constexpr std::size_t kMostSpareDoubles = 4;
inline constexpr std::size_t kMostSpareDoublesBytes = std::size_t{256} << 20;

// Keeps the room of `list` for a later take_spare_doubles (it is left
// empty). A list too small or too large to keep, or one that does not fit
// beside the kept ones, is freed; when kMostSpareDoubles are kept, the one
// kept longest is freed first.
void give_back_doubles(std::vector<double>&& list) noexcept;

// An empty list with room for `n` doubles or more: the kept one with the
// least room that fits, taken out; else an empty list with no room.
[[nodiscard]] std::vector<double> take_spare_doubles(std::size_t n) noexcept;

// The number of lists kept now (for tests).
[[nodiscard]] std::size_t spare_doubles_kept() noexcept;

}  // namespace vorlant_base
