// Starting the library's threads, the pool every counter-fed pool runs on,
// the room the pids cgroups leave (on fixture trees written here), and how
// the room is shared between oneTBB and the library.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorlant_base/threads.hpp"

namespace {

namespace fs = std::filesystem;
using vorlant_base::LibraryThreadLimit;
using vorlant_base::ThreadLauncher;
using vorlant_base::ThreadShare;

// Refuses the starts whose numbers (from 0, in the order asked) are in `refused`.
ThreadLauncher refusing(std::set<int> refused) {
    auto asked = std::make_shared<std::atomic<int>>(0);
    return [asked, refused](std::function<void()> body) {
        if (refused.contains((*asked)++)) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "refused");
        }
        return std::jthread(std::move(body));
    };
}

TEST(LibraryThreads, AStartSaysWhyItWasRefused) {
    auto refused = vorlant_base::try_start_thread([] {}, refusing({0}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "refused: Resource temporarily unavailable");
    EXPECT_EQ(vorlant_base::library_threads_running(), 0u);
    {
        const LibraryThreadLimit none(0);
        auto held = vorlant_base::try_start_thread([] {});
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error(), "no room for another thread");
    }
    // What a body throws stays in its thread.
    auto thrower = vorlant_base::try_start_thread([] { throw std::runtime_error("lost"); });
    ASSERT_TRUE(thrower);
    thrower->join();
    EXPECT_EQ(vorlant_base::library_threads_running(), 0u);
}

// The limit counts the threads running: one that has ended frees its place.
TEST(LibraryThreads, TheLimitCountsTheThreadsRunning) {
    const LibraryThreadLimit two(2);
    std::mutex m;
    std::unique_lock hold(m);
    auto a = vorlant_base::try_start_thread([&] { const std::lock_guard wait(m); });
    auto b = vorlant_base::try_start_thread([&] { const std::lock_guard wait(m); });
    ASSERT_TRUE(a && b);
    EXPECT_EQ(vorlant_base::library_threads_running(), 2u);
    EXPECT_FALSE(vorlant_base::try_start_thread([] {}));
    hold.unlock();
    a->join();
    b->join();
    EXPECT_EQ(vorlant_base::library_threads_running(), 0u);
    auto c = vorlant_base::try_start_thread([] {});
    EXPECT_TRUE(c);
}

// Every job runs once, whatever starts: threads that cannot start leave
// their jobs to those that did, and to the calling thread when none did.
TEST(LibraryThreads, WorkersThatCannotStartLeaveTheirJobsToThoseThatDid) {
    struct Case {
        std::size_t jobs;
        std::size_t threads;
        std::set<int> refused;             // starts refused by the system
        std::optional<std::size_t> limit;  // the library's bound
        std::size_t started;               // threads that ran jobs
        bool on_caller;                    // the calling thread ran them
    };
    const Case cases[] = {
        {9, 3, {}, std::nullopt, 3, false},
        {9, 3, {1}, std::nullopt, 1, false},  // the first refusal ends the starting
        {9, 3, {0}, std::nullopt, 0, true},
        {9, 3, {}, 2, 2, false},
        {9, 3, {}, 0, 0, true},
        {9, 0, {}, std::nullopt, 0, true},
        {2, 8, {}, std::nullopt, 2, false},  // no more threads than jobs
        {0, 4, {}, std::nullopt, 0, false},
    };
    const std::thread::id caller = std::this_thread::get_id();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.jobs << " jobs, " << c.threads << " threads, limit "
                                        << (c.limit ? std::to_string(*c.limit) : "none"));
        const LibraryThreadLimit limit(c.limit);
        std::mutex m;
        std::vector<int> runs(c.jobs, 0);
        std::set<std::thread::id> ran_on;
        vorlant_base::run_on_workers(
            c.jobs, c.threads,
            [&](std::size_t i) {
                const std::lock_guard lock(m);
                ++runs[i];
                ran_on.insert(std::this_thread::get_id());
            },
            refusing(c.refused));
        EXPECT_EQ(runs, std::vector<int>(c.jobs, 1));
        EXPECT_EQ(ran_on.contains(caller), c.on_caller);
        // Started threads may find the counter empty before running a job.
        EXPECT_LE(ran_on.size() - (c.on_caller ? 1 : 0), c.started);
        if (c.on_caller) EXPECT_EQ(ran_on.size(), 1u);
    }
}

// --- The pids cgroups -----------------------------------------------------------

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class CgroupTree : public testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("vorlant-cgroups-" + std::to_string(::getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    [[nodiscard]] vorlant_base::SystemFiles files() const { return {root_ / "proc", root_}; }

    // The cgroup directory `dir` (below the root) with its pids.max and pids.current.
    void pids(const std::string& dir, const std::string& max, const std::string& current) const {
        write(root_ / dir / "pids.max", max + "\n");
        write(root_ / dir / "pids.current", current + "\n");
    }

    fs::path root_;
};

// Lines of a mountinfo: a v1 pids hierarchy, the v1 cpu one, the v2 one.
constexpr const char* kMounts =
    "30 25 0:26 / /sys/fs/cgroup/pids rw,nosuid - cgroup cgroup rw,pids\n"
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "32 25 0:28 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
    "40 1 8:1 / / rw - ext4 /dev/sda1 rw\n";

TEST_F(CgroupTree, TheLeastRoomFromTheProcessCgroupUp) {
    write(root_ / "proc/self/mountinfo", kMounts);
    write(root_ / "proc/self/cgroup", "4:cpu,cpuacct:/user.slice\n3:pids:/user.slice/job\n0::/user.slice/job\n");
    pids("sys/fs/cgroup/pids/user.slice", "100", "95");
    pids("sys/fs/cgroup/pids/user.slice/job", "max", "3");
    EXPECT_EQ(vorlant_base::pids_cgroup_room(files()), 5u);  // the parent's limit holds
    pids("sys/fs/cgroup/pids/user.slice/job", "7", "3");
    EXPECT_EQ(vorlant_base::pids_cgroup_room(files()), 4u);
    pids("sys/fs/cgroup/pids/user.slice/job", "7", "9");  // over the limit (moved in after it was set)
    EXPECT_EQ(vorlant_base::pids_cgroup_room(files()), 0u);
    // cgroup v2 bounds it too, the least of both.
    pids("sys/fs/cgroup/pids/user.slice/job", "7", "1");
    pids("sys/fs/cgroup/unified/user.slice/job", "3", "1");
    EXPECT_EQ(vorlant_base::pids_cgroup_room(files()), 2u);
}

TEST_F(CgroupTree, NoBoundWithoutALimit) {
    write(root_ / "proc/self/mountinfo", kMounts);
    write(root_ / "proc/self/cgroup", "3:pids:/a\n0::/a\n");
    pids("sys/fs/cgroup/pids/a", "max", "12");
    EXPECT_EQ(vorlant_base::pids_cgroup_room(files()), std::nullopt);
    // No pids files at all (the controller not enabled for the cgroup).
    write(root_ / "proc/self/cgroup", "3:pids:/b\n0::/b\n");
    EXPECT_EQ(vorlant_base::pids_cgroup_room(files()), std::nullopt);
    // Nothing to read.
    EXPECT_EQ(vorlant_base::pids_cgroup_room({root_ / "absent", root_}), std::nullopt);
}

// cgroup v2 alone, mounted where a path holds a space (written \040 in
// mountinfo, as is in /proc/self/cgroup).
TEST_F(CgroupTree, CgroupV2Alone) {
    write(root_ / "proc/self/mountinfo", "32 25 0:28 / /sys/fs/cgroup\\040v2 rw - cgroup2 cgroup2 rw\n");
    write(root_ / "proc/self/cgroup", "0::/system.slice/a b.service\n");
    pids("sys/fs/cgroup v2/system.slice/a b.service", "20", "18");
    EXPECT_EQ(vorlant_base::pids_cgroup_room(files()), 2u);
}

// A container's view: its cgroup namespace's root is the mount's root, and
// a path that leads above it is not followed.
TEST_F(CgroupTree, ACgroupNamespacesView) {
    write(root_ / "proc/self/mountinfo", "50 40 0:30 /docker/abc /sys/fs/cgroup/pids ro - cgroup cgroup rw,pids\n");
    pids("sys/fs/cgroup/pids", "7", "1");
    write(root_ / "proc/self/cgroup", "3:pids:/docker/abc\n");
    EXPECT_EQ(vorlant_base::pids_cgroup_room(files()), 6u);
    write(root_ / "proc/self/cgroup", "3:pids:/other\n");
    EXPECT_EQ(vorlant_base::pids_cgroup_room(files()), std::nullopt);
}

// --- Sharing the room -----------------------------------------------------------

TEST(ThreadShare, OneTbbGetsNoneOfATightRoomAndHalfOfTheRest) {
    struct Case {
        std::optional<std::size_t> room;
        std::size_t wanted;
        ThreadShare share;
    };
    for (const Case& c : {Case{std::nullopt, 7, {7, std::nullopt}}, Case{0, 7, {0, 0}}, Case{1, 7, {0, 1}},
                          Case{2, 7, {0, 2}}, Case{3, 7, {1, 1}}, Case{4, 7, {1, 2}}, Case{6, 7, {2, 3}},
                          Case{7, 7, {3, 3}}, Case{40, 7, {7, 32}}, Case{40, 0, {0, 39}}}) {
        EXPECT_EQ(vorlant_base::share_thread_room(c.room, c.wanted), c.share)
            << (c.room ? std::to_string(*c.room) : "unbounded") << " room, " << c.wanted << " wanted";
    }
}

}  // namespace
