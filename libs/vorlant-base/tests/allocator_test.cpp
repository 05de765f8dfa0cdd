// The allocator policy: its words, the arenas fitted to the CPUs, the
// address-space limit and the threads' stacks, the mmap threshold left to
// the user, and what applying it does (in a child process: applied here it
// would change every later test of this program).

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vorlant_base/allocator.hpp"
#include "vorlant_base/processors.hpp"

namespace {

using vorlant_base::AllocatorPolicy;
using vorlant_base::MapEnvironment;

TEST(AllocatorPolicy, Words) {
    struct Case {
        const char* text;
        std::optional<AllocatorPolicy> policy;
    };
    const AllocatorPolicy all{true, true, true};
    for (const Case& c : {Case{"none", AllocatorPolicy{}}, Case{" none ", AllocatorPolicy{}},
                          Case{"arenas,mmap-threshold,trim", all}, Case{"trim, arenas", AllocatorPolicy{true, false, true}},
                          Case{"mmap-threshold", AllocatorPolicy{false, true, false}}, Case{"arenas,arenas", AllocatorPolicy{true, false, false}},
                          // Anything else does not parse, and the caller's default holds.
                          Case{"", std::nullopt}, Case{"all", std::nullopt}, Case{"ARENAS", std::nullopt},
                          Case{"arenas,", std::nullopt}, Case{"arenas;trim", std::nullopt}, Case{"none,trim", std::nullopt},
                          Case{"mmap_threshold", std::nullopt}}) {
        EXPECT_EQ(vorlant_base::parse_allocator_policy(c.text), c.policy) << '"' << c.text << '"';
    }
    const AllocatorPolicy fallback{false, false, true};
    EXPECT_EQ(vorlant_base::allocator_policy(MapEnvironment{}, fallback), fallback);
    EXPECT_EQ(vorlant_base::allocator_policy(MapEnvironment{{"VORLANT_ALLOCATOR_POLICY", "bogus"}}, fallback), fallback);
    EXPECT_EQ(vorlant_base::allocator_policy(MapEnvironment{{"VORLANT_ALLOCATOR_POLICY", "none"}}, fallback),
              AllocatorPolicy{});
}

// One arena per usable CPU, and under an address-space limit no more than
// one per 512 MiB of what the threads' stacks leave of it, never none.
// Before, the stacks were not counted: with 128 MiB stacks under a 2 GiB
// limit the arenas and stacks took the room the maps needed.
TEST(AllocatorPolicy, ArenasFittedToTheCpusTheLimitAndTheStacks) {
    constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
    constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
    struct Case {
        std::optional<std::size_t> cpus;
        std::optional<std::uint64_t> limit;
        std::uint64_t stacks;
        std::size_t arenas;
    };
    for (const Case c : {Case{8, std::nullopt, 0, 8}, Case{64, std::nullopt, 0, 64}, Case{8, std::nullopt, 100 * GiB, 8},
                         Case{8, 2 * GiB, 0, 4}, Case{2, 2 * GiB, 0, 2}, Case{8, GiB / 4, 0, 1},
                         Case{std::nullopt, std::nullopt, 0, 1}, Case{0, 2 * GiB, 0, 1},
                         // 2 GiB less three 128 MiB stacks leaves 1664 MiB: three arenas.
                         Case{8, 2 * GiB, 3 * 128 * MiB, 3},
                         // Stacks of 8 MiB for 64 threads leave 1536 MiB: three arenas.
                         Case{8, 2 * GiB, 64 * 8 * MiB, 3},
                         // The stacks take it all, or more: one.
                         Case{8, 2 * GiB, 2 * GiB, 1}, Case{8, 2 * GiB, 5 * GiB, 1}}) {
        EXPECT_EQ(vorlant_base::fitted_arena_count(c.cpus, c.limit, c.stacks), c.arenas)
            << (c.cpus ? std::to_string(*c.cpus) : "?") << " cpus, limit " << c.limit.value_or(0) << ", stacks "
            << c.stacks;
    }
}

// A fixed threshold for two arenas or more, unless the user chose one, by
// variable or by tunable (other tunables leave it to us); none for one arena.
TEST(AllocatorPolicy, MmapThresholdFittedToTheArenasAndLeftToTheUser) {
    struct Case {
        std::size_t arenas;
        std::optional<std::string> variable;
        std::optional<std::string> tunables;
        std::optional<std::size_t> threshold;
    };
    const std::optional<std::size_t> ours = vorlant_base::kMapBufferMmapThreshold;
    for (const Case& c : {Case{8, {}, {}, ours}, Case{2, {}, {}, ours}, Case{1, {}, {}, std::nullopt},
                          Case{8, "65536", {}, std::nullopt}, Case{8, "", {}, std::nullopt},
                          Case{8, {}, "glibc.malloc.arena_max=2", ours},
                          Case{8, {}, "glibc.malloc.mmap_threshold=65536", std::nullopt},
                          Case{8, {}, "glibc.malloc.tcache_count=0:glibc.malloc.mmap_threshold=1048576", std::nullopt},
                          Case{8, {}, "", ours}}) {
        MapEnvironment env;
        if (c.variable) env.set("MALLOC_MMAP_THRESHOLD_", *c.variable);
        if (c.tunables) env.set("GLIBC_TUNABLES", *c.tunables);
        EXPECT_EQ(vorlant_base::fitted_mmap_threshold(c.arenas, env), c.threshold)
            << c.arenas << " arenas, " << c.variable.value_or("(unset)") << " / " << c.tunables.value_or("(unset)");
    }
}

// Runs `body` in a child process and returns its exit status (the child's
// allocator settings die with it).
int in_child(bool (*body)()) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body() ? 0 : 1);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Whether a map-size block freed before a block of a few MiB lifts the
// threshold: the later block gets pages of its own while it does not.
bool later_block_gets_pages_of_its_own() {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    void* image = std::malloc(6 * kMiB);
    if (image == nullptr) return false;
    static_cast<volatile char*>(image)[0] = 1;  // kept: an unused pair may be optimised away
    std::free(image);
    const std::size_t before = ::mallinfo2().hblkhd;
    void* next = std::malloc(2 * kMiB);
    if (next == nullptr) return false;
    static_cast<volatile char*>(next)[0] = 1;
    const std::size_t during = ::mallinfo2().hblkhd;
    std::free(next);
    return during - before >= 2 * kMiB && ::mallinfo2().hblkhd == before;
}

// With the threshold applied (two arenas or more), a freed map-size block
// no longer lifts it; with the policy of none, glibc's own threshold rises
// and serves the later block from an arena.
TEST(AllocatorPolicy, AppliedThresholdKeepsMapBuffersOutOfTheArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
#else
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("GLIBC_TUNABLES")) {
        GTEST_SKIP() << "the environment chooses the threshold";
    }
    EXPECT_EQ(in_child([] {
                  vorlant_base::apply_allocator_policy(AllocatorPolicy{false, true, false}, MapEnvironment{}, 0);
                  return later_block_gets_pages_of_its_own();
              }),
              vorlant_base::fitted_arena_count(vorlant_base::usable_processor_count(),
                                               vorlant_base::address_space_limit(), 0) >= 2
                  ? 0
                  : 1);
    EXPECT_EQ(in_child([] {
                  vorlant_base::apply_allocator_policy(AllocatorPolicy{}, MapEnvironment{}, 0);
                  return later_block_gets_pages_of_its_own();
              }),
              1);
#endif
}

}  // namespace
