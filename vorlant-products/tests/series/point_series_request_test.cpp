// Whole point requests against a loopback archive: the hours loaded and
// their order, both caches on a second run (decodes counted), inverse-distance
// sampling, the latest run of the day before, and the request's refusals.

#include <algorithm>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "point_extraction.hpp"
#include "series_test_support.hpp"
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
