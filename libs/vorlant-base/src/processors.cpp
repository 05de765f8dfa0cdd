/*
 * Asks Linux how many processors the caller may run on, and how much address space the process may
 * use and already uses. Each function queries the system afresh and keeps no state between calls.
 * An absent result means that no figure could be had or, for the limit, that none is set.
 */
#include "vorlant_base/processors.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace vorlant_base {

std::optional<std::size_t> usable_processor_count() {
    // The mask is sized for the configured processors, and grown when the
    // kernel's is larger (EINVAL).
    const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
    // Starting from at least 1024 also covers a sysconf failure, which returns -1. The size then
    // doubles, 1024, 2048 and so on, up to 1048576.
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
        // Only EINVAL can be cured by a larger mask; after other errors the online count is used.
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

std::optional<std::uint64_t> address_space_in_use() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // "VmSize:\t  123456 kB"
        if (!line.starts_with("VmSize:")) continue;
        std::string_view rest(line);
        rest.remove_prefix(7);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        std::uint64_t kib = 0;
        // from_chars does not skip leading blanks, hence the loop above, and it stops by itself
        // before " kB". For 123456 the result is 126418944 bytes.
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
        if (ec != std::errc{} || end == rest.data()) return std::nullopt;
        return kib * 1024;
    }
    return std::nullopt;
}

}  // namespace vorlant_base
