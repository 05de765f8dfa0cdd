#include "vorlant_products/common/processors.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

namespace vorlant_products::common {

std::optional<std::size_t> usable_processor_count() {
    // The mask is sized for the configured processors, and grown when the
    // kernel's is larger (EINVAL).
    const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
    for (std::size_t cpus = std::max<long>(configured, 1024); cpus <= (std::size_t{1} << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> owned(set, [](cpu_set_t* s) { CPU_FREE(s); });
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        if (::sched_getaffinity(0, bytes, set) == 0) {
            const int count = CPU_COUNT_S(bytes, set);
            if (count > 0) return static_cast<std::size_t>(count);
            break;
        }
        if (errno != EINVAL) break;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online <= 0) return std::nullopt;
    return static_cast<std::size_t>(online);
}

std::optional<std::uint64_t> address_space_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::size_t fitted_arena_count(std::optional<std::size_t> cpus, std::optional<std::uint64_t> limit) {
    std::size_t arenas = std::max<std::size_t>(cpus.value_or(1), 1);
    if (limit) {
        // Chosen because each arena holds on to 64 MiB heaps of address
        // space, reserved whole, while an hour's maps need room for buffers
        // of tens of megabytes beside them.
        constexpr std::uint64_t kPerArena = std::uint64_t{512} << 20;
        arenas = std::min<std::size_t>(arenas, std::max<std::uint64_t>(*limit / kPerArena, 1));
    }
    return arenas;
}

std::optional<std::size_t> fitted_mmap_threshold(std::size_t arenas, const char* malloc_variable,
                                                 const char* tunables) {
    // Threads sharing one arena take up each other's freed blocks.
    if (arenas < 2 || malloc_variable != nullptr) return std::nullopt;
    if (tunables != nullptr && std::string_view(tunables).find("glibc.malloc.mmap_threshold") != std::string_view::npos) {
        return std::nullopt;
    }
    return kMapBufferMmapThreshold;
}

void fit_allocator_to_processors() noexcept {
    static std::once_flag once;
    try {
        std::call_once(once, [] {
            const std::size_t arenas = fitted_arena_count(usable_processor_count(), address_space_limit());
            if (std::getenv("MALLOC_ARENA_MAX") == nullptr) {
                (void)::mallopt(M_ARENA_MAX, static_cast<int>(std::min<std::size_t>(arenas, 1024)));
            }
            if (const auto threshold =
                    fitted_mmap_threshold(arenas, std::getenv("MALLOC_MMAP_THRESHOLD_"), std::getenv("GLIBC_TUNABLES"))) {
                (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(*threshold));
            }
        });
    } catch (...) {
        // call_once reports a system error as an exception; the allocator
        // then keeps its defaults.
    }
}

void return_free_memory() noexcept { (void)::malloc_trim(0); }

}  // namespace vorlant_products::common
