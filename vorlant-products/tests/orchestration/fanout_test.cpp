// The three-lane fan-out with fake lanes: which tasks run, on which thread,
// the failure reported and its text, that the call waits for every lane, and
// that a throw of any payload becomes a text instead of ending the process.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "vorlant_products/orchestration/fanout.hpp"

namespace {

using namespace vorlant_products::orchestration;
using vorlant_products::common::ProductsError;
using namespace std::chrono_literals;

enum class Act { Report, Fail, ThrowCText, ThrowString, ThrowRuntime, ThrowInt };

struct FakeLane {
    Act act = Act::Report;
    std::chrono::milliseconds delay{0};
};

// What one lane did during a call.
struct Trace {
    std::atomic<bool> ran{false};
    std::atomic<bool> ended{false};
    std::thread::id thread;
};

template <class Report>
std::optional<FanoutLane<Report>> make_lane(const std::optional<FakeLane>& fake, std::string_view name, Trace& trace,
                                            Report value, const std::shared_ptr<int>& token) {
    if (!fake) return std::nullopt;
    return FanoutLane<Report>{
        name, [fake = *fake, name, &trace, value, token]() -> vorlant_base::Result<Report, ProductsError> {
            trace.thread = std::this_thread::get_id();
            trace.ran = true;
            std::this_thread::sleep_for(fake.delay);
            trace.ended = true;
            switch (fake.act) {
            case Act::Report:
                return value;
            case Act::Fail:
                return vorlant_base::fail(ProductsError::message(std::string(name) + " broke"));
            case Act::ThrowCText:
                throw "static text";
            case Act::ThrowString:
                throw std::string("owned text");
            case Act::ThrowRuntime:
                throw std::runtime_error("runtime text");
            case Act::ThrowInt:
                throw 7;
            }
            return value;
        }};
}

TEST(Fanout, CasesWithFakeLanes) {
    struct Case {
        const char* name;
        bool concurrent;
        std::optional<FakeLane> direct, derived, windowed;
        std::optional<std::string> error;  // else all present lanes report
        bool direct_runs, derived_runs, windowed_runs;
    };
    const FakeLane ok{};
    const FakeLane slow_ok{Act::Report, 150ms};
    const Case cases[] = {
        {"no lane, in turn", false, {}, {}, {}, {}, false, false, false},
        {"no lane, side by side", true, {}, {}, {}, {}, false, false, false},
        {"all three in turn", false, ok, ok, ok, {}, true, true, true},
        {"all three side by side", true, ok, ok, ok, {}, true, true, true},
        {"windowed alone side by side", true, {}, {}, ok, {}, false, false, true},
        // In turn the task's own text comes back and the later lanes never run.
        {"in turn, direct fails", false, FakeLane{Act::Fail}, ok, ok, "direct broke", true, false, false},
        {"in turn, derived fails", false, ok, FakeLane{Act::Fail}, ok, "derived broke", true, true, false},
        {"in turn, windowed fails", false, ok, ok, FakeLane{Act::Fail}, "windowed broke", true, true, true},
        // Side by side the lane is named and the others run to their end.
        {"side by side, derived fails", true, ok, FakeLane{Act::Fail}, slow_ok, "derived lane failed: derived broke",
         true, true, true},
        {"side by side, windowed fails first, direct reported", true, FakeLane{Act::Fail, 120ms}, ok,
         FakeLane{Act::Fail}, "direct lane failed: direct broke", true, true, true},
        {"direct throws a static text", true, FakeLane{Act::ThrowCText}, ok, slow_ok,
         "direct lane panicked: static text", true, true, true},
        {"direct throws an owned text", true, FakeLane{Act::ThrowString}, ok, ok, "direct lane panicked: owned text",
         true, true, true},
        {"derived throws a runtime_error", true, ok, FakeLane{Act::ThrowRuntime}, ok,
         "derived lane panicked: runtime text", true, true, true},
        {"windowed throws an int", true, ok, ok, FakeLane{Act::ThrowInt}, "windowed lane panicked: unknown panic", true,
         true, true},
        // A crash of a lane whose outcome is discarded after an earlier
        // lane's failure is caught in its thread all the same.
        {"discarded lane throws", true, FakeLane{Act::Fail, 50ms}, ok, FakeLane{Act::ThrowInt},
         "direct lane failed: direct broke", true, true, true},
        {"in turn, derived throws", false, ok, FakeLane{Act::ThrowString}, ok, "derived lane panicked: owned text", true,
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trace direct_trace, derived_trace, windowed_trace;
        auto token = std::make_shared<int>(0);
        auto result = run_fanout3(c.concurrent, make_lane<int>(c.direct, "direct", direct_trace, 1, token),
                                  make_lane<std::string>(c.derived, "derived", derived_trace, std::string("two"), token),
                                  make_lane<double>(c.windowed, "windowed", windowed_trace, 3.0, token));
        // Every task was run or destroyed: nothing it captured is still held.
        EXPECT_EQ(token.use_count(), 1);
        EXPECT_EQ(direct_trace.ran.load(), c.direct_runs);
        EXPECT_EQ(derived_trace.ran.load(), c.derived_runs);
        EXPECT_EQ(windowed_trace.ran.load(), c.windowed_runs);
        // The call returns only once every lane that ran has ended.
        for (const Trace* t : {&direct_trace, &derived_trace, &windowed_trace}) EXPECT_EQ(t->ran.load(), t->ended.load());
        for (const Trace* t : {&direct_trace, &derived_trace, &windowed_trace}) {
            if (!t->ran) continue;
            if (c.concurrent) {
                EXPECT_NE(t->thread, std::this_thread::get_id());
            } else {
                EXPECT_EQ(t->thread, std::this_thread::get_id());
            }
        }
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message(), *c.error);
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(result->direct, c.direct ? std::optional<int>(1) : std::nullopt);
        EXPECT_EQ(result->derived, c.derived ? std::optional<std::string>("two") : std::nullopt);
        EXPECT_EQ(result->windowed, c.windowed ? std::optional<double>(3.0) : std::nullopt);
    }
}

TEST(Fanout, LanesOverlapWhenSideBySide) {
    // Three lanes of 200 ms each: in turn they take 600 ms at least; side by
    // side well under that, measured on the clock the call waited on.
    Trace a, b, c;
    auto token = std::make_shared<int>(0);
    const FakeLane slow{Act::Report, 200ms};
    const auto start = std::chrono::steady_clock::now();
    auto result = run_fanout3(true, make_lane<int>(slow, "direct", a, 1, token),
                              make_lane<std::string>(slow, "derived", b, std::string("x"), token),
                              make_lane<double>(slow, "windowed", c, 1.0, token));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result.has_value());
    EXPECT_GE(elapsed, 200ms);
    EXPECT_LT(elapsed, 590ms);
}

TEST(Fanout, PanicPayloadTexts) {
    const auto payload = [](auto&& thrown) {
        try {
            throw thrown;
        } catch (...) {
            return std::current_exception();
        }
    };
    const char* static_text = "static";
    EXPECT_EQ(panic_message(payload(static_text)), "static");
    EXPECT_EQ(panic_message(payload(std::string("owned"))), "owned");
    EXPECT_EQ(panic_message(payload(std::runtime_error("what text"))), "what text");
    EXPECT_EQ(panic_message(payload(std::logic_error("logic"))), "logic");
    EXPECT_EQ(panic_message(payload(42)), "unknown panic");
    EXPECT_EQ(panic_message(nullptr), "unknown panic");
    EXPECT_EQ(lane_error("windowed", ProductsError::message("x")).message(), "windowed lane failed: x");
}

}  // namespace
