#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <functional>
#include <latch>
#include <mutex>

#include <tbb/global_control.h>

#include "kelvane_core/download/client.hpp"
#include "kelvane_core/parallel.hpp"
#include "support/loopback.hpp"
#include "support/stepped_clock.hpp"

extern char** environ;

namespace client = kelvane_core::download::client;
namespace fs = std::filesystem;
using client::DownloadClient;
using client::DownloadConfig;
using client::kOpenEnd;
using kelvane_test::FixtureServer;
using kelvane_test::ScopedEnv;
using kelvane_test::TempDir;
using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Records the pauses of a client instead of sleeping them.
struct Pauses {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> seen;
    client::PauseFn fn() {
        return [this](std::chrono::milliseconds d) {
            std::lock_guard lock(mutex);
            seen.push_back(d);
        };
    }
};

class ClientTest : public testing::Test {
protected:
    ClientTest() : server(root.path()) {
        kelvane_test::write_file(root / "a.idx", "1:0:d=2024010100:TMP:2 m above ground:anl:\n");
        kelvane_test::write_pattern_file(root / "f.bin", 4096);
    }

    DownloadClient make_client(std::uint32_t max_retries = 3, client::Duration timeout = {5, 0},
                               std::uint64_t range_gap = client::kRangeGapBytes) {
        DownloadConfig config{timeout, max_retries};
        config.range_gap = range_gap;
        return DownloadClient(client::build_agent(timeout), config, std::nullopt, pauses.fn());
    }

    std::vector<std::optional<std::string>> ranges_sent() const {
        std::vector<std::optional<std::string>> out;
        for (const auto& r : server.requests()) out.push_back(r.range);
        return out;
    }

    TempDir root;
    TempDir scratch;
    FixtureServer server;
    Pauses pauses;
    // Loopback URLs are not NOMADS URLs here, and no pacing state leaks out.
    ScopedEnv host{"VORLANT_NOMADS_HOST", std::nullopt};
    ScopedEnv state{"VORLANT_NOMADS_RATE_STATE", (scratch / "rate.state").string()};
    ScopedEnv log{"VORLANT_NOMADS_REQUEST_LOG", std::nullopt};
};

}  // namespace

TEST(DownloadConfigTest, TimeoutFromTheEnvironment) {
    const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
        {std::nullopt, 300}, {"", 300}, {"0", 300}, {"abc", 300}, {"-5", 300}, {" 7", 300},
        {"7", 7},           {"+7", 7}, {"18446744073709551615", 18446744073709551615ULL}, {"18446744073709551616", 300},
    };
    for (const auto& [value, seconds] : cases) {
        ScopedEnv env("VORLANT_DOWNLOAD_TIMEOUT_SECONDS", value);
        const DownloadConfig config = DownloadConfig::make();
        EXPECT_EQ(config.timeout, (client::Duration{seconds, 0})) << value.value_or("(unset)");
        EXPECT_EQ(config.max_retries, 3u);
    }
    // The stall time reads the same way, 30 s by default.
    const std::pair<std::optional<std::string>, std::uint64_t> stalls[] = {
        {std::nullopt, 30}, {"", 30}, {"0", 30}, {"x", 30}, {"5", 5}, {"+5", 5},
    };
    for (const auto& [value, seconds] : stalls) {
        ScopedEnv env("VORLANT_DOWNLOAD_STALL_SECONDS", value);
        EXPECT_EQ(DownloadConfig::make().stall, (client::Duration{seconds, 0})) << value.value_or("(unset)");
    }
}

TEST(ResolveRedirectUrl, Table) {
    struct Case {
        std::string base, location, expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/a/b.grib2", "/pub/x.grib2", "http://127.0.0.1:8080/pub/x.grib2"},
        {"http://127.0.0.1:8080/a/b.grib2", "c.grib2", "http://127.0.0.1:8080/a/c.grib2"},
        {"https://h:1/b.grib2", "c.grib2", "https://h:1/c.grib2"},
        {"https://h:1/a/b.grib2?x=1#f", "c.grib2", "https://h:1/a/c.grib2"},
        {"https://h", "c.grib2", "https://h/c.grib2"},
        {"https://h/a/b", "//other/x", "https://h//other/x"},  // a path, not a host
        {"https://h/a/b", "https://other/x", "https://other/x"},
        {"https://h/a/b", "http://other/x", "http://other/x"},
    };
    for (const Case& c : cases) {
        const auto r = client::resolve_redirect_url(c.base, c.location);
        ASSERT_TRUE(r) << c.base << " " << c.location << ": " << r.error().message();
        EXPECT_EQ(*r, c.expected);
    }
    const std::pair<std::string, std::string> errors[] = {
        {"/a/b", "HTTP error: redirect source URL /a/b is missing a scheme"},
        {"mailto:x@y", "HTTP error: redirect source URL mailto:x@y is missing an authority"},
        {"http://", "HTTP error: redirect source URL http:// is missing an authority"},
        {"http://h:8x/a", "HTTP error: failed to parse redirect source URL http://h:8x/a: invalid port"},
        {"http://h/a b", "HTTP error: failed to parse redirect source URL http://h/a b: invalid character code 32"},
    };
    for (const auto& [base, text] : errors) {
        const auto r = client::resolve_redirect_url(base, "c");
        ASSERT_FALSE(r) << base;
        EXPECT_EQ(r.error().message(), text);
    }
}

TEST_F(ClientTest, TextBytesAndRanges) {
    const auto c = make_client();
    EXPECT_EQ(c.get_text(server.url("/a.idx")).value(), "1:0:d=2024010100:TMP:2 m above ground:anl:\n");
    EXPECT_EQ(as_text(c.get_bytes(server.url("/f.bin")).value()), kelvane_test::pattern_bytes(0, 4096));
    EXPECT_EQ(as_text(c.get_range(server.url("/f.bin"), 0, 0).value()), kelvane_test::pattern_bytes(0, 1));
    EXPECT_EQ(as_text(c.get_range(server.url("/f.bin"), 123, kOpenEnd).value()),
              kelvane_test::pattern_bytes(123, 4096 - 123));
    EXPECT_EQ(as_text(c.get_range(server.url("/f.bin"), 4000, 5000).value()),  // the file ends first
              kelvane_test::pattern_bytes(4000, 96));
    EXPECT_EQ(ranges_sent(), (std::vector<std::optional<std::string>>{
                                 std::nullopt, std::nullopt, "bytes=0-0", "bytes=123-", "bytes=4000-5000"}));
}

TEST_F(ClientTest, RetriesCountsAndPauses) {
    struct Case {
        std::string actions;
        bool ok;
        std::size_t requests;
        std::vector<std::chrono::milliseconds> waits;
        std::string retry_error;  // text in the Retry lines
        std::string error;
    };
    const std::string url = server.url("/f.bin");
    const Case cases[] = {
        {R"(["status:503"])", false, 4, {500ms, 1s, 2s}, "status 503 Service Unavailable",
         "HTTP error: HTTP request failed for " + url + ": status 503 Service Unavailable"},
        {R"(["status:503", "status:429", "ok"])", true, 3, {500ms, 1s}, "", ""},
        {R"(["status:404"])", false, 1, {}, "",
         "HTTP error: HTTP request failed for " + url + ": status 404 Not Found"},
        {R"(["status:403"])", false, 1, {}, "", "HTTP error: HTTP request failed for " + url + ": status 403 Forbidden"},
        {R"(["status:500", "status:502", "status:504", "ok"])", true, 4, {500ms, 1s, 2s}, "", ""},
    };
    for (const Case& k : cases) {
        server.script(R"({"/f.bin": )" + k.actions + "}");
        pauses.seen.clear();
        CaptureStderr();
        const auto r = make_client().get_bytes(url);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(r.has_value(), k.ok) << k.actions;
        EXPECT_EQ(server.requests().size(), k.requests) << k.actions;
        EXPECT_EQ(pauses.seen, k.waits) << k.actions;
        if (!k.ok && !k.error.empty()) {
            EXPECT_EQ(r.error().message(), k.error);
        }
        if (!k.retry_error.empty()) {
            std::string expected;
            for (std::size_t i = 0; i < k.waits.size(); ++i)
                expected += "  Retry " + std::to_string(i + 1) + "/3 for " + url + " after " +
                            std::array{"500ms", "1s", "2s"}[i] + " (" + k.retry_error + ")\n";
            EXPECT_EQ(err, expected);
        }
        if (k.waits.empty()) {
            EXPECT_EQ(err, "");
        }
    }
}

TEST_F(ClientTest, ConnectionFailuresAreRetried) {
    // A port that nothing listens on: bind one, learn its number, close it.
    std::string url;
    {
        TempDir other_root;
        FixtureServer gone(other_root.path());
        url = gone.url("/f.bin");
    }
    CaptureStderr();
    const auto r = make_client().get_bytes(url);
    const std::string err = GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), testing::StartsWith("HTTP error: HTTP request failed for " + url + ": "));
    EXPECT_EQ(pauses.seen, (std::vector<std::chrono::milliseconds>{500ms, 1s, 2s}));
    EXPECT_THAT(err, testing::StartsWith("  Retry 1/3 for " + url + " after 500ms ("));
}

TEST_F(ClientTest, ProbingClientGivesUpUnreachableHosts) {
    // Before: every probe asked a refusing host again, after its retry
    // pauses and (NOMADS) its pacing interval: with no network, a
    // forecast-hour listing took over ten minutes.
    kelvane_test::RefusingPort refusing;
    ScopedEnv nomads("VORLANT_NOMADS_HOST", "127.0.0.1:" + std::to_string(refusing.port()));
    ScopedEnv interval("VORLANT_NOMADS_MIN_INTERVAL_MS", "3000");
    const client::Duration limit{2, 0};
    // Pacing on a stepped clock: a request paced right after the first would
    // ask for the whole interval.
    kelvane_test::SteppedClock pacing(1'700'000'000'000);
    const DownloadClient probe(client::build_agent(limit, client::kDefaultStallTime, client::UnreachableHostRule::GiveUp),
                               DownloadConfig{limit, 1}, std::nullopt, pauses.fn(), pacing.clock());
    const auto first = probe.get_range(refusing.url("/f.bin"), 0, 0);
    ASSERT_FALSE(first);
    const auto paced = client::read_nomads_state(scratch / "rate.state");
    EXPECT_TRUE(paced == (client::NomadsState{1'700'000'000'000, 0}));  // the first was paced, at once
    refusing.listen();  // from now on a request would be seen
    const auto again = probe.get_range(refusing.url("/g.bin"), 0, 0);
    EXPECT_FALSE(probe.head_ok(refusing.url("/g.bin.idx")));
    ASSERT_FALSE(again);
    EXPECT_EQ(refusing.connections(), 0u);
    EXPECT_TRUE(pauses.seen.empty());  // no retry either
    EXPECT_EQ(pacing.take_waits(), std::vector<std::chrono::milliseconds>{});  // nor the NOMADS interval of 3 s
    EXPECT_TRUE(client::read_nomads_state(scratch / "rate.state") == paced);
    // The later failures carry the first one's text.
    const auto failed = [](const std::string& url) { return "HTTP error: HTTP request failed for " + url + ": "; };
    const std::string why = first.error().message().substr(failed(refusing.url("/f.bin")).size());
    EXPECT_EQ(again.error().message(), failed(refusing.url("/g.bin")) + why);
    // Another host of the same client is still asked.
    EXPECT_TRUE(probe.head_ok(server.url("/f.bin")));
}

// A process that has no file descriptor left cannot open a connection:
// the failure says so (before, libcurl's "Couldn't connect to server" alone),
// and a probing client does not give the host up for it (before, the host
// was asked no more for the rest of the call). The descriptor limit is
// lowered to the lowest free descriptor while the two requests run.
TEST(DescriptorShortage, IsNamedAndGivesNoHostUp) {
    TempDir root;
    kelvane_test::write_pattern_file(root / "f.bin", 100);
    FixtureServer server(root.path());
    ScopedEnv host("VORLANT_NOMADS_HOST", std::nullopt);
    const client::Duration limit{5, 0};
    const auto no_pause = [](std::chrono::milliseconds) {};
    const DownloadClient fetch(client::build_agent(limit), DownloadConfig{limit, 0}, std::nullopt, no_pause);
    const DownloadClient probe(
        client::build_agent(limit, client::kDefaultStallTime, client::UnreachableHostRule::GiveUp),
        DownloadConfig{limit, 0}, std::nullopt, no_pause);
    const std::string url = server.url("/f.bin");
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const auto starved = fetch.get_bytes(url);
    const bool probed = probe.head_ok(url);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_FALSE(starved);
    EXPECT_THAT(starved.error().message(), testing::StartsWith("HTTP error: HTTP request failed for " + url + ": "));
    EXPECT_THAT(starved.error().message(), testing::EndsWith(" (Too many open files)"));
    EXPECT_FALSE(probed);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(probe.head_ok(url));  // asked again once descriptors are free
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ClientTest, Redirects) {
    std::string chain = R"({"/r0": ["redirect:f.bin"])";
    for (int i = 1; i <= 10; ++i) chain += ",\"/r" + std::to_string(i) + "\": [\"redirect:/r" + std::to_string(i - 1) + "\"]";
    chain += R"(, "/d/rel": ["redirect:f2.bin"], "/nl": ["redirect_no_location"]})";
    server.script(chain);
    const auto c = make_client();
    // Ten redirects then the file; the first one is relative to /r0's directory.
    EXPECT_EQ(as_text(c.get_bytes(server.url("/r9")).value()), kelvane_test::pattern_bytes(0, 4096));
    EXPECT_EQ(server.requests().size(), 11u);
    EXPECT_EQ(server.requests().back().path, "/f.bin");
    server.script(chain);
    // An eleventh redirect answer is refused, naming the URL the call was given.
    const auto eleven = c.get_bytes(server.url("/r10"));
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().message(), "HTTP error: too many redirects while requesting " + server.url("/r10"));
    EXPECT_EQ(server.requests().size(), 11u);
    // A relative location is taken from the directory of the current URL.
    server.script(chain);
    EXPECT_FALSE(c.get_bytes(server.url("/d/rel?q=1")));
    EXPECT_EQ(server.requests().back().path, "/d/f2.bin");
    // Without a Location, and not a NOMADS URL: no cooldown, an error at once.
    const auto missing = c.get_bytes(server.url("/nl"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "HTTP error: redirect response missing Location header for " + server.url("/nl") + " (status 302 Found)");
}

TEST_F(ClientTest, RangedAnswersMustBeTheAskedRange) {
    struct Case {
        std::string action;
        std::string error;
    };
    const std::string url = server.url("/f.bin");
    const Case cases[] = {
        {"ignore_range", "HTTP error: unexpected answer to ranged request for " + url +
                             ": answered 200 OK instead of 206 Partial Content to bytes=100-199"},
        {"wrong_range", "HTTP error: unexpected answer to ranged request for " + url +
                            ": answered Content-Range \"bytes 101-200/4096\" to bytes=100-199"},
        {"short:10", "HTTP error: failed to read " + url + ": "},
        // Before, refused for a length that cannot match, after three retries.
        {"gzip", "HTTP error: unexpected answer to ranged request for " + url +
                     ": answered with Content-Encoding gzip instead of the file's own bytes"},
    };
    for (const Case& k : cases) {
        server.script(R"({"/f.bin": [")" + k.action + R"("]})");
        CaptureStderr();
        const auto r = make_client().get_range(url, 100, 199);
        (void)GetCapturedStderr();
        ASSERT_FALSE(r) << k.action;
        EXPECT_THAT(r.error().message(), testing::StartsWith(k.error));
        // A refused answer is not asked for again; a body cut short is, as
        // often as the retries allow.
        EXPECT_EQ(server.requests().size(), k.action.starts_with("short") ? 4u : 1u) << k.action;
    }
    // The same faults in a range list fail the list instead of joining whole files.
    server.script(R"({"/f.bin": ["ignore_range"]})");
    CaptureStderr();
    EXPECT_FALSE(make_client().get_ranges(url, {{0, 9}, {20, 29}}));
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(ClientTest, StalledServers) {
    const std::string url = server.url("/f.bin");
    // No answer at all: the time limit ends each attempt, which is retried.
    server.script(R"({"/f.bin": ["stall:3"]})");
    CaptureStderr();
    const auto silent = make_client(1, {1, 0}).get_bytes(url);
    const std::string err = GetCapturedStderr();
    ASSERT_FALSE(silent);
    EXPECT_THAT(silent.error().message(), testing::HasSubstr("HTTP request failed for " + url));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_THAT(err, testing::StartsWith("  Retry 1/1 for " + url + " after 500ms ("));
    // A body that stops halfway: a read failure, not retried.
    server.script(R"({"/f.bin": ["stall_body:3"]})");
    const auto half = make_client(1, {1, 0}).get_bytes(url);
    ASSERT_FALSE(half);
    EXPECT_THAT(half.error().message(), testing::StartsWith("HTTP error: failed to read " + url + ": "));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ClientTest, StalledTransfersAreAbandonedAndRetried) {
    // Under 1 KiB a second for the stall time (1 s here) ends a transfer like
    // a failed connection, and it is retried like one; the time limit (30 s)
    // and the server's stall (5 s) are far off. Without it a stalled body
    // held the download until the time limit and was then not retried.
    kelvane_test::write_pattern_file(root / "small.bin", 100);
    const std::string url = server.url("/small.bin");
    const std::string kStalledText = "Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds";
    const auto stalling = [&](std::uint32_t retries) {
        return DownloadClient(client::build_agent({30, 0}, {1, 0}), DownloadConfig{{30, 0}, retries, {1, 0}},
                              std::nullopt, pauses.fn());
    };
    struct Case {
        const char* what;
        std::string actions;
        std::uint32_t retries;
        bool ok;
    };
    const Case cases[] = {
        {"half a body, then nothing", R"(["stall_body:5", "ok"])", 3, true},
        {"no answer at all", R"(["stall:5", "ok"])", 3, true},
        {"every attempt stalls", R"(["stall_body:5"])", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.script(R"({"/small.bin": )" + c.actions + "}");
        pauses.seen.clear();
        CaptureStderr();
        const auto r = stalling(c.retries).get_bytes(url);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(pauses.seen, std::vector<std::chrono::milliseconds>{500ms});
        // The first attempt was abandoned by the stall rule, not ended by the
        // server's close 5 s on ("Empty reply", "transfer closed") nor by the
        // time limit ("Operation timed out"): libcurl's low-speed text with
        // the rule's figures, under 1 KiB a second for the stall time of 1 s.
        EXPECT_THAT(err, testing::StartsWith("  Retry 1/" + std::to_string(c.retries) + " for " + url + " after 500ms (" +
                                             kStalledText + ")\n"));
        if (c.ok) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(as_text(*r), kelvane_test::pattern_bytes(0, 100));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "HTTP error: HTTP request failed for " + url + ": " + kStalledText);
        }
    }
}

TEST_F(ClientTest, AnswersFromTwoVersionsOfAFileAreNeverJoined) {
    // A file replaced on the server while its chunks travel: every answer
    // must carry the version (ETag, else Last-Modified) of the first. A whole
    // file is then fetched once more from the start; a list of ranges fails.
    kelvane_test::write_pattern_file(root / "w.grib2", client::kChunkSize + 1);
    const std::string url = server.url("/w.grib2");
    struct Case {
        const char* what;
        std::string actions;  // the size probe, then the two chunks, per attempt
        bool ok;
        std::size_t requests;
    };
    const Case cases[] = {
        {"one version", R"(["etag:a"])", true, 3},
        {"no version told", R"(["ok"])", true, 3},
        {"replaced before the chunks, fetched again", R"(["etag:a", "etag:b"])", true, 6},
        {"replaced between the chunks, fetched again", R"(["etag:a", "etag:a", "etag:b", "etag:b"])", true, 6},
        {"by Last-Modified alone",
         R"(["lastmod:Mon, 15 Jan 2024 12:00:00 GMT", "lastmod:Mon, 15 Jan 2024 12:05:00 GMT"])", true, 6},
        {"replaced again while fetched again", R"(["etag:a", "etag:a", "etag:b", "etag:c", "etag:c", "etag:d"])",
         false, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.script(R"({"/w.grib2": )" + c.actions + "}");
        CaptureStderr();
        const auto r = make_client().get_bytes_parallel_whole(url);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(server.requests().size(), c.requests);
        if (c.ok) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_TRUE(as_text(*r) == kelvane_test::pattern_bytes(0, client::kChunkSize + 1));
        } else {
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error().message(),
                        testing::StartsWith("HTTP error: " + url + " changed during the download (ETag \""));
            EXPECT_TRUE(client::reports_changed_file(r.error()));
        }
        if (c.requests == 6) {
            EXPECT_THAT(err, testing::HasSubstr(url + " changed during the download ("));
            EXPECT_THAT(err, testing::HasSubstr("; fetching it again\n"));
        }
    }
    // Two ranges farther apart than one request spans: two answers.
    server.script(R"({"/w.grib2": ["etag:a", "etag:b"]})");
    CaptureStderr();
    const auto ranges = make_client().get_ranges(url, {{0, 9}, {client::kChunkSize, client::kChunkSize}});
    GetCapturedStderr();
    ASSERT_FALSE(ranges);
    EXPECT_TRUE(client::reports_changed_file(ranges.error())) << ranges.error().message();
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ClientTest, BodyLimits) {
    kelvane_test::write_pattern_file(root / "big.idx", client::kMaxTextBytes + 1);
    const auto r = make_client().get_text(server.url("/big.idx"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "HTTP error: failed to read " + server.url("/big.idx") +
                                       ": body is longer than the limit of 10485760 bytes");
    kelvane_test::write_file(root / "latin1.idx", "caf\xe9\n");
    EXPECT_THAT(make_client().get_text(server.url("/latin1.idx")).error().message(),
                testing::HasSubstr("not valid UTF-8 at byte 3"));
}

TEST_F(ClientTest, CodedAnswersAreRefusedNamingTheCoding) {
    // A gzip-coded body is not the file's bytes: refused by its coding, at
    // once, whether the file, a text or a range was asked for. Before, the
    // coded length was taken for a cut body, retried three times and
    // reported as a length that did not match.
    const std::string url = server.url("/f.bin");
    server.script(R"({"/f.bin": ["gzip"]})");
    const std::string why = "answered with Content-Encoding gzip instead of the file's own bytes";
    const auto whole = make_client().get_bytes(url);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), "HTTP error: failed to read " + url + ": " + why);
    const auto text = make_client().get_text(url);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "HTTP error: failed to read " + url + ": " + why);
    CaptureStderr();
    const auto ranges = make_client().get_ranges(url, {{0, 9}, {20, 29}});
    (void)GetCapturedStderr();
    ASSERT_FALSE(ranges);
    EXPECT_THAT(ranges.error().message(), testing::HasSubstr(why));
    // One each (the two ranges share one request), none again.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(ClientTest, BodiesCutOffPartWayAreRetried) {
    // A connection that drops after the head, part way through the body, is
    // a failed transfer like one that drops before it: retried within the
    // same budget. Before, the body was read after the retry loop, and one
    // dropped connection failed the download.
    const std::string bin = server.url("/f.bin");
    const std::string idx = server.url("/a.idx");
    struct Case {
        const char* what;
        std::string path;
        std::string actions;
        std::function<std::optional<std::string>(const DownloadClient&)> call;  // the body, or nothing
        std::optional<std::string> body;
        std::vector<std::chrono::milliseconds> waits;
    };
    const auto bytes = [&](const DownloadClient& c) -> std::optional<std::string> {
        auto r = c.get_bytes(bin);
        if (!r) return std::nullopt;
        return as_text(*r);
    };
    const auto range = [&](const DownloadClient& c) -> std::optional<std::string> {
        auto r = c.get_range(bin, 100, 199);
        if (!r) return std::nullopt;
        return as_text(*r);
    };
    const auto text = [&](const DownloadClient& c) -> std::optional<std::string> {
        auto r = c.get_text(idx);
        if (!r) return std::nullopt;
        return *r;
    };
    const Case cases[] = {
        {"a whole file", "/f.bin", R"(["short:10", "ok"])", bytes, kelvane_test::pattern_bytes(0, 4096), {500ms}},
        {"a range", "/f.bin", R"(["short:10", "ok"])", range, kelvane_test::pattern_bytes(100, 100), {500ms}},
        {"an inventory", "/a.idx", R"(["short:10", "short:10", "ok"])", text,
         "1:0:d=2024010100:TMP:2 m above ground:anl:\n", {500ms, 1s}},
        {"cut off every time", "/f.bin", R"(["short:10"])", bytes, std::nullopt, {500ms, 1s, 2s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.script(R"({")" + c.path + R"(": )" + c.actions + "}");
        pauses.seen.clear();
        CaptureStderr();
        const auto got = c.call(make_client());
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(got, c.body);
        EXPECT_EQ(pauses.seen, c.waits);
        EXPECT_EQ(server.requests().size(), c.waits.size() + 1);
        EXPECT_THAT(err, testing::StartsWith("  Retry 1/3 for " + server.url(c.path) + " after 500ms ("));
    }
    // What this side refuses is not asked for again: a body over its limit.
    kelvane_test::write_pattern_file(root / "big.idx", client::kMaxTextBytes + 1);
    server.script("{}");
    EXPECT_FALSE(make_client().get_text(server.url("/big.idx")));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ClientTest, BodiesAsLongAsTheArchiveSaid) {
    // A body whose end the answer does not frame (no Content-Length, the
    // connection closed early; or a chunked body ended cleanly early) looks
    // complete to HTTP. Where the length is known (the size probe of a whole
    // file, the Content-Range of a range), a body of another length is a
    // cut transfer: retried, never returned. Before, the whole file's plain
    // GET was taken as it came, and a file cut at a message boundary was
    // cached and served as the model file.
    const std::string url = server.url("/f.bin");
    constexpr bool whole = false;
    constexpr bool range = true;  // bytes 100-199, else the whole file
    struct Case {
        const char* what;
        std::string actions;
        bool ranged;
        std::size_t requests;
        std::vector<std::chrono::milliseconds> waits;
        std::string error;  // empty: the call gives the right bytes
    };
    const std::string read_failed = "HTTP error: failed to read " + url + ": ";
    const Case cases[] = {
        {"closed early, no Content-Length", R"(["ok", "cut:1000", "ok"])", whole, 3, {500ms}, ""},
        {"chunked, ended early", R"(["ok", "chunked_cut:1000", "ok"])", whole, 3, {500ms}, ""},
        {"longer than the probe said", R"(["ok", "long:100", "ok"])", whole, 3, {500ms}, ""},
        {"cut every time", R"(["ok", "cut:1000"])", whole, 5, {500ms, 1s, 2s},
         read_failed + "the body ended after 1000 of the 4096 bytes expected"},
        {"chunked and whole", R"(["ok", "chunked_cut:4096"])", whole, 2, {}, ""},
        {"too long every time", R"(["ok", "long:1"])", whole, 5, {500ms, 1s, 2s},
         read_failed + "the body runs past the 4096 bytes expected"},
        // Another version of the file is another length: fetched again from
        // the probe on, not retried as a cut body.
        {"replaced after the probe", R"(["etag:a", "etag:b", "etag:b", "etag:b"])", whole, 4, {}, ""},
        {"a range closed early", R"(["cut:10", "ok"])", range, 2, {500ms}, ""},
        {"a range chunked and ended early", R"(["chunked_cut:10", "ok"])", range, 2, {500ms}, ""},
        {"a range too long every time", R"(["long:5"])", range, 4, {500ms, 1s, 2s},
         read_failed + "the body runs past the 100 bytes expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.script(R"({"/f.bin": )" + c.actions + "}");
        pauses.seen.clear();
        CaptureStderr();
        const auto r = c.ranged ? make_client().get_range(url, 100, 199) : make_client().get_bytes_parallel_whole(url);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(server.requests().size(), c.requests);
        EXPECT_EQ(pauses.seen, c.waits);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            const std::string want =
                c.ranged ? kelvane_test::pattern_bytes(100, 100) : kelvane_test::pattern_bytes(0, 4096);
            EXPECT_TRUE(as_text(*r) == want) << r->size() << " bytes";
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
        if (!c.waits.empty()) {
            EXPECT_THAT(err, testing::StartsWith("  Retry 1/3 for " + url + " after 500ms (the body "));
        }
    }
}

TEST_F(ClientTest, RangeListsKeepOrderAndReportProgress) {
    const std::string url = server.url("/f.bin");
    std::vector<client::ByteRange> ranges;
    std::string expected;
    for (std::uint64_t i = 0; i < 12; ++i) {
        const std::uint64_t start = (11 - i) * 300;
        ranges.emplace_back(start, start + 99);
        expected += kelvane_test::pattern_bytes(start, 100);
    }
    // A client that spans no gap: each range is a request of its own.
    CaptureStderr();
    const auto r = make_client(3, {5, 0}, 0).get_ranges(url, ranges);
    const std::string err = GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(as_text(*r), expected);
    for (int i = 1; i <= 12; ++i) EXPECT_THAT(err, testing::HasSubstr("\r  Downloading chunks " + std::to_string(i) + "/12..."));
    EXPECT_THAT(err, testing::EndsWith("\r  Downloaded 12 chunks, 1200 bytes total.    \n"));

    CaptureStderr();
    EXPECT_TRUE(make_client().get_ranges(url, {}).value().empty());
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(server.requests().size(), 12u);

    // A range the end of the file cuts short, between two whole ones, and an
    // open one: the joined bytes have no gap.
    CaptureStderr();
    const auto cut = make_client().get_ranges(url, {{0, 9}, {4000, 5000}, {20, 29}, {4090, kOpenEnd}});
    GetCapturedStderr();
    ASSERT_TRUE(cut);
    EXPECT_EQ(as_text(*cut), kelvane_test::pattern_bytes(0, 10) + kelvane_test::pattern_bytes(4000, 96) +
                                 kelvane_test::pattern_bytes(20, 10) + kelvane_test::pattern_bytes(4090, 6));
    CaptureStderr();
    const auto closed = make_client().get_ranges(url, {{0, 9}, {4000, 5000}, {20, 29}});
    GetCapturedStderr();
    ASSERT_TRUE(closed);
    EXPECT_EQ(as_text(*closed), kelvane_test::pattern_bytes(0, 10) + kelvane_test::pattern_bytes(4000, 96) +
                                    kelvane_test::pattern_bytes(20, 10));
}

TEST(RangePlan, Table) {
    // Requests as (span, places in the list); the list's own order is kept
    // within each request. kChunkSize = 16 MiB caps what a gap may join.
    constexpr std::uint64_t M = 1ULL << 20;
    constexpr std::uint64_t C = client::kChunkSize;
    using R = client::RangeRequest;
    struct Case {
        const char* what;
        std::vector<client::ByteRange> ranges;
        std::uint64_t gap;
        std::vector<R> requests;
    };
    const Case cases[] = {
        {"nothing", {}, M, {}},
        {"one", {{5, 9}}, M, {R{{5, 9}, {0}}}},
        {"a gap of exactly the bound is spanned, one byte more is not",
         {{0, 9}, {10 + M, 19 + M}, {21 + 2 * M, 30 + 2 * M}}, M,
         {R{{0, 19 + M}, {0, 1}}, R{{21 + 2 * M, 30 + 2 * M}, {2}}}},
        {"taken by start, each request's ranges in list order",
         {{500, 599}, {0, 99}, {5 * M, 5 * M + 9}, {200, 299}}, M,
         {R{{0, 599}, {0, 1, 3}}, R{{5 * M, 5 * M + 9}, {2}}}},
        {"overlapping and repeated ranges travel once", {{100, 249}, {100, 249}, {200, 300}, {150, 160}}, 0,
         {R{{100, 300}, {0, 1, 2, 3}}}},
        {"no gap spanned: touching ranges join, a byte apart do not", {{0, 9}, {10, 19}, {21, 29}}, 0,
         {R{{0, 19}, {0, 1}}, R{{21, 29}, {2}}}},
        {"an open range takes in what starts after it", {{100, client::kOpenEnd}, {50, 60}, {9 * M, 9 * M + 5}}, M,
         {R{{50, client::kOpenEnd}, {0, 1, 2}}}},
        {"an open range joins across a gap", {{0, 9}, {20, client::kOpenEnd}}, M, {R{{0, client::kOpenEnd}, {0, 1}}}},
        {"a gap joins no further than one chunk", {{0, C - 11}, {C - 5, C - 1}, {C + 10, C + 19}}, M,
         {R{{0, C - 1}, {0, 1}}, R{{C + 10, C + 19}, {2}}}},
        {"touching chunks stay apart", {{0, C - 1}, {C, 2 * C - 1}}, M, {R{{0, C - 1}, {0}}, R{{C, 2 * C - 1}, {1}}}},
        {"but an overlap joins whatever the size", {{0, C - 1}, {C - 1, 2 * C}}, M, {R{{0, 2 * C}, {0, 1}}}},
        {"a range that ends before it starts travels alone", {{0, 9}, {30, 20}, {40, 49}}, M,
         {R{{0, 9}, {0}}, R{{30, 20}, {1}}, R{{40, 49}, {2}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(client::plan_range_requests(c.ranges, c.gap), c.requests);
    }
}

TEST_F(ClientTest, RangeListsTravelInFewRequests) {
    // The archive sees one request per planned span, and every byte handed
    // back is the file's byte at its place, in list order. Before, each
    // range was a request of its own: 8 here, overlaps fetched twice.
    constexpr std::uint64_t M = 1ULL << 20;
    kelvane_test::write_pattern_file(root / "m.grib2", 8 * M);
    const std::string url = server.url("/m.grib2");
    const std::vector<client::ByteRange> ranges = {
        {3 * M, 3 * M + 99},          // far from the others
        {1000, 1999},
        {0, 99},                      // 900 bytes before the one above
        {1500, 2500},                 // overlaps it
        {1000, 1999},                 // asked twice
        {3 * M + 100 + M, 3 * M + 100 + M + 9},  // exactly the bound after the first
        {8 * M - 10, client::kOpenEnd},
        {6 * M, 6 * M},
    };
    std::string expected;
    for (const auto& [start, end] : ranges) {
        expected += kelvane_test::pattern_bytes(start, std::min(end, 8 * M - 1) - start + 1);
    }
    CaptureStderr();
    const auto r = make_client().get_ranges(url, ranges);
    const std::string err = GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(as_text(*r) == expected);
    auto sent = ranges_sent();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::optional<std::string>>{
                        "bytes=0-2500", fmt::format("bytes={}-{}", 3 * M, 4 * M + 109),
                        fmt::format("bytes={}-{}", 6 * M, 6 * M), fmt::format("bytes={}-", 8 * M - 10)}));
    EXPECT_THAT(err, testing::EndsWith(fmt::format("\r  Downloaded 4 chunks, {} bytes total.    \n",
                                                   2501 + (M + 110) + 1 + 10)));
}

TEST_F(ClientTest, JoinedRequestsAreCheckedAsOne) {
    // Two ranges of f.bin (4096 bytes) that share a request: its answer is
    // checked as a single range's is, and a range the file does not reach
    // is an error, not an empty part.
    const std::string url = server.url("/f.bin");
    struct Case {
        const char* what;
        const char* action;
        std::vector<client::ByteRange> ranges;
        std::string error;  // empty: the ranges' bytes
    };
    const Case cases[] = {
        {"the answer", "ok", {{100, 199}, {300, 309}}, ""},
        {"the file ends inside the second", "ok", {{100, 199}, {4000, 4199}}, ""},
        {"the file ends before the second", "ok", {{100, 199}, {5000, 5099}},
         "HTTP error: failed to read " + url + ": the file ends before byte 5000"},
        {"another range answered", "wrong_range", {{100, 199}, {300, 309}},
         "HTTP error: unexpected answer to ranged request for " + url +
             ": answered Content-Range \"bytes 101-310/4096\" to bytes=100-309"},
        {"the whole file answered", "ignore_range", {{100, 199}, {300, 309}},
         "HTTP error: unexpected answer to ranged request for " + url +
             ": answered 200 OK instead of 206 Partial Content to bytes=100-309"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.script(fmt::format(R"({{"/f.bin": ["{}"]}})", c.action));
        CaptureStderr();
        const auto r = make_client().get_ranges(url, c.ranges);
        (void)GetCapturedStderr();
        EXPECT_EQ(server.requests().size(), 1u);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            std::string want;
            for (const auto& [start, end] : c.ranges) want += kelvane_test::pattern_bytes(start, std::min<std::uint64_t>(end, 4095) - start + 1);
            EXPECT_EQ(as_text(*r), want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(RequestThreads, RequestsWaitSideBySideWhateverThePool) {
    // With the data-parallel pool held to one thread (a process pinned to
    // one CPU), the requests of one call are still under way together: each
    // body here waits until all four have begun, which never happens when
    // they run one after another. Before, they ran as tasks of that pool,
    // one at a time.
    const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    std::latch all_begun(4);
    std::atomic<int> done{0};
    kelvane_core::for_each_request(4, [&](std::size_t) {
        all_begun.arrive_and_wait();
        ++done;
    });
    EXPECT_EQ(done.load(), 4);
}

TEST_F(ClientTest, WholeFileInParallelChunks) {
    struct Case {
        std::uint64_t size;
        std::string action;
        std::vector<std::optional<std::string>> requests;  // Range of each request, in order
    };
    const Case cases[] = {
        {client::kChunkSize, "ok", {"bytes=0-0", std::nullopt}},
        {client::kChunkSize + 1, "ok", {"bytes=0-0", "bytes=0-16777215", "bytes=16777216-16777216"}},
        {client::kChunkSize + 1, "ignore_range", {"bytes=0-0", std::nullopt}},
    };
    for (const Case& k : cases) {
        kelvane_test::write_pattern_file(root / "w.grib2", k.size);
        server.script(R"({"/w.grib2": [")" + k.action + R"("]})");
        CaptureStderr();
        const auto r = make_client().get_bytes_parallel_whole(server.url("/w.grib2"));
        const std::string err = GetCapturedStderr();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->size(), k.size);
        EXPECT_TRUE(as_text(*r) == kelvane_test::pattern_bytes(0, k.size));
        auto sent = ranges_sent();
        if (sent.size() == 3) std::sort(sent.begin() + 1, sent.end());  // the chunks run in parallel
        EXPECT_EQ(sent, k.requests) << k.size << " " << k.action;
        if (k.requests.size() == 3) {
            EXPECT_THAT(err, testing::EndsWith("\r  Downloaded 2 chunks, 16777217 bytes total.    \n"));
        }
    }
}

TEST_F(ClientTest, HeadOk) {
    struct Case {
        std::string actions;
        bool ok;
        std::size_t requests;
        std::vector<std::chrono::milliseconds> waits;
    };
    const Case cases[] = {
        {R"(["ok"])", true, 1, {}},
        {R"(["status:404"])", false, 1, {}},
        {R"(["status:403"])", false, 1, {}},
        {R"(["status:401"])", false, 1, {}},
        {R"(["status:503"])", false, 2, {300ms}},
        {R"(["status:503", "ok"])", true, 2, {300ms}},
        {R"(["redirect:/nowhere"])", true, 1, {}},
        {R"(["redirect_no_location"])", true, 1, {}},
    };
    for (const Case& k : cases) {
        server.script(R"({"/f.bin": )" + k.actions + "}");
        pauses.seen.clear();
        EXPECT_EQ(make_client().head_ok(server.url("/f.bin")), k.ok) << k.actions;
        const auto requests = server.requests();
        EXPECT_EQ(requests.size(), k.requests) << k.actions;
        for (const auto& r : requests) EXPECT_EQ(r.method, "HEAD");
        EXPECT_EQ(pauses.seen, k.waits) << k.actions;
    }
}

TEST_F(ClientTest, ByteCache) {
    const std::string url = server.url("/f.bin");
    client::DownloadClient cached(client::build_agent({5, 0}), DownloadConfig{{5, 0}, 3},
                                  kelvane_core::download::cache::DiskCache(scratch / "cache"), pauses.fn());
    CaptureStderr();
    ASSERT_TRUE(cached.get_bytes(url));
    ASSERT_TRUE(cached.get_range(url, 10, 19));
    ASSERT_TRUE(cached.get_ranges(url, {{0, 1}, {5, 6}}));
    const auto before = server.requests().size();
    EXPECT_EQ(as_text(cached.get_bytes(url).value()), kelvane_test::pattern_bytes(0, 4096));
    EXPECT_EQ(as_text(cached.get_range(url, 10, 19).value()), kelvane_test::pattern_bytes(10, 10));
    EXPECT_EQ(as_text(cached.get_ranges(url, {{0, 1}, {5, 6}}).value()),
              kelvane_test::pattern_bytes(0, 2) + kelvane_test::pattern_bytes(5, 2));
    EXPECT_EQ(server.requests().size(), before);
    GetCapturedStderr();

    const kelvane_core::download::cache::DiskCache cache(scratch / "cache");
    EXPECT_EQ(cache.cache_path(url + "|10-19"), scratch / "cache" / fmt::format("{:016x}", kelvane_core::download::cache::fnv1a64(url + "|10-19")).substr(0, 2) /
                                                    fmt::format("{:016x}.grib2", kelvane_core::download::cache::fnv1a64(url + "|10-19")));
    EXPECT_EQ(kelvane_core::download::cache::DiskCache::cache_key_ranges("u", {{1, 2}, {3, kOpenEnd}}),
              "u|ranges:1-2,3-18446744073709551615");
    // FNV-1a reference values.
    EXPECT_EQ(kelvane_core::download::cache::fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(kelvane_core::download::cache::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(kelvane_core::download::cache::fnv1a64("foobar"), 0x85944171f73967e8ULL);

    // A cache whose directory cannot be made reports on standard error only.
    kelvane_test::write_file(scratch / "blocked", "x");
    const kelvane_core::download::cache::DiskCache blocked(scratch / "blocked");
    CaptureStderr();
    blocked.put("k", {1, 2, 3});
    EXPECT_THAT(GetCapturedStderr(), testing::StartsWith("corvane cache: failed to create dir \"" +
                                                         blocked.cache_path("k").parent_path().string() + "\": "));
    EXPECT_FALSE(blocked.get("k"));
}

TEST_F(ClientTest, TlsVerifiedAgainstTheConfiguredRoots) {
    TempDir tls_root;
    kelvane_test::write_pattern_file(tls_root / "f.bin", 1000);
    FixtureServer tls_server(tls_root.path(), true);
    {
        ScopedEnv roots("VORLANT_CA_BUNDLE", kelvane_test::test_ca().ca_pem.string());
        EXPECT_EQ(as_text(make_client().get_bytes(tls_server.url("/f.bin")).value()),
                  kelvane_test::pattern_bytes(0, 1000));
        // https -> http is refused, whatever the target holds.
        tls_server.script(R"({"/down": ["redirect:)" + server.url("/f.bin") + R"("]})");
        const auto down = make_client().get_bytes(tls_server.url("/down"));
        ASSERT_FALSE(down);
        EXPECT_EQ(down.error().message(), "HTTP error: refusing redirect from " + tls_server.url("/down") + " to " +
                                              server.url("/f.bin") + ": it leaves HTTPS");
        EXPECT_TRUE(server.requests().empty());
    }
    // The system's roots do not know the test CA: the certificate is refused.
    ScopedEnv roots("VORLANT_CA_BUNDLE", std::nullopt);
    CaptureStderr();
    const auto untrusted = make_client(0).get_bytes(tls_server.url("/f.bin"));
    GetCapturedStderr();
    ASSERT_FALSE(untrusted);
    EXPECT_THAT(untrusted.error().message(), testing::HasSubstr("certificate"));
}

namespace {

struct HelperRun {
    int status = -1;  // exit status; -1 for a signal
    std::string out;
    long max_rss_kib = 0;
};

// Runs the fetch helper and reports what it wrote and the most memory it held.
HelperRun run_helper(std::vector<std::string> args, const fs::path& out) {
    args.insert(args.begin(), KELVANE_FETCH_HELPER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    HelperRun run;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return run;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = kelvane_test::read_file(out);
    run.max_rss_kib = usage.ru_maxrss;
    return run;
}

}  // namespace

// Sizes a server announces are its word only: a whole file of 100 GB
// announced by the size probe, a claimed total within the limit whose
// chunks never come, and .idx offsets 8 GB apart whose range the server
// claims to send. Each is a clean error of the client, and the process never
// holds more than a little memory (the bytes that really arrive). Reserving
// and zero-filling what was announced aborted the process with an uncaught
// std::bad_alloc, or took gigabytes.
TEST(HostileSizes, AnnouncedSizesAreNeverAllocatedAhead) {
    TempDir root;
    TempDir scratch;
    kelvane_test::write_pattern_file(root / "f.grib2", 2000);
    kelvane_test::write_file(root / "f.idx",
                             "1:0:d=2024011512:TMP:2 m above ground:anl:\n"
                             "2:8000000000:d=2024011512:DPT:2 m above ground:anl:\n"
                             "3:8000000100:d=2024011512:RH:2 m above ground:anl:\n");
    FixtureServer server(root.path());
    ScopedEnv host("VORLANT_NOMADS_HOST", std::nullopt);
    const std::string url = server.url("/f.grib2");
    const fs::path out = scratch / "out.txt";
    constexpr long kSmallKib = 256 * 1024;

    server.script(R"({"/f.grib2": ["claim_size:100000000000"]})");
    auto run = run_helper({"whole", url, out.string()}, out);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "error: HTTP error: failed to read " + url +
                           ": the server announced 100000000000 bytes, more than the limit of 8589934592 bytes");
    EXPECT_LT(run.max_rss_kib, kSmallKib);
    EXPECT_EQ(server.requests().size(), 1u);  // nothing asked beyond the probe
    RecordProperty("max_rss_kib_total_100GB", std::to_string(run.max_rss_kib));

    server.script(R"({"/f.grib2": ["claim_size:8000000000"]})");
    run = run_helper({"whole", url, out.string()}, out);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, testing::StartsWith("error: HTTP error: failed to read " + url + ": "));
    EXPECT_LT(run.max_rss_kib, kSmallKib);
    RecordProperty("max_rss_kib_total_8GB", std::to_string(run.max_rss_kib));

    server.script(R"({"/f.grib2": ["claim_size:8000001000"]})");
    run = run_helper({"idx", url, server.url("/f.idx"), out.string(), "TMP", "DPT"}, out);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, testing::StartsWith("error: HTTP error: failed to read " + url + ": "));
    EXPECT_LT(run.max_rss_kib, kSmallKib);
    std::vector<std::string> asked;
    for (const auto& q : server.requests()) asked.push_back(q.range.value_or("-"));
    std::sort(asked.begin(), asked.end());
    // Each range the server cuts short is asked for once more per retry.
    EXPECT_EQ(asked, (std::vector<std::string>{"-", "bytes=0-7999999999", "bytes=0-7999999999", "bytes=0-7999999999",
                                               "bytes=0-7999999999", "bytes=8000000000-8000000099",
                                               "bytes=8000000000-8000000099", "bytes=8000000000-8000000099",
                                               "bytes=8000000000-8000000099"}));
    RecordProperty("max_rss_kib_idx_8GB_apart", std::to_string(run.max_rss_kib));
}
