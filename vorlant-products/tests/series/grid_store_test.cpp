// Grid stores: the points a box keeps, ids and estimates, sampling a store
// made by hand, and building stores from a loopback archive, down to samples
// that equal the point series' own at 200 points.

#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "series_test_support.hpp"
#include "vorlant_products/series/grid_store.hpp"

namespace {

using namespace vorlant_products::point_timeseries;
using namespace series_test;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::LatLonGrid;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using vorlant_core::VerticalSelector;

const FieldSelector kT{CanonicalField::Temperature, VerticalSelector::height_above_ground(2), {}};
const FieldSelector kPrecip{CanonicalField::TotalPrecipitation, VerticalSelector::surface(), {}};

// A regular grid, first row northernmost.
LatLonGrid regular_grid(double lat0, double lon0, std::size_t nx, std::size_t ny, double step) {
    return series_test::regular_grid(lat0, lon0, nx, ny, step, step);
}

TEST(GridStorePoints, LongitudesAreComparedAsTheGridHoldsThem) {
    // A grid whose longitudes run 250..262 (the 0..360 form).
    const LatLonGrid g = regular_grid(40.0, 250.0, 13, 11, 1.0);
    EXPECT_TRUE(grid_store_points(g, {-105.0, -100.0, 30.0, 40.0}).empty());
    const auto kept = grid_store_points(g, {255.0, 260.0, 35.0, 40.0});
    ASSERT_EQ(kept.size(), 6u * 6u);
    EXPECT_EQ(kept.front(), 5u);  // row 0 (40 N), column 5 (255): the bounds are inclusive
    EXPECT_EQ(kept.back(), 5u * 13u + 10u);  // row 5 (35 N), column 10 (260)
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
}

TEST(GridStorePoints, CoordinatesThatAreNotNumbersAreOutside) {
    LatLonGrid g = regular_grid(1.0, 0.0, 2, 2, 1.0);
    g.lat[0] = std::nanf("");
    g.lon[3] = std::nanf("");
    EXPECT_EQ(grid_store_points(g, {-10.0, 10.0, -10.0, 10.0}), (std::vector<std::uint64_t>{1, 2}));
}

TEST(GridStoreRecords, IdAndEstimate) {
    const PointTimeseriesRun run{ModelId::Hrrr, "20240501", 12, SourceId::Aws, "sfc"};
    const std::vector<PointVariable> vars = {PointVariable::Temperature2mC, PointVariable::WindSpeed10mMs};
    std::vector<std::uint16_t> hours;
    for (std::uint16_t h = 0; h <= 18; ++h) hours.push_back(h);
    EXPECT_EQ(grid_store_id(run, {-105.0, -100.5, 35.0, 40.0}, hours, vars),
              "hrrr:20240501:12:aws:-105.000:-100.500:35.000:40.000:f000-f018:temperature_2m_c,wind_speed_10m_ms");
    const PointTimeseriesRun gfs{ModelId::HrrrAk, "20110110", 0, SourceId::Nomads, "sfc"};
    EXPECT_EQ(grid_store_id(gfs, {0.0004, 255.12345, -0.0, 1e-9}, std::vector<std::uint16_t>{120, 7}, vars),
              "hrrr-ak:20110110:00:nomads:0.000:255.123:-0.000:0.000:f007-f120:temperature_2m_c,wind_speed_10m_ms");
    // 1,000 points, 2 hours of 6 fields: 4 x 12,000 + 16,000.
    EXPECT_EQ(grid_store_memory_estimate(12000, 1000), 64000u);
}

// A store of a 5 x 4 grid (0.5 degrees from 40 N 100 W) holding hours 0, 2
// and 3 of temperature and precipitation; hour 1 was requested but failed.
PointTimeseriesGridStore hand_made_store() {
    PointTimeseriesGridStore s;
    s.store_id = "hand-made";
    s.run = {ModelId::Hrrr, "20240501", 12, SourceId::Aws, "sfc"};
    s.variables = {PointVariable::Temperature2mC, PointVariable::PrecipHourlyMm};
    s.requested_forecast_hours = {0, 1, 3};
    s.loaded_forecast_hours = {0, 2, 3};
    const LatLonGrid g = regular_grid(40.0, -100.0, 5, 4, 0.5);
    s.nx = 5;
    s.ny = 4;
    s.bounds = {-100.0, -98.0, 38.5, 40.0};
    for (std::uint64_t k = 0; k < g.lat.size(); ++k) {
        s.grid_indices.push_back(k);
        s.lats.push_back(g.lat[k]);
        s.lons.push_back(g.lon[k]);
    }
    for (const std::uint16_t h : {0, 2, 3}) {
        GridStoreHour hour;
        hour.forecast_hour = h;
        hour.valid_time_utc = *valid_time_parts("20240501", 12, h);
        std::vector<float> t, p;
        for (std::size_t k = 0; k < 20; ++k) {
            t.push_back(280.0f + static_cast<float>(k) + h);
            p.push_back(static_cast<float>(h * k) * 0.5f);
        }
        t[7] = std::nanf("");  // a point without a value
        hour.fields[kT] = t;
        hour.fields[kPrecip] = p;
        s.hours[h] = hour;
    }
    return s;
}

TEST(GridStoreSampling, HoursOfTheStoreAndHoursItLacks) {
    const auto store = hand_made_store();
    // 39.5 N 99 W is store point 1 * 5 + 2 = 7, exactly.
    const auto report = sample_point_timeseries_grid_store(store, PointSampleMethod::Nearest, std::nullopt, 39.5, -99.0);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->hours.size(), 3u);  // the requested hours 0, 1, 3
    EXPECT_TRUE(report->fetches.empty());
    EXPECT_TRUE(report->blockers.empty());
    EXPECT_EQ(report->method, PointSampleMethod::Nearest);
    const auto& h0 = report->hours[0];
    ASSERT_TRUE(h0.grid_point);
    EXPECT_EQ(*h0.grid_point, (PointTimeseriesGridPoint{7, 2, 1, 39.5, -99.0, 0.0}));
    EXPECT_FALSE(h0.values.at("temperature_2m_c"));  // NaN stored, absent sampled
    EXPECT_EQ(h0.values.at("precip_hourly_mm"), 0.0);
    // Hour 1 failed to load: all null, the grid point still given.
    const auto& h1 = report->hours[1];
    EXPECT_EQ(h1.forecast_hour, 1);
    EXPECT_EQ(h1.valid_time_utc, "2024-05-01T13:00:00Z");
    EXPECT_EQ(h1.grid_point, h0.grid_point);
    EXPECT_EQ(h1.missing, (std::vector<std::string>{"temperature_2m_c", "precip_hourly_mm"}));
    // Hour 3 against the stored hour 2: (3 - 2) * 7 * 0.5.
    EXPECT_EQ(report->hours[2].values.at("precip_hourly_mm"), 3.5);

    const auto explicit_hours = sample_point_timeseries_grid_store(store, PointSampleMethod::Nearest,
                                                                   std::vector<std::uint16_t>{2, 3}, 40.0, -100.0);
    ASSERT_TRUE(explicit_hours);
    EXPECT_EQ(explicit_hours->hours[0].forecast_hour, 2);
    EXPECT_NEAR(*explicit_hours->hours[0].values.at("temperature_2m_c"), 282.0 - 273.15, 1e-9);
    // Hour 1 is not in the store: hour 2 has no hourly precipitation.
    EXPECT_EQ(explicit_hours->hours[0].missing, std::vector<std::string>{"precip_hourly_mm"});
}

// Before, a point far outside the store was answered with the values of
// the store's nearest point (a box over the central United States answered
// for 60N 10E from 45N 80W).
TEST(GridStoreSampling, PointsOffTheBoundsOrOffTheGridAreRefused) {
    auto store = hand_made_store();
    auto wide = hand_made_store();
    wide.bounds = {-110.0, -90.0, 30.0, 50.0};  // wider than the 5 x 4 grid
    struct Case {
        const char* what;
        const PointTimeseriesGridStore* store;
        double lat, lon;
        std::optional<std::uint64_t> grid_index;  // the answer, or none for the refusal
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"on a point", &store, 39.5, -99.0, 7, ""},
        {"a turn east", &store, 39.5, 261.0, 7, ""},
        {"two turns west", &store, 39.5, -819.0, std::nullopt,
         "point 39.5, -819 lies outside the store's bounds [-100, -98, 38.5, 40] (west, east, south, north)"},
        {"on the bounds' corner", &store, 38.5, -98.0, 19, ""},
        {"south of the bounds", &store, 10.0, -99.0, std::nullopt,
         "point 10, -99 lies outside the store's bounds [-100, -98, 38.5, 40] (west, east, south, north)"},
        {"a hair east of the bounds", &store, 39.5, -97.999, std::nullopt,
         "point 39.5, -97.999 lies outside the store's bounds [-100, -98, 38.5, 40] (west, east, south, north)"},
        {"in wide bounds, on the grid", &wide, 39.4, -99.1, 7, ""},
        // The grid's southern row is 38.5; a step is 0.5 degrees.
        {"in wide bounds, within a step of the grid", &wide, 38.1, -99.0, 17, ""},
        {"in wide bounds, off the grid", &wide, 35.0, -99.0, std::nullopt,
         "point 35, -99 lies off the store's grid, more than a grid step beyond its nearest grid point (38.5, -99)"},
        {"in wide bounds, off the grid's west", &wide, 39.0, -105.0, std::nullopt,
         "point 39, -105 lies off the store's grid, more than a grid step beyond its nearest grid point (39, -100)"},
        {"not on the earth", &store, 95.0, -99.0, std::nullopt, "point latitude 95 is outside -90..90"},
        {"no longitude", &store, 39.5, std::numeric_limits<double>::infinity(), std::nullopt,
         "point longitude inf is not a finite number"},
    };
    for (const Case& c : cases) {
        const auto report = sample_point_timeseries_grid_store(*c.store, PointSampleMethod::Nearest,
                                                               std::vector<std::uint16_t>{0}, c.lat, c.lon);
        if (c.grid_index) {
            ASSERT_TRUE(report) << c.what << ": " << report.error().message();
            EXPECT_EQ(report->hours[0].grid_point->grid_index, *c.grid_index) << c.what;
        } else {
            ASSERT_FALSE(report) << c.what;
            EXPECT_EQ(report.error().message(), c.refusal) << c.what;
        }
    }
}

TEST(GridStoreSampling, Refusals) {
    const auto store = hand_made_store();
    EXPECT_EQ(sample_point_timeseries_grid_store(store, PointSampleMethod::InverseDistance4, std::nullopt, 40, -100)
                  .error()
                  .message(),
              "point timeseries grid store currently supports nearest sampling only");
    PointTimeseriesGridStore empty;
    EXPECT_EQ(sample_point_timeseries_grid_store(empty, PointSampleMethod::Nearest, std::nullopt, 40, -100)
                  .error()
                  .message(),
              "point timeseries grid store contains no grid points");
}

class GridStoreBuild : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_POINT_FIXTURES();
        archive_ = std::make_unique<LoopbackArchive>();
    }

    PointTimeseriesGridStoreRequest request(std::vector<std::uint16_t> hours, GridStoreBounds bounds,
                                            std::vector<std::string> variables = {}) const {
        PointTimeseriesGridStoreRequest r;
        r.model = ModelId::Hrrr;
        r.date_yyyymmdd = "20240501";
        r.cycle_utc = 12;
        r.source = SourceId::Aws;
        r.bounds = bounds;
        r.forecast_hours = std::move(hours);
        r.variables = std::move(variables);
        r.cache_dir = archive_->cache();
        r.use_cache = true;
        return r;
    }

    std::unique_ptr<LoopbackArchive> archive_;
    const GridStoreBounds box_{-105.0, -100.0, 35.0, 40.0};
};

TEST_F(GridStoreBuild, HoursAPointAndTheEstimate) {
    for (const int h : {0, 2, 3}) archive_->serve_hrrr(h);
    const auto built = build_point_timeseries_grid_store(request({0, 3}, box_, {"precip_hourly_mm", "t2m"}),
                                                         archive_->context());
    ASSERT_TRUE(built) << built.error().message();
    const auto& [store, report] = *built;
    EXPECT_EQ(store.loaded_forecast_hours, (std::vector<std::uint16_t>{0, 2, 3}));
    EXPECT_EQ(report.loaded_forecast_hours, store.loaded_forecast_hours);
    EXPECT_EQ(report.requested_forecast_hours, (std::vector<std::uint16_t>{0, 3}));
    EXPECT_EQ(report.fetches.size(), 3u);
    EXPECT_TRUE(report.blockers.empty());
    const std::uint64_t n = store.grid_indices.size();
    EXPECT_GT(n, 50u);
    EXPECT_EQ(report.grid_points, n);
    EXPECT_EQ(store.nx, 120u);
    for (std::size_t k = 0; k < n; ++k) {
        EXPECT_GE(store.lats[k], 35.0f);
        EXPECT_LE(store.lons[k], -100.0f);
    }
    // Two fields (temperature, precipitation) in hours 0 and 3, hour 2 read
    // for its precipitation alone (before, its temperature too, which no
    // hour asked for), and the hour's own window beside the run total in
    // hours 2 and 3.
    EXPECT_EQ(store.memory_bytes_estimate, 4 * (2 * 2 * n + n + 2 * n) + 16 * n);
    EXPECT_EQ(report.store_id,
              "hrrr:20240501:12:aws:-105.000:-100.000:35.000:40.000:f000-f003:precip_hourly_mm,temperature_2m_c");

    // Without hours: 0 and 3; hour 3's hourly precipitation against hour 2.
    const double lat = store.lats[n / 2], lon = store.lons[n / 2];
    const auto sample = sample_point_timeseries_grid_store(store, PointSampleMethod::Nearest, std::nullopt, lat, lon);
    ASSERT_TRUE(sample);
    ASSERT_EQ(sample->hours.size(), 2u);
    EXPECT_EQ(sample->hours[1].forecast_hour, 3);
    const float rate = store.hours.at(3).fields.at(kPrecip)[n / 2] - store.hours.at(2).fields.at(kPrecip)[n / 2];
    ASSERT_TRUE(sample->hours[1].values.at("precip_hourly_mm"));
    EXPECT_NEAR(*sample->hours[1].values.at("precip_hourly_mm"), rate, 1e-6);
}

TEST_F(GridStoreBuild, BoundsInTheZeroTo360FormSelectNothingOnExtractedFields) {
    archive_->serve_hrrr(0);
    const auto built = build_point_timeseries_grid_store(request({0}, {255.0, 260.0, 35.0, 40.0}), archive_->context());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "point timeseries grid store bounds selected no grid points");
}

TEST_F(GridStoreBuild, EveryHourFailing) {
    const auto built = build_point_timeseries_grid_store(request({0, 1}, box_), archive_->context());
    ASSERT_FALSE(built);
    // The first hour's failure names the cause (before, the text named none).
    const std::string text = built.error().message();
    EXPECT_TRUE(text.starts_with("point timeseries grid store loaded no hours; hour 0: download client error: all "
                                 "sources failed for hrrr f000: aws: HTTP error: HTTP request failed for "))
        << text;
    EXPECT_TRUE(text.ends_with("/hrrr.20240501/conus/hrrr.t12z.wrfsfcf00.grib2: status 404 Not Found")) << text;
    EXPECT_FALSE(build_point_timeseries_grid_store(request({}, box_), archive_->context()));
}

TEST_F(GridStoreBuild, ALaterHourOnASmallerGridIsKeptWithoutItsFields) {
    archive_->serve_hrrr(0);
    archive_->serve_hrrr(1);
    archive_->serve(fixtures() / "hrrr" / "small.wrfsfcf02.grib2", hrrr_path(2));
    const auto built = build_point_timeseries_grid_store(request({0, 1, 2}, box_, {"t2m", "mslp"}), archive_->context());
    ASSERT_TRUE(built) << built.error().message();
    const auto& [store, report] = *built;
    EXPECT_EQ(store.loaded_forecast_hours, (std::vector<std::uint16_t>{0, 1, 2}));
    EXPECT_TRUE(store.hours.at(2).fields.empty());
    EXPECT_EQ(report.blockers,
              (std::vector<PointTimeseriesBlocker>{
                  {2, "temperature_2m_agl", "field grid is smaller than the store grid"},
                  {2, "pressure_reduced_to_mean_sea_level_mean_sea_level", "field grid is smaller than the store grid"}}));
}

// The store makes the amounts from the run's start, and names what blocks,
// as the series does. Before, each hour gave the bucket its file holds (a
// NAM-like run's 6-7 h at hour 7), and every message a file lacked was a
// blocker without a variable.
TEST_F(GridStoreBuild, AmountsFromTheRunsStartAndBlockersAreTheSeries) {
    for (int h = 1; h <= 7; ++h) archive_->serve_nam(h);
    auto r = request({4, 7}, box_, {"precip_accum_mm", "precip_hourly_mm", "gust"});
    r.model = ModelId::Nam;
    const auto built = build_point_timeseries_grid_store(r, archive_->context());
    ASSERT_TRUE(built) << built.error().message();
    const auto& [store, report] = *built;
    // Hours 3 and 6 for the hourly amounts of hours 4 and 7 (their windows
    // close 0-4 and 0-7 h too), read for their precipitation alone.
    EXPECT_EQ(store.loaded_forecast_hours, (std::vector<std::uint16_t>{3, 4, 6, 7}));
    EXPECT_EQ(store.hours.at(6).fields.size(), 1u);
    // The files hold no gust: each hour asked for says so once, by the variable.
    for (const auto& b : report.blockers) EXPECT_EQ(b.variable, "wind_gust_10m_ms") << b.reason;
    ASSERT_EQ(report.blockers.size(), 2u);
    EXPECT_EQ(report.blockers[1],
              (PointTimeseriesBlocker{7, "wind_gust_10m_ms", "missing GRIB message for selector wind_gust_10m_agl"}));

    const std::size_t k = store.grid_indices.size() / 3;
    const auto sample = sample_point_timeseries_grid_store(store, PointSampleMethod::Nearest, std::nullopt,
                                                           store.lats[k], store.lons[k]);
    ASSERT_TRUE(sample) << sample.error().message();
    PointTimeseriesRequest direct;
    direct.model = ModelId::Nam;
    direct.date_yyyymmdd = "20240501";
    direct.cycle_utc = 12;
    direct.source = SourceId::Aws;
    direct.lat_deg = store.lats[k];
    direct.lon_deg = store.lons[k];
    direct.forecast_hours = {4, 7};
    direct.variables = r.variables;
    direct.cache_dir = archive_->cache();
    const auto series = sample_point_timeseries(direct, archive_->context());
    ASSERT_TRUE(series) << series.error().message();
    EXPECT_EQ(sample->hours, series->hours);
    EXPECT_EQ(sample->variables, series->variables);
    // Seven hours of one rate, the hour's own one of them.
    const auto& seventh = sample->hours[1].values;
    ASSERT_TRUE(seventh.at("precip_accum_mm") && seventh.at("precip_hourly_mm"));
    EXPECT_NEAR(*seventh.at("precip_accum_mm"), 7.0 * *seventh.at("precip_hourly_mm"), 1e-3);
}

TEST_F(GridStoreBuild, AStoreThatCouldPassTheLimitIsRefusedAfterItsFirstHour) {
    for (const int h : {0, 1}) archive_->serve_hrrr(h);
    auto r = request({0, 1}, box_, {"t2m"});
    const auto unlimited = build_point_timeseries_grid_store(r, archive_->context());
    ASSERT_TRUE(unlimited);
    const std::uint64_t bytes = unlimited->first.memory_bytes_estimate;
    const std::uint64_t n = unlimited->first.grid_indices.size();

    r.memory_limit_bytes = bytes;
    EXPECT_TRUE(build_point_timeseries_grid_store(r, archive_->context()));
    archive_->server().script("{}");  // resets the request log
    r.memory_limit_bytes = bytes - 1;
    const auto refused = build_point_timeseries_grid_store(r, archive_->context());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("point timeseries grid store of {} grid points, 1 fields and 2 hours could hold {} bytes, "
                          "more than the store memory limit of {} bytes",
                          n, bytes, bytes - 1));
    // Refused at the first hour: hour 1 was never asked for.
    for (const auto& q : archive_->server().requests()) EXPECT_EQ(q.path.find("wrfsfcf01"), std::string::npos) << q.path;
}

TEST_F(GridStoreBuild, SamplesEqualThePointSeriesNearestOnesAt200Points) {
    for (const int h : {0, 1}) archive_->serve_hrrr(h);
    const auto built = build_point_timeseries_grid_store(request({0, 1}, box_), archive_->context());
    ASSERT_TRUE(built) << built.error().message();
    const auto& store = built->first;

    std::mt19937 rng(200);
    // A degree inside the box, so that the grid's nearest point is in the box.
    std::uniform_real_distribution<double> lat(36.0, 39.0), lon(-104.0, -101.0);
    for (int i = 0; i < 200; ++i) {
        const double la = lat(rng), lo = lon(rng);
        const auto from_store = sample_point_timeseries_grid_store(store, PointSampleMethod::Nearest, std::nullopt, la, lo);
        PointTimeseriesRequest direct;
        direct.model = ModelId::Hrrr;
        direct.date_yyyymmdd = "20240501";
        direct.cycle_utc = 12;
        direct.source = SourceId::Aws;
        direct.lat_deg = la;
        direct.lon_deg = lo;
        direct.forecast_hours = {0, 1};
        direct.cache_dir = archive_->cache();
        const auto from_files = sample_point_timeseries(direct, archive_->context());
        ASSERT_TRUE(from_store && from_files);
        EXPECT_EQ(from_store->run, from_files->run);
        EXPECT_EQ(from_store->variables, from_files->variables);
        EXPECT_EQ(from_store->hours, from_files->hours) << la << " " << lo;
    }
}

}  // namespace
