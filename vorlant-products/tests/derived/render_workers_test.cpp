// The render worker count against VORLANT_RENDER_THREADS and an injected
// processor count, the processors a pinned process counts, and the render
// workers' error.

#include <sched.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorlant_base/processors.hpp"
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
        pinned_count = vorlant_base::usable_processor_count();
        pinned_workers = png_render_parallelism(10);
    }).join();
    EXPECT_EQ(pinned_count, 1u);
    EXPECT_EQ(pinned_workers, 1u);
    cpu_set_t mine;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    EXPECT_EQ(vorlant_base::usable_processor_count(), static_cast<std::size_t>(CPU_COUNT(&mine)));
}

}  // namespace
