// The domain list check, the number of domain workers, and the pool with
// fake domain runs: request order, every domain run after a failure, the
// first failure in request order, throws caught, a worker that cannot start.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>

#include "vorlant_products/orchestration/domain_pool.hpp"

namespace {

using namespace vorlant_products::orchestration;
using vorlant_products::common::ProductsError;
using vorlant_products::shared_context::DomainSpec;
using namespace std::chrono_literals;

std::vector<DomainSpec> domains_of(std::initializer_list<std::string> slugs) {
    std::vector<DomainSpec> out;
    for (const auto& s : slugs) out.push_back(DomainSpec{s, {-100.0, -90.0, 30.0, 40.0}});
    return out;
}

TEST(DomainPool, DomainListCheck) {
    struct Case {
        std::vector<DomainSpec> domains;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {{}, "multi-domain non-ECAPE hour runner needs at least one domain"},
        {domains_of({"conus", "conus"}), "duplicate multi-domain slug 'conus'"},
        {domains_of({"conus", "CONUS", "chicago"}), std::nullopt},  // byte for byte, no case folding
        {domains_of({"a", "b", "a", "b"}), "duplicate multi-domain slug 'a'"},
        // A slug names the domain's directory and files: one plain component
        // only, or "../x" would write beside the output root.
        {domains_of({"conus", "../x"}), "invalid multi-domain slug '../x': expected one plain path component"},
        {domains_of({"/tmp/x"}), "invalid multi-domain slug '/tmp/x': expected one plain path component"},
        {domains_of({"a\\b"}), "invalid multi-domain slug 'a\\b': expected one plain path component"},
        {domains_of({".."}), "invalid multi-domain slug '..': expected one plain path component"},
        {domains_of({"."}), "invalid multi-domain slug '.': expected one plain path component"},
        {domains_of({""}), "invalid multi-domain slug '': expected one plain path component"},
        {domains_of({std::string("a\0b", 3)}),
         std::string("invalid multi-domain slug 'a\0b': expected one plain path component", 66)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domains.empty() ? std::string("(none)") : c.domains.back().slug);
        auto r = validate_requested_domains(c.domains);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), *c.error);
        } else {
            EXPECT_TRUE(r.has_value()) << r.error().message();
        }
    }
}

// Counts the reads of the variable.
class CountingEnvironment final : public vorlant_base::Environment {
public:
    explicit CountingEnvironment(std::optional<std::string> value) : value_(std::move(value)) {}
    std::optional<std::string> get(std::string_view name) const override {
        if (name == kDomainJobsVariable) ++reads;
        return name == kDomainJobsVariable ? value_ : std::nullopt;
    }
    mutable int reads = 0;

private:
    std::optional<std::string> value_;
};

TEST(DomainPool, JobCount) {
    struct Case {
        std::size_t domains;
        std::optional<std::size_t> requested;
        std::optional<std::string> env;
        std::size_t jobs;
        int env_reads;
        std::optional<std::size_t> processors = std::nullopt;  // those the process may run on
    };
    const Case cases[] = {
        // No more workers than processors to run them: a pinned process
        // started one per asked domain job before.
        {10, 8, std::nullopt, 2, 0, 2},
        {10, std::nullopt, "+4", 1, 1, 1},
        {3, 16, std::nullopt, 3, 0, 8},
        {10, 8, std::nullopt, 8, 0, 0},  // a count of 0 (unknown) limits nothing
        {10, std::nullopt, "+4", 4, 1},
        {10, std::nullopt, "4", 4, 1},
        {10, std::nullopt, "4 ", 1, 1},
        {10, std::nullopt, " 4", 1, 1},
        {10, std::nullopt, "-1", 1, 1},
        {10, std::nullopt, "four", 1, 1},
        {10, std::nullopt, "", 1, 1},
        {10, std::nullopt, "+", 1, 1},
        {10, std::nullopt, "18446744073709551616", 1, 1},  // 2^64 overflows
        {10, std::nullopt, std::nullopt, 1, 1},  // nothing asked, processors unknown
        {10, std::nullopt, "0", 1, 1},
        // Nothing asked: the domains side by side on the processors, never
        // more than the domains. Before, one at a time whatever the CPUs.
        {10, std::nullopt, std::nullopt, 8, 1, 8},
        {10, std::nullopt, std::nullopt, 2, 1, 2},
        {3, std::nullopt, std::nullopt, 3, 1, 8},
        {10, std::nullopt, std::nullopt, 1, 1, 1},
        {100, std::nullopt, std::nullopt, kMaxDomainJobs, 1, 64},
        // An explicit 0 or a value that is not a number keeps one at a time.
        {10, std::nullopt, "0", 1, 1, 8},
        {10, std::nullopt, "four", 1, 1, 8},
        {10, 0, std::nullopt, 1, 0, 8},
        {3, 0, "8", 1, 0},       // the request's value wins, also 0
        {3, 16, std::nullopt, 3, 0},
        {3, 2, "8", 2, 0},
        {100, 100, std::nullopt, kMaxDomainJobs, 0},
        {100, std::nullopt, "18446744073709551615", kMaxDomainJobs, 1},
        {1, 8, "8", 1, 0},       // one domain never reads the variable
        {1, std::nullopt, "8", 1, 0},
        {0, std::nullopt, "8", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.domains << " domains, env " << c.env.value_or("(unset)"));
        CountingEnvironment env(c.env);
        EXPECT_EQ(domain_job_count(c.domains, c.requested, env, c.processors), c.jobs);
        EXPECT_EQ(env.reads, c.env_reads);
    }
}

struct Recorder {
    std::mutex mutex;
    std::vector<std::size_t> started;
    std::set<std::thread::id> threads;
    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};

    void enter(std::size_t i) {
        std::lock_guard lock(mutex);
        started.push_back(i);
        threads.insert(std::this_thread::get_id());
        const int now = ++in_flight;
        int seen = max_in_flight.load();
        while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --in_flight; }
};

TEST(DomainPool, RequestOrderKeptWhenDomainsFinishInRandomOrder) {
    Recorder rec;
    std::mt19937 rng(5);
    std::vector<int> delays_ms(9);
    for (int& d : delays_ms) d = static_cast<int>(rng() % 40);
    auto reports = run_domains<std::string>(9, 3, [&](std::size_t i) -> vorlant_base::Result<std::string, ProductsError> {
        rec.enter(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(delays_ms[i]));
        rec.leave();
        return "domain " + std::to_string(i);
    });
    ASSERT_EQ(reports.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        ASSERT_TRUE(reports[i].has_value()) << reports[i].error();
        EXPECT_EQ(*reports[i], "domain " + std::to_string(i));
    }
    EXPECT_EQ(rec.started.size(), 9u);
    EXPECT_LE(rec.max_in_flight.load(), 3);
    EXPECT_LE(rec.threads.size(), 3u);
    EXPECT_EQ(rec.threads.count(std::this_thread::get_id()), 0u);
}

// Each domain's failure is its own result and every domain runs, in turn
// as on the pool. Before, in turn the first failure ended the call (the
// later domains never ran) and on the pool the whole call failed with it.
TEST(DomainPool, FailuresInTurnAndOnThePool) {
    struct Case {
        const char* name;
        std::size_t jobs;
        std::vector<std::string> behaviour;  // "ok", "fail", "slowfail", "throw", "throw_int"
        std::vector<std::string> want;       // per domain: "ok" or its failure text
    };
    const Case cases[] = {
        {"in turn, second fails: third still runs", 1, {"ok", "fail", "ok"}, {"ok", "domain 1 failed", "ok"}},
        {"pool, second fails: third still runs", 2, {"ok", "fail", "ok"}, {"ok", "domain 1 failed", "ok"}},
        {"pool, two failures, each its own", 3, {"ok", "slowfail", "fail"},
         {"ok", "domain 1 failed", "domain 2 failed"}},
        {"pool, a throw is caught", 2, {"ok", "throw", "ok"}, {"ok", "domain worker panicked: bad domain", "ok"}},
        {"in turn, a throw is caught", 1, {"throw", "ok"}, {"domain worker panicked: bad domain", "ok"}},
        {"in turn, a throw of no exception type", 1, {"throw_int", "ok"}, {"domain worker panicked: unknown panic", "ok"}},
        {"all good on three workers", 3, {"ok", "ok", "ok"}, {"ok", "ok", "ok"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        auto reports = run_domains<std::size_t>(
            c.behaviour.size(), c.jobs, [&](std::size_t i) -> vorlant_base::Result<std::size_t, ProductsError> {
                rec.enter(i);
                rec.leave();
                const std::string& b = c.behaviour[i];
                if (b == "slowfail") std::this_thread::sleep_for(60ms);
                if (b == "fail" || b == "slowfail") {
                    return vorlant_base::fail(ProductsError::message("domain " + std::to_string(i) + " failed"));
                }
                if (b == "throw") throw std::runtime_error("bad domain");
                if (b == "throw_int") throw 7;
                return i;
            });
        std::vector<std::size_t> ran = rec.started;
        std::sort(ran.begin(), ran.end());
        std::vector<std::size_t> all(c.behaviour.size());
        std::iota(all.begin(), all.end(), std::size_t{0});
        EXPECT_EQ(ran, all);
        ASSERT_EQ(reports.size(), c.want.size());
        for (std::size_t i = 0; i < reports.size(); ++i) {
            if (c.want[i] == "ok") {
                ASSERT_TRUE(reports[i].has_value()) << i << ": " << reports[i].error();
                EXPECT_EQ(*reports[i], i);
            } else {
                ASSERT_FALSE(reports[i].has_value()) << i;
                EXPECT_EQ(reports[i].error(), c.want[i]);
            }
        }
    }
}

// Workers the system refuses leave their domains to the others: every
// domain still runs. Before, a refused worker failed the whole call with no
// report.
TEST(DomainPool, WorkersThatCannotStartLeaveTheirDomainsToTheOthers) {
    struct Case {
        const char* name;
        int refuse_from;  // launches from this one on are refused
        bool on_caller;   // the domains then run on the calling thread
    };
    for (const Case c : {Case{"the second refused", 1, false}, Case{"none starts", 0, true}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> launched{0};
        Recorder rec;
        const vorlant_base::ThreadLauncher refuse = [&](std::function<void()> body) {
            if (launched++ >= c.refuse_from) {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            return std::jthread(std::move(body));
        };
        auto r = run_domains<std::size_t>(
            4, 3,
            [&](std::size_t i) -> vorlant_base::Result<std::size_t, ProductsError> {
                rec.enter(i);
                rec.leave();
                return i;
            },
            refuse);
        ASSERT_EQ(r.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            ASSERT_TRUE(r[i].has_value()) << r[i].error();
            EXPECT_EQ(*r[i], i);
        }
        EXPECT_EQ(rec.threads.size(), 1u);
        EXPECT_EQ(rec.threads.contains(std::this_thread::get_id()), c.on_caller);
    }
}

}  // namespace
