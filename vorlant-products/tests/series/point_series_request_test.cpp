// Whole point requests against a loopback archive: the hours loaded and
// their order, both caches on a second run (decodes counted), inverse-distance
// sampling, the latest run of the day before, and the request's refusals.

#include <algorithm>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "point_extraction.hpp"
#include "series_test_support.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_products/series/point_series.hpp"

namespace {

using namespace vorlant_products::point_timeseries;
using namespace series_test;
using vorlant_core::ModelId;
using vorlant_core::SourceId;

class PointRequest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_POINT_FIXTURES();
        archive_ = std::make_unique<LoopbackArchive>();
        for (int h = 0; h <= 3; ++h) archive_->serve_hrrr(h);
    }

    PointTimeseriesRequest request(std::vector<std::uint16_t> hours, std::vector<std::string> variables = {}) const {
        PointTimeseriesRequest r;
        r.model = ModelId::Hrrr;
        r.date_yyyymmdd = "20240501";
        r.cycle_utc = 12;
        r.source = SourceId::Aws;
        r.lat_deg = 38.2;
        r.lon_deg = -101.7;
        r.forecast_hours = std::move(hours);
        r.variables = std::move(variables);
        r.cache_dir = archive_->cache();
        return r;
    }

    // The GRIB2 files the server was asked for, in the order first asked.
    std::vector<std::string> files_asked() const {
        std::vector<std::string> out;
        std::map<std::string, int> gets;
        for (const auto& q : archive_->server().requests()) {
            if (q.method != "GET" || q.path.ends_with(".idx")) continue;
            if (gets[q.path]++ == 0) out.push_back(q.path.substr(q.path.rfind('/') + 1));
        }
        for (const auto& [path, n] : gets) EXPECT_EQ(n, 1) << path;  // one run of adjacent messages each
        return out;
    }

    std::unique_ptr<LoopbackArchive> archive_;
};

TEST_F(PointRequest, HoursAreReportedInRequestOrderAndLoadedOnceEach) {
    const auto report = sample_point_timeseries(request({3, 1, 3}, {"precip_hourly_mm"}), archive_->context());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(files_asked(), (std::vector<std::string>{"hrrr.t12z.wrfsfcf00.grib2", "hrrr.t12z.wrfsfcf01.grib2",
                                                        "hrrr.t12z.wrfsfcf02.grib2", "hrrr.t12z.wrfsfcf03.grib2"}));
    std::vector<std::uint16_t> reported, fetched;
    for (const auto& h : report->hours) reported.push_back(h.forecast_hour);
    for (const auto& f : report->fetches) fetched.push_back(f.forecast_hour);
    EXPECT_EQ(reported, (std::vector<std::uint16_t>{3, 1, 3}));
    EXPECT_EQ(fetched, (std::vector<std::uint16_t>{0, 1, 2, 3}));
    EXPECT_EQ(report->hours[0], report->hours[2]);
    EXPECT_TRUE(report->blockers.empty());
    // The fixture's rate: the run total grows by the same amount every hour.
    EXPECT_NEAR(*report->hours[0].values.at("precip_hourly_mm"), *report->hours[1].values.at("precip_hourly_mm"), 1e-3);
}

TEST_F(PointRequest, ASecondRunHitsBothCachesWithoutDecoding) {
    const auto first = sample_point_timeseries(request({0, 1, 2, 3}), archive_->context());
    ASSERT_TRUE(first);
    const auto decodes = point_grib_decode_count();
    archive_->server().script("{}");  // a fresh request log
    const auto second = sample_point_timeseries(request({0, 1, 2, 3}), archive_->context());
    ASSERT_TRUE(second);
    EXPECT_EQ(point_grib_decode_count(), decodes);
    EXPECT_TRUE(archive_->server().requests().empty());
    for (const auto& f : second->fetches) {
        EXPECT_TRUE(f.fetch_cache_hit);
        EXPECT_EQ(f.selected_field_cache_misses, 0u);
        EXPECT_EQ(f.selected_field_cache_hits, 13u);  // every field of the default variables, 2 m humidity's three
    }
    EXPECT_EQ(second->hours, first->hours);
}

TEST_F(PointRequest, InverseDistanceKeepsTheNearestGridPoint) {
    auto nearest = request({1}, {"t2m"});
    auto idw = nearest;
    idw.method = PointSampleMethod::InverseDistance4;
    const auto a = sample_point_timeseries(nearest, archive_->context());
    const auto b = sample_point_timeseries(idw, archive_->context());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->hours[0].grid_point, b->hours[0].grid_point);
    EXPECT_NE(a->hours[0].values, b->hours[0].values);
    EXPECT_EQ(b->method, PointSampleMethod::InverseDistance4);
}

TEST_F(PointRequest, WithoutACycleTheLatestRunMayBeTheDayBefore) {
    auto r = request({1}, {"t2m"});
    r.date_yyyymmdd = "20240502";
    r.cycle_utc.reset();
    const auto report = sample_point_timeseries(r, archive_->context());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->run, (PointTimeseriesRun{ModelId::Hrrr, "20240501", 12, SourceId::Aws, "sfc"}));
    EXPECT_EQ(report->hours[0].valid_time_utc, "2024-05-01T13:00:00Z");

    r.forecast_hours = {5};  // no cycle of either day has hour 5
    const auto none = sample_point_timeseries(r, archive_->context());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no working source found for model 'hrrr' while probing latest availability");
}

// The accumulated precipitation is the run's amount from its start, made
// from the buckets the files hold as the windowed run total is. Before, each
// hour gave the bucket its file holds: a NAM-like run (buckets of 0-3, 3-6,
// 6-7 h) read 1, 2, 3 then 1 hour's rain at hours 4 to 7, a curve that
// fell, labelled "Precipitation over F003-F004, F003-F005, F003-F006,
// F006-F007".
TEST_F(PointRequest, TheAccumulatedPrecipitationIsTheRunsAmountFromItsBuckets) {
    for (int h = 1; h <= 7; ++h) archive_->serve_nam(h);
    auto r = request({4, 5, 6, 7}, {"precip_hourly_mm", "precip_accum_mm"});
    r.model = ModelId::Nam;
    const auto report = sample_point_timeseries(r, archive_->context());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->blockers.empty());
    // The fixture rains at one rate an hour at each point: the amount at
    // hour h is h hours of it, the hour's own amount read from its file (F006-F007 at 7).
    for (const PointTimeseriesHour& hour : report->hours) {
        const auto accumulated = hour.values.at("precip_accum_mm");
        const auto hourly = hour.values.at("precip_hourly_mm");
        ASSERT_TRUE(accumulated && hourly) << hour.forecast_hour;
        EXPECT_GT(*hourly, 0.0);
        EXPECT_NEAR(*accumulated, hour.forecast_hour * *hourly, 1e-3) << hour.forecast_hour;
    }
    const auto label = std::find_if(report->variables.begin(), report->variables.end(),
                                    [](const auto& v) { return v.slug == "precip_accum_mm"; });
    ASSERT_NE(label, report->variables.end());
    EXPECT_EQ(label->label, "Accumulated Precipitation F000-F007");
    // Hour 3 (0-3 h) was read for the amounts, the others as asked.
    std::vector<std::uint16_t> fetched;
    for (const auto& f : report->fetches) fetched.push_back(f.forecast_hour);
    EXPECT_EQ(fetched, (std::vector<std::uint16_t>{3, 4, 5, 6, 7}));

    // Asked for hour 7 alone, the files that close 0-7 h are read too.
    const auto alone = sample_point_timeseries([&] {
        auto one = r;
        one.forecast_hours = {7};
        one.variables = {"precip_accum_mm"};
        return one;
    }(), archive_->context());
    ASSERT_TRUE(alone) << alone.error().message();
    EXPECT_EQ(alone->hours[0].values.at("precip_accum_mm"), report->hours[3].values.at("precip_accum_mm"));
    EXPECT_TRUE(alone->blockers.empty());
}

// A window no file holds is refused by name, with why its file gave none.
TEST_F(PointRequest, AnAmountWithAWindowMissingIsRefusedNamingIt) {
    for (const int h : {1, 2, 4, 5, 6, 7}) archive_->serve_nam(h);
    auto r = request({4, 7}, {"precip_accum_mm", "t2m"});
    r.model = ModelId::Nam;
    const auto report = sample_point_timeseries(r, archive_->context());
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->blockers.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const PointTimeseriesBlocker& b = report->blockers[i];
        EXPECT_EQ(b.forecast_hour, report->hours[i].forecast_hour);
        EXPECT_EQ(b.variable, "precip_accum_mm");
        // Hours 1 and 2 were read to close the gap (0-1, 0-2 h): 2-3 h is what no file holds.
        EXPECT_THAT(b.reason, testing::StartsWith(fmt::format(
                                  "precipitation over F000-F{:03}: window F002-F003 is missing (F003: ",
                                  report->hours[i].forecast_hour)));
        EXPECT_THAT(b.reason, testing::HasSubstr("404"));
        EXPECT_FALSE(report->hours[i].values.at("precip_accum_mm"));
        EXPECT_TRUE(report->hours[i].values.at("temperature_2m_c"));
    }
}

// Before, the hour before hour 1 was loaded for the hourly precipitation of
// a run whose first hour is 1 (NBM), and its 404 was a blocker of hour 0,
// which nobody asked for; hour 1's file holds its own hour.
TEST_F(PointRequest, AnHourTheRunDoesNotHaveIsNotRead) {
    for (const int h : {1, 2}) archive_->serve_nbm(h);
    auto r = request({1, 2}, {"precip_hourly_mm"});
    r.model = ModelId::Nbm;
    const auto report = sample_point_timeseries(r, archive_->context());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->blockers.empty());
    std::vector<std::uint16_t> fetched;
    for (const auto& f : report->fetches) fetched.push_back(f.forecast_hour);
    EXPECT_EQ(fetched, (std::vector<std::uint16_t>{1, 2}));
    for (const auto& hour : report->hours) EXPECT_TRUE(hour.values.at("precip_hourly_mm")) << hour.forecast_hour;
}

// An hour the run does not have is refused by the catalogue's rule, as the
// maps and prepare-data refuse it. Before, GEFS f243 was refused "GEFS
// pgrb2ap5 fields are expected every 3 hours through f384", which f243 is.
TEST_F(PointRequest, AnHourTheRunDoesNotHaveIsRefusedByTheCataloguesRule) {
    auto r = request({243}, {"t2m"});
    r.model = ModelId::Gefs;
    const auto report = sample_point_timeseries(r, archive_->context());
    ASSERT_TRUE(report) << report.error().message();
    const auto rule = vorlant_models::run_hour_refusal(ModelId::Gefs, 12, 243);
    ASSERT_TRUE(rule);
    ASSERT_EQ(report->blockers.size(), 1u);
    EXPECT_EQ(report->blockers[0], (PointTimeseriesBlocker{243, std::nullopt, rule->message()}));
    EXPECT_TRUE(archive_->server().requests().empty());
}

// A blocker names a variable asked for and the messages it lacks. Before,
// every message the file lacked was a blocker whether or not anything
// needed it: the old GFS file's 2 m dew point where the humidity alone was
// asked for (or where the dew point was made from its specific humidity).
TEST_F(PointRequest, ABlockerNamesTheVariableAskedForAndWhyItHasNoValue) {
    archive_->serve_gfs(120);
    auto gfs = request({120}, {"rh2m", "t2m"});
    gfs.model = ModelId::Gfs;
    gfs.date_yyyymmdd = "20110110";
    gfs.lat_deg = 35.2;
    gfs.lon_deg = -97.4;
    const auto humidity = sample_point_timeseries(gfs, archive_->context());
    ASSERT_TRUE(humidity) << humidity.error().message();
    EXPECT_TRUE(humidity->blockers.empty());
    gfs.variables = {"dewpoint_2m_c"};
    const auto dewpoint = sample_point_timeseries(gfs, archive_->context());
    ASSERT_TRUE(dewpoint);
    EXPECT_TRUE(dewpoint->blockers.empty());
    EXPECT_TRUE(dewpoint->hours[0].values.at("dewpoint_2m_c"));

    // Hour 7 of the HRRR-like run has no gust.
    archive_->serve_hrrr(7);
    const auto gust = sample_point_timeseries(request({7}, {"gust", "t2m"}), archive_->context());
    ASSERT_TRUE(gust);
    EXPECT_EQ(gust->blockers, (std::vector<PointTimeseriesBlocker>{
                                  {7, "wind_gust_10m_ms", "missing GRIB message for selector wind_gust_10m_agl"}}));
}

TEST_F(PointRequest, Refusals) {
    const auto message = [&](PointTimeseriesRequest r) {
        const auto report = sample_point_timeseries(r, archive_->context());
        return report ? std::string() : report.error().message();
    };
    EXPECT_EQ(message(request({})), "point timeseries request requires at least one forecast hour");
    EXPECT_THAT(message(request({1}, {"t2m", "snow depth"})),
                testing::StartsWith("unsupported point-timeseries variable 'snow depth'; known variables: "));
    auto bad_cycle = request({1});
    bad_cycle.cycle_utc = 30;
    EXPECT_EQ(message(bad_cycle), "invalid cycle hour 30, expected 0..23");
    auto bad_date = request({1});
    bad_date.date_yyyymmdd = "2024-05-01";
    EXPECT_EQ(message(bad_date), "invalid cycle date '2024-05-01', expected YYYYMMDD");
    EXPECT_TRUE(archive_->server().requests().empty());
}

}  // namespace
