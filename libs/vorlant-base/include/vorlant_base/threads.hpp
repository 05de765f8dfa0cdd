#pragma once
// The threads of this process: the one way the library starts a thread of
// its own, the rule every pool follows when one cannot start, and the
// fitting of oneTBB's workers and the library's threads to the threads the
// process can start.
//
// The system may refuse a thread: a pids cgroup (`pids.max` of a container),
// a per-user limit (`ulimit -u`), or an address-space limit too small for
// another stack. A pool never fails its work for that: workers the system
// refuses leave their work to those that started, and to the calling thread
// when none did (a pool of one thread per job runs a refused job on the
// calling thread). Every thread of every pool is started by
// try_start_thread, which never throws.
//
// oneTBB cannot take a refusal: a worker it cannot start ends the process
// (std::terminate in a worker) or the call. So before each call's work the
// room the process has for threads is measured, oneTBB's concurrency capped
// to a share of it (none: every loop on its calling thread), and the
// library's threads held to the rest, so that they never take the room
// oneTBB's workers were given. The cap is process-wide and stays until the
// next fitting: lifting it lets oneTBB start the workers still asked for by
// loops that ran under it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace vorlant_base {

// Starts one thread running the given body; tests hand in one that
// refuses. Empty: a std::jthread (which throws std::system_error when the
// system refuses a thread).
using ThreadLauncher = std::function<std::jthread(std::function<void()>)>;

// Starts a thread running `body`, or says why none started: the system
// refused it (its text), or the library's threads already running fill
// what the last fitting left them ("no room for another thread"). Never
// throws. Nothing `body` throws leaves the thread (it is dropped: bodies
// catch what they need to report). The caller joins the thread.
[[nodiscard]] std::expected<std::jthread, std::string> try_start_thread(std::function<void()> body,
                                                                        const ThreadLauncher& launch = {}) noexcept;

// Runs job(0) .. job(jobs - 1) on up to `threads` threads (never more than
// jobs) that take the next index from one counter, and returns when every
// job has run. Threads that do not start leave their jobs to those that
// did, and to the calling thread when none did (or `threads` is 0). `job`
// must not throw.
void run_on_workers(std::size_t jobs, std::size_t threads, const std::function<void(std::size_t)>& job,
                    const ThreadLauncher& launch = {});

// The library's threads running now (started by try_start_thread, their
// body not yet ended).
[[nodiscard]] std::size_t library_threads_running() noexcept;

// Holds the library's threads to at most `limit` running at once (absent:
// no bound) for its lifetime, then puts back the bound it found. The
// fitting sets the bound the same way; tests hold pools to a few threads.
class LibraryThreadLimit {
public:
    explicit LibraryThreadLimit(std::optional<std::size_t> limit) noexcept;
    ~LibraryThreadLimit();
    LibraryThreadLimit(const LibraryThreadLimit&) = delete;
    LibraryThreadLimit& operator=(const LibraryThreadLimit&) = delete;

private:
    std::size_t previous_;
};

// --- The room for threads ------------------------------------------------------

// Where the measurement reads the system: the proc file system and the root
// the mount points of /proc/self/mountinfo lie under. Tests point both at a
// fixture tree.
struct SystemFiles {
    std::filesystem::path proc = "/proc";
    std::filesystem::path root = "/";
};

// The threads the process's pids cgroups leave room for: the least of
// pids.max - pids.current from the process's cgroup up to its hierarchy's
// root, in the pids hierarchy of cgroup v1 and in cgroup v2; absent when no
// cgroup bounds it (or none can be read).
[[nodiscard]] std::optional<std::size_t> pids_cgroup_room(const SystemFiles& files = {});

// The address space a thread may take beside its stack: with glibc's arena
// count left as it is, a thread may get an arena of its own, which reserves
// a heap of this size at once.
inline constexpr std::uint64_t kArenaHeapBytes = std::uint64_t{64} << 20;

// The threads that can start now, counted up to `enough` (absent: at least
// that many): bounded by the pids cgroups (of those the process was in at
// its first measurement), by a per-user limit (ulimit -u,
// counted by starting threads when the limit could be near; root is not
// held to it) and, under an address-space limit, by the threads of
// `address_space_per_thread` bytes each that half the free address space
// holds (the rest is left to the data).
[[nodiscard]] std::optional<std::size_t> thread_room(std::size_t enough, std::uint64_t address_space_per_thread);

// How the room is shared: oneTBB's workers (its concurrency less the
// calling thread) and the library's own threads (absent: no bound).
struct ThreadShare {
    std::size_t onetbb_workers = 0;
    std::optional<std::size_t> library_threads;
    friend bool operator==(const ThreadShare&, const ThreadShare&) = default;
};

// The share of `room` further threads (absent: enough for everything):
// everything oneTBB wants (`onetbb_wanted` workers) and no bound without a
// limit; with two threads or fewer, all of them to the library (oneTBB,
// which cannot take a refusal, gets none); above that one thread is kept
// free (a thread that has ended its body still counts with the system for a
// moment), oneTBB gets up to half of the rest and the library the others.
[[nodiscard]] ThreadShare share_thread_room(std::optional<std::size_t> room, std::size_t onetbb_wanted);

// Enough room that no call of the library is held back: an hour of one
// domain job per CPU holds about five threads per CPU at its peak (domain
// and map workers, three lanes per domain, oneTBB's workers), with room to
// spare.
inline constexpr std::size_t kThreadsPerProcessorEnough = 8;

// Measures the room now (thread_room, up to kThreadsPerProcessorEnough per
// oneTBB processor; each thread taking its stack and, unless
// `arenas_capped`, an arena heap), caps oneTBB's concurrency to its share,
// or lifts the cap when nothing bounds it, and holds the library's threads
// to theirs (counting those running now). Returns the share. Never throws.
ThreadShare fit_threads_to_room(bool arenas_capped) noexcept;

// The address space the stacks of the threads of `share` take (without a
// bound on the library's threads, those of kThreadsPerProcessorEnough per
// oneTBB processor).
[[nodiscard]] std::uint64_t stack_bytes_of(const ThreadShare& share) noexcept;

// The stack of a thread the library starts (the system's default for new
// threads, RLIMIT_STACK) and of one of oneTBB's workers, in bytes.
[[nodiscard]] std::size_t library_thread_stack_bytes() noexcept;
[[nodiscard]] std::size_t onetbb_thread_stack_bytes() noexcept;

}  // namespace vorlant_base
