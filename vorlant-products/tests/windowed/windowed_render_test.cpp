// One domain's windowed maps: lead labels, file names, the crop window, and
// a prepared batch rendered end to end (a failing map fails the batch, the
// maps already written stay).

#include <array>
#include <gtest/gtest.h>

#include <cstdlib>

#include "../../src/windowed/worker_pool.hpp"
#include "support/loopback.hpp"
#include "vorlant_products/windowed/render.hpp"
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
        {P::QpfTotal, 12, {"direct APCP 12h accumulation", {12}, std::nullopt}, "F012"},
        {P::QpfTotal, 12, {"sum of all available hourly APCP increments", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                           std::nullopt}, "F001-F012"},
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

TEST(WindowedRender, FileNamesAndNearGlobalDomains) {
    EXPECT_EQ(windowed_output_file_name(ModelId::HrrrAk, "20240101", 6, 12, "conus", P::QpfTotal),
              "vorlant_hrrr_ak_20240101_6z_f012_conus_qpf_total.png");
    EXPECT_TRUE(windowed_domain_is_near_global({"global", {-180, 180, -90, 90}}));
    EXPECT_TRUE(windowed_domain_is_near_global({"g", {0, 359.5, -80, 80}}));
    EXPECT_TRUE(windowed_domain_is_near_global({"pacific", {120, 60, -60, 60}}));  // 300 degrees across 180
    EXPECT_FALSE(windowed_domain_is_near_global({"conus", {-127, -65, 22, 52}}));
    EXPECT_FALSE(windowed_domain_is_near_global({"band", {-180, 180, -40, 40}}));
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

TEST(WindowedRender, CropWindows) {
    // 1-degree points, longitudes 150..209 (150..180, then -179..-151), rows
    // 59 N (row 0) down to 0 N.
    const auto grid = geographic_grid(60, 60, 150, 0, 1);
    using W = vorlant_products::gridded::GridWindow;
    struct Case {
        const char* name;
        DomainSpec domain;
        std::size_t pad;
        std::optional<W> want;
    };
    // The inside points and the cells across the box's edges: before, a box
    // between the points was "no inside point" and the map kept the whole
    // grid, and a box's edge between two rows dropped the cells across it.
    const Case cases[] = {
        {"pad 0: exactly the inside points", {"d", {160, 170, 20, 30}}, 0, W{10, 21, 29, 40}},
        {"pad 0, edges between the points: the cells across them", {"d", {159.5, 170.5, 19.5, 30.5}}, 0,
         W{9, 22, 28, 41}},
        {"pad 6: a margin clipped at the edges", {"d", {150, 170, 20, 30}}, 6, W{0, 27, 23, 46}},
        {"across the antimeridian", {"d", {175, -175, 10, 12}}, 0, W{25, 36, 47, 50}},
        {"a box between the points: the cell round it", {"d", {160.2, 160.7, 20.2, 20.6}}, 0, W{10, 12, 38, 40}},
        {"no inside point", {"d", {0, 10, 20, 30}}, 6, std::nullopt},
        {"the padded box covers the grid", {"d", {152, -153, 2, 57}}, 2, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windowed_crop_window(grid, c.domain.bounds, c.pad), c.want) << c.name;
    }
    using vorlant_base::MapEnvironment;
    EXPECT_EQ(windowed_crop_pad_cells(MapEnvironment{}), 6u);
    EXPECT_EQ(windowed_crop_pad_cells(MapEnvironment{{"VORLANT_DOMAIN_CROP_PAD_CELLS", "0"}}), 0u);
    EXPECT_EQ(windowed_crop_pad_cells(MapEnvironment{{"VORLANT_DOMAIN_CROP_PAD_CELLS", "+3"}}), 3u);
    EXPECT_EQ(windowed_crop_pad_cells(MapEnvironment{{"VORLANT_DOMAIN_CROP_PAD_CELLS", "-3"}}), 6u);
    EXPECT_EQ(windowed_crop_pad_cells(MapEnvironment{{"VORLANT_DOMAIN_CROP_PAD_CELLS", "3 "}}), 6u);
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
    request.domain = {"corner", {-61, -20, 55, 80}};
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
