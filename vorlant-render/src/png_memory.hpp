#pragma once

#include <cstdint>
#include <vector>

namespace vorlant_render::detail {

// The memory of a map's PNG file once written, kept for the thread's next
// encode: a map's file is 1-2 MB, above the allocator's mmap threshold when
// several arenas draw, so each file was written on fresh pages (a fault per
// 4 KiB, handed back to the system when freed). Only the largest one is
// kept; its contents are never read.
void keep_png_memory(std::vector<std::uint8_t>&& bytes) noexcept;

}  // namespace vorlant_render::detail
