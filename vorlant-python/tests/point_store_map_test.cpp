// The map of warmed point stores: replacement, the memory limit with the
// least recently warmed evicted first, lookups, the poisoned mark, the
// limit setting, and samples running while stores are replaced (run under
// ThreadSanitizer by scripts/sanitize-series).

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "vorlant_products/series/grid_store.hpp"
#include "vorlant_python/point_store_map.hpp"

namespace {

using namespace vorlant_products::point_timeseries;
using vorlant_python::PointStoreMap;
using vorlant_python::StoreRef;

// Shared by the fixture, which writes the field, and by the replacement test, which reads it back,
// so both sides always use an equal key.
const vorlant_core::FieldSelector kT{vorlant_core::CanonicalField::Temperature,
                                     vorlant_core::VerticalSelector::height_above_ground(2),
                                     {}};

// A store of `points` points along the equator whose temperatures all read
// `kelvin` in hours 0 to 2, claiming `bytes` of memory.
StoreRef store(std::string id, std::uint64_t bytes, float kelvin = 280.0f, std::size_t points = 64) {
    auto s = std::make_shared<PointTimeseriesGridStore>();
    s->store_id = std::move(id);
    s->run = {vorlant_core::ModelId::Hrrr, "20240501", 12, vorlant_core::SourceId::Aws, "sfc"};
    s->variables = {PointVariable::Temperature2mC};
    s->requested_forecast_hours = {0, 1, 2};
    s->loaded_forecast_hours = {0, 1, 2};
    // One row of points a degree apart, so grid index k is also the longitude; the default 64
    // points give bounds from 0 to 63.
    s->nx = points;
    s->ny = 1;
    s->bounds = {0.0, static_cast<double>(points - 1), 0.0, 0.0};
    for (std::size_t k = 0; k < points; ++k) {
        s->grid_indices.push_back(k);
        s->lats.push_back(0.0f);
        s->lons.push_back(static_cast<float>(k));
    }
    // All points and hours hold the same value, so a sample at any longitude gives one answer, and
    // a mix of two stores would show up as hours that differ.
    for (std::uint16_t h = 0; h < 3; ++h) {
        GridStoreHour hour;
        hour.forecast_hour = h;
        hour.valid_time_utc = *valid_time_parts("20240501", 12, h);
        hour.fields[kT] = std::vector<float>(points, kelvin);
        s->hours[h] = std::move(hour);
    }
    // This is a claimed size, unrelated to the vectors above, which lets the tests steer eviction
    // with small numbers such as 40 against a limit of 100.
    s->memory_bytes_estimate = bytes;
    return s;
}

// The order is part of the result: the most recently warmed id comes first. The result is
// dereferenced unchecked, so call this only on a map that is not poisoned.
std::vector<std::string> ids(const PointStoreMap& map) { return *map.ids(); }

TEST(PointStoreMap, TheLeastRecentlyWarmedGoFirst) {
    PointStoreMap map;
    ASSERT_TRUE(map.insert_or_replace(store("a", 40), 100));
    ASSERT_TRUE(map.insert_or_replace(store("b", 40), 100));
    EXPECT_EQ(ids(map), (std::vector<std::string>{"b", "a"}));
    // The third store would bring the total to 120, over the limit of 100, so "a", the oldest,
    // goes and 80 bytes remain.
    ASSERT_TRUE(map.insert_or_replace(store("c", 40), 100));
    EXPECT_EQ(ids(map), (std::vector<std::string>{"c", "b"}));
    EXPECT_EQ(map.total_bytes(), 80u);
    // Warming b again makes it the most recent; d then pushes out c and b.
    ASSERT_TRUE(map.insert_or_replace(store("b", 40), 100));
    EXPECT_EQ(ids(map), (std::vector<std::string>{"b", "c"}));
    // With d the total is 150; dropping c still leaves 110, so b has to go too, which leaves 70.
    ASSERT_TRUE(map.insert_or_replace(store("d", 70), 100));
    EXPECT_EQ(ids(map), (std::vector<std::string>{"d"}));
    EXPECT_EQ(map.total_bytes(), 70u);
    // A store above the limit on its own is still kept (the builder refuses those).
    ASSERT_TRUE(map.insert_or_replace(store("e", 500), 100));
    EXPECT_EQ(ids(map), (std::vector<std::string>{"e"}));
}

// The second insert must take the first one's bytes off the total, so 20 is expected and not 30.
TEST(PointStoreMap, ReplacingKeepsOneEntryPerId) {
    PointStoreMap map;
    ASSERT_TRUE(map.insert_or_replace(store("x", 10, 280.0f), 1000));
    ASSERT_TRUE(map.insert_or_replace(store("x", 20, 290.0f), 1000));
    EXPECT_EQ(ids(map), std::vector<std::string>{"x"});
    EXPECT_EQ(map.total_bytes(), 20u);
    // Reading a value shows that the new store itself is in place, not only its byte count.
    EXPECT_EQ((*map.lookup("x"))->hours.at(0).fields.at(kT)[0], 290.0f);
}

TEST(PointStoreMap, ASampleKeepsItsStoreWhenTheMapLetsItGo) {
    PointStoreMap map;
    ASSERT_TRUE(map.insert_or_replace(store("old", 60, 275.0f), 100));
    // This copies the shared pointer, so the store now has two owners, the map and the test.
    const StoreRef held = *map.lookup("old");
    ASSERT_TRUE(map.insert_or_replace(store("new", 60), 100));  // evicts "old"
    EXPECT_FALSE(map.lookup("old"));
    // A count of one shows that the map gave up its own reference, so the memory is freed as soon
    // as the last sample lets go.
    EXPECT_EQ(held.use_count(), 1);
    const auto report = sample_point_timeseries_grid_store(*held, PointSampleMethod::Nearest, std::nullopt, 0.0, 3.0);
    ASSERT_TRUE(report);
    // 275 K less 273.15 is 1.85 degrees Celsius; the tolerance covers the rounding of the stored
    // float.
    EXPECT_NEAR(*report->hours[0].values.at("temperature_2m_c"), 1.85, 1e-4);
}

// A lookup without an id means the most recently warmed store, and it has its own error text when
// the map is empty. Ids are matched exactly, upper and lower case included.
TEST(PointStoreMap, Lookups) {
    PointStoreMap map;
    EXPECT_EQ(map.lookup(std::nullopt).error().text, "no point timeseries store is warmed");
    EXPECT_EQ(map.lookup(std::nullopt).error().type, vorlant_python::PyErrorValue::Type::Runtime);
    EXPECT_EQ(map.lookup("hrrr:x").error().text, "point timeseries store 'hrrr:x' is not warmed");
    ASSERT_TRUE(map.insert_or_replace(store("hrrr:a", 1), 100));
    ASSERT_TRUE(map.insert_or_replace(store("hrrr:b", 1), 100));
    EXPECT_EQ((*map.lookup(std::nullopt))->store_id, "hrrr:b");  // the most recently warmed
    EXPECT_EQ((*map.lookup("hrrr:a"))->store_id, "hrrr:a");
    EXPECT_EQ(map.lookup("HRRR:a").error().text, "point timeseries store 'HRRR:a' is not warmed");
}

TEST(PointStoreMap, AHolderThatFailsPoisonsTheMapForGood) {
    PointStoreMap map;
    ASSERT_TRUE(map.insert_or_replace(store("a", 1), 100));
    EXPECT_FALSE(map.poisoned());
    // The exception must reach the caller as well as leave the mark. The lambda names its return
    // type because a body that only throws would give void.
    EXPECT_THROW(map.locked([]() -> int { throw std::runtime_error("holder failed"); }), std::runtime_error);
    EXPECT_TRUE(map.poisoned());
    EXPECT_EQ(map.lookup("a").error().text, "point store lock poisoned");
    EXPECT_EQ(map.lookup(std::nullopt).error().text, "point store lock poisoned");
    EXPECT_EQ(map.insert_or_replace(store("b", 1), 100).error().text, "point store lock poisoned");
    // The refused insert in between has not cleared the mark.
    EXPECT_EQ(map.lookup("a").error().text, "point store lock poisoned");
}

TEST(PointStoreMap, TheLimitSetting) {
    using vorlant_base::MapEnvironment;
    // With nullopt the variable is left unset, which keeps that case apart from the empty string
    // tried below.
    const auto limit = [](std::optional<std::string> value) {
        MapEnvironment env;
        if (value) env.set("VORLANT_POINT_STORE_MAX_BYTES", *value);
        return vorlant_python::point_store_max_bytes(env);
    };
    const std::uint64_t two_gib = 2147483648u;
    EXPECT_EQ(limit(std::nullopt), two_gib);
    EXPECT_EQ(limit("1048576"), 1048576u);
    EXPECT_EQ(limit(" 5 "), 5u);
    EXPECT_EQ(limit("18446744073709551615"), UINT64_MAX);
    // Unusable values fall back to the default instead of failing; the last two do not fit in 64
    // bits, the first of them by exactly one.
    for (const char* bad : {"", "0", "-1", "1e9", "abc", "18446744073709551616", "99999999999999999999999"}) {
        EXPECT_EQ(limit(bad), two_gib) << bad;
    }
}

TEST(PointStoreMap, SamplesRunWhileTheirStoreIsReplaced) {
    PointStoreMap map;
    ASSERT_TRUE(map.insert_or_replace(store("s", 100, 280.0f), 1000));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, done{0};
    std::vector<std::thread> samplers;
    for (int t = 0; t < 8; ++t) {
        // The loop variable is captured by value because it changes while the threads run; the map
        // and the counters are shared by reference and live until after the join.
        samplers.emplace_back([&, t] {
            while (!stop.load()) {
                try {
                    // Even threads ask for "s" by id and odd ones take the latest store, so both
                    // lookup paths run against the writer.
                    auto held = map.lookup(t % 2 == 0 ? std::optional<std::string>("s") : std::nullopt);
                    if (!held) continue;  // between an eviction and the next warm
                    // Longitudes run from 0 to 56 over the eight threads, all within the 64
                    // points.
                    const auto report = sample_point_timeseries_grid_store(**held, PointSampleMethod::Nearest,
                                                                           std::nullopt, 0.0, 8.0 * t);
                    // Whole: every hour of one store, all with the same value.
                    if (!report || report->hours.size() != 3) {
                        ++bad;
                        continue;
                    }
                    const auto first = report->hours[0].values.at("temperature_2m_c");
                    for (const auto& h : report->hours) {
                        if (!first || h.values.at("temperature_2m_c") != first) ++bad;
                    }
                    ++done;
                } catch (...) {
                    // A throw would end the test binary; count it instead.
                    ++bad;
                    // Counted as done too, so that the wait for 200 samples can end even if
                    // sampling throws.
                    ++done;
                }
            }
        });
    }
    for (int i = 0; i < 300; ++i) {
        // The temperature steps through 280 to 286 K, so consecutive versions of "s" differ and a
        // torn read would be visible.
        ASSERT_TRUE(map.insert_or_replace(store("s", 100, 280.0f + static_cast<float>(i % 7)), 1000));
        // From the third round on, 100 plus three times 400 makes 1300 against a limit of 1000, so
        // the oldest "other" store is evicted and 900 bytes stay.
        ASSERT_TRUE(map.insert_or_replace(store("other" + std::to_string(i % 3), 400), 1000));
    }
    while (done.load() < 200) std::this_thread::yield();
    // Set only after 200 samples were counted, so the final check cannot pass without any
    // sampling.
    stop = true;
    for (auto& s : samplers) s.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
