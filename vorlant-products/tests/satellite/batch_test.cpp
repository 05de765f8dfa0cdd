// The batch runner end to end against the loopback archive: with a stand-in
// renderer that writes one small PNG per product (guards before any request
// or directory, one and three scans, the skip test, GLM switched off, the
// GIF and the report file), and with the ABI renderers on archived ABI files.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>

#include "abi_fixtures.hpp"
#include "store_server.hpp"
#include "support/loopback.hpp"
#include "vorlant_base/json.hpp"
#include "vorlant_products/satellite/batch_runner.hpp"
#include "vorlant_products/satellite/sequence_gif.hpp"
#include "vorlant_render/png.hpp"

namespace {

namespace fs = std::filesystem;
namespace sat = vorlant_products::satellite;
namespace batch = vorlant_products::satellite::batch;
using namespace std::chrono;
using kelvane_test::ScopedEnv;
using kelvane_test::TempDir;

// Midnight UTC on 1 February 2025, day 32 of the year. Archive names made from it carry 2025032,
// and run folders carry 20250201.
const sat::UtcTime kDay = sys_days(year{2025} / February / 1);

// Builds one time field of an archive file name: the letter, four-digit year, three-digit day of
// year, then hours, minutes, seconds and a tenths digit fixed at 0. For 's' at 07:16:00 on kDay it
// gives s20250320716000.
std::string field(char letter, sat::UtcTime t) {
    const sys_days d = floor<days>(t);
    const year_month_day ymd(d);
    // The difference to 1 January is zero-based, hence the + 1: 1 February is 31 days later and
    // becomes day 032.
    const auto doy = (d - sys_days(ymd.year() / January / 1)).count() + 1;
    const hh_mm_ss<nanoseconds> c(t - d);
    return fmt::format("{}{:04}{:03}{:02}{:02}{:02}0", letter, static_cast<int>(ymd.year()), doy, c.hours().count(),
                       c.minutes().count(), c.seconds().count());
}

// Writes a 24 × 16 PNG whose colour depends on the scan, as a renderer would.
sat::Result<sat::GoesSatelliteArtifact, sat::ProductsError> stand_in_render(
    const batch::GoesSatelliteProduct& product, const sat::GoesSatelliteBatchRequest& request,
    const fs::path& dir, const std::map<std::uint8_t, sat::DownloadedObject>& downloads,
    const std::optional<sat::GlmDownload>&, const sat::goes::GoesSatellite& satellite, const sat::AbiScan& scan) {
    // Minute within the hour, taken from the scan and not from the clock, so two scans of one
    // sequence get different pictures.
    const auto minute = static_cast<std::uint8_t>(duration_cast<minutes>(scan.start - floor<hours>(scan.start)).count());
    // The red value steps by 9 per minute: minutes 1, 6, 11 and 16 give 9, 54, 99 and 144. From
    // minute 29 on the product passes 255 and wraps in the cast, which the scans used here do not
    // reach.
    vorlant_render::RgbaImage image(24, 16, {static_cast<std::uint8_t>(minute * 9), 80, 160, 255});
    const auto png = vorlant_render::render::encode_rgba_png_profile_with_options(image, vorlant_render::PngEncodeOptions::Fast);
    sat::GoesSatelliteArtifact a;
    a.product = product.slug();
    a.title = product.title();
    a.kind = product.rgb_style() ? "abi_rgb_composite" : "abi_single_band";
    // The band stays unset for composites, so kind and band agree with each other in the artifact.
    if (!product.rgb_style()) a.band = product.band_channel();
    a.satellite = satellite.as_str();
    // All three times are the scan start, so the artifact does not depend on when the test runs.
    a.scan_time_utc = a.product_time_utc = a.generated_at_utc = scan.start;
    a.domain = request.domain;
    a.domain_label = request.label;
    a.bounds = request.bounds;
    a.png_path = dir / (a.product + ".png");
    // The map is ordered by channel number, so the keys are listed from the lowest channel to the
    // highest.
    for (const auto& [c, d] : downloads) a.source_keys.push_back(d.key);
    kelvane_test::write_file(a.png_path, std::string_view(reinterpret_cast<const char*>(png.bytes.data()), png.bytes.size()));
    return a;
}

// Holds a loopback archive, an injected clock and renderer, and a request that is valid as it
// stands. A test archives scans with scan(), changes the few request fields it is about, and then
// runs the batch with `services`.
class BatchTest : public ::testing::Test {
protected:
    BatchTest() : server(root.path()), ca("VORLANT_CA_BUNDLE", satellite_test::ca_bundle().string()) {
        services.settings = server.settings();
        // The clock stands at 07:59, so scans archived at 07:01 to 07:16 lie within the one-hour
        // lookback set below. A real clock would leave them far in the past.
        services.clock.now = [] { return kDay + hours(7) + minutes(59); };
        // Records the requested wait and returns at once, so a retry costs no test time.
        services.clock.pause = [this](milliseconds d) { pauses.push_back(d); };
        services.render = stand_in_render;
        request.satellite = "goes19";
        request.abi_product = "ABI-L2-CMIPC";
        request.domain = "Central Plains";
        request.label = "Central Plains";
        // Order is west, east, south, north in degrees, the order named by the bounds error text.
        request.bounds = {-104, -92, 34, 43};
        request.out_dir = work / "out";
        request.cache_dir = work / "cache";
        request.products = {"goes_abi_band_13"};
        request.width = 24;
        request.height = 16;
        request.scan_lookback_hours = 1;
        request.sequence_count = 1;
        request.sequence_gif_delay_ms = 180;
    }
    // `source`: a fixture ABI file archived under each channel's key; else a
    // few bytes of text.
    void scan(int minute, std::initializer_list<int> channels, const char* source = nullptr) {
        const sat::UtcTime s = kDay + hours(7) + minutes(minute);
        for (int c : channels) {
            // The key is the hour prefix plus the file name. scan(6, {13}) ends in
            // OR_ABI-L2-CMIPC-M6C13_G19_s20250320706000_e20250320708300_c20250320708400.nc: the
            // end is 150 s after the start and the creation time 160 s after it.
            const std::string key = sat::goes_hour_prefix("ABI-L2-CMIPC", s) +
                                    fmt::format("OR_ABI-L2-CMIPC-M6C{:02}_G19_{}_{}_{}.nc", c, field('s', s),
                                                field('e', s + seconds(150)), field('c', s + seconds(160)));
            // The bucket name is the first folder under the server's root, so an object's path is
            // root, bucket, key.
            const fs::path p = root / ("noaa-goes19/" + key);
            fs::create_directories(p.parent_path());
            if (source != nullptr) {
                fs::copy_file(abi_fixtures::dir() / source, p, fs::copy_options::overwrite_existing);
            } else {
                // A text such as "abi13" is no NetCDF file. It is enough for stand_in_render,
                // which uses the keys and never opens the files, and it serves as a damaged file
                // for the real renderers.
                kelvane_test::write_file(p, "abi" + std::to_string(c));
            }
        }
    }

    // `root` must be declared before `server`: members are initialised in declaration order, and
    // the server is constructed from root's path.
    TempDir root;
    TempDir work;
    satellite_test::StoreServer server;
    ScopedEnv ca;
    batch::BatchServices services;
    sat::GoesSatelliteBatchRequest request;
    std::vector<milliseconds> pauses;
};

// Each rejected request must leave three things untouched: the request log, the output directory
// and the cache directory. The second half plans accepted spellings and checks what they are
// normalised to.
TEST_F(BatchTest, GuardsRunBeforeAnyDirectoryOrRequest) {
    struct Case {
        std::function<void(sat::GoesSatelliteBatchRequest&)> change;
        std::string text;
    };
    const std::string bounds = "bounds must be finite [west,east,south,north] with valid latitudes and south < north";
    // Equal south and north, a NaN and a latitude of -91 share one text. The sector is trimmed
    // before it is quoted, so " polar " is reported as 'polar'. The canvas limit counts
    // supersampled pixels: 100000 x 100000 at supersample 2 is 200000 x 200000, or 40 billion,
    // against a limit of 134217728.
    const std::vector<Case> cases = {
        {[](auto& r) { r.bounds = {-127, -111, 30, 30}; }, bounds},
        {[](auto& r) { r.bounds = {-127, -111, std::nan(""), 44}; }, bounds},
        {[](auto& r) { r.bounds = {-127, -111, -91, 44}; }, bounds},
        {[](auto& r) { r.sector = " polar "; }, "unsupported GOES ABI sector 'polar', expected conus, full_disk, meso1, or meso2"},
        {[](auto& r) { r.sector = "meso_2"; }, "unsupported GOES ABI sector 'meso_2', expected conus, full_disk, meso1, or meso2"},
        {[](auto& r) { r.products = {"nope"}; }, "unknown GOES satellite product: nope"},
        {[](auto& r) { r.sector = "Full Disk"; r.products = {"goes_geocolor", "goes_abi_band_05"}; },
         "full-disk GOES channels C01,C02,C03,C05 are high-resolution and can require very large memory; request "
         "lower-resolution IR/RGB products or set allow_high_resolution_full_disk=true"},
        {[](auto& r) { r.satellite = "goes20"; }, "unsupported GOES satellite: goes20"},
        {[](auto& r) { r.satellite = "noaa-goes19.attacker.example/x"; }, "unsupported GOES satellite: noaa-goes19.attacker.example/x"},
        {[](auto& r) { r.satellite = "noaa-goes/../../etc"; }, "unsupported GOES satellite: noaa-goes/../../etc"},
        // A size the renderer cannot draw was refused by it, after the search
        // and the channels' downloads.
        {[](auto& r) { r.width = 0; },
         "invalid render canvas 0x16 at supersample 2: the drawn canvas must have 1 to 134217728 pixels"},
        {[](auto& r) { r.height = 0; },
         "invalid render canvas 24x0 at supersample 2: the drawn canvas must have 1 to 134217728 pixels"},
        {[](auto& r) { r.width = r.height = 100000; },
         "invalid render canvas 100000x100000 at supersample 2: the drawn canvas must have 1 to 134217728 pixels"},
    };
    for (const Case& c : cases) {
        // A fresh copy per case keeps one case's bad value from causing the next case's error.
        sat::GoesSatelliteBatchRequest r = request;
        c.change(r);
        server.script("{}");
        auto got = batch::run_goes_satellite_batch(r, services);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message(), c.text);
        EXPECT_TRUE(server.requests().empty()) << c.text;
        EXPECT_FALSE(fs::exists(work / "out")) << c.text;
        EXPECT_FALSE(fs::exists(work / "cache")) << c.text;
    }
    // Accepted forms of the same checks.
    struct Plan {
        std::function<void(sat::GoesSatelliteBatchRequest&)> change;
        std::string product, sector, bucket;
        std::vector<std::string> products;
    };
    // These cover longitudes above 180, an empty product list that falls back to band 13, sector
    // names in other spellings, and a blank sector with an explicit ABI product, which is trimmed
    // and gives the sector "unknown". In the last row four names are two products under aliases;
    // duplicates go and the order of first mention stays.
    const std::vector<Plan> plans = {
        {[](auto& r) { r.bounds = {200, 210, 30, 44.5}; }, "ABI-L2-CMIPC", "conus", "noaa-goes19", {"goes_abi_band_13"}},
        {[](auto& r) { r.sector = "Full Disk"; r.products = {}; }, "ABI-L2-CMIPF", "full_disk", "noaa-goes19",
         {"goes_abi_band_13"}},
        {[](auto& r) { r.sector = "Mesoscale-2"; r.satellite = "GOES-19"; }, "ABI-L2-CMIPM2", "mesoscale_2",
         "noaa-goes19", {"goes_abi_band_13"}},
        {[](auto& r) { r.sector = " "; r.abi_product = " ABI-L2-CMIPX "; r.satellite = "g18"; }, "ABI-L2-CMIPX",
         "unknown", "noaa-goes18", {"goes_abi_band_13"}},
        {[](auto& r) { r.products = {"goes_geocolor", "GOES-GEOCOLOR", "band13", "goes_abi_band_13"}; },
         "ABI-L2-CMIPC", "conus", "noaa-goes19", {"goes_geocolor", "goes_abi_band_13"}},
    };
    for (const Plan& p : plans) {
        sat::GoesSatelliteBatchRequest r = request;
        p.change(r);
        // Planning is called directly, so no scan has to be archived for these cases.
        auto plan = batch::plan_goes_satellite_batch(r, *services.settings);
        ASSERT_TRUE(plan) << plan.error().message();
        EXPECT_EQ(plan->abi_product, p.product);
        EXPECT_EQ(plan->abi_sector, p.sector);
        EXPECT_EQ(plan->bucket, p.bucket);
        std::vector<std::string> slugs;
        for (const auto& x : plan->products) slugs.push_back(x.slug());
        EXPECT_EQ(slugs, p.products);
    }
}

// Two scans are archived and sequence_count is 1, so the newer one, 07:06, must be chosen. It
// names the run directory and the scan id, and the label "Central Plains" becomes the folder
// central_plains.
TEST_F(BatchTest, OneScanRendersIntoTheStampDirectoryAndWritesTheReport) {
    scan(1, {13});
    scan(6, {13});
    request.sequence_gif = true;  // one scan: still no GIF
    auto report = batch::run_goes_satellite_batch(request, services);
    ASSERT_TRUE(report) << report.error().message();
    const fs::path run = work / "out" / "satellite" / "g19" / "central_plains" / "20250201T070600Z";
    EXPECT_EQ(report->report_path, run / "vorlant_satellite_report.json");
    EXPECT_TRUE(fs::exists(run / "goes_abi_band_13.png"));
    EXPECT_FALSE(report->sequence_gif_path);
    EXPECT_EQ(report->scan_id, "G19_ABI-L2-CMIPC_20250201T070600Z");
    EXPECT_EQ(report->channel_files.size(), 1u);
    EXPECT_TRUE(report->glm_source_keys.empty());
    const auto doc = vorlant_base::json::parse(kelvane_test::read_file(run / "vorlant_satellite_report.json"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->find("skipped")->as_bool(), false);
    // Without a GIF the key is left out of the report altogether; it is not written as null.
    EXPECT_EQ(doc->find("sequence_gif_path"), nullptr);
    // 07:06:00 plus the 150 s that scan() puts in the name. The archived content is plain text, so
    // this time can come only from the key.
    EXPECT_EQ(doc->find("scan_end_time_utc")->text(), "2025-02-01T07:08:30Z");
    // Python's json reads the file with the batch's key order.
    const char* check =
        "import json, sys\n"
        "d = json.load(open(sys.argv[1]), object_pairs_hook=lambda kv: kv)\n"
        "keys = [k for k, _ in d]\n"
        "want = ['ok', 'skipped', 'generated_at_utc', 'satellite', 'source_bucket', 'abi_product', 'abi_sector',\n"
        "        'scan_id', 'scan_time_utc', 'scan_end_time_utc', 'domain', 'domain_label', 'bounds', 'width',\n"
        "        'height', 'products', 'source_keys', 'glm_source_keys', 'channel_files', 'artifacts',\n"
        "        'blockers', 'report_path', 'timing']\n"
        "sys.exit(0 if keys == want and dict(d)['satellite'] == 'G19' and dict(d)['blockers'] == [] else 1)\n";
    // The hook hands Python the pairs as a list, which makes the key order comparable. The script
    // exits with 0 when order, satellite and the empty blockers list all match.
    EXPECT_EQ(kelvane_test::run_program({"/usr/bin/python3", "-c", check, (run / "vorlant_satellite_report.json").string()}), 0);

    // The same newest scan already rendered: a skipped report, nothing written.
    fs::remove_all(work / "out");
    // This is the id the first run reported, so the newest scan counts as already done.
    request.skip_scan_id = "G19_ABI-L2-CMIPC_20250201T070600Z";
    server.script("{}");
    auto skipped = batch::run_goes_satellite_batch(request, services);
    ASSERT_TRUE(skipped) << skipped.error().message();
    EXPECT_TRUE(skipped->skipped);
    EXPECT_FALSE(skipped->report_path);
    EXPECT_TRUE(skipped->artifacts.empty());
    EXPECT_FALSE(fs::exists(run));
    // Only bucket listings may appear: the skip is decided after the search but before any channel
    // file is fetched.
    for (const auto& r : server.requests()) EXPECT_TRUE(r.path.starts_with("/?list-type=2")) << r.path;
}

// Four scans are archived and three requested, so 07:01 must be left out. Three products on three
// scans make the nine artifacts, and the sequence directory is named after the newest scan with
// one folder per scan inside it.
TEST_F(BatchTest, ThreeScansMakeASequenceWithItsGif) {
    for (int m : {1, 6, 11, 16}) scan(m, {1, 2, 3, 13});
    request.sequence_count = 3;
    request.sequence_gif = true;
    request.products = {"goes_geocolor", "goes_glm_fed_geocolor", "goes_abi_band_13"};
    // The GLM product stays in the request; with the download off it must still be rendered, just
    // without GLM keys.
    request.download_glm = false;
    auto report = batch::run_goes_satellite_batch(request, services);
    ASSERT_TRUE(report) << report.error().message();
    const fs::path run = work / "out" / "satellite" / "g19" / "central_plains" / "sequence_20250201T071600Z";
    ASSERT_EQ(report->artifacts.size(), 9u);
    for (const char* stamp : {"20250201T070600Z", "20250201T071100Z", "20250201T071600Z"})
        EXPECT_TRUE(fs::exists(run / stamp / "goes_geocolor.png")) << stamp;
    EXPECT_EQ(report->sequence_gif_path, run / "goes_satellite_sequence.gif");
    EXPECT_TRUE(fs::exists(run / "goes_satellite_sequence.gif"));
    EXPECT_TRUE(report->glm_source_keys.empty());  // GLM switched off
    // Three scans with four channels each give 12 source keys, while channel_files has one entry
    // per channel, taken from the newest scan (07:16, as the key below shows).
    EXPECT_EQ(report->source_keys.size(), 12u);
    EXPECT_EQ(report->channel_files.size(), 4u);
    EXPECT_TRUE(report->channel_files.at(13).key.find("s20250320716") != std::string::npos);
    // rfind from position 0 is a starts-with test. The text stops at the colon, so the check does
    // not depend on the server's port.
    EXPECT_EQ(report->channel_files.at(13).url.rfind("https://noaa-goes19.localhost:", 0), 0u);
    EXPECT_TRUE(fs::exists(run / "vorlant_satellite_report.json"));
}

TEST_F(BatchTest, RendersArchivedAbiFilesEndToEnd) {
    // The archive holds the CONUS fixture under every channel of two scans;
    // the batch's own renderer draws them.
    services.render = batch::default_product_renderer();
    // Both scans hold the same bytes, so the 07:06 expected below cannot come from the file
    // content; it has to come from the archive key.
    scan(1, {8, 10, 12, 13}, abi_fixtures::kConus);
    scan(6, {8, 10, 12, 13}, abi_fixtures::kConus);
    // Band 13 needs one channel and the air mass composite four, among them 13, so both products
    // together still need just four channel files.
    request.products = {"goes_abi_band_13", "goes_airmass_rgb"};
    request.width = 480;
    request.height = 360;
    request.download_glm = false;
    request.auto_bounds = true;
    auto report = batch::run_goes_satellite_batch(request, services);
    ASSERT_TRUE(report) << report.error().message();
    const fs::path run = work / "out" / "satellite" / "g19" / "central_plains" / "20250201T070600Z";
    ASSERT_EQ(report->artifacts.size(), 2u);
    EXPECT_EQ(report->channel_files.size(), 4u);
    const auto& band = report->artifacts[0];
    EXPECT_EQ(band.product, "goes_abi_band_13");
    EXPECT_EQ(band.kind, "abi_single_band");
    EXPECT_EQ(band.satellite, "G19");
    EXPECT_EQ(band.scan_time_utc, kDay + hours(7) + minutes(6));
    const auto& air = report->artifacts[1];
    EXPECT_EQ(air.kind, "abi_rgb_composite");
    EXPECT_EQ(air.source_keys.size(), 4u);
    // Automatic bounds come from the archived scene (about 24 to 50 N over
    // the central and eastern states), not from the request.
    EXPECT_NE(band.bounds, request.bounds);
    // Both products of a run must share one set of bounds, so that their pictures cover the same
    // area.
    EXPECT_EQ(band.bounds, air.bounds);
    EXPECT_GT(band.bounds[2], 10.0);
    EXPECT_LT(band.bounds[3], 60.0);
    for (const auto& a : report->artifacts) {
        EXPECT_EQ(a.png_path.parent_path(), run);
        auto image = sat::read_png_frame(a.png_path);
        ASSERT_TRUE(image) << a.png_path << ": " << image.error().message();
        // The PNG has the requested size, not that of the larger supersampled canvas.
        EXPECT_EQ(image->width(), 480u);
        EXPECT_EQ(image->height(), 360u);
    }
    EXPECT_TRUE(fs::exists(run / "vorlant_satellite_report.json"));

    // A damaged archived file fails the batch with the reader's text.
    fs::remove_all(work / "out");
    // The cache goes too, and use_cache is off, so the channel files cannot be served from the
    // earlier successful run.
    fs::remove_all(work / "cache");
    request.use_cache = false;
    // At 07:11, now the newest scan, channels 8, 10 and 12 are valid and channel 13 is the text
    // "abi13". One unreadable channel is enough to fail the whole batch.
    scan(11, {8, 10, 12}, abi_fixtures::kConus);
    scan(11, {13});
    server.script("{}");
    auto damaged = batch::run_goes_satellite_batch(request, services);
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().message().starts_with("NetCDF read error: ")) << damaged.error().message();
}

}  // namespace
