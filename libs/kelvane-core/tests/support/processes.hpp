#pragma once
// Test support: real processes (fork) contending for one lock or one cache
// entry, with counters they share through an anonymous shared mapping.
// Forked children run only the given function and leave with _exit; the
// calling process should have no other threads running while they are made.

#include <sys/mman.h>

#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>

namespace kelvane_test {

// A T in memory shared with the processes forked after it was made.
template <class T>
class Shared {
public:
    Shared() {
        void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
        value_ = new (p) T();
    }
    ~Shared() {
        value_->~T();
        ::munmap(value_, sizeof(T));
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    T* operator->() const noexcept { return value_; }
    T& operator*() const noexcept { return *value_; }

private:
    T* value_ = nullptr;
};

// Runs body(i) for i in [0, count) in as many forked processes at once and
// waits for them all; the number of those that ended with status 0.
int run_forked(int count, const std::function<int(int index)>& body);

struct ContestResult {
    int takes = 0;         // times a waiter held the lock
    int double_holds = 0;  // times a waiter took it while another held it
    int failures = 0;      // times a waiter could not take it at all
    int lost_waiters = 0;  // waiters that died
};

// `waiters` forked processes contend for one lock in `rounds` rounds. Before
// each round the parent runs prepare(round) (it may plant a lock file); then
// all waiters are let go at once, and each calls take(hold): take must take
// the lock, call hold() while it holds it, release it, and say whether it
// got it. hold() counts the holders of the moment, so two holders at once are
// seen.
ContestResult run_lock_contest(int waiters, int rounds, const std::function<void(int round)>& prepare,
                               const std::function<bool(const std::function<void()>& hold)>& take);

}  // namespace kelvane_test
