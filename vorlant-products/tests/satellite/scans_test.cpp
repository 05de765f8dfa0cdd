// Scan discovery, channel downloads and GLM selection against the loopback
// archive, with the clock and the pause injected.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <string>

#include "store_server.hpp"
#include "support/loopback.hpp"
#include "vorlant_products/satellite/goes.hpp"
#include "vorlant_products/satellite/native_sequence.hpp"
#include "vorlant_products/satellite/scans.hpp"

namespace {

namespace fs = std::filesystem;
namespace sat = vorlant_products::satellite;
using namespace std::chrono;
using kelvane_test::ScopedEnv;
using kelvane_test::TempDir;
using kelvane_test::write_file;

const sat::UtcTime kDay = sys_days(year{2025} / February / 1);  // day 032

// s/e/c time field of an instant.
std::string field(char letter, sat::UtcTime t) {
    // Splits the instant into its day and the time since midnight, since the field needs the day
    // of the year and the clock separately.
    const sys_days d = floor<days>(t);
    const year_month_day ymd(d);
    // Days since 1 January plus one, because day numbers start at 1: 1 February gives 31 + 1 = 32,
    // written 032.
    const auto doy = (d - sys_days(ymd.year() / January / 1)).count() + 1;
    const hh_mm_ss<nanoseconds> c(t - d);
    // The last digit is tenths of a second; anything finer is dropped. 07:01:00 on kDay with
    // letter s becomes s20250320701000.
    return fmt::format("{}{:04}{:03}{:02}{:02}{:02}{}", letter, static_cast<int>(ymd.year()), doy, c.hours().count(),
                       c.minutes().count(), c.seconds().count(), c.subseconds().count() / 100'000'000);
}

// Every scan ends 50 seconds after its start and is created after 60, always in mode 6. Tests that
// check a scan's end rely on the 50.
std::string abi_name(std::string_view product, int channel, sat::UtcTime start, std::string_view sat_id = "G19") {
    return fmt::format("OR_{}-M6C{:02}_{}_{}_{}_{}.nc", product, channel, sat_id, field('s', start),
                       field('e', start + seconds(50)), field('c', start + seconds(60)));
}

// Callers append the file name directly, so the prefix has to end with its slash.
std::string hour_dir(std::string_view product, sat::UtcTime t) { return sat::goes_hour_prefix(product, t); }

// Serves a temporary directory as the archive and replaces time with members of the fixture. A
// test puts objects under root, may script faults on the server, runs a search, and then looks at
// the result, the recorded pauses and the server's request log.
class ScansTest : public ::testing::Test {
protected:
    ScansTest() : server(root.path()), ca("VORLANT_CA_BUNDLE", satellite_test::ca_bundle().string()) {
        settings = server.settings();
        // The lambdas read the fixture through this, so a test that changes now or clears pauses
        // affects the clock it has already been given. A pause is only recorded, so retries cost
        // no waiting time.
        clock.now = [this] { return now; };
        clock.pause = [this](milliseconds d) { pauses.push_back(d); };
    }
    // The bucket is the first directory below root. Empty content is enough for tests that only
    // list; download tests pass bytes they can recognise.
    void put(const std::string& key, std::string_view bytes = "") {
        const fs::path p = root / ("noaa-goes19/" + key);
        fs::create_directories(p.parent_path());
        write_file(p, bytes);
    }
    // A CONUS scan with the given channels.
    void conus_scan(sat::UtcTime start, std::initializer_list<int> channels) {
        // The content names the channel, data1 for channel 1, so a download stored under the wrong
        // channel shows up.
        for (int c : channels)
            put(hour_dir("ABI-L2-CMIPC", start) + abi_name("ABI-L2-CMIPC", c, start), "data" + std::to_string(c));
    }
    // Built from the settings as they are at the call; tests needing other limits or endpoints
    // build their own agent.
    sat::Agent agent() const { return sat::build_agent(settings); }

    // Members are initialised in this order, and server takes root's path, so root has to stay
    // ahead of it.
    TempDir root;
    TempDir work;
    satellite_test::StoreServer server;
    ScopedEnv ca;
    sat::StoreSettings settings;
    // 07:59 makes 07 the current hour and 06 the one before it, which the expected listings in
    // many tests depend on.
    sat::UtcTime now = kDay + hours(7) + minutes(59);
    std::vector<milliseconds> pauses;
    sat::DiscoveryClock clock;
};

TEST_F(ScansTest, FullMesoscaleHourFindsSectorTwo) {
    // 60 scans a minute apart in each sector, channels 1 to 16: 1920 keys,
    // M1 before M2 in key order, so the first page holds no M2 channel 13.
    for (int sector : {1, 2})
        for (int m = 0; m < 60; ++m)
            for (int c = 1; c <= 16; ++c) {
                // Sector 1 starts at 20 seconds past each minute and sector 2 at 40, so the start
                // time alone tells which sector a scan came from.
                const sat::UtcTime s = kDay + hours(7) + minutes(m) + seconds(sector * 20);
                put(hour_dir("ABI-L2-CMIPM", s) + abi_name(fmt::format("ABI-L2-CMIPM{}", sector), c, s));
            }
    const std::uint8_t channels[] = {13};
    // The four parameters are the hours to list, the retries, the pause in milliseconds and the
    // number of scans wanted.
    auto scans = sat::discover_recent_complete_scans(agent(), settings, "noaa-goes19", "ABI-L2-CMIPM2", channels,
                                                     {1, 0, 0, 1}, clock);
    ASSERT_TRUE(scans) << scans.error().message();
    ASSERT_EQ(scans->size(), 1u);
    EXPECT_EQ(scans->front().scan_id, "G19_ABI-L2-CMIPM2_20250201T075940Z");
    // The newest sector 2 scan starts at 07:59:40 and ends 50 seconds later at 08:00:30, written
    // here as 07:59 plus 90 seconds. It starts after the injected now and is still accepted, and
    // it belongs to the hour of its start.
    EXPECT_EQ(scans->front().end, kDay + hours(7) + minutes(59) + seconds(90));
    EXPECT_EQ(server.requests().size(), 2u);  // two pages of one hour
}

// Of the complete scans from 07:01 to 07:21, the three newest are 07:11, 07:16 and 07:21. The
// 07:26 scan lacks channel 2 and must not use up one of the three places.
TEST_F(ScansTest, CompleteScansNewestFirstTakenOldestFirstReturned) {
    for (int m : {1, 6, 11, 16, 21}) conus_scan(kDay + hours(7) + minutes(m), {1, 2, 3});
    conus_scan(kDay + hours(7) + minutes(26), {1, 3});  // newest, incomplete
    const std::uint8_t channels[] = {1, 2, 3};
    auto scans = sat::discover_recent_complete_scans(agent(), settings, "noaa-goes19", "ABI-L2-CMIPC", channels,
                                                     {1, 0, 0, 3}, clock);
    ASSERT_TRUE(scans) << scans.error().message();
    ASSERT_EQ(scans->size(), 3u);
    EXPECT_EQ((*scans)[0].scan_id, "G19_ABI-L2-CMIPC_20250201T071100Z");
    EXPECT_EQ((*scans)[2].scan_id, "G19_ABI-L2-CMIPC_20250201T072100Z");
    EXPECT_EQ((*scans)[2].channels.size(), 3u);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(ScansTest, PreviousHourIsListedInTheSameAttempt) {
    conus_scan(kDay + hours(6) + minutes(56), {13});
    conus_scan(kDay + hours(7) + minutes(1), {1});  // this hour has only other channels
    const std::uint8_t channels[] = {13};
    // With 0 hours the scan at 06:56 is out of reach, and hour 07 holds channel 1 only, so the
    // answer is that no complete set was found.
    auto one_hour = sat::discover_recent_complete_scans(agent(), settings, "noaa-goes19", "ABI-L2-CMIPC", channels,
                                                        {0, 0, 0, 1}, clock);
    ASSERT_FALSE(one_hour);
    EXPECT_EQ(one_hour.error().message(),
              "no complete GOES ABI scan found in noaa-goes19 for ABI-L2-CMIPC channels [13]: listed recent ABI hours "
              "but did not find a complete channel set");
    auto two_hours = sat::discover_recent_complete_scans(agent(), settings, "noaa-goes19", "ABI-L2-CMIPC", channels,
                                                         {2, 0, 0, 1}, clock);
    ASSERT_TRUE(two_hours) << two_hours.error().message();
    EXPECT_EQ(two_hours->front().scan_id, "G19_ABI-L2-CMIPC_20250201T065600Z");
    // Going back to hour 06 is part of the first attempt and not a retry, so no pause may be
    // recorded.
    EXPECT_TRUE(pauses.empty());
}

// A search makes one attempt more than its retries and pauses only between attempts, so two
// retries mean three listings and two pauses. With a pause of 0 the clock is not called at all,
// which is why that case expects an empty list and not two zeros.
TEST_F(ScansTest, FailedAttemptsPauseAndReportTheLastFailure) {
    const std::uint8_t channels[] = {13};
    struct Case {
        std::uint32_t retries;
        std::uint64_t pause_ms;
        std::vector<milliseconds> pauses;
        std::size_t listings;
    };
    for (const Case& c : {Case{0, 1500, {}, 1}, Case{2, 1500, {milliseconds(1500), milliseconds(1500)}, 3},
                          Case{2, 0, {}, 3}}) {
        pauses.clear();
        // Setting a script also starts a new request log, so the count below covers this case
        // only. The single fault entry keeps applying, so all three listings fail.
        server.script(R"({"listing_faults": ["status:500"]})");
        auto scans = sat::discover_recent_complete_scans(agent(), settings, "noaa-goes19", "ABI-L2-CMIPC", channels,
                                                         {1, c.retries, c.pause_ms, 1}, clock);
        ASSERT_FALSE(scans);
        EXPECT_EQ(scans.error().message(), "no complete GOES ABI scan found in noaa-goes19 for ABI-L2-CMIPC channels "
                                           "[13]: status 500 Internal Server Error");
        EXPECT_EQ(pauses, c.pauses) << c.retries;
        EXPECT_EQ(server.requests().size(), c.listings);
    }
    // A later attempt that succeeds ends the search.
    conus_scan(kDay + hours(7) + minutes(1), {13});
    pauses.clear();
    server.script(R"({"listing_faults": ["status:503", "ok"]})");
    // Three retries are allowed, but the second listing succeeds, so just one pause of 250 ms is
    // used.
    auto scans = sat::discover_recent_complete_scans(agent(), settings, "noaa-goes19", "ABI-L2-CMIPC", channels,
                                                     {1, 3, 250, 1}, clock);
    ASSERT_TRUE(scans) << scans.error().message();
    EXPECT_EQ(pauses, std::vector<milliseconds>{milliseconds(250)});
}

// Separates failures by whether they may pass. Status 500 and 503, a dropped connection and a
// time-out use both retries; 404, 403, a refused connection and a listing without a complete scan
// end the search at once.
TEST_F(ScansTest, OnlyFailuresThatMayPassAreAskedAgain) {
    // Every failed search waited out its retries (2 x 20 s by default), a
    // refused connection or a 404 as long as a time-out.
    const std::uint8_t channels[] = {13};
    const sat::DiscoveryParameters two_retries{1, 2, 1500, 1};
    const std::vector<milliseconds> retried{milliseconds(1500), milliseconds(1500)};
    kelvane_test::RefusingPort refusing;
    sat::StoreSettings refused = settings;
    refused.endpoint_template = "https://{bucket}.localhost:" + std::to_string(refusing.port());
    sat::StoreSettings short_limit = settings;
    // One second is less than the two seconds of the stall:2 script, so the client gives up first.
    // The other cases keep the normal limit.
    short_limit.timeout_seconds = 1;
    struct Case {
        std::string what;
        std::string script;
        const sat::StoreSettings* store;
        std::vector<milliseconds> pauses;
        std::size_t listings;  // that reached the archive
        std::string tail;      // of the message
    };
    // An empty tail matches any message, so those cases check only the common beginning, the
    // pauses and the listings. The refused case expects 0 listings because its connection never
    // reaches the archive.
    const Case cases[] = {
        {"500", R"({"listing_faults": ["status:500"]})", &settings, retried, 3, "status 500 Internal Server Error"},
        {"503", R"({"listing_faults": ["status:503"]})", &settings, retried, 3, "status 503 Service Unavailable"},
        {"closed without an answer", R"({"listing_faults": ["stall:0"]})", &settings, retried, 3, ""},
        {"time-out", R"({"listing_faults": ["stall:2"]})", &short_limit, retried, 3, ""},
        {"404", R"({"listing_faults": ["status:404"]})", &settings, {}, 1, "status 404 Not Found"},
        {"403", R"({"listing_faults": ["status:403"]})", &settings, {}, 1, "status 403 Forbidden"},
        {"refused", "{}", &refused, {}, 0, ""},
        {"no complete scan", "{}", &settings, {}, 1,
         "listed recent ABI hours but did not find a complete channel set"},
    };
    for (const Case& c : cases) {
        pauses.clear();
        server.script(c.script);
        // The agent and the settings passed with it come from the same store, so the case's
        // endpoint and time limit hold for both.
        auto scans = sat::discover_recent_complete_scans(sat::build_agent(*c.store), *c.store, "noaa-goes19",
                                                         "ABI-L2-CMIPC", channels, two_retries, clock);
        ASSERT_FALSE(scans) << c.what;
        const std::string message = scans.error().message();
        EXPECT_TRUE(message.starts_with("no complete GOES ABI scan found in noaa-goes19 for ABI-L2-CMIPC channels "
                                        "[13]: "))
            << message;
        EXPECT_TRUE(message.ends_with(c.tail)) << c.what << ": " << message;
        EXPECT_EQ(pauses, c.pauses) << c.what << ": " << message;
        EXPECT_EQ(server.requests().size(), c.listings) << c.what;
    }
}

// Runs the downloads in an order that matters: the first loop fills the cache, the cached call
// reads it, and the failing call ignores it. Channel 5 is in the archive but not requested, so
// three requests are right and four would be wrong.
TEST_F(ScansTest, ChannelDownloadsOnPoolsStopAtTheFirstError) {
    const sat::UtcTime start = kDay + hours(7) + minutes(1);
    conus_scan(start, {1, 2, 3, 5});
    const std::uint8_t channels[] = {1, 2, 3};
    auto scans = sat::discover_recent_complete_scans(agent(), settings, "noaa-goes19", "ABI-L2-CMIPC", channels,
                                                     {1, 0, 0, 1}, clock);
    ASSERT_TRUE(scans);
    const auto& objects = scans->front().channels;
    const fs::path cache = work / "cache";
    // Zero workers is a valid setting and must still fetch everything.
    for (std::uint64_t workers : {0u, 3u}) {
        server.script("{}");
        // The false turns the cache off. Without it the round with three workers would find the
        // files of the first round and send no requests.
        auto got = sat::download_scan_channels(settings, "noaa-goes19", cache, objects, channels, false, workers);
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_EQ(got->size(), 3u);
        for (auto c : channels) {
            EXPECT_EQ(kelvane_test::read_file(got->at(c).local_path), "data" + std::to_string(c));
            EXPECT_FALSE(got->at(c).cache_hit);
        }
        EXPECT_EQ(server.requests().size(), 3u) << workers;
    }
    // Cached files of the listed size: no request at all.
    server.script("{}");
    auto cached = sat::download_scan_channels(settings, "noaa-goes19", cache, objects, channels, true, 3);
    ASSERT_TRUE(cached);
    for (auto c : channels) EXPECT_TRUE(cached->at(c).cache_hit);
    EXPECT_TRUE(server.requests().empty());

    // One worker, the first channel fails: the others are never requested.
    server.script(std::string(R"({"faults": {")") + objects.at(1).key + R"(": ["status:500"]}})");
    // A single worker fixes the order, so channel 1 is certain to fail before another download
    // starts; with more, others could already be under way. The single request also shows that a
    // failed download is not repeated.
    auto failed = sat::download_scan_channels(settings, "noaa-goes19", cache, objects, channels, false, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "download of " + sat::object_url(settings, "noaa-goes19", objects.at(1).key) +
                                            " failed: status 500 Internal Server Error");
    ASSERT_EQ(server.requests().size(), 1u);

    // Channel 7 was never in the scan. Channel 1 is available, yet the call as a whole fails and
    // names the missing channel.
    const std::uint8_t with_missing[] = {1, 7};
    auto missing = sat::download_abi_channels(agent(), settings, "noaa-goes19", cache, objects, with_missing, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing ABI C07 in discovered scan");
}

// GLM files are chosen by start time around the reference 07:30, limited in number, and kept in
// one directory from which the files of earlier selections are removed.
TEST_F(ScansTest, GlmFilesUpToFiveMinutesAfterTheScanReplaceOlderOnes) {
    const sat::UtcTime ref = kDay + hours(7) + minutes(30);
    // Stores one GLM file starting at the given time and returns its bare name, so that expected
    // paths can be built from it.
    const auto glm = [&](sat::UtcTime s) {
        const std::string name = fmt::format("OR_GLM-L2-LCFA_G19_{}_{}_{}.nc", field('s', s), field('e', s + seconds(20)),
                                             field('c', s + seconds(21)));
        put(hour_dir("GLM-L2-LCFA", s) + name, "glm");
        return name;
    };
    // 300 seconds after the reference is the last start accepted; 301 is the first one refused.
    const std::string at300 = glm(ref + seconds(300));
    const std::string at301 = glm(ref + seconds(301));
    const std::string before = glm(ref - seconds(20));
    const std::string oldest = glm(ref - minutes(40));  // previous hour
    const fs::path cache = work / "cache";
    const fs::path latest = cache / "satellite" / "noaa-goes19" / "GLM-L2-LCFA" / "latest";
    fs::create_directories(latest);
    // The upper-case extension shows that clean-up ignores case when it looks for .nc files.
    // notes.txt has another extension and must survive.
    write_file(latest / "stale.NC", "old");
    write_file(latest / "notes.txt", "keep");

    // The numbers are two hours to list and at most two files. Three files qualify, at 06:50,
    // 07:29:40 and 07:35; the newest two are kept and returned oldest first, so the 06:50 file is
    // left out.
    auto got = sat::download_recent_glm(agent(), settings, "noaa-goes19", cache, ref, 2, 2, true);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->files.size(), 2u);
    EXPECT_EQ(got->directory, latest);
    EXPECT_EQ(got->files[0].local_path, latest / before);
    EXPECT_EQ(got->files[1].local_path, latest / at300);
    EXPECT_TRUE(fs::exists(latest / "notes.txt"));
    EXPECT_FALSE(fs::exists(latest / "stale.NC"));
    EXPECT_FALSE(fs::exists(latest / at301));
    EXPECT_FALSE(fs::exists(latest / oldest));

    // A limit of 90 is above what exists, so only the time rule still excludes a file.
    auto all = sat::download_recent_glm(agent(), settings, "noaa-goes19", cache, ref, 2, 90, true);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->files.size(), 3u);  // 301 s stays out

    // The reference moves to 02:30, where nothing is stored. Finding no files counts as success
    // with no directory set, and not as an error.
    auto none = sat::download_recent_glm(agent(), settings, "noaa-goes19", cache, ref - hours(5), 1, 5, true);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->directory);
    EXPECT_TRUE(fs::exists(latest / "notes.txt"));
}

TEST(GoesNames, FileNamesAndTimeFields) {
    // Leading directories are ignored. The time field is year, day of year, clock and tenths: 2024
    // 123 12 00 00 0 is day 123 of a leap year, 2 May, and must not be read as 31 December.
    auto n = vorlant_products::satellite::goes::parse_goes_abi_filename(
        "dir/OR_ABI-L2-CMIPC-M6C13_G18_s20241231200000_e20241231209573_c20241231210023.nc");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->product, "ABI-L2-CMIPC");
    EXPECT_EQ(n->mode, 6);
    EXPECT_EQ(n->channel, 13);
    EXPECT_EQ(n->satellite.as_str(), "G18");
    EXPECT_EQ(sat::rfc3339(n->start), "2024-05-02T12:00:00Z");
    EXPECT_EQ(sat::rfc3339(n->end), "2024-05-02T12:09:57.300Z");
    struct Bad {
        const char* name;
        const char* text;
    };
    namespace goes = vorlant_products::satellite::goes;
    // Each name breaks one rule, and the text has to name that rule. Day 366 is refused because
    // 2023 is not a leap year, hour 24 is out of range, and 13 digits are one too few. The bare e
    // and c fields are not reported, since the start field fails first.
    for (const Bad& b : {Bad{"or_x_G18_s20240010000000_e20240010000000_c20240010000000",
                             "GOES filename missing OR product prefix: or_x_G18_s20240010000000_e20240010000000_"
                             "c20240010000000"},
                         Bad{"OR", "GOES filename missing product id: OR"},
                         Bad{"OR_x_G18_s20233660000000_e_c", "invalid GOES day-of-year timestamp: s20233660000000"},
                         Bad{"OR_x_G18_s20240012400000_e_c", "invalid GOES timestamp clock: s20240012400000"},
                         Bad{"OR_x_G18_s2024001000000_e_c", "GOES timestamp too short: s2024001000000"},
                         Bad{"OR_x_G18_x20240010000000_e_c", "GOES timestamp missing prefix: x20240010000000"},
                         Bad{"OR_x_G18_s2024a010000000_e_c", "invalid GOES timestamp component in s2024a010000000"}}) {
        auto r = goes::parse_goes_abi_filename(b.name);
        ASSERT_FALSE(r) << b.name;
        EXPECT_EQ(r.error().message, b.text);
    }
    // Outer blanks are trimmed and letters raised to upper case, but the hyphen stays, so GOES-20
    // is not shortened to G20.
    EXPECT_EQ(goes::GoesSatellite::parse(" goes-20 ").as_str(), "GOES-20");
    EXPECT_EQ(goes::GoesSatellite::parse("g19").as_str(), "G19");
    // An unreadable mode leaves only the mode empty; the channel after it is still read.
    const auto pmc = goes::parse_product_mode_channel("ABI-L2-X-MxC07");
    EXPECT_EQ(pmc.mode, std::nullopt);
    EXPECT_EQ(pmc.channel, 7);
    // Day 365 is the last valid day of 2023, the counterpart of the refused day 366 above.
    EXPECT_EQ(sat::rfc3339(*goes::parse_goes_timestamp("s20233652359597")), "2023-12-31T23:59:59.700Z");
}

}  // namespace

namespace {

namespace ns = vorlant_products::satellite::native_sequence;

// The hours a native discovery listed, as "HH" of each listing's prefix.
std::vector<std::string> listed_hours(const std::vector<satellite_test::StoreRequest>& requests) {
    std::vector<std::string> hours;
    for (const auto& r : requests) {
        // Requests without a prefix parameter are not listings and are skipped.
        const auto at = r.path.find("prefix=");
        if (at == std::string::npos) continue;
        // ...%2F{DDD}%2F{HH}%2F&max-keys
        const auto end = r.path.find("%2F&", at);
        // The match starts at the slash that closes the prefix, so the two characters before it
        // are the hour: %2F032%2F07%2F& gives 07. This needs another parameter to follow the
        // prefix.
        hours.push_back(r.path.substr(end - 2, 2));
    }
    return hours;
}

// Keeps the order of the scans, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> scan_ids(const std::vector<sat::AbiScan>& scans) {
    std::vector<std::string> ids;
    for (const auto& s : scans) ids.push_back(s.scan_id);
    return ids;
}

TEST_F(ScansTest, NativeExplicitWindowListsEveryHourAndKeepsStartsInsideIt) {
    const auto at = [](int h, int m, int s, int tenths = 0) {
        return kDay + hours(h) + minutes(m) + seconds(s) + milliseconds(100 * tenths);
    };
    // The starts lie just before the window, on its first instant, inside it, on its last instant
    // and a tenth of a second after it. The last two would share the id ending in 080000Z, so a
    // scan wrongly let in would appear as a repeated id.
    for (const auto t : {at(6, 59, 58, 9), at(6, 59, 59), at(7, 30, 0), at(8, 0, 0), at(8, 0, 0, 1)})
        conus_scan(t, {1, 2, 3});
    const std::uint8_t channels[] = {1, 2, 3};
    struct Case {
        sat::UtcTime start, end;
        std::vector<std::string> hours;
        std::vector<std::string> ids;
    };
    // Both ends belong to the window. An end at exactly 08:00:00 therefore needs hour 08 listed
    // too, or the scan starting then would be lost.
    const Case cases[] = {
        {at(6, 59, 59), at(8, 0, 0), {"06", "07", "08"},
         {"G19_ABI-L2-CMIPC_20250201T065959Z", "G19_ABI-L2-CMIPC_20250201T073000Z",
          "G19_ABI-L2-CMIPC_20250201T080000Z"}},
        // Equal ends: only the scan starting exactly then.
        {at(7, 30, 0), at(7, 30, 0), {"07"}, {"G19_ABI-L2-CMIPC_20250201T073000Z"}},
    };
    for (const auto& c : cases) {
        ns::GoesNativeSequenceRequest r;
        r.start_time_utc = c.start;
        r.end_time_utc = c.end;
        r.latest_count = 1;  // an explicit window keeps every scan
        server.script("{}");
        auto scans = ns::try_discover_scans(agent(), settings, "noaa-goes19", "ABI-L2-CMIPC", channels, r, clock);
        ASSERT_TRUE(scans) << scans.error().message();
        EXPECT_EQ(scan_ids(*scans), c.ids);
        EXPECT_EQ(listed_hours(server.requests()), c.hours);
    }
}

TEST_F(ScansTest, NativeImplicitWindowThinsThenKeepsTheNewest) {
    // Every 5 minutes from 07:01; the newest (07:56) lacks channel 2.
    for (int m = 1; m <= 51; m += 5) conus_scan(kDay + hours(7) + minutes(m), {1, 2, 3});
    conus_scan(kDay + hours(7) + minutes(56), {1, 3});
    const std::uint8_t geocolor[] = {1, 2, 3};
    struct Case {
        std::optional<std::uint32_t> step;
        std::uint64_t latest;
        std::vector<std::string> stamps;
    };
    // With a step of 10 the scan at 07:01 is kept, 07:06 is dropped as only 5 minutes later, 07:11
    // is kept, and so on to 07:51. Taking the newest two before thinning would leave 07:46 and
    // 07:51, which are too close together, so the order of the two steps shows in the result.
    const Case cases[] = {
        {std::nullopt, 0, {"075100"}},  // 0 counts as 1; the incomplete newer scan is passed over
        {std::nullopt, 3, {"074100", "074600", "075100"}},
        {10, 100, {"070100", "071100", "072100", "073100", "074100", "075100"}},
        {10, 2, {"074100", "075100"}},  // thinning anchored at the oldest, then the newest two
        {0, 2, {"074600", "075100"}},   // a step of 0 thins nothing
    };
    for (const auto& c : cases) {
        ns::GoesNativeSequenceRequest r;
        r.scan_lookback_hours = 0;  // one hour back from 07:59: two hour prefixes
        r.min_step_minutes = c.step;
        r.latest_count = c.latest;
        server.script("{}");
        auto scans = ns::try_discover_scans(agent(), settings, "noaa-goes19", "ABI-L2-CMIPC", geocolor, r, clock);
        ASSERT_TRUE(scans) << scans.error().message();
        std::vector<std::string> want;
        for (const auto& s : c.stamps) want.push_back("G19_ABI-L2-CMIPC_20250201T" + s + "Z");
        EXPECT_EQ(scan_ids(*scans), want) << c.latest;
        // The window runs from 06:59 to 07:59, so hour 06 must be listed although no scan is
        // stored there.
        EXPECT_EQ(listed_hours(server.requests()), (std::vector<std::string>{"06", "07"}));
    }
}

// Both sectors share one hour directory, and the product name decides which are taken: without a
// digit it matches both, with 1 only the first. The ids repeat the requested name, so in the first
// result only the seconds tell the sectors apart.
TEST_F(ScansTest, NativeMesoscalePrefixes) {
    for (int sector : {1, 2}) {
        const sat::UtcTime s = kDay + hours(7) + minutes(10) + seconds(sector * 20);
        put(hour_dir("ABI-L2-CMIPM", s) + abi_name(fmt::format("ABI-L2-CMIPM{}", sector), 13, s));
    }
    const std::uint8_t channels[] = {13};
    ns::GoesNativeSequenceRequest r;
    // More than the two scans stored, so the count cannot hide a sector.
    r.latest_count = 5;
    auto both = ns::try_discover_scans(agent(), settings, "noaa-goes19", "ABI-L2-CMIPM", channels, r, clock);
    ASSERT_TRUE(both) << both.error().message();
    EXPECT_EQ(scan_ids(*both), (std::vector<std::string>{"G19_ABI-L2-CMIPM_20250201T071020Z",
                                                         "G19_ABI-L2-CMIPM_20250201T071040Z"}));
    auto one = ns::try_discover_scans(agent(), settings, "noaa-goes19", "ABI-L2-CMIPM1", channels, r, clock);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(scan_ids(*one), std::vector<std::string>{"G19_ABI-L2-CMIPM1_20250201T071020Z"});
}

TEST_F(ScansTest, NativeDiscoveryFailuresRetriesAndTexts) {
    const std::uint8_t channels[] = {1, 2, 3};
    // This text says scans, where the other discovery says scan; the two messages are separate and
    // must not be merged in a check.
    const std::string head = "no complete GOES ABI scans found in noaa-goes19 for ABI-L2-CMIPC channels [1, 2, 3]: ";
    // The first three requests are refused before anything is sent, hence 0 listings. The last is
    // valid but finds an empty archive; it lists hour 07 once and, despite its one retry, does not
    // pause.
    struct Case {
        std::optional<sat::UtcTime> start, end;
        std::uint32_t retries;
        std::uint64_t sleep_ms;
        std::string tail;
        std::vector<milliseconds> pauses;
        std::size_t listings;
    };
    const sat::UtcTime t = kDay + hours(7);
    // Asking again cannot change these answers: they were asked again (two
    // pauses of 500 ms for a request that named only its end).
    const Case cases[] = {
        {t, std::nullopt, 0, 500, "provide both start_time_utc and end_time_utc, or neither", {}, 0},
        {std::nullopt, t, 2, 500, "provide both start_time_utc and end_time_utc, or neither", {}, 0},
        {t, t - seconds(1), 1, 0, "--end must be after --start", {}, 0},
        {t, t + minutes(5), 1, 40, "listed ABI hours but found no complete scan/channel groups", {}, 1},
    };
    for (const auto& c : cases) {
        ns::GoesNativeSequenceRequest r;
        r.start_time_utc = c.start;
        r.end_time_utc = c.end;
        r.discovery_retries = c.retries;
        r.retry_sleep_ms = c.sleep_ms;
        pauses.clear();
        server.script("{}");
        // discover_scans adds the retries and the common beginning of the message.
        // try_discover_scans makes a single attempt and returns the bare text, as the look-back
        // check at the end shows.
        auto scans = ns::discover_scans(agent(), settings, "noaa-goes19", "ABI-L2-CMIPC", channels, r, clock);
        ASSERT_FALSE(scans);
        EXPECT_EQ(scans.error().message(), head + c.tail);
        EXPECT_EQ(pauses, c.pauses) << c.tail;
        EXPECT_EQ(server.requests().size(), c.listings) << c.tail;
    }
    // A listing failure is retried; a later success ends discovery.
    conus_scan(t + minutes(1), {1, 2, 3});
    ns::GoesNativeSequenceRequest r;
    r.discovery_retries = 2;
    r.retry_sleep_ms = 10;
    pauses.clear();
    server.script(R"({"listing_faults": ["status:500", "ok"]})");
    auto scans = ns::discover_scans(agent(), settings, "noaa-goes19", "ABI-L2-CMIPC", channels, r, clock);
    ASSERT_TRUE(scans) << scans.error().message();
    // Two retries are allowed and one is used: the status 500 ends the first attempt and the
    // second finds the 07:01 scan.
    EXPECT_EQ(pauses, std::vector<milliseconds>{milliseconds(10)});
    // A look-back past the earliest nanosecond instant is refused, not wrapped.
    r.scan_lookback_hours = std::numeric_limits<std::uint32_t>::max();
    r.discovery_retries = 0;
    // 4294967295 hours are roughly 490,000 years, while a 64-bit count of nanoseconds reaches
    // about 292 years either side of 1970. Subtracting without a check would overflow.
    auto far = ns::try_discover_scans(agent(), settings, "noaa-goes19", "ABI-L2-CMIPC", channels, r, clock);
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().message(), "scan_lookback_hours 4294967295 reaches before the earliest representable time");
    // Everything below the hour is dropped, down to single nanoseconds, so 07:59 and 5 ns gives
    // 07:00.
    EXPECT_EQ(ns::floor_to_hour(t + minutes(59) + nanoseconds(5)), t);
}

}  // namespace
