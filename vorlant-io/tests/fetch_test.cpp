// Fetch orchestration against a loopback server standing in for every
// archive: source order and fallback, the all-sources-failed text, subsets
// by .idx byte ranges, availability probes and forecast-hour checks.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "io_test_support.hpp"
#include "vorlant_io/fetch.hpp"

namespace {

using namespace vorlant_io_test;
using kelvane_test::LoggedRequest;
using vorlant_io::FetchContext;

class Fetch : public testing::Test {
protected:
    TempDir root;
    FixtureServer server{root.path()};
    vorlant_models::ArchiveSettings archives = loopback_archives(server);
    FetchContext context{&archives, {}};

    std::vector<vorlant_core::ResolvedUrl> urls(const FetchRequest& r) {
        return vorlant_io::filtered_urls(r, context).value();
    }
    std::string url_of(const FetchRequest& r, SourceId source, bool idx = false) {
        for (const auto& u : urls(r)) {
            if (u.source == source) return idx ? u.idx_url.value() : u.grib_url;
        }
        ADD_FAILURE() << "no candidate of " << source.slug();
        return {};
    }
    void serve(const FetchRequest& r, SourceId source, std::string_view bytes, bool idx = false) {
        serve_at(root.path(), server, url_of(r, source, idx), bytes);
    }
    // The requests the server saw for one URL: "METHOD range" each.
    std::vector<std::string> seen(const std::string& url) {
        std::vector<std::string> out;
        for (const LoggedRequest& q : server.requests()) {
            if (q.path == path_of(server, url)) out.push_back(q.method + " " + q.range.value_or("-"));
        }
        return out;
    }
};

// Eight messages of a model file (a request's run and hour) and their inventory.
std::string file_for(const FetchRequest& request) {
    return model_file_for(request, {100, 150, 150, 80, 120, 100, 200, 100});
}
const char* kIdx =
    "1:0:d=2024011512:PRES:surface:5 hour fcst:\n"
    "2:100:d=2024011512:HGT:surface:5 hour fcst:\n"
    "3:250:d=2024011512:TMP:2 m above ground:5 hour fcst:\n"
    "4:400:d=2024011512:DPT:2 m above ground:5 hour fcst:\n"
    "5:480:d=2024011512:RH:2 m above ground:5 hour fcst:\n"
    "6:600:d=2024011512:UGRD:80 m above ground:5 hour fcst:\n"
    "7:700:d=2024011512:UGRD:10 m above ground:5 hour fcst:\n"
    "8:900:d=2024011512:VGRD:10 m above ground:5 hour fcst:\n";

TEST_F(Fetch, TheFirstSourceThatAnswers) {
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 5, "sfc");
    ASSERT_EQ(urls(request).size(), 4u);  // nomads, aws, google, azure
    EXPECT_EQ(urls(request)[0].source, SourceId::Nomads);
    EXPECT_EQ(urls(request)[1].source, SourceId::Aws);
    const std::string aws = model_file_for(request, {100});
    serve(request, SourceId::Aws, aws);
    serve(request, SourceId::Google, model_file_for(request, {120}));
    const auto result = vorlant_io::fetch_bytes(request, context);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->source, SourceId::Aws);
    EXPECT_EQ(result->url, url_of(request, SourceId::Aws));
    EXPECT_EQ(text_of(result->bytes), aws);
    EXPECT_EQ(seen(url_of(request, SourceId::Nomads)), std::vector<std::string>{"GET -"});
    EXPECT_TRUE(seen(url_of(request, SourceId::Google)).empty());
}

TEST_F(Fetch, EverySourceFailing) {
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 5, "sfc");
    const auto result = vorlant_io::fetch_bytes(request, context);
    ASSERT_FALSE(result);
    std::string expected = "download client error: all sources failed for hrrr f005: ";
    const char* names[] = {"nomads", "aws", "google", "azure"};
    for (std::size_t i = 0; i < 4; ++i) {
        if (i) expected += " | ";
        expected += fmt::format("{}: HTTP error: HTTP request failed for {}: status 404 Not Found", names[i],
                                url_of(request, urls(request)[i].source));
    }
    EXPECT_EQ(result.error().message(), expected);

    // A source the catalogue does not list for the model: no candidate at
    // all, and the text says why (before, it ended on an empty list).
    const auto unlisted = request_for(ModelId::Hrrr, "20240115", 12, 0, "sfc", {}, SourceId::Ecmwf);
    EXPECT_EQ(vorlant_io::fetch_bytes(unlisted, context).error().message(),
              "download client error: all sources failed for hrrr f000: ecmwf: model hrrr has no ecmwf source");
    EXPECT_TRUE(vorlant_io::probe_sources(unlisted, context)->empty());
    // A catalogue error ends the call at once.
    const std::size_t asked = server.requests().size();
    const auto product = request_for(ModelId::Gfs, "20240115", 12, 0, "nope");
    EXPECT_EQ(vorlant_io::fetch_bytes(product, context).error().message(), "unsupported product 'nope' for model 'gfs'");
    const auto hour = request_for(ModelId::Gdas, "20240115", 12, 10, "pgrb2");
    EXPECT_EQ(vorlant_io::fetch_bytes(hour, context).error().message(),
              "unsupported forecast hour '10' for model 'gdas' cycle '12z': gdas 12z runs have forecast hours f000 "
              "to f009 every hour");
    EXPECT_EQ(server.requests().size(), asked);
}

TEST_F(Fetch, RunHoursTheCatalogueLacksAreNeverAsked) {
    // A cycle the model does not run, or an hour past its last: refused
    // naming the valid ones, with no request (before, each source's 404).
    struct Case {
        FetchRequest request;
        std::string message;
    };
    const Case cases[] = {
        {request_for(ModelId::Gfs, "20240115", 13, 120, "pgrb2.0p25"),
         "unsupported cycle '13z' for model 'gfs': gfs runs at 0, 6, 12, 18 UTC"},
        {request_for(ModelId::Gfs, "20240115", 12, 999, "pgrb2.0p25", {}, SourceId::Aws),
         "unsupported forecast hour '999' for model 'gfs' cycle '12z': gfs 12z runs have forecast hours f000 to f120 "
         "every hour, then to f384 every 3 hours"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vorlant_io::fetch_bytes(c.request, context).error().message(), c.message);
        EXPECT_EQ(vorlant_io::probe_sources(c.request, context).error().message(), c.message);
    }
    EXPECT_TRUE(vorlant_io::available_forecast_hours(ModelId::Gfs, "20240115", 13, "pgrb2.0p25", SourceId::Aws, context)
                    ->empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Fetch, AFailureNamesTheArchiveSettingsItDidNotUse) {
    // A setting for the GFS object store while HRRR is asked for: named
    // beside the sources' failures (before, only their answers showed).
    kelvane_test::ScopedEnv gfs("VORLANT_GFS_AWS_BASE_URL", "http://127.0.0.1:1");
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 5, "sfc", {}, SourceId::Aws);
    const auto result = vorlant_io::fetch_bytes(request, context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              fmt::format("download client error: all sources failed for hrrr f005: aws: HTTP error: HTTP request "
                          "failed for {}: status 404 Not Found; VORLANT_GFS_AWS_BASE_URL is set but this request does "
                          "not use it (it asked aws)",
                          url_of(request, SourceId::Aws)));
}

TEST_F(Fetch, AnswersThatAreNotTheFileAreNeverTaken) {
    // A source that answers 200 with something other than the file asked
    // for fails like one that answers 404, naming what it sent; the next
    // source is asked. Before, any bytes were taken (and stored) as the file.
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 5, "sfc");
    auto other_run = request;
    other_run.request.cycle.hour_utc = 6;
    struct Case {
        const char* what;
        std::string aws;  // what aws answers; google has the file
        std::string why;
    };
    const Case cases[] = {
        {"an error page", "<html>Service Unavailable</html>", "it holds no GRIB2 message"},
        {"another run's file", model_file_for(other_run), "it holds a message of run 20240115 06z, not 20240115 12z"},
        {"another hour's file", model_file_for(request, {100}, 4), "it holds a message for forecast hour 4, not 5"},
    };
    const std::string good = model_file_for(request, {120});
    serve(request, SourceId::Google, good);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve(request, SourceId::Aws, c.aws);
        const auto result = vorlant_io::fetch_bytes(request, context);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->source, SourceId::Google);
        EXPECT_EQ(text_of(result->bytes), good);

        const auto aws_only = request_for(ModelId::Hrrr, "20240115", 12, 5, "sfc", {}, SourceId::Aws);
        const auto refused = vorlant_io::fetch_bytes(aws_only, context);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  fmt::format("download client error: all sources failed for hrrr f005: aws: {} did not answer with "
                              "the file asked for: {}",
                              url_of(request, SourceId::Aws), c.why));
    }
    // Messages cut out by an inventory whose offsets do not fit the file.
    const auto subset = request_for(ModelId::Hrrr, "20240115", 12, 6, "sfc", {"TMP:2 m above ground"}, SourceId::Aws);
    serve(subset, SourceId::Aws, file_for(subset));
    serve(subset, SourceId::Aws,
          "1:0:d=2024011512:PRES:surface:6 hour fcst:\n2:40:d=2024011512:TMP:2 m above ground:6 hour fcst:\n"
          "3:120:d=2024011512:DPT:2 m above ground:6 hour fcst:\n",
          true);
    const auto cut = vorlant_io::fetch_bytes(subset, context);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(),
              fmt::format("download client error: all sources failed for hrrr f006: aws: {} did not answer with the "
                          "file asked for: it is not GRIB2 (Parse error: Message extends beyond file: msg_end=210, "
                          "file_len=80)",
                          url_of(subset, SourceId::Aws)));
}

// Four messages of which the third is larger than the gap one request of a
// range list spans (kelvane_core's kRangeGapBytes, 1 MiB), and their inventory.
constexpr std::size_t kBig = (std::size_t{1} << 20) + 100;
std::string far_apart_file_for(const FetchRequest& request) { return model_file_for(request, {100, 150, kBig, 100}); }
const std::string kFarApartIdx = fmt::format(
    "1:0:d=2024011512:PRES:surface:5 hour fcst:\n"
    "2:100:d=2024011512:TMP:2 m above ground:5 hour fcst:\n"
    "3:250:d=2024011512:HGT:surface:5 hour fcst:\n"
    "4:{}:d=2024011512:UGRD:10 m above ground:5 hour fcst:\n",
    250 + kBig);

TEST_F(Fetch, ObjectStoresDeliverTheSelectedMessages) {
    struct Case {
        const char* what;
        std::vector<std::string> patterns;
        std::optional<std::string> idx;  // nothing: no inventory published
        std::vector<std::string> grib_requests;
        std::function<std::string(const std::string& file)> bytes;
        bool far_apart = false;  // far_apart_file_for, else file_for
    };
    const auto whole = [](const std::string& file) { return file; };
    const Case cases[] = {
        // Messages 3, 4 and 7: adjacent messages travel in one range; a
        // message asked for twice travels once; the 220 bytes of messages 5
        // and 6 between them cost less than a request of their own and
        // travel along (before, two requests), but are not handed back.
        {"three messages",
         {"TMP:2 m above ground", "DPT:2 m above ground", "UGRD:10 m above ground", "TMP:2 m"},
         kIdx,
         {"GET bytes=250-899"},
         [](const std::string& file) { return file.substr(250, 230) + file.substr(700, 200); }},
        {"messages farther apart than a request spans travel apart",
         {"TMP:2 m above ground", "UGRD:10 m above ground"},
         kFarApartIdx,
         {"GET bytes=100-249", fmt::format("GET bytes={}-", 250 + kBig)},
         [](const std::string& file) { return file.substr(100, 150) + file.substr(250 + kBig); },
         true},
        {"the last message runs to the end", {"VGRD:10 m above ground"}, kIdx, {"GET bytes=900-"},
         [](const std::string& file) { return file.substr(900); }},
        {"an empty inventory: the whole file", {"TMP"}, "", {"GET -", "GET bytes=0-0"}, whole},
        {"no inventory: the whole file", {"TMP"}, std::nullopt, {"GET -", "GET bytes=0-0"}, whole},
    };
    int hour = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A forecast hour of its own for each case: fresh URLs.
        const auto request = request_for(ModelId::Hrrr, "20240115", 12, ++hour, "sfc", c.patterns, SourceId::Aws);
        const std::string file = c.far_apart ? far_apart_file_for(request) : file_for(request);
        serve(request, SourceId::Aws, file);
        if (c.idx) serve(request, SourceId::Aws, *c.idx, true);
        const auto result = vorlant_io::fetch_bytes(request, context);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(text_of(result->bytes), c.bytes(file));
        EXPECT_EQ(result->url, url_of(request, SourceId::Aws));
        auto grib = seen(url_of(request, SourceId::Aws));
        std::sort(grib.begin(), grib.end());
        EXPECT_EQ(grib, c.grib_requests);
        EXPECT_EQ(seen(url_of(request, SourceId::Aws, true)).size(), 1u);
    }
}

// An inventory that lists messages, none of which the patterns select: the
// file holds none of the fields asked for. Before, the whole file was
// fetched, and a field left out of the inventory was drawn from it.
TEST_F(Fetch, AnInventoryWithoutTheFieldsAskedFor) {
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc", {"CAPE:surface", "CIN"}, SourceId::Aws);
    serve(request, SourceId::Aws, file_for(request));
    serve(request, SourceId::Aws, kIdx, true);
    const auto result = vorlant_io::fetch_bytes(request, context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              fmt::format("download client error: all sources failed for hrrr f001: aws: HTTP error: the inventory {} "
                          "lists no message the request asks for (CAPE:surface, CIN)",
                          url_of(request, SourceId::Aws, true)));
    EXPECT_TRUE(seen(url_of(request, SourceId::Aws)).empty());
}

// ECMWF's open-data server: the JSON-lines index beside the file (".index"
// for ".grib2") gives each message's offset and length, and names the fields
// as NCEP's inventories do.
TEST_F(Fetch, EcmwfFilesByTheirJsonLinesIndex) {
    const auto request =
        request_for(ModelId::EcmwfOpenData, "20240115", 12, 6, "oper", {"APCP:surface", "TMP:500 mb"}, SourceId::Ecmwf);
    ASSERT_EQ(url_of(request, SourceId::Ecmwf, true),
              url_of(request, SourceId::Ecmwf).substr(0, url_of(request, SourceId::Ecmwf).size() - 6) + ".index");
    const std::string file = model_file_for(request, {100, 150, 150, 80});
    serve(request, SourceId::Ecmwf, file);
    serve(request, SourceId::Ecmwf,
          R"({"levtype": "sfc", "param": "2t", "_offset": 0, "_length": 100})"
          "\n"
          R"({"levtype": "sfc", "param": "tp", "_offset": 100, "_length": 150})"
          "\n"
          R"({"levtype": "pl", "levelist": "850", "param": "t", "_offset": 250, "_length": 150})"
          "\n"
          R"({"levtype": "pl", "levelist": "500", "param": "t", "_offset": 400, "_length": 80})"
          "\n",
          true);
    const auto result = vorlant_io::fetch_bytes(request, context);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(text_of(result->bytes), file.substr(100, 150) + file.substr(400, 80));
    auto grib = seen(url_of(request, SourceId::Ecmwf));
    std::sort(grib.begin(), grib.end());
    // The 150 bytes between the two messages travel along: one request.
    EXPECT_EQ(grib, (std::vector<std::string>{"GET bytes=100-479"}));
}

TEST_F(Fetch, NomadsDeliversWholeFilesWhateverThePatterns) {
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc", {"TMP:2 m above ground"}, SourceId::Nomads);
    serve(request, SourceId::Nomads, file_for(request));
    const auto result = vorlant_io::fetch_bytes(request, context);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(text_of(result->bytes), file_for(request));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(seen(url_of(request, SourceId::Nomads)), std::vector<std::string>{"GET -"});
}

TEST_F(Fetch, ProbesAskCheaply) {
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc");
    serve(request, SourceId::Aws, kIdx, true);
    serve(request, SourceId::Nomads, file_for(request));
    serve(request, SourceId::Azure, file_for(request));  // which publishes no inventory
    const auto probes = vorlant_io::probe_sources(request, context);
    ASSERT_TRUE(probes);
    ASSERT_EQ(probes->size(), 4u);
    const std::pair<SourceId, bool> expected[] = {
        {SourceId::Nomads, true}, {SourceId::Aws, true}, {SourceId::Google, false}, {SourceId::Azure, true}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*probes)[i].source.slug(), expected[i].first.slug());
        EXPECT_EQ((*probes)[i].available, expected[i].second) << expected[i].first.slug();
        EXPECT_EQ((*probes)[i].grib_url, urls(request)[i].grib_url);
        EXPECT_EQ((*probes)[i].idx_url, urls(request)[i].idx_url);
    }
    EXPECT_EQ(seen(url_of(request, SourceId::Aws, true)), std::vector<std::string>{"HEAD -"});
    EXPECT_EQ(seen(url_of(request, SourceId::Nomads)), std::vector<std::string>{"GET bytes=0-0"});
    EXPECT_TRUE(seen(url_of(request, SourceId::Aws)).empty());
    EXPECT_FALSE(urls(request)[3].idx_url);
    EXPECT_EQ(seen(url_of(request, SourceId::Azure)), std::vector<std::string>{"HEAD -"});

    const auto client = vorlant_io::make_fetch_client();
    EXPECT_TRUE(vorlant_io::fetch_request_is_available(client, request, context).value());
    const auto google_only = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc", {}, SourceId::Google);
    EXPECT_FALSE(vorlant_io::fetch_request_is_available(client, google_only, context).value());
}

TEST_F(Fetch, ProbesKeepTheProbeTimeLimit) {
    // Availability checks answer within the probe time limit (1 s here) with
    // one retry, as the catalogue's probing does, not within the download's
    // limit (30 s here) with three: a server that never answers costs a
    // probe seconds, not minutes.
    kelvane_test::ScopedEnv probe_limit("VORLANT_PROBE_TIMEOUT_SECONDS", "1");
    kelvane_test::ScopedEnv download_limit("VORLANT_DOWNLOAD_TIMEOUT_SECONDS", "30");
    int hour = 10;
    for (const SourceId source : {SourceId::Aws, SourceId::Nomads}) {
        SCOPED_TRACE(source.slug());
        const auto request = request_for(ModelId::Hrrr, "20240115", 12, ++hour, "sfc", {}, source);
        // The inventory is asked for (HEAD) on aws, the file's first byte on NOMADS.
        const std::string asked = source == SourceId::Aws ? url_of(request, source, true) : url_of(request, source);
        serve_at(root.path(), server, asked, kIdx);
        server.script(fmt::format(R"({{"{}": ["stall:8"]}})", path_of(server, asked)));
        const auto started = std::chrono::steady_clock::now();
        const auto probes = vorlant_io::probe_sources(request, context);
        const auto spent = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(probes);
        ASSERT_EQ(probes->size(), 1u);
        EXPECT_FALSE(probes->front().available);
        EXPECT_LT(spent, std::chrono::seconds(7));  // room for a busy machine; one request held for the whole 8 s stall misses it
        EXPECT_EQ(seen(asked).size(), 2u);
    }
}

TEST_F(Fetch, MessagesAreCutFromOneVersionOfTheFile) {
    // When the inventory has changed by the time the ranges cut from it have
    // arrived (the file was republished meanwhile), or the ranges come from
    // two versions of the file, the subset is fetched once more from the
    // inventory on; a second change fails the attempt. Nothing mixed is
    // returned.
    struct Case {
        const char* what;
        std::vector<std::string> patterns;
        const char* idx_actions;
        const char* grib_actions;
        std::size_t idx_requests, grib_requests;
        bool ok;
        bool far_apart = false;  // far_apart_file_for, else file_for
    };
    const Case cases[] = {
        {"one version", {"TMP:2 m above ground"}, R"(["etag:i1"])", R"(["etag:g1"])", 2, 1, true},
        {"inventory changed once", {"TMP:2 m above ground"}, R"(["etag:i1", "etag:i2"])", R"(["etag:g1"])", 4, 2, true},
        {"inventory changed twice", {"TMP:2 m above ground"}, R"(["etag:i1", "etag:i2", "etag:i3", "etag:i4"])",
         R"(["etag:g1"])", 4, 2, false},
        // Two messages farther apart than one request spans: two answers.
        {"ranges from two versions", {"TMP:2 m above ground", "UGRD:10 m above ground"}, R"(["ok"])",
         R"(["etag:g1", "etag:g2"])", 2, 4, true, true},
    };
    int hour = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto request = request_for(ModelId::Hrrr, "20240115", 12, ++hour, "sfc", c.patterns, SourceId::Aws);
        const std::string grib = url_of(request, SourceId::Aws);
        const std::string idx = url_of(request, SourceId::Aws, true);
        const std::string file = c.far_apart ? far_apart_file_for(request) : file_for(request);
        serve(request, SourceId::Aws, file);
        serve(request, SourceId::Aws, c.far_apart ? kFarApartIdx : std::string(kIdx), true);
        server.script(fmt::format(R"({{"{}": {}, "{}": {}}})", path_of(server, idx), c.idx_actions,
                                  path_of(server, grib), c.grib_actions));
        const auto result = vorlant_io::fetch_bytes(request, context);
        EXPECT_EQ(seen(idx).size(), c.idx_requests);
        EXPECT_EQ(seen(grib).size(), c.grib_requests);
        if (c.ok) {
            ASSERT_TRUE(result) << result.error().message();
            const std::string expected =
                c.far_apart ? file.substr(100, 150) + file.substr(250 + kBig) : file.substr(250, 150);
            EXPECT_EQ(text_of(result->bytes), expected);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(),
                      "download client error: all sources failed for hrrr f023: aws: HTTP error: " + idx +
                          " changed during the download (ETag \"i3\", then \"i4\")");
        }
    }
}

TEST_F(Fetch, PublishedForecastHours) {
    const std::uint16_t published[] = {7, 0, 3, 48};
    for (std::uint16_t hour : published) {
        serve(request_for(ModelId::Hrrr, "20240115", 12, hour, "sfc"), SourceId::Aws, kIdx, true);
    }
    // Checked in parallel, returned ascending.
    EXPECT_EQ(vorlant_io::available_forecast_hours(ModelId::Hrrr, "20240115", 12, "sfc", SourceId::Aws, context).value(),
              (std::vector<std::uint16_t>{0, 3, 7, 48}));
    EXPECT_TRUE(
        vorlant_io::available_forecast_hours(ModelId::Hrrr, "20241301", 12, "sfc", SourceId::Aws, context)->empty());
    EXPECT_TRUE(vorlant_io::available_forecast_hours(ModelId::Hrrr, "20240115", 12, "sfc", SourceId::Google, context)
                    ->empty());
}

}  // namespace
