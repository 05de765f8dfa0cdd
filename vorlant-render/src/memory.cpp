/*
 * Splits a buffer's address range at 2 MiB boundaries and populates the pieces' pages from
 * parallel TBB tasks, no two pieces overlapping.
 */
#include "vorlant_render/memory.hpp"

#include <algorithm>
#include <cstdint>

#include <tbb/parallel_for.h>

#include "vorlant_base/memory.hpp"

namespace vorlant_render {

void populate_in_parallel(void* data, std::size_t bytes) {
    // Pieces of 2 MiB on 2 MiB boundaries: whole pages, huge or not.
    constexpr std::uintptr_t kPiece = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const auto end = begin + bytes;
    const std::uintptr_t first = begin & ~(kPiece - 1);
    tbb::parallel_for(std::uintptr_t{0}, (end - first + kPiece - 1) / kPiece, [&](std::uintptr_t c) {
        // The clamps trim the end pieces to the buffer: 2 MiB starting at address 3 MiB gives two
        // pieces, 3 to 4 and 4 to 5 MiB.
        const std::uintptr_t from = std::max(begin, first + c * kPiece), to = std::min(end, first + (c + 1) * kPiece);
        vorlant_base::populate_pages(reinterpret_cast<void*>(from), to - from);
    });
}

}  // namespace vorlant_render
