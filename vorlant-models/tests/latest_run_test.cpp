/*
 * Runs the search for the newest available model run against a loopback file server and checks
 * both its result and the exact requests it sent. The fixture points the archives at that server,
 * publishes files under the paths of resolved URLs, and writes expected probes in the same form as
 * the request log. Most tests go through search(), which builds a new agent per call; the later
 * ones use a ProbeAgent directly to see what counts as a good answer and what it remembers about a
 * host. Scripting the server also restarts its log, so checks after a second search see only that
 * search.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/loopback.hpp"
#include "vorlant_models/latest_run.hpp"
#include "vorlant_models/urls.hpp"

using kelvane_test::FixtureServer;
using kelvane_test::TempDir;
using vorlant_models::Archive;
using vorlant_models::ArchiveSettings;
using vorlant_models::LatestAvailableRun;
using vorlant_models::ModelId;
using vorlant_models::ProbeAgent;
using vorlant_models::SourceId;
using namespace std::chrono_literals;

namespace {

// Every archive of the search served by one loopback server: NOMADS under
// 127.0.0.1:<port> (which is also the NOMADS host), every other archive under
// localhost:<port>, so that one request log shows the order of all probes.
class LatestRunTest : public testing::Test {
protected:
    LatestRunTest() : server(root.path()), settings(ArchiveSettings::defaults()) {
        for (std::size_t i = 0; i < vorlant_models::kArchiveCount; ++i)
            settings.bases[i] = "http://localhost:" + std::to_string(server.port());
        // Must follow the loop, which gives every archive the localhost address, NOMADS included.
        // The base and nomads_host are set from the same server.host() so that the two agree.
        settings.bases[static_cast<std::size_t>(Archive::Nomads)] = "http://" + server.host();
        settings.nomads_host = server.host();
    }

    // Takes expected URLs from resolve_urls() with the test settings, so the tests hold no second
    // copy of the path rules. A source the model does not have ends in the exception, and an
    // invalid date or hour already fails at value().
    vorlant_core::ResolvedUrl url_of(ModelId model, const std::string& date, std::uint8_t hour, SourceId source,
                                     const std::string& product = "sfc", std::uint16_t fh = 0) const {
        const auto urls =
            vorlant_models::resolve_urls({model, vorlant_core::CycleSpec::make(date, hour).value(), fh, product}, settings)
                .value();
        for (const auto& u : urls) {
            if (u.source == source) return u;
        }
        throw std::runtime_error("no such source");
    }

    static std::string path_of(const std::string& url) { return url.substr(url.find('/', url.find("//") + 2)); }

    void publish(const std::string& url) {
        // The leading slash has to go, because joining root with an absolute path would discard
        // root and write outside the temporary directory. The host is dropped too, so a file is
        // visible to every archive whose URL has the same path.
        const std::filesystem::path file = root / path_of(url).substr(1);
        std::filesystem::create_directories(file.parent_path());
        kelvane_test::write_file(file, "GRIB");
    }

    // method, path and Range of every request, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path + (r.range ? " " + *r.range : ""));
        return out;
    }

    // Gives the request the search should send for one URL, in the format of requests(), so that
    // whole logs can be compared as vectors of strings.
    static std::string probe_of(const vorlant_core::ResolvedUrl& u) {
        if (u.source == SourceId::Nomads) return "GET " + path_of(u.grib_url) + " bytes=0-0";
        return "HEAD " + path_of(u.idx_url.value_or(u.grib_url));
    }

    vorlant_base::Result<LatestAvailableRun, vorlant_models::ModelError> search(
        ModelId model, std::optional<SourceId> source, std::string_view date,
        const std::vector<std::string>& products = {}, std::uint16_t fh = 0,
        std::chrono::milliseconds timeout = 5s) const {
        // A new agent for each search means that hosts found unreachable in one search are not
        // skipped in the next.
        const ProbeAgent agent(timeout);
        return vorlant_models::search_latest_available_run(agent, settings, model, source, date, products, fh);
    }

    // Members are constructed in this order: server takes root.path() and settings takes the
    // server's port and host, so root must stay before server, and server before settings.
    TempDir root;
    FixtureServer server;
    ArchiveSettings settings;
};

}  // namespace

TEST_F(LatestRunTest, HrrrProbesNewestCycleFirstAndSourcesInPriorityOrder) {
    const std::string day = "20240301";
    // Only the 22z inventory on AWS exists. The four sources of 23z fail first, then NOMADS fails
    // at 22z and AWS answers, which makes six probes; Google and Azure are not asked for 22z.
    publish(url_of(ModelId::Hrrr, day, 22, SourceId::Aws).idx_url.value());
    const auto found = search(ModelId::Hrrr, std::nullopt, day);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, (LatestAvailableRun{ModelId::Hrrr, vorlant_core::CycleSpec::make(day, 22).value(), SourceId::Aws}));

    std::vector<std::string> expected;
    for (SourceId s : {SourceId::Nomads, SourceId::Aws, SourceId::Google, SourceId::Azure})
        expected.push_back(probe_of(url_of(ModelId::Hrrr, day, 23, s)));
    for (SourceId s : {SourceId::Nomads, SourceId::Aws}) expected.push_back(probe_of(url_of(ModelId::Hrrr, day, 22, s)));
    EXPECT_EQ(requests(), expected);
    // What the probes are: a one-byte GET of the NOMADS GRIB2 file, a HEAD of
    // the object store's inventory, a HEAD of Azure's GRIB2 file (no inventory).
    EXPECT_THAT(expected[0], testing::StartsWith("GET /pub/data/nccf/com/hrrr/prod/hrrr.20240301/conus/hrrr.t23z.wrfsfcf00.grib2 bytes=0-0"));
    EXPECT_THAT(expected[1], testing::EndsWith(".grib2.idx"));
    EXPECT_THAT(expected[3], testing::StartsWith("HEAD /hrrr/hrrr.20240301/conus/hrrr.t23z.wrfsfcf00.grib2"));

    // When NOMADS has the newest cycle, nobody else is asked.
    publish(url_of(ModelId::Hrrr, day, 23, SourceId::Nomads).grib_url);
    // Restarts the request log. Without this the six probes of the first search would still be
    // counted below.
    server.script("{}");
    EXPECT_EQ(search(ModelId::Hrrr, std::nullopt, day).value().source, SourceId::Nomads);
    EXPECT_EQ(requests().size(), 1u);
}

// Covers requests that can be rejected before any probe. For gefs, hour 243 is below the maximum
// of 384 but falls between 240 and 246, since the step is 6 hours after f240. For rap, 60 is
// beyond even the 03z run, which ends at f051.
TEST_F(LatestRunTest, SearchesThatSendNoRequest) {
    struct Case {
        ModelId model;
        std::optional<SourceId> source;
        std::string date;
        std::uint16_t fh;
        std::string message;  // empty: no working source found
    };
    // An hour no run of the model has names the hours of its longest run
    // (before: "no working source found", as if the archives were down).
    const Case cases[] = {
        {ModelId::Gfs, SourceId::Azure, "20240301", 0, ""},  // not a source of gfs
        {ModelId::Href, std::nullopt, "20240301", 0,
         "unsupported forecast hour '0' for model 'href' cycle '00z': href 00z runs have forecast hours f001 to f048 "
         "every hour"},
        {ModelId::Nbm, std::nullopt, "20240301", 0,
         "unsupported forecast hour '0' for model 'nbm' cycle '00z': nbm 00z runs have forecast hours f001 to f264 "
         "every hour"},
        {ModelId::Refs, std::nullopt, "20240301", 0,
         "unsupported forecast hour '0' for model 'refs' cycle '00z': refs 00z runs have forecast hours f001 to f060 "
         "every hour"},
        {ModelId::Gefs, std::nullopt, "20240301", 243,
         "unsupported forecast hour '243' for model 'gefs' cycle '00z': gefs 00z runs have forecast hours f000 to "
         "f240 every 3 hours, then to f384 every 6 hours"},
        {ModelId::Rap, std::nullopt, "20240301", 60,
         "unsupported forecast hour '60' for model 'rap' cycle '03z': rap 03z runs have forecast hours f000 to f051 "
         "every hour"},
        {ModelId::Hrrr, std::nullopt, "2024-03-01", 0, ""},  // no valid cycle, no rollback
    };
    for (const Case& c : cases) {
        // Restarts the log for each row, so the check for an empty log speaks of this row's search
        // alone.
        server.script("{}");
        const auto r = search(c.model, c.source, c.date, {}, c.fh);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message.empty() ? "no working source found for model '" +
                                                               std::string(c.model.slug()) +
                                                               "' while probing latest availability"
                                                         : c.message);
        EXPECT_TRUE(requests().empty()) << c.model.slug();
    }
}

// Nothing is published, so the search runs to its end: 24 cycles of the given day and 24 of the
// day before, 48 probes with the source fixed to NOMADS. The start date also crosses a month
// boundary in a leap year, from 1 March to 29 February.
TEST_F(LatestRunTest, DateRollsBackOneDay) {
    const auto r = search(ModelId::Hrrr, SourceId::Nomads, "20240301");
    ASSERT_FALSE(r);
    std::vector<std::string> expected;
    for (const char* day : {"20240301", "20240229"}) {
        // The counter is an int because the loop ends when it drops below zero; an unsigned 8-bit
        // hour would wrap to 255 and never stop.
        for (int hour = 23; hour >= 0; --hour)
            expected.push_back(probe_of(url_of(ModelId::Hrrr, day, static_cast<std::uint8_t>(hour), SourceId::Nomads)));
    }
    EXPECT_EQ(requests(), expected);
}

TEST_F(LatestRunTest, EverySourceMustHaveEveryProduct) {
    const std::string day = "20240301";
    // At 23z only "prs" exists, so that cycle is rejected after its "sfc" probe fails, and 22z,
    // which has both, wins.
    publish(url_of(ModelId::Hrrr, day, 23, SourceId::Nomads, "prs").grib_url);
    publish(url_of(ModelId::Hrrr, day, 22, SourceId::Nomads, "prs").grib_url);
    publish(url_of(ModelId::Hrrr, day, 22, SourceId::Nomads, "sfc").grib_url);
    // The repeated "prs" must not cause a second probe: two cycles with two distinct products give
    // four requests, in the order in which the products were first named.
    const auto r = search(ModelId::Hrrr, SourceId::Nomads, day, {"prs", "sfc", "prs"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cycle.hour_utc, 22);
    const std::vector<std::string> expected = {
        probe_of(url_of(ModelId::Hrrr, day, 23, SourceId::Nomads, "prs")),
        probe_of(url_of(ModelId::Hrrr, day, 23, SourceId::Nomads, "sfc")),
        probe_of(url_of(ModelId::Hrrr, day, 22, SourceId::Nomads, "prs")),
        probe_of(url_of(ModelId::Hrrr, day, 22, SourceId::Nomads, "sfc")),
    };
    EXPECT_EQ(requests(), expected);
}

TEST_F(LatestRunTest, StalledServerCostsOneTimeLimit) {
    const std::string day = "20240301";
    const auto nomads = url_of(ModelId::Hrrr, day, 23, SourceId::Nomads);
    publish(url_of(ModelId::Hrrr, day, 23, SourceId::Aws).idx_url.value());
    // The raw string pieces join into a JSON object with one entry, whose key is the path of the
    // NOMADS file. Only that path stalls; the AWS inventory of the same cycle is answered
    // normally.
    server.script(R"({")" + path_of(nomads.grib_url) + R"(": ["stall:8"]})");
    const auto start = std::chrono::steady_clock::now();
    const auto r = search(ModelId::Hrrr, std::nullopt, day, {}, 0, 700ms);
    const auto spent = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, SourceId::Aws);
    // The lower bound, a little under the 700 ms limit, shows that the stalled probe really was
    // waited for. The upper bound leaves slack for a slow machine.
    EXPECT_GE(spent, 600ms);
    EXPECT_LT(spent, 4s);
}

TEST_F(LatestRunTest, ProbeAnswers) {
    kelvane_test::write_file(root / "f.grib2", "GRIB");
    server.script(R"({"/r": ["redirect:/f.grib2"], "/nl": ["redirect_no_location"], "/e": ["status:503"]})");
    const ProbeAgent agent(5s);
    EXPECT_TRUE(agent.head_ok(server.url("/f.grib2")));
    // The GET follows the redirect to a file that exists. Below, a redirect without a location, a
    // missing file, a 503 and a URL that is not http all count as "not available" and raise no
    // exception.
    EXPECT_TRUE(agent.get_ok(server.url("/r"), "bytes=0-0"));
    EXPECT_FALSE(agent.head_ok(server.url("/nl")));
    EXPECT_FALSE(agent.head_ok(server.url("/missing")));
    EXPECT_FALSE(agent.head_ok(server.url("/e")));
    EXPECT_FALSE(agent.head_ok("aifs-inference://aifs/20240301T00Z/lead000.nc"));

    // A redirect from https to http is not followed.
    TempDir tls_root;
    FixtureServer tls(tls_root.path(), true);
    // The agent was built before this variable is set, so a bundle read at construction would miss
    // the test CA.
    kelvane_test::ScopedEnv roots("VORLANT_CA_BUNDLE", kelvane_test::test_ca().ca_pem.string());
    kelvane_test::write_file(tls_root / "f.grib2", "GRIB");
    tls.script(R"({"/down": ["redirect:)" + server.url("/f.grib2") + R"("]})");
    // Shows that TLS to this server works, so the failure on the next line comes from the redirect
    // and not from the certificate.
    EXPECT_TRUE(agent.head_ok(tls.url("/f.grib2")));
    EXPECT_FALSE(agent.head_ok(tls.url("/down")));
}

TEST_F(LatestRunTest, UnreachableHostIsNotAskedAgain) {
    // Before: a search asked a host that refused connections (or whose name
    // did not resolve) once per cycle, source and product.
    kelvane_test::RefusingPort refusing;
    const ProbeAgent agent(2s);
    EXPECT_FALSE(agent.head_ok(refusing.url("/a.idx")));
    refusing.listen();  // from now on a request would be seen
    const auto start = std::chrono::steady_clock::now();
    // The first refusal marks the host, not the URL: another path and another method are turned
    // down as well, with no connection made, although the port now listens.
    EXPECT_FALSE(agent.head_ok(refusing.url("/b.idx")));
    EXPECT_FALSE(agent.get_ok(refusing.url("/b.grib2"), "bytes=0-0"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(refusing.connections(), 0u);
    // The top-level domain "invalid" is reserved and does not resolve, so this covers the failed
    // name lookup.
    EXPECT_FALSE(agent.head_ok("http://archive.invalid/c.idx"));
    // Other hosts are still asked.
    kelvane_test::write_file(root / "f.grib2", "GRIB");
    EXPECT_TRUE(agent.head_ok(server.url("/f.grib2")));
    // A new agent (the next search) asks again.
    EXPECT_FALSE(ProbeAgent(1s).head_ok(refusing.url("/a.idx")));
    // The count was 0 before the new agent was used, so this one connection is its own.
    EXPECT_EQ(refusing.connections(), 1u);
}

// Only a whole positive number of seconds is taken. Unset, empty, zero, text and a number with
// trailing text such as "1x" all give the default of 20 s.
TEST(ProbeAgentSetting, TimeLimitFromTheEnvironment) {
    const std::pair<std::optional<std::string>, std::chrono::milliseconds> cases[] = {
        {std::nullopt, 20s}, {"", 20s}, {"0", 20s}, {"abc", 20s}, {"7", 7s}, {"1x", 20s},
    };
    for (const auto& [value, expected] : cases) {
        kelvane_test::ScopedEnv env("VORLANT_PROBE_TIMEOUT_SECONDS", value);
        EXPECT_EQ(vorlant_models::build_agent().timeout(), expected) << value.value_or("(unset)");
    }
}
