// The render worker count against VORLANT_RENDER_THREADS and an injected
// processor count, the processors a pinned process counts, the allocator's
// arenas fitted to them, and the render workers' error.

#include <malloc.h>
#include <sched.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorlant_products/common/processors.hpp"
#include "vorlant_products/derived/render_workers.hpp"

namespace {

using vorlant_base::MapEnvironment;
using vorlant_products::derived::png_render_parallelism;

TEST(RenderWorkers, CountByVariableAndProcessors) {
    struct Case {
        std::optional<std::string> variable;  // absent: unset
        std::optional<std::size_t> processors;  // absent: unreadable
        std::size_t jobs;
        std::size_t workers;
    };
    const std::vector<Case> cases = {
        // The variable counts when it is "+"? digits, above 0.
        {"+3", 8, 10, 3},
        {"3", 8, 10, 3},
        {"16", 8, 2, 2},
        {"16", 8, 40, 16},
        {"0", 8, 10, 4},
        {"-2", 8, 10, 4},
        {" 3", 8, 10, 4},
        {"3 ", 8, 10, 4},
        {"3x", 8, 10, 4},
        {"+", 8, 10, 4},
        {"", 8, 10, 4},
        {"99999999999999999999999", 8, 10, 4},  // overflows
        {std::nullopt, 8, 10, 4},
        {std::nullopt, 8, 5, 4},
        {std::nullopt, 8, 0, 0},
        // Half the processors above three, else one.
        {std::nullopt, 5, 10, 2},
        {std::nullopt, 4, 10, 2},
        {std::nullopt, 3, 10, 1},
        {"0", 3, 10, 1},
        // An unreadable or zero count gives one, whatever the variable says.
        {"6", std::nullopt, 10, 1},
        {std::nullopt, std::nullopt, 10, 1},
        {"6", 0, 10, 1},
        {std::nullopt, 0, 10, 1},
    };
    for (const Case& c : cases) {
        MapEnvironment env;
        if (c.variable) env.set("VORLANT_RENDER_THREADS", *c.variable);
        EXPECT_EQ(png_render_parallelism(c.jobs, env, c.processors), c.workers)
            << "variable " << c.variable.value_or("<unset>") << ", processors "
            << (c.processors ? std::to_string(*c.processors) : "<unreadable>") << ", jobs " << c.jobs;
    }
}

TEST(RenderWorkers, ProcessDefaultsAndErrorText) {
    EXPECT_GE(png_render_parallelism(1000), 1u);
    EXPECT_EQ(png_render_parallelism(0), 0u);
    const auto error = vorlant_products::derived::thread_render_error(
        vorlant_products::common::ProductsError(vorlant_core::VorlantError::InvalidGridShape{3, 0}));
    EXPECT_EQ(error.message(), "invalid grid shape: nx=3, ny=0");
    EXPECT_NE(error.get_if<vorlant_products::common::ProductsError::Message>(), nullptr);
}

// The processors counted are those the process may run on: a thread
// pinned to one CPU (as taskset or a container's cpuset leaves a process)
// counts one, and draws its maps on one worker. Before, every online
// processor counted: pinned to one CPU, four render workers on eight cores.
TEST(RenderWorkers, APinnedProcessCountsOnlyTheCpusItMayRunOn) {
    std::optional<std::size_t> pinned_count, pinned_workers;
    std::jthread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        cpu_set_t all;
        ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
        int first = 0;
        while (!CPU_ISSET(first, &all)) ++first;
        CPU_SET(first, &one);
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);  // this thread only
        pinned_count = vorlant_products::common::usable_processor_count();
        pinned_workers = png_render_parallelism(10);
    }).join();
    EXPECT_EQ(pinned_count, 1u);
    EXPECT_EQ(pinned_workers, 1u);
    cpu_set_t mine;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    EXPECT_EQ(vorlant_products::common::usable_processor_count(), static_cast<std::size_t>(CPU_COUNT(&mine)));
}

// One arena per usable CPU, and under an address-space limit no more than
// one per 512 MiB of it, never none.
TEST(RenderWorkers, AllocatorArenasFittedToTheCpusAndTheLimit) {
    using vorlant_products::common::fitted_arena_count;
    constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
    struct Case {
        std::optional<std::size_t> cpus;
        std::optional<std::uint64_t> limit;
        std::size_t arenas;
    };
    for (const Case c : {Case{8, std::nullopt, 8}, Case{64, std::nullopt, 64}, Case{8, 2 * GiB, 4}, Case{2, 2 * GiB, 2},
                         Case{8, GiB / 4, 1}, Case{std::nullopt, std::nullopt, 1}, Case{0, 2 * GiB, 1}}) {
        EXPECT_EQ(fitted_arena_count(c.cpus, c.limit), c.arenas)
            << (c.cpus ? std::to_string(*c.cpus) : "?") << " cpus, limit " << c.limit.value_or(0);
    }
}

// A fixed threshold for two arenas or more, unless the user chose one, by
// variable or by tunable (other tunables leave it to us); none for one arena.
TEST(RenderWorkers, MmapThresholdFittedToTheArenasAndLeftToTheUser) {
    using vorlant_products::common::fitted_mmap_threshold;
    using vorlant_products::common::kMapBufferMmapThreshold;
    struct Case {
        std::size_t arenas;
        const char* variable;
        const char* tunables;
        std::optional<std::size_t> threshold;
    };
    const std::optional<std::size_t> ours = kMapBufferMmapThreshold;
    for (const Case c : {Case{8, nullptr, nullptr, ours}, Case{2, nullptr, nullptr, ours},
                         Case{1, nullptr, nullptr, std::nullopt}, Case{8, "65536", nullptr, std::nullopt},
                         Case{8, "", nullptr, std::nullopt}, Case{8, nullptr, "glibc.malloc.arena_max=2", ours},
                         Case{8, nullptr, "glibc.malloc.mmap_threshold=65536", std::nullopt},
                         Case{8, nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.mmap_threshold=1048576", std::nullopt},
                         Case{8, nullptr, "", ours}}) {
        EXPECT_EQ(fitted_mmap_threshold(c.arenas, c.variable, c.tunables), c.threshold)
            << c.arenas << " arenas, " << (c.variable ? c.variable : "(unset)") << " / "
            << (c.tunables ? c.tunables : "(unset)");
    }
}

// After the fitting of a process with two arenas or more, a freed map-size
// block no longer lifts the threshold: a later block of a few MiB still gets
// pages of its own (glibc's default would serve it from an arena, where it
// stays resident once freed).
TEST(RenderWorkers, FreedMapBuffersDoNotLiftTheMmapThreshold) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
#else
    using namespace vorlant_products::common;
    if (!fitted_mmap_threshold(fitted_arena_count(usable_processor_count(), address_space_limit()),
                               std::getenv("MALLOC_MMAP_THRESHOLD_"), std::getenv("GLIBC_TUNABLES"))) {
        GTEST_SKIP() << "one arena, or the environment chooses the threshold";
    }
    fit_allocator_to_processors();
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    void* image = std::malloc(6 * kMiB);
    ASSERT_NE(image, nullptr);
    static_cast<volatile char*>(image)[0] = 1;  // kept: an unused pair may be optimised away
    std::free(image);
    const std::size_t before = ::mallinfo2().hblkhd;
    void* next = std::malloc(2 * kMiB);
    ASSERT_NE(next, nullptr);
    static_cast<volatile char*>(next)[0] = 1;
    const std::size_t during = ::mallinfo2().hblkhd;
    std::free(next);
    EXPECT_GE(during - before, 2 * kMiB);
    EXPECT_EQ(::mallinfo2().hblkhd, before);
#endif
}

}  // namespace
