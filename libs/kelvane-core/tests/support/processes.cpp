/*
 * Forks real child processes and drives them through pipes and shared counters. One entry point
 * runs a function once per child and counts clean exits; the other keeps its waiters alive over
 * many rounds, waking each with a byte and waiting for a byte back. End of file on a pipe carries
 * meaning both ways: it tells a waiter to leave and tells the parent that a waiter died.
 */
#include "processes.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace kelvane_test {

namespace {

int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child killed by a signal has no exit status and gives -1, so it can't pass for a success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// _exit skips the atexit handlers, static destructors and stdio buffers inherited from the parent,
// which would otherwise run or be flushed twice.
[[noreturn]] void child_exit(int code) { ::_exit(code); }

struct Counters {
    std::atomic<int> holders{0};
    std::atomic<int> takes{0};
    std::atomic<int> double_holds{0};
    std::atomic<int> failures{0};
};

bool write_byte(int fd) {
    const char c = 1;
    for (;;) {
        const ssize_t n = ::write(fd, &c, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// One byte; false once the other end is closed (the process that wrote it
// died). No time limit: a busy machine may hold a process for long, and a
// waiter that never answers is left to the test runner's time-out.
bool read_byte(int fd) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        return n == 1;
    }
}

}  // namespace

int run_forked(int count, const std::function<int(int index)>& body) {
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Stays 3 when body throws, so the exception counts as a failed child and never
            // unwinds into the parent's code.
            int code = 3;
            try {
                code = body(i);
            } catch (...) {
            }
            child_exit(code);
        }
        if (pid > 0) pids.push_back(pid);
    }
    int ok = 0;
    for (pid_t pid : pids) ok += wait_status(pid) == 0;
    return ok;
}

ContestResult run_lock_contest(int waiters, int rounds, const std::function<void(int round)>& prepare,
                               const std::function<bool(const std::function<void()>& hold)>& take) {
    // Must be made before the forks: only then do the children's counts reach the parent.
    Shared<Counters> counters;
    struct Waiter {
        pid_t pid = -1;
        int go = -1;    // parent writes one byte per round
        int done = -1;  // the waiter answers one byte per round
    };
    std::vector<Waiter> all;
    for (int w = 0; w < waiters; ++w) {
        int go[2];
        int done[2];
        if (::pipe(go) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe failed");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            ::close(done[0]);
            // A copy of an earlier waiter's go end kept here would hold that pipe open, and the
            // earlier waiter would never see the parent close it.
            for (const Waiter& earlier : all) {
                ::close(earlier.go);
                ::close(earlier.done);
            }
            const std::function<void()> hold = [&] {
                // fetch_add returns the count before it: 0 for a lone holder, 1 when another is
                // still inside.
                if (counters->holders.fetch_add(1) != 0) counters->double_holds.fetch_add(1);
                counters->takes.fetch_add(1);
                // Long enough for a second holder to be seen.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                counters->holders.fetch_sub(1);
            };
            while (read_byte(go[0])) {
                bool got = false;
                try {
                    got = take(hold);
                } catch (...) {
                }
                if (!got) counters->failures.fetch_add(1);
                if (!write_byte(done[1])) break;
            }
            child_exit(0);
        }
        ::close(go[0]);
        ::close(done[1]);
        all.push_back(Waiter{pid, go[1], done[0]});
    }
    ContestResult result;
    for (int round = 0; round < rounds && result.lost_waiters == 0; ++round) {
        prepare(round);
        // Every waiter is woken before any answer is awaited, so that their takes overlap.
        for (const Waiter& w : all) write_byte(w.go);
        for (const Waiter& w : all) result.lost_waiters += !read_byte(w.done);
    }
    for (const Waiter& w : all) {
        ::close(w.go);
        // Once one waiter is lost, the others may be stuck in take; killing them keeps the wait
        // below from hanging.
        if (result.lost_waiters > 0) ::kill(w.pid, SIGKILL);
        wait_status(w.pid);
        ::close(w.done);
    }
    result.takes = counters->takes.load();
    result.double_holds = counters->double_holds.load();
    result.failures = counters->failures.load();
    return result;
}

}  // namespace kelvane_test
