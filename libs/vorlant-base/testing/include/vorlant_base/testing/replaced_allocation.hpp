#pragma once
// Replaces every form of the global operator new and delete (plain, array,
// aligned, non-throwing, sized) with malloc and free, and tells the test of
// each allocation through observe_allocation, which the including test
// defines. Include it in one source file of a test program only.
//
// All forms, not only the plain ones: a form left out is served by the
// library's own operator (or by a sanitizer's), and memory it hands out is
// freed by the replaced delete, or the other way round. std::stable_sort's
// buffer comes from the non-throwing new and goes back through the plain
// delete, which AddressSanitizer reports as a mismatched pair.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vorlant_base::testing {

// Called with the size of every allocation, on the allocating thread.
void observe_allocation(std::size_t bytes) noexcept;

namespace detail {

inline void* allocate(std::size_t bytes) noexcept {
    observe_allocation(bytes);
    return std::malloc(bytes != 0 ? bytes : 1);
}

inline void* allocate(std::size_t bytes, std::align_val_t alignment) noexcept {
    observe_allocation(bytes);
    const std::size_t a = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    void* p = nullptr;
    return posix_memalign(&p, a, bytes != 0 ? bytes : 1) == 0 ? p : nullptr;
}

}  // namespace detail
}  // namespace vorlant_base::testing

// malloc and free pair up in the replacements below; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    if (void* p = vorlant_base::testing::detail::allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = vorlant_base::testing::detail::allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = vorlant_base::testing::detail::allocate(n, a)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
    if (void* p = vorlant_base::testing::detail::allocate(n, a)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return vorlant_base::testing::detail::allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return vorlant_base::testing::detail::allocate(n);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return vorlant_base::testing::detail::allocate(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return vorlant_base::testing::detail::allocate(n, a);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
