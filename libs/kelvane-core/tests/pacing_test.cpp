#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "kelvane_core/download/client.hpp"
#include "support/loopback.hpp"
#include "support/processes.hpp"
#include "support/stepped_clock.hpp"
#include "vorlant_base/json.hpp"

namespace client = kelvane_core::download::client;
namespace fs = std::filesystem;
using kelvane_test::FixtureServer;
using kelvane_test::ScopedEnv;
using kelvane_test::SteppedClock;
using kelvane_test::TempDir;
using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr const char* kNomadsUrl = "https://nomads.test/pub/data/hrrr.t00z.grib2";
// Where the stepped clocks start: 2023-11-14 22:13:20 UTC, a time of this
// century far from 0, so that every stamp below lies on either side of it.
constexpr std::uint64_t kStart = 1'700'000'000'000;
using Waits = std::vector<std::chrono::milliseconds>;

struct Event {
    std::uint64_t ts_ms = 0;
    std::uint64_t pid = 0;
    std::string kind, status, url;
    std::optional<std::uint64_t> elapsed_ms;
    std::uint64_t sent_ms() const { return ts_ms - elapsed_ms.value_or(0); }
};

std::vector<Event> read_events(const fs::path& path) {
    std::vector<Event> out;
    std::istringstream lines(kelvane_test::read_file(path));
    for (std::string line; std::getline(lines, line);) {
        const auto v = vorlant_base::json::parse(line);
        EXPECT_TRUE(v) << line;
        if (!v) continue;
        Event e;
        e.ts_ms = std::stoull(v->find("ts_ms")->text());
        e.pid = std::stoull(v->find("pid")->text());
        e.kind = v->find("kind")->text();
        e.status = v->find("status")->text();
        e.url = v->find("url")->text();
        if (const auto* el = v->find("elapsed_ms"); !el->is_null()) e.elapsed_ms = std::stoull(el->text());
        out.push_back(std::move(e));
    }
    return out;
}

void set_mtime_seconds_ago(const fs::path& path, int seconds) {
    struct timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::lutimes(path.c_str(), times), 0);
}

class PacingTest : public testing::Test {
protected:
    fs::path state_path() const { return dir / "rate.state"; }
    fs::path log_path() const { return dir / "requests.jsonl"; }

    TempDir dir;
    ScopedEnv host{"VORLANT_NOMADS_HOST", "nomads.test"};
    ScopedEnv state{"VORLANT_NOMADS_RATE_STATE", (dir / "rate.state").string()};
    ScopedEnv log{"VORLANT_NOMADS_REQUEST_LOG", (dir / "requests.jsonl").string()};
    ScopedEnv interval{"VORLANT_NOMADS_MIN_INTERVAL_MS", "150"};
    ScopedEnv cooldown{"VORLANT_NOMADS_COOLDOWN_MS", "300"};
};

}  // namespace

TEST(NomadsSettings, DurationsUrlsAndPaths) {
    const std::pair<std::optional<std::string>, std::uint64_t> durations[] = {
        {std::nullopt, 2500}, {"", 2500}, {"0", 2500}, {"abc", 2500}, {"-1", 2500}, {"100", 100}, {"+100", 100},
    };
    for (const auto& [value, ms] : durations) {
        ScopedEnv env("VORLANT_NOMADS_MIN_INTERVAL_MS", value);
        EXPECT_EQ(client::env_duration_ms("VORLANT_NOMADS_MIN_INTERVAL_MS", 2500), ms) << value.value_or("(unset)");
    }
    {
        ScopedEnv host("VORLANT_NOMADS_HOST", std::nullopt);
        EXPECT_TRUE(client::is_nomads_url("https://nomads.ncep.noaa.gov/pub/x"));
        EXPECT_TRUE(client::is_nomads_url("https://mirror.example/get?from=nomads.ncep.noaa.gov"));
        EXPECT_FALSE(client::is_nomads_url("https://noaa-hrrr-bdp-pds.s3.amazonaws.com/x"));
        ScopedEnv bad("VORLANT_NOMADS_HOST", "not a host/");
        EXPECT_TRUE(client::is_nomads_url("https://nomads.ncep.noaa.gov/pub/x"));
    }
    EXPECT_EQ(client::nomads_lock_path("/a/b.state"), fs::path("/a/b.lock"));
    EXPECT_EQ(client::nomads_lock_path("/a/b"), fs::path("/a/b.lock"));
    EXPECT_EQ(client::nomads_lock_path("/a/b.c.state"), fs::path("/a/b.c.lock"));
}

TEST_F(PacingTest, StateFileReadingIsTolerant) {
    struct Case {
        std::string text;
        client::NomadsState expected;
    };
    const client::StateMillis big = ~client::StateMillis{0};
    const Case cases[] = {
        {"last_request_ms=12\ncooldown_until_ms=34\n", {12, 34}},
        {"\n  last_request_ms = 12 \r\nother=5\n\ncooldown_until_ms=\t34\r\n", {12, 34}},
        {"last_request_ms=abc\ncooldown_until_ms=34\n", {0, 34}},
        {"last_request_ms=1\nlast_request_ms=2\n", {2, 0}},
        {"last_request_ms 12\ncooldown_until_ms=+7", {0, 7}},
        {"last_request_ms=340282366920938463463374607431768211455\n", {big, 0}},
        {"last_request_ms=340282366920938463463374607431768211456\n", {0, 0}},
        {"", {0, 0}},
    };
    for (const Case& c : cases) {
        kelvane_test::write_file(state_path(), c.text);
        EXPECT_TRUE(client::read_nomads_state(state_path()) == c.expected) << c.text;
    }
    fs::remove(state_path());
    EXPECT_TRUE(client::read_nomads_state(state_path()) == client::NomadsState{});
}

TEST_F(PacingTest, StateFilesNeverFollowSymlinks) {
    kelvane_test::write_file(dir / "victim", "last_request_ms=5\ncooldown_until_ms=6\n");
    fs::create_symlink(dir / "victim", state_path());
    // Reading through a planted symlink is refused ...
    EXPECT_TRUE(client::read_nomads_state(state_path()) == client::NomadsState{});
    // ... and writing replaces the link instead of writing through it.
    client::write_nomads_state(state_path(), 100, 200);
    EXPECT_EQ(kelvane_test::read_file(dir / "victim"), "last_request_ms=5\ncooldown_until_ms=6\n");
    EXPECT_FALSE(fs::is_symlink(state_path()));
    EXPECT_EQ(kelvane_test::read_file(state_path()), "last_request_ms=100\ncooldown_until_ms=200\n");
    // Temporary files do not stay behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"rate.state", "victim"}));
    // A lock path that is a symlink is never created through.
    fs::create_symlink(dir / "lock-target", client::nomads_lock_path(state_path()));
    set_mtime_seconds_ago(client::nomads_lock_path(state_path()), 200);
    const auto lock = client::acquire_nomads_rate_lock(state_path());
    ASSERT_TRUE(lock);  // the stale link was removed and a real file made
    EXPECT_FALSE(fs::exists(dir / "lock-target"));
    EXPECT_FALSE(fs::is_symlink(lock->path()));
}

TEST_F(PacingTest, DefaultStateLivesInAPrivateDirectory) {
    ScopedEnv tmp("TMPDIR", dir.path().string());
    ScopedEnv unset("VORLANT_NOMADS_RATE_STATE", std::nullopt);
    const fs::path private_dir = dir / ("vorlant-" + std::to_string(::geteuid()));
    EXPECT_EQ(client::nomads_state_path(), private_dir / "vorlant_nomads_rate_limit.state");
    client::pace_request(kNomadsUrl);
    struct stat st {};
    ASSERT_EQ(::lstat(private_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(private_dir / "vorlant_nomads_rate_limit.state"));
    // A directory others may write to is narrowed first.
    ASSERT_EQ(::chmod(private_dir.c_str(), 0777), 0);
    client::write_nomads_state(client::nomads_state_path(), 1, 2);
    ASSERT_EQ(::lstat(private_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A symlink in its place is not used.
    fs::remove_all(private_dir);
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", private_dir);
    client::write_nomads_state(client::nomads_state_path(), 1, 2);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_FALSE(client::acquire_nomads_rate_lock(client::nomads_state_path()));
}

TEST_F(PacingTest, IntervalBetweenRequests) {
    SteppedClock clock(kStart);
    client::pace_request(kNomadsUrl, clock.clock());
    EXPECT_EQ(clock.take_waits(), Waits{});  // no state: at once
    EXPECT_TRUE(client::read_nomads_state(state_path()) == (client::NomadsState{kStart, 0}));
    // Each later request waits out what is left of the interval (150 ms)
    // since the last one was let through, and is let through at its end.
    struct Case {
        const char* what;
        std::chrono::milliseconds since_last;
        Waits waits;
    };
    const Case cases[] = {
        {"at once after the last", 0ms, {150ms}},
        {"100 ms after the last", 100ms, {50ms}},
        {"1 ms short of the interval", 149ms, {1ms}},
        {"one interval after the last", 150ms, {}},
        {"long after the last", 10s, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto last = static_cast<std::uint64_t>(client::read_nomads_state(state_path()).last_request_ms);
        clock.set(last + static_cast<std::uint64_t>(c.since_last.count()));
        client::pace_request(kNomadsUrl, clock.clock());
        EXPECT_EQ(clock.take_waits(), c.waits);
        const auto let_through = last + static_cast<std::uint64_t>(std::max(c.since_last, 150ms).count());
        EXPECT_TRUE(client::read_nomads_state(state_path()) == (client::NomadsState{let_through, 0}));
        EXPECT_EQ(clock.now(), let_through);
    }
    // Other URLs are not paced and leave the state alone: right after a
    // NOMADS request, a paced one would wait the whole interval.
    const auto after = client::read_nomads_state(state_path());
    clock.set(static_cast<std::uint64_t>(after.last_request_ms));
    client::pace_request("https://noaa-hrrr-bdp-pds.s3.amazonaws.com/x", clock.clock());
    client::mark_nomads_rate_limited("https://noaa-hrrr-bdp-pds.s3.amazonaws.com/x", "redirect_missing_location",
                                     clock.clock());
    EXPECT_EQ(clock.take_waits(), Waits{});
    EXPECT_TRUE(client::read_nomads_state(state_path()) == after);
    EXPECT_FALSE(fs::exists(log_path()));
}

// Callers leave the clock unset: pacing then reads the system clock and
// really sleeps.
TEST(PacingClock, UnsetIsTheRealClock) {
    const client::PacingClock real;
    const std::uint64_t before = client::unix_millis_now();
    const std::uint64_t read = real.now();
    EXPECT_GE(read, before);
    EXPECT_LE(read, client::unix_millis_now());
    const auto started = std::chrono::steady_clock::now();
    real.pause(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
}

TEST_F(PacingTest, CooldownStartsOnceAndHoldsEveryRequest) {
    SteppedClock clock(kStart);
    client::mark_nomads_rate_limited(kNomadsUrl, "redirect_missing_location", clock.clock());
    const auto s = client::read_nomads_state(state_path());
    EXPECT_TRUE(s == (client::NomadsState{0, kStart + 300}));  // the cooldown is 300 ms
    // A second rate-limit answer while it runs neither restarts nor extends it.
    clock.advance(100ms);
    client::mark_nomads_rate_limited(kNomadsUrl, "range_probe_rate_limit_error", clock.clock());
    EXPECT_TRUE(client::read_nomads_state(state_path()) == s);
    // A request waits for its end (the 200 ms left), not merely the interval.
    client::pace_request(kNomadsUrl, clock.clock());
    EXPECT_EQ(clock.take_waits(), Waits{200ms});
    EXPECT_TRUE(client::read_nomads_state(state_path()) == (client::NomadsState{kStart + 300, kStart + 300}));
    EXPECT_EQ(clock.take_waits(), Waits{});

    const auto events = read_events(log_path());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "cooldown");
    EXPECT_EQ(events[0].status, "redirect_missing_location");
    EXPECT_EQ(events[0].elapsed_ms, std::nullopt);
    EXPECT_EQ(events[1].kind, "cooldown_existing");
    EXPECT_EQ(events[1].status, "range_probe_rate_limit_error");
    EXPECT_EQ(events[1].url, kNomadsUrl);
    EXPECT_EQ(events[1].pid, static_cast<std::uint64_t>(::getpid()));
}

TEST_F(PacingTest, LogLinesStayOneLineOfJson) {
    client::log_nomads_event("https://nomads.test/a\"b\\c\nd", "get", "error:bad \"thing\"\r\n", 12);
    const std::string text = kelvane_test::read_file(log_path());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_THAT(text, testing::MatchesRegex(
                          R"(\{"ts_ms":[0-9]+,"pid":[0-9]+,"kind":"get","status":"error:bad 'thing'\\r\\n",)"
                          R"("elapsed_ms":12,"url":"https://nomads.test/a\\"b\\\\c\\nd"\}
)"));
    const auto events = read_events(log_path());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].url, "https://nomads.test/a\"b\\c\nd");
    ScopedEnv off("VORLANT_NOMADS_REQUEST_LOG", std::nullopt);
    fs::remove(log_path());
    client::log_nomads_event(kNomadsUrl, "get", "200", 1);
    EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(PacingTest, AbandonedLocksAreTakenOver) {
    const fs::path lock_path = client::nomads_lock_path(state_path());
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // An abandoned lock is taken over at once, with no wait; a lock still
    // held is waited for, one poll of 50 ms after another, until its holder
    // lets go, which it does here at the first poll. (Were an abandoned lock
    // not taken over, the letting go would end its wait too, seen as a poll.)
    struct Case {
        const char* what;
        std::string owner;  // the lock file's text
        int age_s;          // its age
        Waits waits;
    };
    const Case cases[] = {
        {"an exited process's lock", std::to_string(gone) + " 1\n", 0, {}},
        {"a live process's lock older than 120 s", std::to_string(::getpid()) + " 1\n", 121, {}},
        {"a fresh lock of a live process", std::to_string(::getpid()) + " 1\n", 0, {50ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kelvane_test::write_file(lock_path, c.owner);
        if (c.age_s > 0) set_mtime_seconds_ago(lock_path, c.age_s);
        SteppedClock clock(kStart);
        clock.on_wait([&] { fs::remove(lock_path); });
        {
            const auto lock = client::acquire_nomads_rate_lock(state_path(), clock.clock());
            ASSERT_TRUE(lock);
            EXPECT_EQ(clock.take_waits(), c.waits);
            const std::string text = kelvane_test::read_file(lock_path);
            EXPECT_THAT(text, testing::StartsWith(std::to_string(::getpid()) + " "));
            EXPECT_TRUE(text.ends_with("\n"));
        }
        EXPECT_FALSE(fs::exists(lock_path));  // released
    }
}

TEST_F(PacingTest, UnwritableStateStillSpacesRequests) {
    ScopedEnv bad("VORLANT_NOMADS_RATE_STATE", "/proc/vorlant-no-such-dir/rate.state");
    ScopedEnv fast("VORLANT_NOMADS_MIN_INTERVAL_MS", "20");
    SteppedClock clock(kStart);
    client::pace_request(kNomadsUrl, clock.clock());  // never locks; gives up after its bounded tries
    EXPECT_EQ(clock.take_waits(), (Waits{20ms, 20ms, 20ms}));  // three tries, one interval apart
}

TEST_F(PacingTest, StampsFromTheFutureCountAsNow) {
    // After the clock is stepped back, or with a damaged state file, a stamp
    // lies ahead of now; waiting for one a day ahead would hold every request
    // for a day. More than one interval (150 ms here) or one cooldown (300 ms)
    // ahead counts as now; less is honoured. A stamp wrongly honoured shows
    // as a wait of its whole distance ahead.
    struct Case {
        const char* what;
        std::uint64_t last_ahead_ms;      // 0: no request recorded
        std::uint64_t cooldown_ahead_ms;  // 0: no cooldown recorded
        Waits waits;
        std::uint64_t let_through_ms;  // after the start
    };
    const Case cases[] = {
        {"last request a day ahead", 86'400'000, 0, {150ms}, 150},  // one interval from now
        {"cooldown a day ahead", 0, 86'400'000, {}, 0},
        {"last request 5 s ahead, cooldown 5 s ahead", 5000, 5000, {150ms}, 150},
        {"last request within an interval ahead", 100, 0, {250ms}, 250},
        {"cooldown within its length ahead", 0, 250, {250ms}, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SteppedClock clock(kStart);
        client::write_nomads_state(state_path(), c.last_ahead_ms ? kStart + c.last_ahead_ms : 0,
                                   c.cooldown_ahead_ms ? kStart + c.cooldown_ahead_ms : 0);
        client::pace_request(kNomadsUrl, clock.clock());
        EXPECT_EQ(clock.take_waits(), c.waits);
        EXPECT_EQ(client::read_nomads_state(state_path()).last_request_ms, kStart + c.let_through_ms);
    }
    // A cooldown recorded far ahead is no running cooldown: a rate-limit
    // answer starts a real one instead of being told one runs.
    fs::remove(log_path());
    client::write_nomads_state(state_path(), 0, kStart + 86'400'000);
    SteppedClock clock(kStart);
    client::mark_nomads_rate_limited(kNomadsUrl, "redirect_missing_location", clock.clock());
    EXPECT_EQ(client::read_nomads_state(state_path()).cooldown_until_ms, kStart + 300);
    const auto events = read_events(log_path());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "cooldown");
}

TEST_F(PacingTest, AReleaseRemovesOnlyItsOwnLock) {
    auto lock = client::acquire_nomads_rate_lock(state_path());
    ASSERT_TRUE(lock);
    const fs::path path = lock->path();
    EXPECT_THAT(kelvane_test::read_file(path), testing::StartsWith(std::to_string(::getpid()) + " "));
    // A process of an older version judged it abandoned and put its own in
    // its place: releasing ours must not remove theirs.
    fs::remove(path);
    kelvane_test::write_file(path, "1 1\n");
    lock.reset();
    EXPECT_EQ(kelvane_test::read_file(path), "1 1\n");
    fs::remove(path);
    // Released normally, the file goes.
    ASSERT_TRUE(client::acquire_nomads_rate_lock(state_path()));
    EXPECT_FALSE(fs::exists(path));
}

// The client's NOMADS behaviour against a loopback server that stands in for it.
class NomadsClientTest : public PacingTest {
protected:
    NomadsClientTest() : server(root.path()), nomads_host("VORLANT_NOMADS_HOST", server.host()) {
        kelvane_test::write_pattern_file(root / "f.grib2", 2000);
        kelvane_test::write_file(root / "f.idx", "1:0:d=2024010100:REFC:entire atmosphere:anl:\n");
    }
    client::DownloadClient make_client(std::uint64_t range_gap = client::kRangeGapBytes) {
        client::DownloadConfig config{{5, 0}, 3};
        config.range_gap = range_gap;
        return client::DownloadClient(client::build_agent({5, 0}), config, std::nullopt,
                                      [this](std::chrono::milliseconds d) { pauses.push_back(d); });
    }
    TempDir root;
    FixtureServer server;
    ScopedEnv nomads_host;
    ScopedEnv fast{"VORLANT_NOMADS_MIN_INTERVAL_MS", "20"};
    ScopedEnv short_cooldown{"VORLANT_NOMADS_COOLDOWN_MS", "100"};
    std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(NomadsClientTest, RedirectsWithoutLocationStartCooldowns) {
    ScopedEnv cooldown_env("VORLANT_NOMADS_COOLDOWN_MS", "400");
    server.script(R"({"/f.grib2": ["redirect_no_location"]})");
    const std::string url = server.url("/f.grib2");
    CaptureStderr();
    const auto r = make_client().get_bytes(url);
    const std::string err = GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "HTTP error: redirect response missing Location header for " + url + " (status 302 Found)");
    std::string expected;
    for (int i = 1; i <= 3; ++i)
        expected += "  NOMADS cooldown " + std::to_string(i) + "/3 for " + url +
                    " (probable over-rate-limit redirect 302 Found)\n";
    EXPECT_EQ(err, expected);
    EXPECT_EQ(server.requests().size(), 4u);
    const auto events = read_events(log_path());
    std::vector<std::string> kinds;
    for (const auto& e : events) kinds.push_back(e.kind + " " + e.status);
    EXPECT_EQ(kinds, (std::vector<std::string>{"get 302", "cooldown redirect_missing_location", "get 302",
                                               "cooldown redirect_missing_location", "get 302",
                                               "cooldown redirect_missing_location", "get 302"}));
    // Each request after a cooldown waited for its end. That end is what
    // pacing waits on, and the state file keeps the last one beside the time
    // the last request was let through: the exact check. For the earlier
    // ones the log gives a bound from the same process's clock: a cooldown's
    // start is read after the answer that caused it was stamped, so its end
    // is at least that stamp plus the cooldown. (The cooldown's own stamp is
    // no bound: it is taken after the end was computed and stored, later by
    // however long that took on a busy machine.) The 2 ms cover the
    // millisecond truncation of the stamp and of the request's duration.
    const auto state = client::read_nomads_state(state_path());
    EXPECT_GE(state.last_request_ms, state.cooldown_until_ms);
    EXPECT_GT(state.cooldown_until_ms, 0u);
    for (std::size_t i = 2; i < events.size(); i += 2) EXPECT_GE(events[i].sent_ms() + 2, events[i - 2].ts_ms + 400);

    // Then the server answers again: one cooldown, then the file.
    server.script(R"({"/f.grib2": ["redirect_no_location", "ok"]})");
    CaptureStderr();
    EXPECT_EQ(make_client().get_bytes(url).value().size(), 2000u);
    EXPECT_EQ(GetCapturedStderr(), "  NOMADS cooldown 1/3 for " + url + " (probable over-rate-limit redirect 302 Found)\n");
}

TEST_F(NomadsClientTest, RangeListsGoOneByOneAndStopReportingAtTheFirstFailure) {
    server.script(R"({"/f.grib2": ["ok", "status:404", "ok"]})");
    CaptureStderr();
    // Ranges that stay apart (a client that spans no gap): three requests.
    const auto r = make_client(0).get_ranges(server.url("/f.grib2"), {{0, 9}, {20, 29}, {40, 49}});
    EXPECT_EQ(GetCapturedStderr(), "\r  Downloading chunks 1/3...\r  Downloading chunks 2/3...");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "HTTP error: HTTP request failed for " + server.url("/f.grib2") + ": status 404 Not Found");
    std::vector<std::string> ranges;
    for (const auto& q : server.requests()) ranges.push_back(q.range.value_or(""));
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-9", "bytes=20-29", "bytes=40-49"}));
    std::vector<std::string> kinds;
    for (const auto& e : read_events(log_path())) kinds.push_back(e.kind + " " + e.status);
    EXPECT_EQ(kinds, (std::vector<std::string>{"get_range 206", "get_range error:status 404 Not Found", "get_range 206"}));
}

TEST_F(NomadsClientTest, AvailabilityIsAOneByteRangedGet) {
    struct Case {
        std::string actions;
        bool ok;
        std::size_t requests;
        std::vector<std::chrono::milliseconds> waits;
        std::size_t cooldowns;
    };
    const Case cases[] = {
        {R"(["ok"])", true, 1, {}, 0},
        {R"(["status:404"])", false, 1, {}, 0},
        {R"(["status:401"])", false, 1, {}, 0},
        {R"(["status:503", "ok"])", true, 2, {500ms}, 0},
        {R"(["status:503"])", false, 2, {500ms}, 0},
        {R"(["redirect_no_location", "ok"])", true, 2, {500ms}, 1},
        {R"(["redirect:/f.grib2?hop", "ok"])", true, 2, {}, 0},
    };
    for (const Case& k : cases) {
        server.script(R"({"/f.grib2": )" + k.actions + "}");
        pauses.clear();
        fs::remove(state_path());
        fs::remove(log_path());
        EXPECT_EQ(make_client().head_ok(server.url("/f.grib2")), k.ok) << k.actions;
        const auto requests = server.requests();
        EXPECT_EQ(requests.size(), k.requests) << k.actions;
        for (const auto& q : requests) {
            EXPECT_EQ(q.method, "GET");
            EXPECT_EQ(q.range, "bytes=0-0");
        }
        EXPECT_EQ(pauses, k.waits) << k.actions;
        std::size_t cooldowns = 0;
        for (const auto& e : read_events(log_path())) cooldowns += e.kind == "cooldown";
        EXPECT_EQ(cooldowns, k.cooldowns) << k.actions;
    }
}

// The let-through times the fetch helpers append to `path`, one a line.
std::vector<std::uint64_t> read_let_throughs(const fs::path& path) {
    std::vector<std::uint64_t> out;
    std::istringstream lines(kelvane_test::read_file(path));
    for (std::string line; std::getline(lines, line);) out.push_back(std::stoull(line));
    return out;
}

// Four processes, three NOMADS requests each: every request of every process
// keeps the minimum interval from the one before it.
TEST_F(NomadsClientTest, FourProcessesKeepTheMinimumInterval) {
    ScopedEnv interval_env("VORLANT_NOMADS_MIN_INTERVAL_MS", "250");
    // The check uses the clock pacing waits on: the readings that let each
    // request through, taken under the lock. The first is this process's,
    // before the others start; each helper adds its own.
    client::pace_request(server.url("/f.idx"));
    const auto first = static_cast<std::uint64_t>(client::read_nomads_state(state_path()).last_request_ms);
    const fs::path let_log = dir / "let_through.txt";
    const std::vector<std::string> argv = {KELVANE_FETCH_HELPER, server.url("/f.idx"), "3", let_log.string()};
    EXPECT_EQ(kelvane_test::run_programs({argv, argv, argv, argv}), (std::vector<int>{0, 0, 0, 0}));
    std::vector<std::uint64_t> let_through = read_let_throughs(let_log);
    ASSERT_EQ(let_through.size(), 12u);
    let_through.push_back(first);
    std::sort(let_through.begin(), let_through.end());
    // The state file keeps the last of them: the helpers report what pacing stored.
    EXPECT_EQ(client::read_nomads_state(state_path()).last_request_ms, let_through.back());
    EXPECT_EQ(let_through.front(), first);
    std::uint64_t smallest_gap = ~std::uint64_t{0};
    for (std::size_t i = 1; i < let_through.size(); ++i) {
        EXPECT_GE(let_through[i] - let_through[i - 1], 250u) << "request " << i << " of 13";
        smallest_gap = std::min(smallest_gap, let_through[i] - let_through[i - 1]);
    }
    EXPECT_GE(client::read_nomads_state(state_path()).last_request_ms, first + 12 * 250);
    auto events = read_events(log_path());
    ASSERT_EQ(events.size(), 12u);
    std::set<std::uint64_t> pids;
    for (const auto& e : events) {
        EXPECT_EQ(e.kind + " " + e.status, "get 200");
        pids.insert(e.pid);
    }
    EXPECT_EQ(pids.size(), 4u);
    RecordProperty("smallest_gap_ms", std::to_string(smallest_gap));
}

// A cooldown started by one process holds the requests of another.
TEST_F(NomadsClientTest, CooldownIsSharedAcrossProcesses) {
    ScopedEnv cooldown_env("VORLANT_NOMADS_COOLDOWN_MS", "700");
    client::mark_nomads_rate_limited(server.url("/f.idx"), "redirect_missing_location");
    const std::uint64_t until = static_cast<std::uint64_t>(client::read_nomads_state(state_path()).cooldown_until_ms);
    const fs::path let_log = dir / "let_through.txt";
    EXPECT_EQ(kelvane_test::run_program({KELVANE_FETCH_HELPER, server.url("/f.idx"), "1", let_log.string()}), 0);
    const auto events = read_events(log_path());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "cooldown");
    EXPECT_NE(events[1].pid, events[0].pid);
    EXPECT_EQ(events[1].kind, "get");
    EXPECT_GE(events[1].sent_ms() + 1, until);
    // The other process was let through at the cooldown's end, on its own clock.
    const auto let_through = read_let_throughs(let_log);
    ASSERT_EQ(let_through.size(), 1u);
    EXPECT_GE(let_through[0], until);
}

// What the agent reports for the answers NOMADS gives a client over its rate
// limit, fed through the real agent from the loopback server: a redirect
// that names no target starts a cooldown, in the client's requests and in
// its availability checks; a redirect with a target and error statuses do
// not.
TEST_F(NomadsClientTest, RateLimitAnswersAsTheAgentReportsThem) {
    struct Case {
        const char* what;
        std::string action;
        bool rate_limit;
    };
    const Case cases[] = {
        {"302 without Location", "redirect_no_location", true},
        {"302 with an empty Location", "redirect:", true},
        {"302 with a Location that is not visible ASCII", "redirect:/f\u00e9.grib2", true},
        {"302 to the file", "redirect:/f.grib2?again", false},
        {"503", "status:503", false},
        {"429", "status:429", false},
        {"the file", "ok", false},
    };
    const auto agent = client::build_agent({5, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The answer as the agent reports it.
        server.script(R"({"/f.grib2": [")" + c.action + R"(", "ok"]})");
        const auto answer = agent.get(server.url("/f.grib2"), std::nullopt, {1 << 20, {}, {}});
        const bool recognised = answer && client::is_probable_nomads_rate_limit(server.url("/f.grib2"), answer->head);
        EXPECT_EQ(recognised, c.rate_limit);
        // The same answer to a download and to an availability check.
        for (const bool probe : {false, true}) {
            server.script(R"({"/f.grib2": [")" + c.action + R"(", "ok"]})");
            fs::remove(log_path());
            fs::remove(state_path());
            CaptureStderr();
            if (probe) {
                (void)make_client().head_ok(server.url("/f.grib2"));
            } else {
                (void)make_client().get_bytes(server.url("/f.grib2"));
            }
            GetCapturedStderr();
            std::vector<std::string> cooldowns;
            for (const auto& e : read_events(log_path())) {
                if (e.kind == "cooldown") cooldowns.push_back(e.status);
            }
            const std::string reason = probe ? "range_probe_redirect_missing_location" : "redirect_missing_location";
            EXPECT_EQ(cooldowns, c.rate_limit ? std::vector<std::string>{reason} : std::vector<std::string>{})
                << (probe ? "availability check" : "download");
        }
    }
    // Only NOMADS URLs are paced and cooled down.
    ScopedEnv other_host("VORLANT_NOMADS_HOST", "nomads.test");
    server.script(R"({"/f.grib2": ["redirect_no_location"]})");
    const auto answer = agent.get(server.url("/f.grib2"), std::nullopt, {1 << 20, {}, {}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(client::is_probable_nomads_rate_limit(server.url("/f.grib2"), answer->head));
}

// Two processes on a dead owner's lock file, round after round: exactly one
// holds the lock at a time. Taking the file over by removing it by path let
// both hold it at once in about a quarter of the rounds. (Each round costs
// one 50 ms poll of the waiter that comes second.)
TEST(NomadsLockProcesses, OneHolderAmongWaitersOnADeadOwnersLock) {
    TempDir dir;
    const fs::path state = dir / "rate.state";
    const fs::path lock = client::nomads_lock_path(state);
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const auto result = kelvane_test::run_lock_contest(
        2, 200, [&](int) { kelvane_test::write_file(lock, std::to_string(gone) + " 1\n"); },
        [&](const std::function<void()>& hold) {
            auto held = client::acquire_nomads_rate_lock(state);
            if (!held) return false;
            hold();
            return true;
        });
    EXPECT_EQ(result.lost_waiters, 0);
    EXPECT_EQ(result.failures, 0);
    EXPECT_EQ(result.takes, 2 * 200);
    EXPECT_EQ(result.double_holds, 0);
    EXPECT_FALSE(fs::exists(lock));
}
