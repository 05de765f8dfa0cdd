// The render worker count against VORLANT_RENDER_THREADS and an injected
// processor count, the render workers' error, and the map workers an hour
// shares between its domains.

#include <atomic>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorlant_products/derived/render_workers.hpp"

namespace {

using vorlant_base::MapEnvironment;
using vorlant_products::derived::MapWorkers;
using vorlant_products::derived::MapWorkersScope;
using vorlant_products::derived::MapWorkersTarget;
using vorlant_products::derived::current_map_workers;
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

// The workers take the jobs of the lowest rank first, each rank's in the
// order they were handed in: the domains earlier in the request are drawn
// first, a domain or two at a time.
TEST(MapWorkers, LowerRanksFirstInTheOrderHandedIn) {
    auto workers = MapWorkers::start(1).value();
    std::mutex m;
    std::vector<std::string> order;
    const auto record = [&](std::string what) {
        const std::lock_guard lock(m);
        order.push_back(std::move(what));
    };
    // The one worker is held by a job of rank 9 while the others queue.
    std::latch held(1), release(1);
    std::jthread holder([&] {
        (void)workers->run(9, 1, [&](std::size_t) {
            held.count_down();
            release.wait();
        });
    });
    held.wait();
    std::jthread late([&] { (void)workers->run(5, 3, [&](std::size_t i) { record(fmt::format("5:{}", i)); }); });
    while (workers->queued() < 3) std::this_thread::yield();
    std::jthread early([&] { (void)workers->run(2, 2, [&](std::size_t i) { record(fmt::format("2:{}", i)); }); });
    while (workers->queued() < 5) std::this_thread::yield();
    std::jthread later_same_rank([&] { (void)workers->run(5, 1, [&](std::size_t) { record("5:again"); }); });
    while (workers->queued() < 6) std::this_thread::yield();
    release.count_down();
    holder.join();
    late.join();
    early.join();
    later_same_rank.join();
    EXPECT_EQ(order, (std::vector<std::string>{"2:0", "2:1", "5:0", "5:1", "5:2", "5:again"}));
    EXPECT_EQ(workers->queued(), 0u);
}

// Every job runs, on the workers and never on the caller; what a job throws
// stays in it and comes back as its text.
TEST(MapWorkers, EveryJobRunsAndWhatOneThrowsComesBackAsText) {
    auto workers = MapWorkers::start(3).value();
    EXPECT_EQ(workers->size(), 3u);
    std::atomic<int> ran{0};
    std::mutex m;
    std::set<std::thread::id> threads;
    const auto panics = workers->run(0, 10, [&](std::size_t i) {
        ++ran;
        {
            const std::lock_guard lock(m);
            threads.insert(std::this_thread::get_id());
        }
        if (i == 3) throw std::runtime_error("bad map");
        if (i == 6) throw 42;
    });
    EXPECT_EQ(ran.load(), 10);
    ASSERT_EQ(panics.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        const std::optional<std::string> want = i == 3 ? std::optional<std::string>("bad map")
                                                : i == 6 ? std::optional<std::string>("unknown panic")
                                                         : std::nullopt;
        EXPECT_EQ(panics[i], want) << i;
    }
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    EXPECT_LE(threads.size(), 3u);
    EXPECT_TRUE(workers->run(0, 0, [](std::size_t) {}).empty());
}

// A job that hands in jobs of its own runs them in turn on its worker: with
// one worker, waiting for another worker would wait forever.
TEST(MapWorkers, JobsHandedInByAWorkerRunThere) {
    auto workers = MapWorkers::start(1).value();
    std::vector<int> inner(4, 0);
    const auto outer = workers->run(0, 1, [&](std::size_t) {
        const auto id = std::this_thread::get_id();
        const auto panics = workers->run(0, 4, [&](std::size_t i) { inner[i] = std::this_thread::get_id() == id ? 1 : 2; });
        if (panics.size() != 4) throw std::runtime_error("lost inner jobs");
    });
    EXPECT_EQ(outer, std::vector<std::optional<std::string>>(1));
    EXPECT_EQ(inner, (std::vector<int>{1, 1, 1, 1}));
}

TEST(MapWorkers, AWorkerThatCannotStartFailsTheStart) {
    std::atomic<int> launched{0};
    std::atomic<int> ended{0};
    const MapWorkers::Launcher refuse_third = [&](std::function<void()> body) {
        if (launched++ == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::jthread([&ended, body = std::move(body)] {
            body();
            ++ended;
        });
    };
    auto workers = MapWorkers::start(4, refuse_third);
    ASSERT_FALSE(workers.has_value());
    EXPECT_TRUE(workers.error().message().starts_with("could not start map worker 2: ")) << workers.error().message();
    EXPECT_EQ(ended.load(), 2);  // the two started were stopped and joined
}

// A lane finds the map workers of its thread; a scope puts back what was
// set before it.
TEST(MapWorkers, ScopesNestAndRestore) {
    auto workers = MapWorkers::start(1).value();
    EXPECT_FALSE(current_map_workers());
    {
        const MapWorkersScope outer(MapWorkersTarget{workers.get(), 4});
        ASSERT_TRUE(current_map_workers());
        EXPECT_EQ(current_map_workers()->workers, workers.get());
        EXPECT_EQ(current_map_workers()->rank, 4u);
        {
            const MapWorkersScope none(MapWorkersTarget{});
            EXPECT_FALSE(current_map_workers());
        }
        EXPECT_EQ(current_map_workers()->rank, 4u);
        std::optional<MapWorkersTarget> seen_elsewhere{MapWorkersTarget{}};
        std::jthread([&] { seen_elsewhere = current_map_workers(); }).join();
        EXPECT_FALSE(seen_elsewhere);  // another thread has its own
    }
    EXPECT_FALSE(current_map_workers());
}

}  // namespace
