// Maps drawn from the tasks of parallel loops. The renderer keeps its tables
// (inverse rasters, pixel positions, visit tables, highs and lows, base
// layers) in process-wide caches; a thread fills a missing entry under a
// lock while its own parallel loop computes it, and a thread waiting for
// that loop may be handed any other task of the pool, such as another map
// asking for the entry it is building.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "../src/shared_cache_sizes.hpp"
#include "render_test_support.hpp"
#include "vorlant_render/renderer.hpp"

namespace {

using namespace vorlant_render;
using request::MapRenderRequest;

// Grids larger than one block of the position loop, so that every entry is
// computed by a loop that really splits.
constexpr std::size_t kNx = 200, kNy = 120;

MapRenderRequest field_map(int frame, int field) {
    MapRenderRequest r = test_support::projected_request(
        kNx, kNy, 2000.0f + 150.0f * static_cast<float>(frame) + 40.0f * static_cast<float>(field));
    r.width = static_cast<std::uint32_t>(300 + 11 * frame);
    r.height = static_cast<std::uint32_t>(220 + 7 * frame);
    r.projected_polygons.clear();
    r.colorbar = false;
    return r;
}

// Polygons over most of the frame: the base layer's fill splits into many
// blocks of polygons and rows.
void add_land(MapRenderRequest& r) {
    const double x1 = -100.0 + 0.5 * double(kNx - 1), y1 = 30.0 + 0.5 * double(kNy - 1);
    for (int k = 0; k < 12; ++k) {
        const double y0 = 31.0 + (y1 - 32.0) * k / 12.0, y2 = 31.0 + (y1 - 32.0) * (k + 1) / 12.0;
        r.projected_polygons.push_back({{{{-99.0, y0}, {x1 - 1.0, y0}, {x1 - 1.0, y2}, {-99.0, y2}}},
                                        {200, static_cast<std::uint8_t>(150 + 8 * k), 160, 255}, 1});
    }
}

// On a Lambert conformal map: the table's rows take the inverse projection
// of every pixel, long enough for other threads to take some of them.
MapRenderRequest inverse_raster_map(int frame, int field) {
    MapRenderRequest r = field_map(frame, field);
    const projection::ProjectionSpec lambert(projection::ProjectionSpec::LambertConformal{30.0, 60.0, -50.0});
    const auto projector = lambert.build_projector(45.0, std::nullopt, r.field.grid.lat, r.field.grid.lon).value();
    auto& d = *r.projected_domain;
    d.extent = {1e300, -1e300, 1e300, -1e300};
    for (std::size_t k = 0; k < d.x.size(); ++k) {
        std::tie(d.x[k], d.y[k]) = projector.project(r.field.grid.lat[k], r.field.grid.lon[k]);
        d.extent = {std::min(d.extent[0], d.x[k]), std::max(d.extent[1], d.x[k]), std::min(d.extent[2], d.y[k]),
                    std::max(d.extent[3], d.y[k])};
    }
    d.projection = projector;
    r.inverse_raster = request::InverseRasterProjection{45.0, std::nullopt, std::nullopt, lambert};
    return r;
}

// One frame, a field per frame number: the entries are known by the
// field's values.
MapRenderRequest highs_and_lows_map(int frame, int /*field*/) {
    MapRenderRequest r = field_map(0, frame);
    request::ContourStyle style;
    style.color = {20, 20, 20, 255};
    style.show_extrema = true;
    auto added = r.add_contour_field(r.field, {500, 1000, 1500, 2000}, style);
    if (!added) throw std::runtime_error(added.error().message());
    return r;
}

MapRenderRequest land_map(int frame, int field) {
    MapRenderRequest r = field_map(frame, field);
    add_land(r);
    return r;
}

// Maps of one grid of shared coordinates per frame, drawn from its visit
// table.
MapRenderRequest visit_table_map(int frame, int field) {
    constexpr int kGrids = 8;
    static const auto grids = [] {
        const MapRenderRequest r = field_map(0, 0);
        std::vector<std::pair<std::shared_ptr<const std::vector<double>>, std::shared_ptr<const std::vector<double>>>> out;
        for (int g = 0; g < kGrids; ++g) {
            out.emplace_back(std::make_shared<const std::vector<double>>(r.projected_domain->x),
                             std::make_shared<const std::vector<double>>(r.projected_domain->y));
        }
        return out;
    }();
    MapRenderRequest r = field_map(frame, field);
    auto& d = *r.projected_domain;
    std::tie(d.shared_x, d.shared_y) = grids.at(static_cast<std::size_t>(frame % kGrids));
    d.x.clear();
    d.y.clear();
    return r;
}

// A small map whose entries stay cached: the threads drawing these finish
// often and take the blocks of the loops that build entries.
MapRenderRequest quick_map() {
    MapRenderRequest r = test_support::projected_request(30, 20);
    r.projected_domain.reset();
    r.projected_polygons.clear();
    r.colorbar = false;
    r.width = 90;
    r.height = 70;
    return r;
}

RgbaImage draw(const MapRenderRequest& r) {
    auto image = OrdaneRenderer().render_image(r);
    if (!image) throw std::runtime_error(image.error().message());
    return std::move(*image);
}

#if defined(__SANITIZE_THREAD__)
constexpr int kLoopsDivisor = 8;  // oneTBB runs on one thread there: the loops find races, not deadlocks
#else
constexpr int kLoopsDivisor = 1;
#endif
constexpr int kFieldsPerLoop = 16;
constexpr int kQuickPerField = 1;

// Before, a thread building an entry under its cache's lock took another
// map's task while it waited for its own loop, asked for the same lock and
// hung.
TEST(ParallelMaps, MapsDrawnFromParallelLoopsFinishAndEqualSingleThreadMaps) {
    // Each loop draws the maps of one frame (or field), whose entry is
    // missing: the frames outnumber the entries each cache keeps by one, so
    // that every loop builds it again while the loop's other maps wait for
    // it, among quick maps that keep threads free to take the building
    // loop's blocks. The loop over the maps has the pool's full width, one
    // map per block.
    using namespace vorlant_render::detail;
    const auto one_more = [](std::size_t kept) { return static_cast<int>(kept) + 1; };
    struct Case {
        const char* name;
        int frames;
        std::function<MapRenderRequest(int, int)> map;
        int loops;
    };
    const Case cases[] = {
        {"inverse raster tables", one_more(kSharedInverseTables), inverse_raster_map, 32},
        {"pixel positions", one_more(kSharedPositionEntries), field_map, 16},
        {"visit tables", one_more(kSharedVisitTables), visit_table_map, 16},
        {"highs and lows", one_more(kSharedExtremaEntries), highs_and_lows_map, 32},
        {"base layers", one_more(kSharedBaseLayers), land_map, 32},
    };
    const MapRenderRequest quick = quick_map();
    const RgbaImage quick_want = draw(quick);
    for (const Case& c : cases) {
        std::vector<std::vector<MapRenderRequest>> maps(static_cast<std::size_t>(c.frames));
        std::vector<std::vector<RgbaImage>> want(maps.size());
        {
            const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
            for (int f = 0; f < c.frames; ++f) {
                for (int v = 0; v < kFieldsPerLoop; ++v) {
                    maps[f].push_back(c.map(f, v));
                    want[f].push_back(draw(maps[f].back()));
                }
            }
        }

        // Drawn on a thread of its own, so that a deadlock fails the test
        // instead of hanging it.
        std::atomic<int> mismatches{0};
        std::atomic<int> drawn{0};
        std::string error;
        std::promise<void> finished;
        std::future<void> done = finished.get_future();
        constexpr int kTasks = kFieldsPerLoop * (1 + kQuickPerField);
        const int loops = std::max(c.loops / kLoopsDivisor, 1);
        std::thread drawing([&] {
            try {
                for (int loop = 0; loop < loops; ++loop) {
                    const auto f = static_cast<std::size_t>(loop % c.frames);
                    tbb::parallel_for(tbb::blocked_range<int>(0, kTasks, 1), [&](const tbb::blocked_range<int>& b) {
                        for (int t = b.begin(); t < b.end(); ++t) {
                            const bool field = t % (1 + kQuickPerField) == 0;
                            const auto v = static_cast<std::size_t>(t / (1 + kQuickPerField));
                            const RgbaImage got = draw(field ? maps[f][v] : quick);
                            if (got != (field ? want[f][v] : quick_want)) mismatches.fetch_add(1);
                            drawn.fetch_add(1);
                        }
                    });
                }
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "unknown exception";
            }
            finished.set_value();
        });
        // Generous: a loaded machine draws these maps in seconds. The wait
        // is timed on the clock it waits on.
        constexpr auto kLimit = std::chrono::minutes(3);
        if (done.wait_for(kLimit) != std::future_status::ready) {
            // The drawing thread holds locks it never gives back: the
            // process cannot end normally.
            std::fprintf(stderr,
                         "FAILED: %s: maps drawn from parallel loops did not finish in %lld s (%d of %d drawn): a "
                         "thread waits for a lock it holds\n",
                         c.name, static_cast<long long>(std::chrono::seconds(kLimit).count()), drawn.load(),
                         kTasks * loops);
            std::fflush(stderr);
            std::_Exit(1);
        }
        drawing.join();
        EXPECT_EQ(error, "") << c.name;
        EXPECT_EQ(drawn.load(), kTasks * loops) << c.name;
        EXPECT_EQ(mismatches.load(), 0) << c.name;
    }
}

}  // namespace
