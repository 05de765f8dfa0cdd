#pragma once
// Large download buffers ask for transparent huge pages: filling hundreds of
// megabytes page by page costs more in page faults than the transfer itself.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace kelvane_core::download::detail {

inline void advise_huge_pages(void* data, std::size_t size) noexcept {
    constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
    if (size < 4 * kHuge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace kelvane_core::download::detail
