/*
 * Reads a comma-separated malloc policy from the environment, fits its values to the CPUs and the
 * address-space limit, and hands them to glibc through mallopt. The text is parsed into an
 * AllocatorPolicy, which apply_allocator_policy carries out; MALLOC_ARENA_MAX, or a threshold
 * already set through glibc's own variables, is left as the user chose it. The arena cap and the
 * mmap threshold are attempted once per process, while the trim flag follows the latest call.
 */
#include "vorlant_base/allocator.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "vorlant_base/processors.hpp"
#include "vorlant_base/text.hpp"

namespace vorlant_base {

namespace {

std::atomic<bool> g_trim{false};
std::atomic<bool> g_arenas_set{false};

}  // namespace

// All or nothing: an unknown or empty word, as in "arenas,", makes the whole result absent, and
// "none" is accepted only when it stands alone.
std::optional<AllocatorPolicy> parse_allocator_policy(std::string_view text) {
    if (trim_white_space(text) == "none") return AllocatorPolicy{};
    AllocatorPolicy policy;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(',', start);
        // On the last word end is npos, and substr cuts the huge length down to the rest of the
        // text.
        const std::string_view word = trim_white_space(text.substr(start, end - start));
        if (word == "arenas") {
            policy.arenas = true;
        } else if (word == "mmap-threshold") {
            policy.mmap_threshold = true;
        } else if (word == "trim") {
            policy.trim = true;
        } else {
            return std::nullopt;
        }
        if (end == std::string_view::npos) return policy;
        start = end + 1;
    }
}

AllocatorPolicy allocator_policy(const Environment& env, AllocatorPolicy otherwise) {
    const auto text = env.get(kAllocatorPolicyVariable);
    if (!text) return otherwise;
    return parse_allocator_policy(*text).value_or(otherwise);
}

std::size_t fitted_arena_count(std::optional<std::size_t> cpus, std::optional<std::uint64_t> limit,
                               std::uint64_t stack_bytes) {
    std::size_t arenas = std::max<std::size_t>(cpus.value_or(1), 1);
    if (limit) {
        // Chosen because each arena holds on to 64 MiB heaps of address
        // space, reserved whole, while an hour's maps need room for buffers
        // of tens of megabytes beside them; the stacks of the threads are
        // reserved whole too.
        constexpr std::uint64_t kPerArena = std::uint64_t{512} << 20;
        // Compared before subtracting, since the unsigned difference would wrap when the stacks
        // exceed the limit. With a 4 GiB limit and 1 GiB of stacks, 3 GiB are left, so 16 CPUs get
        // 6 arenas; the count never falls below 1.
        const std::uint64_t left = *limit > stack_bytes ? *limit - stack_bytes : 0;
        arenas = std::min<std::size_t>(arenas, std::max<std::uint64_t>(left / kPerArena, 1));
    }
    return arenas;
}

std::optional<std::size_t> fitted_mmap_threshold(std::size_t arenas, const Environment& env) {
    // Threads sharing one arena take up each other's freed blocks.
    if (arenas < 2 || env.get("MALLOC_MMAP_THRESHOLD_")) return std::nullopt;
    if (const auto tunables = env.get("GLIBC_TUNABLES");
        tunables && tunables->find("glibc.malloc.mmap_threshold") != std::string::npos) {
        return std::nullopt;
    }
    return kMapBufferMmapThreshold;
}

void apply_allocator_policy(const AllocatorPolicy& policy, const Environment& env, std::uint64_t stack_bytes) noexcept {
    static std::mutex m;
    static bool threshold_set = false;
    try {
        g_trim.store(policy.trim);
        if (!policy.arenas && !policy.mmap_threshold) return;
        const std::lock_guard lock(m);
        const std::size_t arenas = fitted_arena_count(usable_processor_count(), address_space_limit(), stack_bytes);
        if (policy.arenas && !g_arenas_set.load()) {
            // Set before the environment is read, which may throw, so a failed attempt is not
            // repeated by a later call.
            g_arenas_set.store(true);
            if (!env.get("MALLOC_ARENA_MAX")) (void)::mallopt(M_ARENA_MAX, static_cast<int>(std::min<std::size_t>(arenas, 1024)));
        }
        if (policy.mmap_threshold && !threshold_set) {
            threshold_set = true;
            if (const auto threshold = fitted_mmap_threshold(arenas, env)) {
                (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(*threshold));
            }
        }
    } catch (...) {
        // No memory to read the settings with: the allocator keeps its own.
    }
}

bool arenas_capped(const Environment& env) noexcept {
    try {
        if (g_arenas_set.load() || env.get("MALLOC_ARENA_MAX")) return true;
        const auto tunables = env.get("GLIBC_TUNABLES");
        return tunables && tunables->find("glibc.malloc.arena_max") != std::string::npos;
    } catch (...) {
        // With false, fit_threads_to_room counts an arena heap for each thread, which is the more
        // cautious estimate.
        return false;
    }
}

bool trims_between_domains() noexcept { return g_trim.load(); }

void return_free_memory() noexcept { (void)::malloc_trim(0); }

}  // namespace vorlant_base
