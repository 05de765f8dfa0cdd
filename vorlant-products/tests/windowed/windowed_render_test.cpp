// One domain's windowed maps: lead labels, file names, the cut of the grid, and
// a prepared batch rendered end to end (a failing map fails the batch, the
// maps already written stay).

#include <array>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "../../src/windowed/worker_pool.hpp"
#include "support/loopback.hpp"
#include "vorlant_products/windowed/render.hpp"
#include "vorlant_render/png_decode.hpp"
#include "vorlant_render/request.hpp"
#include "vorlant_render/units.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlant_products::windowed;
using namespace vorlant_products::windowed_decoder;
using kelvane_test::TempDir;
using vorlant_core::ModelId;
using P = HrrrWindowedProduct;

TEST(WindowedRender, LeadLabels) {
    struct Case {
        P product;
        std::uint16_t hour;
        HrrrWindowedProductMetadata metadata;
        const char* want;
    };
    const Case cases[] = {
        {P::Qpf6h, 12, {"direct APCP 6h accumulation", {12}, 6}, "F007-F012"},
        {P::Qpf6h, 12, {"sum of 6 hourly APCP increments", {7, 8, 9, 10, 11, 12}, 6}, "F007-F012"},
        // The run's total is over the run's window, whatever it was made
        // of. Before, it named its files: "F012" for one 0-12 h window,
        // "F001-F012" for twelve 1-h ones, and NBM's F000-F012 + F012-F013
        // "F012-F013", the words of the 1-h map of the hour (GEFS f252 of
        // its 6-h windows "F006-F252").
        {P::QpfTotal, 12, {"direct APCP 12h accumulation", {12}, std::nullopt}, "F000-F012"},
        {P::QpfTotal, 12, {"sum of all available hourly APCP increments", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                           std::nullopt}, "F000-F012"},
        {P::QpfTotal, 13, {"APCP F000-F012 + F012-F013", {12, 13}, std::nullopt}, "F000-F013"},
        {P::QpfTotal, 252, {"APCP F000-F006 + ...", {6, 12, 18, 246, 252}, std::nullopt}, "F000-F252"},
        {P::Qpf1h, 5, {"direct APCP 1h accumulation", {5}, 1}, "F005"},
        {P::Qpf24h, 3, {"direct APCP 24h accumulation", {3}, 24}, "F000-F003"},  // never below F000
        {P::Uh25km3h, 0, {"", {}, 3}, "F000"},
        {P::Temp2m24to48hMax, 60, {"", {25, 26}, 24}, "F025-F048"},
        {P::Vpd2m0to24hRange, 24, {"", {}, 24}, "F001-F024"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windowed_lead_label(c.product, c.hour, c.metadata), c.want) << slug(c.product);
    }
}

TEST(WindowedRender, FileNames) {
    EXPECT_EQ(windowed_output_file_name(ModelId::HrrrAk, "20240101", 6, 12, "conus", P::QpfTotal),
              "vorlant_hrrr_ak_20240101_6z_f012_conus_qpf_total.png");
    // The renderer's updraft-helicity weather product is its number 38.
    EXPECT_EQ(static_cast<int>(vorlant_render::request::WeatherProduct::Uh), 38);
}

vorlant_core::LatLonGrid geographic_grid(std::size_t nx, std::size_t ny, double west, double south, double step) {
    vorlant_core::LatLonGrid g;
    g.nx = nx;
    g.ny = ny;
    for (std::size_t y = 0; y < ny; ++y) {
        for (std::size_t x = 0; x < nx; ++x) {
            g.lat.push_back(static_cast<float>(south + step * static_cast<double>(ny - 1 - y)));  // north first
            double lon = west + step * static_cast<double>(x);
            if (lon > 180) lon -= 360;
            g.lon.push_back(static_cast<float>(lon));
        }
    }
    return g;
}

// A prepared batch of three products over the central United States.
PreparedWindowedBatch prepared_batch() {
    PreparedWindowedBatch b;
    b.grid = geographic_grid(120, 80, -120, 20, 0.5);
    b.date_yyyymmdd = "20240615";
    b.cycle_utc = 6;
    b.source = vorlant_core::SourceId::Aws;
    b.model = ModelId::Hrrr;
    const std::size_t n = b.grid.nx * b.grid.ny;
    DecodedHours<HrrrApcpDecode> apcp;
    DecodedHours<HrrrUhDecode> uh;
    DecodedHours<HrrrWind10mMaxDecode> wind;
    DecodedHours<HrrrSurfaceSnapshotDecode> snapshot;
    std::vector<double> rain(n), helicity(n);
    for (std::size_t i = 0; i < n; ++i) {
        rain[i] = 10.0 * std::exp(-std::pow((double(i % 120) - 60) / 20, 2));
        helicity[i] = (i % 7 == 0) ? 120.0 : 0.0;
    }
    apcp.emplace(1, HrrrApcpDecode{{{1, rain}}});
    uh.emplace(1, HrrrUhDecode{{{1, helicity}}});
    const std::vector<P> products{P::Qpf1h, P::QpfTotal, P::Uh25km1h};
    auto computed = compute_prepared_windowed_products(products, 1, b.grid, {apcp, uh, wind, snapshot}).value();
    b.products = std::move(computed.products);
    b.blockers = {{"24-h QPF requires forecast hour >= 24", P::Qpf24h}};
    return b;
}

HrrrWindowedBatchRequest domain_request(const fs::path& out) {
    HrrrWindowedBatchRequest r;
    r.date_yyyymmdd = "20240615";
    r.domain = {"central", {-110, -90, 30, 45}};
    r.output_dir = out;
    r.cache_root = out / "cache";
    r.use_cache = false;
    r.width = 400;
    r.height = 300;
    r.forecast_hour = 1;
    r.png_options = vorlant_render::PngEncodeOptions::Fastest;
    return r;
}

// A batch of the total QPF, 1 to 9 mm everywhere, on a 1-degree global
// grid from -180 to 179 (geographic).
PreparedWindowedBatch global_batch() {
    PreparedWindowedBatch b;
    b.grid = geographic_grid(360, 90, -180, -45, 1);
    b.grid_projection = vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::Geographic{}};
    b.date_yyyymmdd = "20240615";
    b.cycle_utc = 6;
    b.source = vorlant_core::SourceId::Aws;
    b.model = ModelId::Gfs;
    std::vector<double> rain(b.grid.nx * b.grid.ny);
    for (std::size_t i = 0; i < rain.size(); ++i) rain[i] = 5.0 + 4.0 * std::sin(0.1 * double(i % 360));
    DecodedHours<HrrrApcpDecode> apcp;
    DecodedHours<HrrrUhDecode> uh;
    DecodedHours<HrrrWind10mMaxDecode> wind;
    DecodedHours<HrrrSurfaceSnapshotDecode> snapshot;
    apcp.emplace(1, HrrrApcpDecode{{{1, rain}}});
    const std::vector<P> products{P::QpfTotal};
    auto computed = compute_prepared_windowed_products(products, 1, b.grid, {apcp, uh, wind, snapshot}).value();
    b.products = std::move(computed.products);
    return b;
}

// The windowed maps cut the grid by the rule the direct maps cut by: a
// periodic grid drawn by inverse raster is kept whole, or, with a smaller
// inverse-raster margin, cut across the antimeridian with its longitudes
// running on; a grid of its own projection gets a rectangle. Before, the
// windowed maps cut their own rectangle of cells, which stopped at the
// grid's last column.
TEST(WindowedRender, TheGridIsCutAsTheDirectMapsCutIt) {
    using vorlant_base::MapEnvironment;
    using W = vorlant_products::gridded::GridWindow;
    const PreparedWindowedBatch global = global_batch();
    const DomainSpec west_of_180{"w", {176, 179.9, -20, -16}};
    const auto whole = windowed_grid_cut(global.grid, global.grid_projection, west_of_180, 400, 300, MapEnvironment{});
    EXPECT_FALSE(whole.window);
    EXPECT_TRUE(whole.periodic);

    const MapEnvironment narrow{{"VORLANT_INVERSE_RASTER_CROP_PAD_CELLS", "20"}};
    const auto wrapped = windowed_grid_cut(global.grid, global.grid_projection, west_of_180, 400, 300, narrow);
    ASSERT_TRUE(wrapped.window);
    ASSERT_TRUE(std::holds_alternative<vorlant_products::direct::WrappingWindow>(*wrapped.window));
    const auto cut = vorlant_products::direct::cut_grid_to(global.grid, wrapped.frame, *wrapped.window, true).value();
    // By hand: the row runs on eastward one degree a column across 180.
    for (std::size_t x = 1; x < cut.nx; ++x) EXPECT_FLOAT_EQ(cut.lon[x] - cut.lon[x - 1], 1.0f) << x;
    EXPECT_LT(cut.lon.front(), 176.0f);
    EXPECT_GT(cut.lon[cut.nx - 1], 180.0f);

    // A regional grid not drawn by inverse raster: a rectangle round the
    // domain (the grid of Lambert points of prepared_batch, its projection
    // unknown: a latitude/longitude mesh).
    PreparedWindowedBatch regional = prepared_batch();
    regional.grid_projection =
        vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::LambertConformal{38.5, 38.5, -97.5}};
    const auto rect = windowed_grid_cut(regional.grid, regional.grid_projection, {"d", {-110, -100, 35, 40}}, 400, 300,
                                        MapEnvironment{});
    ASSERT_TRUE(rect.window);
    const auto* w = std::get_if<W>(&*rect.window);
    ASSERT_NE(w, nullptr);
    // Columns of -110 .. -100 are 20 .. 40 and rows of 40 .. 35 N are 39 .. 49
    // (north first): inside the window with its margin.
    EXPECT_LT(w->x0, 20u);
    EXPECT_GT(w->x1, 41u);
    EXPECT_LT(w->y0, 39u);
    EXPECT_GT(w->y1, 50u);
    EXPECT_FALSE(rect.periodic);
}

// A box just west of 180 on a grid that ends at 179: the map is filled to
// its frame's edge east of 179.5. Before, 11 % of the frame stayed blank.
TEST(WindowedRender, AFrameAcrossTheGridsLastColumnIsFilled) {
    const PreparedWindowedBatch batch = global_batch();
    TempDir out;
    auto request = domain_request(out.path());
    request.domain = {"west_of_180", {176, 179.9, -20, -16}};
    const auto report =
        run_hrrr_windowed_batch_from_prepared_with_total_start(request, batch, std::chrono::steady_clock::now());
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->products.size(), 1u);
    const auto& drawn = report->products[0];
    ASSERT_TRUE(drawn.timing.image && drawn.timing.image->domain_clip_rect);
    std::ifstream file(drawn.output_path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
    const auto image = vorlant_render::decode_png_rgba(bytes, [](const auto&) { return std::nullopt; }).value();
    const auto& t = *drawn.timing.image;
    const auto& r = *t.domain_clip_rect;
    std::size_t white = 0, all = 0;
    // Inside the domain frame's 3-pixel line.
    for (std::uint32_t y = r.y0 + 4; y + 3 < r.y1; ++y) {
        for (std::uint32_t x = r.x0 + 4; x + 3 < r.x1; ++x) {
            const std::uint8_t* p = image.bytes().data() + (std::size_t(t.map_y + y) * image.width() + t.map_x + x) * 4;
            white += p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
            ++all;
        }
    }
    ASSERT_GT(all, 1000u);
    EXPECT_LT(double(white) / double(all), 0.005);
}

TEST(WindowedRender, APreparedBatchRendersEveryProduct) {
    const PreparedWindowedBatch batch = prepared_batch();
    ASSERT_EQ(batch.products.size(), 3u);
    // The units of each product's scale go to the renderer with its field,
    // which names them after the title.
    const char* const units[] = {"in", "in", "m²/s²"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(vorlant_render::units::display_unit(batch.products[i].computed.field.units).value_or("-"), units[i]);
    }
    TempDir out;
    const auto start = std::chrono::steady_clock::now();
    const auto report = run_hrrr_windowed_batch_from_prepared_with_total_start(domain_request(out.path()), batch, start);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->products.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& p = report->products[i];
        EXPECT_EQ(p.product, batch.products[i].product);
        EXPECT_EQ(p.output_path.filename(),
                  windowed_output_file_name(ModelId::Hrrr, "20240615", 6, 1, "central", p.product));
        EXPECT_GT(fs::file_size(p.output_path), 1000u);
        EXPECT_EQ(p.timing.compute_ms, 0u);
        EXPECT_EQ(p.timing.total_ms, p.timing.render_ms);
        EXPECT_EQ(p.metadata, batch.products[i].computed.metadata);
        // The report's title names the run total's window, which its map
        // says in its subtitle only; before, "Total QPF" named none.
        const char* const titles[] = {"1-h QPF", "Total QPF F000-F001", "Updraft Helicity: 2-5 km AGL (1 h max)"};
        EXPECT_EQ(p.title, titles[i]);
        // The frame's place in the image, as the other lanes report it.
        ASSERT_TRUE(p.timing.image);
        EXPECT_GT(p.timing.image->map_w, 0u);
        EXPECT_GT(p.timing.image->map_x, 0);
    }
    EXPECT_EQ(report->blockers, batch.blockers);
    EXPECT_EQ(report->domain.slug, "central");
    EXPECT_FALSE(fs::exists(out.path() / "cache"));  // no cache root without the cache
}

TEST(WindowedRender, AMapWhoseFieldMissesTheFrameIsBlocked) {
    // A domain reaching only a corner of the grid (the grid ends at 60.5 W
    // and 59.5 N): before, each product was drawn as a sliver in a blank
    // frame and reported complete.
    const PreparedWindowedBatch batch = prepared_batch();
    TempDir out;
    auto request = domain_request(out.path());
    request.domain = {"corner", {-61, -20, 59, 80}};
    const auto report =
        run_hrrr_windowed_batch_from_prepared_with_total_start(request, batch, std::chrono::steady_clock::now());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->products.empty());
    ASSERT_EQ(report->blockers.size(), batch.blockers.size() + batch.products.size());
    EXPECT_EQ(report->blockers.front(), batch.blockers.front());
    for (std::size_t i = 0; i < batch.products.size(); ++i) {
        const auto& b = report->blockers[batch.blockers.size() + i];
        EXPECT_EQ(b.product, batch.products[i].product);
        EXPECT_TRUE(b.reason.starts_with("the field covers ")) << b.reason;
        EXPECT_TRUE(b.reason.ends_with(" % of the map frame (grid spacing 0.5 deg)")) << b.reason;
        EXPECT_FALSE(fs::exists(out.path() / windowed_output_file_name(ModelId::Hrrr, "20240615", 6, 1, "corner",
                                                                      b.product)));
    }
}

// A map that cannot be written is blocked alone, naming the file and why;
// the others are drawn and reported. Before, it failed the whole batch and
// the maps already written went unreported.
TEST(WindowedRender, OneFailingMapIsBlockedAloneAndTheOthersAreReported) {
    const PreparedWindowedBatch batch = prepared_batch();
    TempDir out;
    const auto request = domain_request(out.path());
    // A directory where the third map's file would go.
    const fs::path third = out.path() / windowed_output_file_name(ModelId::Hrrr, "20240615", 6, 1, "central", P::Uh25km1h);
    fs::create_directories(third);
    const auto report =
        run_hrrr_windowed_batch_from_prepared_with_total_start(request, batch, std::chrono::steady_clock::now());
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->products.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const P p = std::array{P::Qpf1h, P::QpfTotal}[i];
        EXPECT_EQ(report->products[i].product, p);
        EXPECT_TRUE(fs::exists(out.path() / windowed_output_file_name(ModelId::Hrrr, "20240615", 6, 1, "central", p)))
            << slug(p);
    }
    ASSERT_EQ(report->blockers.size(), batch.blockers.size() + 1);
    const auto& blocked = report->blockers.back();
    EXPECT_EQ(blocked.product, P::Uh25km1h);
    EXPECT_NE(blocked.reason.find(third.string()), std::string::npos) << blocked.reason;
}

TEST(WindowedRender, NoProductsNoThread) {
    PreparedWindowedBatch batch = prepared_batch();
    batch.products.clear();
    TempDir out;
    const auto before = vorlant_products::windowed::detail::windowed_worker_threads_started();
    const auto report = run_hrrr_windowed_batch_from_prepared_with_total_start(domain_request(out.path()), batch,
                                                                               std::chrono::steady_clock::now());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->products.empty());
    EXPECT_EQ(report->blockers, batch.blockers);
    EXPECT_EQ(vorlant_products::windowed::detail::windowed_worker_threads_started(), before);
}

}  // namespace
