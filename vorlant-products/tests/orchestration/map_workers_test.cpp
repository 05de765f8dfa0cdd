// The map workers an hour shares between its domains: the order they take
// jobs in, every job's outcome (a throw included, and one whose text cannot
// be kept), jobs handed in by a worker, workers the system refuses, and the
// lanes' way of handing maps in from any thread.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "vorlant_products/common/map_jobs.hpp"
#include "vorlant_products/orchestration/map_workers.hpp"

// malloc and free pair up in the replacements below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The allocations this thread refuses next (then it allocates again): a job
// that sets it before it throws makes the copy of its text fail. The
// replacements are malloc and free, as the library's own.
namespace {
thread_local int g_refused_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (g_refused_allocations > 0) {
        --g_refused_allocations;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using vorlant_products::common::MapJobOutcome;
using vorlant_products::common::failure_text;
using vorlant_products::orchestration::MapWorkers;

// The workers take the jobs of the lowest rank first, each rank's in the
// order they were handed in: the domains earlier in the request are drawn
// first, a domain or two at a time. The domains hand them in through their
// ranked views.
TEST(MapWorkers, LowerRanksFirstInTheOrderHandedIn) {
    auto workers = MapWorkers::start(1).value();
    std::mutex m;
    std::vector<std::string> order;
    const auto record = [&](std::string what) {
        const std::lock_guard lock(m);
        order.push_back(std::move(what));
    };
    const auto rank2 = workers->ranked(2);
    const auto rank5 = workers->ranked(5);
    EXPECT_EQ(rank5->size(), 1u);
    // The one worker is held by a job of rank 9 while the others queue.
    std::latch held(1), release(1);
    std::jthread holder([&] {
        (void)workers->run(9, 1, [&](std::size_t) {
            held.count_down();
            release.wait();
        });
    });
    held.wait();
    std::jthread late([&] { (void)rank5->run(3, [&](std::size_t i) { record(fmt::format("5:{}", i)); }); });
    while (workers->queued() < 3) std::this_thread::yield();
    std::jthread early([&] { (void)rank2->run(2, [&](std::size_t i) { record(fmt::format("2:{}", i)); }); });
    while (workers->queued() < 5) std::this_thread::yield();
    std::jthread later_same_rank([&] { (void)rank5->run(1, [&](std::size_t) { record("5:again"); }); });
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
// stays in it and comes back as its outcome. A job whose text cannot be
// copied (no memory left for it) is still a failed job: before, it came
// back as no failure at all, and its map was reported drawn.
TEST(MapWorkers, EveryJobRunsAndWhatOneThrowsIsItsOutcome) {
    auto workers = MapWorkers::start(3).value();
    EXPECT_EQ(workers->size(), 3u);
    std::atomic<int> ran{0};
    std::mutex m;
    std::set<std::thread::id> threads;
    const auto outcomes = workers->run(0, 10, [&](std::size_t i) {
        ++ran;
        {
            const std::lock_guard lock(m);
            threads.insert(std::this_thread::get_id());
        }
        if (i == 3) throw std::runtime_error("bad map");
        if (i == 6) throw 42;
        if (i == 8) {
            std::runtime_error e("a text long enough that copying it needs memory of its own");
            g_refused_allocations = 1;
            throw e;
        }
    });
    EXPECT_EQ(ran.load(), 10);
    ASSERT_EQ(outcomes.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        const bool failed = i == 3 || i == 6 || i == 8;
        EXPECT_EQ(outcomes[i].failed, failed) << i;
        const std::string want = i == 3 ? "bad map" : failed ? "unknown panic" : "";
        EXPECT_EQ(failed ? std::string(failure_text(outcomes[i])) : outcomes[i].text, want) << i;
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
        const auto outcomes = workers->run(0, 4, [&](std::size_t i) { inner[i] = std::this_thread::get_id() == id ? 1 : 2; });
        if (outcomes.size() != 4) throw std::runtime_error("lost inner jobs");
    });
    ASSERT_EQ(outer.size(), 1u);
    EXPECT_FALSE(outer[0].failed) << outer[0].text;
    EXPECT_EQ(inner, (std::vector<int>{1, 1, 1, 1}));
}

// Workers the system refuses (no room for another stack) leave the pool
// smaller; only a pool of none fails. Before, one refused worker failed the
// start, and with it the hour.
TEST(MapWorkers, WorkersThatCannotStartLeaveASmallerPool) {
    struct Case {
        int refuse_from;
        std::size_t size;  // 0: the start fails
    };
    for (const Case c : {Case{2, 2}, Case{1, 1}, Case{0, 0}}) {
        SCOPED_TRACE(c.refuse_from);
        std::atomic<int> launched{0};
        std::atomic<int> ended{0};
        const MapWorkers::Launcher refuse = [&](std::function<void()> body) {
            if (launched++ >= c.refuse_from) {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            return std::jthread([&ended, body = std::move(body)] {
                body();
                ++ended;
            });
        };
        {
            auto workers = MapWorkers::start(4, refuse);
            if (c.size == 0) {
                ASSERT_FALSE(workers.has_value());
                EXPECT_TRUE(workers.error().message().starts_with("could not start map worker 0: "))
                    << workers.error().message();
                continue;
            }
            ASSERT_TRUE(workers.has_value()) << workers.error().message();
            EXPECT_EQ((*workers)->size(), c.size);
            std::atomic<int> ran{0};
            const auto outcomes = (*workers)->run(0, 6, [&](std::size_t) { ++ran; });
            EXPECT_EQ(ran.load(), 6);
            EXPECT_EQ(outcomes.size(), 6u);
        }
        EXPECT_EQ(ended.load(), static_cast<int>(c.size));  // stopped and joined with the pool
    }
}

// The workers reach a lane in what it is handed, not through its thread: a
// lane that starts a thread of its own still draws on the hour's workers.
// Before, a thread-local scope carried them, and a new thread lost it and
// drew on workers of the lane's own.
TEST(MapWorkers, ALaneOnAThreadOfItsOwnStillHandsItsMapsToTheHoursWorkers) {
    auto workers = MapWorkers::start(2).value();
    const auto view = workers->ranked(0);
    std::mutex m;
    std::set<std::thread::id> drew_on;
    std::thread::id lane_thread;
    std::jthread([&] {
        lane_thread = std::this_thread::get_id();
        // The lanes' one way of running their maps.
        (void)vorlant_products::common::run_map_jobs(view.get(), 8, 4, [&](std::size_t) {
            const std::lock_guard lock(m);
            drew_on.insert(std::this_thread::get_id());
        });
    }).join();
    EXPECT_FALSE(drew_on.empty());
    EXPECT_LE(drew_on.size(), 2u);
    EXPECT_FALSE(drew_on.contains(lane_thread));
}

namespace {

// Threads inside the loops of the jobs at one time, over all of them (oneTBB
// may hand an arena's slot to another thread in turn, so the threads met
// over a whole loop can be more).
struct LoopThreads {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};

    void enter() {
        const int now = inside.fetch_add(1) + 1;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
    }
    void leave() { inside.fetch_sub(1); }
};

// Ends a wait that a fault would make endless, so that a broken build fails
// its assertions instead of hanging the suite. Passing never depends on it:
// every wait below ends on an event a working pool brings about however
// slowly the machine runs, long before this.
struct GiveUp {
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now() + std::chrono::minutes(5);
};

// Waits until `done` holds; false if it gave up first.
template <class Done>
bool wait_until(Done done, const GiveUp& give_up) {
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up.at) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace

// The parallel loops of all maps share one arena: a slot for each worker and
// the threads the pool is given less one for oneTBB's helpers, or oneTBB's
// own arena when none is given.
TEST(MapWorkers, TheLoopsOfAllMapsShareTheThreadsThePoolIsGiven) {
    struct Case {
        std::size_t threads;
        int concurrency;
    };
    // What the loops of a thread outside any arena of ours may use.
    int own = 0;
    std::jthread([&] { own = tbb::this_task_arena::max_concurrency(); }).join();
    for (const Case c : {Case{1, 2}, Case{2, 3}, Case{3, 4}, Case{0, own}}) {
        SCOPED_TRACE(c.threads);
        auto workers = MapWorkers::start(2, {}, c.threads).value();
        std::mutex m;
        std::vector<int> concurrency;
        LoopThreads all;
        // Both workers draw at once: each job waits, before its loop, until
        // the other worker has taken a job too.
        std::latch both(2);
        const auto outcomes = workers->ranked(0)->run(2, [&](std::size_t) {
            both.arrive_and_wait();
            tbb::parallel_for(0, 64, [&](int) {
                all.enter();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                all.leave();
            });
            const std::lock_guard lock(m);
            concurrency.push_back(tbb::this_task_arena::max_concurrency());
        });
        for (const auto& o : outcomes) EXPECT_FALSE(o.failed) << o.text;
        ASSERT_EQ(concurrency.size(), 2u);
        for (const int n : concurrency) EXPECT_EQ(n, c.concurrency);
        if (c.threads > 0) {
            EXPECT_LE(all.most.load(), c.concurrency);
        }
    }
}

// The loops of a map drawn while the other workers idle widen onto the
// threads they leave. Before, each worker had a fixed share of the threads
// (here one each), so the last maps of an hour were drawn on one thread
// each while the other CPUs idled.
TEST(MapWorkers, TheLoopsOfAMapDrawnAloneTakeInTheIdleThreads) {
    // oneTBB held to one thread (one CPU, or the sanitizer's cap) has no
    // helper to lend.
    if (tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) < 2) {
        GTEST_SKIP() << "oneTBB runs on one thread here";
    }
    auto workers = MapWorkers::start(2, {}, 2).value();
    LoopThreads alone;
    const GiveUp give_up;
    const auto outcomes = workers->ranked(0)->run(1, [&](std::size_t) {
        // Each step waits until a second thread has joined the loop: one
        // does as soon as the scheduler runs it, however loaded the machine.
        tbb::parallel_for(0, 64, [&](int) {
            alone.enter();
            wait_until([&] { return alone.most.load() >= 2; }, give_up);
            alone.leave();
        });
    });
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].failed) << outcomes[0].text;
    EXPECT_EQ(alone.most.load(), 2);
}

// A worker handed a map while oneTBB's helpers are in another map's loop
// draws it at once on its own thread. When workers and helpers shared as
// many slots as processors, the helper held the slot the worker came back
// to: the map waited for a thread of the arena (here, for the other map's
// loop to give up) and was drawn by the helper.
TEST(MapWorkers, AWorkerDrawsItsMapAtOnceWhileHelpersAreInAnotherMapsLoop) {
    if (tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) < 2) {
        GTEST_SKIP() << "oneTBB runs on one thread here";
    }
    std::mutex m;
    std::set<std::thread::id> worker_threads;
    const MapWorkers::Launcher launch = [&](std::function<void()> body) {
        return std::jthread([&m, &worker_threads, body = std::move(body)] {
            {
                const std::lock_guard lock(m);
                worker_threads.insert(std::this_thread::get_id());
            }
            body();
        });
    };
    auto workers = MapWorkers::start(2, launch, 2).value();
    const GiveUp give_up;
    LoopThreads first;
    std::atomic<bool> second_drawn{false};
    std::atomic<bool> seen_in_the_loop{false};
    std::thread::id second_thread;
    // The second map is handed in once a helper has joined the first's loop.
    std::jthread second_lane([&] {
        wait_until([&] { return first.most.load() >= 2; }, give_up);
        const auto outcomes = workers->ranked(0)->run(1, [&](std::size_t) {
            second_thread = std::this_thread::get_id();
            second_drawn = true;
        });
        EXPECT_FALSE(outcomes.at(0).failed) << outcomes.at(0).text;
    });
    // The first map's loop holds its threads until the second map is drawn:
    // a second map that needed one of them is drawn only once the loop gives
    // up, and then none of its steps saw it drawn.
    const auto outcomes = workers->ranked(0)->run(1, [&](std::size_t) {
        tbb::parallel_for(0, 64, [&](int) {
            first.enter();
            if (wait_until([&] { return second_drawn.load(); }, give_up)) seen_in_the_loop = true;
            first.leave();
        });
    });
    second_lane.join();
    EXPECT_FALSE(outcomes.at(0).failed) << outcomes.at(0).text;
    EXPECT_TRUE(seen_in_the_loop.load()) << "the second map waited for the first map's loop";
    EXPECT_EQ(first.most.load(), 2);
    const std::lock_guard lock(m);
    EXPECT_TRUE(worker_threads.contains(second_thread));
}

// Without the hour's workers the lanes' jobs run on threads of the call's
// own, or in turn below two workers; threads the system refuses leave their
// jobs to the others. Every job runs and each throw is its own outcome.
TEST(MapJobs, OnThreadsOfTheCallsOwn) {
    for (const std::size_t workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        std::atomic<int> ran{0};
        std::mutex m;
        std::set<std::thread::id> threads;
        const auto outcomes = vorlant_products::common::run_map_jobs(nullptr, 7, workers, [&](std::size_t i) {
            ++ran;
            {
                const std::lock_guard lock(m);
                threads.insert(std::this_thread::get_id());
            }
            if (i == 2) throw std::runtime_error("torn map");
        });
        EXPECT_EQ(ran.load(), 7);
        ASSERT_EQ(outcomes.size(), 7u);
        for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(outcomes[i].failed, i == 2) << i;
        EXPECT_EQ(outcomes[2].text, "torn map");
        EXPECT_EQ(threads.contains(std::this_thread::get_id()), workers == 1);
        EXPECT_LE(threads.size(), workers);
    }
}

TEST(MapJobs, AStopLeavesEveryJobNotYetBegunUndrawn) {
    // Ctrl-C during an hour was seen only when the hour ended: every map was
    // drawn first. Job 3 asks for the stop; the jobs begun before it still
    // end, those after it never begin, on every way the lanes draw.
    namespace common = vorlant_products::common;
    struct Way {
        const char* name;
        std::size_t workers;  // 0: the hour's map workers (two of them)
    };
    for (const Way way : {Way{"in turn", 1}, Way{"threads of the call's own", 3}, Way{"the hour's map workers", 0}}) {
        SCOPED_TRACE(way.name);
        const common::StopWatch watch;
        ASSERT_FALSE(common::stop_requested());
        constexpr std::size_t n = 40;
        std::atomic<std::size_t> began{0};
        const auto job = [&](std::size_t i) {
            ++began;
            if (i == 3) common::request_stop();
        };
        std::unique_ptr<MapWorkers> workers;
        std::unique_ptr<common::MapJobs> ranked;
        if (way.workers == 0) {
            workers = *MapWorkers::start(2);
            ranked = workers->ranked(0);
        }
        const auto outcomes = common::run_map_jobs(ranked.get(), n, way.workers, job);
        std::size_t stopped = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& o = outcomes[i];
            EXPECT_FALSE(o.failed) << i;
            if (!o.stopped) continue;
            ++stopped;
            EXPECT_NE(i, 3u);
            EXPECT_EQ(common::render_job_panic(o, false), std::string(common::kStoppedText));
            EXPECT_EQ(common::render_job_panic(o, false, "windowed"), std::string(common::kStoppedText));
        }
        EXPECT_EQ(began.load() + stopped, n);
        // At most the jobs already taken by the other threads still ran.
        EXPECT_GE(stopped, n - 4 - std::max<std::size_t>(way.workers, 2)) << began.load();
        if (way.workers == 1) {
            EXPECT_EQ(stopped, n - 4);
        }
    }
    // A stop left over from a call that ended is forgotten by the next.
    const common::StopWatch next;
    EXPECT_FALSE(common::stop_requested());
    const auto outcomes = common::run_map_jobs(nullptr, 3, 1, [](std::size_t) {});
    for (const auto& o : outcomes) EXPECT_FALSE(o.stopped);
}

}  // namespace
