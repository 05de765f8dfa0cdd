// Native fixed-grid frames and runs: the exact pieces in tables, the box
// projection against pyproj's geos navigation of the fixtures, and whole
// runs on the loopback archive with the report read by Python's json.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "abi_fixtures.hpp"
#include "store_server.hpp"
#include "support/loopback.hpp"
#include "vorlant_products/satellite/native_sequence.hpp"

namespace {

namespace fs = std::filesystem;
namespace sat = vorlant_products::satellite;
namespace ns = vorlant_products::satellite::native_sequence;
using namespace std::chrono;
// NaN never compares equal to itself, so expectations with this value are checked with std::isnan.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

fs::path fx(const char* name) { return abi_fixtures::dir() / name; }

// A bracket is the pair of neighbouring indices around a value and the fraction of the way from
// the first to the second. It must work on rising and falling axes, since scan axes come in both
// directions.
TEST(NativeFrame, BracketAxis) {
    const std::vector<double> up{0.0, 1.0, 2.0, 4.0};
    const std::vector<double> down{4.0, 2.0, 1.0, 0.0};
    const std::vector<double> one{0.5};
    struct Case {
        const std::vector<double>* axis;
        double v;
        std::optional<ns::Bracket> want;
    };
    // On `up`, 3.0 lies halfway between 2.0 (index 2) and 4.0 (index 3), hence {2, 3, 0.5}. On
    // `down`, 0.25 is three quarters of the way from 1.0 to 0.0. The last axis value uses the last
    // cell with fraction 1, so the second index stays in range. Longer axes allow no overshoot,
    // not even 1e-12; a one-value axis accepts 1e-11 but not 1e-9.
    const Case cases[] = {
        {&up, 0.0, ns::Bracket{0, 1, 0.0f}},
        {&up, 3.0, ns::Bracket{2, 3, 0.5f}},
        {&up, 4.0, ns::Bracket{2, 3, 1.0f}},
        {&up, 4.0001, std::nullopt},
        {&up, -1e-12, std::nullopt},
        {&up, NAN, std::nullopt},
        {&down, 3.0, ns::Bracket{0, 1, 0.5f}},
        {&down, 0.25, ns::Bracket{2, 3, 0.75f}},
        {&down, 4.5, std::nullopt},
        {&one, 0.5 + 1e-11, ns::Bracket{0, 0, 0.0f}},
        {&one, 0.5 + 1e-9, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ns::bracket_axis(*c.axis, c.v), c.want) << c.v;
    // An empty axis has no neighbours to offer and gives no bracket.
    EXPECT_EQ(ns::bracket_axis({}, 0.0), std::nullopt);
}

// The two indices name an inclusive window of the axis, and the last argument is the number of
// outputs. Outputs split the window evenly and sit at the centres of their shares.
TEST(NativeFrame, OutputScanAxisSamplesShareCentres) {
    const std::vector<double> axis{0, 10, 20, 30, 40, 50};
    EXPECT_TRUE(ns::output_scan_axis(axis, 1, 4, 0).empty());
    // Same count as the window: the window's own values.
    EXPECT_EQ(ns::output_scan_axis(axis, 1, 4, 4), (std::vector<double>{10, 20, 30, 40}));
    // Two outputs over four cells: the centres of cells 1-2 and 3-4.
    EXPECT_EQ(ns::output_scan_axis(axis, 1, 4, 2), (std::vector<double>{15, 35}));
    // More outputs than cells: clamped at both ends.
    const auto fine = ns::output_scan_axis(axis, 2, 3, 4);
    // Four outputs over two cells fall at cell positions -0.25, 0.25, 0.75 and 1.25. The outer two
    // are clamped to 0 and 1, which gives 20 and 30; the inner two give 22.5 and 27.5.
    EXPECT_EQ(fine, (std::vector<double>{20, 22.5, 27.5, 30}));
    // A reversed span counts as one cell.
    EXPECT_EQ(ns::output_scan_axis(axis, 3, 2, 2), (std::vector<double>{30, 30}));
}

// With four finite neighbours the sample is bilinear; as soon as one is missing, it is the first
// finite one in the order A, B, C, D, without blending.
TEST(NativeFrame, SamplerBilinearOrFirstFiniteNeighbour) {
    ns::FieldSampler s;
    s.row_stride = 2;
    // Column 1 has no bracket, as for a position off the axis. Column 3 points at source column 5,
    // which a two-column field does not have.
    s.column_brackets = {ns::Bracket{0, 1, 0.25f}, std::nullopt, ns::Bracket{0, 1, 0.0f}, ns::Bracket{0, 5, 0.5f}};
    s.row_brackets = {ns::Bracket{0, 1, 0.5f}};
    struct Case {
        std::vector<float> values;  // A B / C D
        std::size_t column;
        float want;
    };
    // The first case works out as 0.5 * 2 + 0.5 * 4 = 3. With A and C missing the answer is B, 5;
    // with the whole upper row missing it is C, 9.
    const Case cases[] = {
        {{1, 5, 3, 7}, 0, 0.5f * (0.75f * 1 + 0.25f * 5) + 0.5f * (0.75f * 3 + 0.25f * 7)},
        {{kNaN, 5, kNaN, 7}, 0, 5.0f},
        {{kNaN, kNaN, 9, 7}, 0, 9.0f},
        {{kNaN, kNaN, kNaN, kNaN}, 0, kNaN},
        {{1, 5, 3, 7}, 1, kNaN},  // no column bracket
        {{1, 5, 3, 7}, 3, 1.0f},  // column 5 lies beyond the data: its two reads are NaN
        {{1, 5, 3, 7}, 9, kNaN},  // beyond the output columns
    };
    for (const auto& c : cases) {
        s.values = c.values;
        const float got = s.sample(c.column, 0);
        if (std::isnan(c.want)) EXPECT_TRUE(std::isnan(got)) << c.column;
        else EXPECT_FLOAT_EQ(got, c.want) << c.column;
    }
}

// The size is the window divided by the downsample factor, then shrunk to fit the width and height
// limits with the aspect ratio kept.
TEST(NativeFrame, OutputSizes) {
    struct Case {
        std::uint64_t w, h;
        double down;
        std::optional<std::uint32_t> mw, mh;
        std::uint32_t want_w, want_h;
    };
    // 1800 x 1200 limited to width 800 gives a height of 533.3, written as 533. With a height
    // limit of 400 as well, the tighter scale of 1/3 wins and gives 600 x 400. Halving 1801 x 1199
    // gives 900.5 and 599.5, which go up to 901 and 600. A side never drops below 1.
    const Case cases[] = {
        {1800, 1200, 1, 800, std::nullopt, 800, 533},
        {1800, 1200, 1, 800, 400, 600, 400},
        {1800, 1200, 1, 0, std::nullopt, 1800, 1200},  // 0 is no limit
        {1801, 1199, 2, std::nullopt, std::nullopt, 901, 600},
        {5, 5, 0.5, std::nullopt, std::nullopt, 5, 5},  // below 1 counts as 1
        {1, 1, 50, 1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        const auto got = ns::native_output_size(c.w, c.h, c.down, c.mw, c.mh);
        ASSERT_TRUE(got) << c.w;
        EXPECT_EQ(*got, std::pair(c.want_w, c.want_h)) << c.w << "x" << c.h;
    }
    // The pixel buffer is bounded before anything is allocated.
    const auto huge = ns::native_output_size(70000, 70000, 1, std::nullopt, std::nullopt);
    // 70000 x 70000 is 4.9 billion pixels, too many for a 32-bit count and almost 20 GB at four
    // bytes each.
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "GOES native crop output is too large");
}

// Projects tiny boxes around known pixel positions and compares the middle of the resulting
// scan-angle box with the file's own x and y axes. Running it on both fixtures keeps the two sweep
// conventions from being mixed up.
TEST(NativeFrame, BoxScanAnglesMatchPyprojGeosForBothSweeps) {
    for (const char* name : {abi_fixtures::kFullX, abi_fixtures::kFullY}) {
        auto scene = sat::abi::read_goes_abi_scene(fx(name));
        ASSERT_TRUE(scene) << scene.error().message;
        const auto lat = abi_fixtures::read_raw<float>(fx(name).string() + ".lat.f32");
        const auto lon = abi_fixtures::read_raw<float>(fx(name).string() + ".lon.f32");
        std::size_t checked = 0;
        // Strides of 17 and 19 sample the whole disc sparsely instead of projecting every pixel.
        for (std::size_t r = 5; r < scene->ny; r += 17) {
            for (std::size_t c = 3; c < scene->nx; c += 19) {
                const std::size_t i = r * scene->nx + c;
                // Pixels off the Earth have no finite latitude. Those beyond 75 degrees are left
                // out as well, as positions near the limb are seen at a very flat angle.
                if (!std::isfinite(lat[i]) || std::abs(lat[i]) > 75) continue;
                // A tiny box around pyproj's position of the pixel centre.
                const double la = lat[i], lo = lon[i];
                // The input order is west, east, south, north in degrees; the result is x minimum,
                // x maximum, y minimum, y maximum in radians.
                const auto box = ns::bounds_scan_angle_box(*scene, {lo - 1e-7, lo + 1e-7, la - 1e-7, la + 1e-7});
                ASSERT_TRUE(box) << name << " " << la << " " << lo;
                // The positions are stored as 32-bit floats, with steps of about 7.6e-6 degrees
                // above 64 degrees, so the comparison needs a tolerance.
                EXPECT_NEAR(((*box)[0] + (*box)[1]) / 2, scene->x[c], 2e-7) << name << " " << r << "," << c;
                EXPECT_NEAR(((*box)[2] + (*box)[3]) / 2, scene->y[r], 2e-7) << name << " " << r << "," << c;
                ++checked;
            }
        }
        // Guards against a pass without evidence: if nearly all pixels were skipped, the loop
        // would check nothing and still succeed.
        EXPECT_GT(checked, 40u) << name;
    }
}

TEST(NativeFrame, BeyondTheLimbIsNotVisible) {
    auto scene = sat::abi::read_goes_abi_scene(fx(abi_fixtures::kFullX));  // satellite at -75
    ASSERT_TRUE(scene);
    EXPECT_FALSE(ns::bounds_scan_angle_box(*scene, {30, 31, 10, 11}));  // 105 degrees east of it
    // Half over the limb: only the visible part counts.
    const auto half = ns::bounds_scan_angle_box(*scene, {-20, 40, -5, 5});
    ASSERT_TRUE(half);
    const auto near = ns::bounds_scan_angle_box(*scene, {-20, -10, -5, 5});
    ASSERT_TRUE(near);
    EXPECT_LT((*half)[1], 0.16);  // the disc's edge lies near 0.151 rad
    // Both boxes start at 20 W, so the smallest x must be identical. The hidden eastern part must
    // not shift it.
    EXPECT_EQ((*half)[0], (*near)[0]);
    // Unusable projection numbers.
    auto broken = *scene;
    // One NaN in the ellipsoid must end in no box, not in a box of NaN angles.
    broken.semi_minor_axis = NAN;
    EXPECT_FALSE(ns::bounds_scan_angle_box(broken, {-80, -70, 30, 40}));
}

// Reads a PNG's width and height from its header.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A PNG starts with an 8-byte signature, then the IHDR chunk's 4-byte length and 4-byte type,
    // so width sits at byte 16 and height at byte 20. The zero fill makes an unreadable file
    // report 0 x 0.
    unsigned char h[24] = {};
    in.read(reinterpret_cast<char*>(h), 24);
    const auto be = [&](int at) {
        // PNG integers are big-endian: bytes 0, 0, 1, 224 mean 480. The bytes are widened to
        // unsigned before shifting, so a high top byte cannot overflow a signed int.
        return std::uint32_t{h[at]} << 24 | std::uint32_t{h[at + 1]} << 16 | std::uint32_t{h[at + 2]} << 8 | h[at + 3];
    };
    return {be(16), be(20)};
}

// The frame against numpy, pyproj's geos and netCDF4 doing the same cut,
// sampling and colouring; "" when equal, else the script's output.
std::string numpy_frame_difference(const fs::path& png, const std::array<double, 4>& b, double downsample) {
    const fs::path log = png.string() + ".check.log";
    // Seventeen significant digits carry a double through text without loss, so the script cuts
    // exactly the same box as the run did. Both output streams go to the log, which becomes the
    // failure text.
    const std::string cmd = fmt::format("{} {} {} {} {:.17g} {:.17g} {:.17g} {:.17g} {} > {} 2>&1", ABI_FIXTURE_PYTHON,
                                        NATIVE_CHECK_FRAME, fx(abi_fixtures::kConus).string(), png.string(), b[0],
                                        b[1], b[2], b[3], downsample, log.string());
    const int rc = std::system(cmd.c_str());
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return rc == 0 ? "" : ss.str();
}

// Sets up a loopback archive for GOES-16 on 2 May 2024, a fixed clock, and a request for a box
// known to lie inside the CONUS fixture. Tests archive scans with put_conus(), adjust a copy of
// request() and run it.
class NativeRun : public ::testing::Test {
protected:
    NativeRun() : server(root.path()), ca("VORLANT_CA_BUNDLE", satellite_test::ca_bundle().string()) {
        settings = server.settings();
        // 12:30 is also the end of the requested period, so that period is already complete when
        // the search runs.
        clock.now = [] { return sat::UtcTime{sys_days{year{2024} / May / 2} + hours{12} + minutes{30}}; };
        clock.pause = [](milliseconds) {};
    }
    // The CONUS band-13 fixture under its archive key, as a scan at `start`
    // (only the name's time fields change).
    void put_conus(const std::string& stamp) {
        std::string name = abi_fixtures::kConus;
        // The replaced field has 15 characters: the s and 14 digits. The new stamp must have 14
        // digits too, in the form year, day of year, hour, minute, second, tenth.
        name.replace(name.find("s20241231201171"), 15, "s" + stamp);
        // Characters 7 and 8 of the stamp are the hour: 20241231201171 goes into folder 12. The
        // year and day folders are fixed, so stamps must stay on day 123 of 2024.
        const fs::path p = root / "noaa-goes16" / "ABI-L2-CMIPC" / "2024" / "123" / stamp.substr(7, 2) / name;
        fs::create_directories(p.parent_path());
        fs::copy_file(fx(abi_fixtures::kConus), p, fs::copy_options::overwrite_existing);
    }
    ns::GoesNativeSequenceRequest request() const {
        ns::GoesNativeSequenceRequest r;
        r.satellite = "GOES-16";
        r.product = "band13";
        // The leading dots and slash and the space are there on purpose: the run directory must
        // come out as Pacific_SW below the output directory, not one level up.
        r.domain_slug = "../Pacific SW";
        r.domain_label = "Pacific SW";
        r.out_dir = work / "out";
        r.cache_dir = work / "cache";
        r.bounds = box;
        r.start_time_utc = sat::UtcTime{sys_days{year{2024} / May / 2} + hours{12}};
        // The period is 12:00 to 12:30, which covers both scans used here, at 12:01:17 and
        // 12:06:17.
        r.end_time_utc = *r.start_time_utc + minutes(30);
        r.discovery_retries = 0;
        r.download_workers = 2;
        r.render_workers = 2;
        return r;
    }
    void SetUp() override {
        // A box inside the fixture's coverage, from pyproj's positions.
        const auto lat = abi_fixtures::read_raw<float>(fx(abi_fixtures::kConus).string() + ".lat.f32");
        const auto lon = abi_fixtures::read_raw<float>(fx(abi_fixtures::kConus).string() + ".lon.f32");
        // Row length of the fixture grid. The position files are flat arrays, so a wrong value
        // would pick other pixels without any error.
        const std::size_t nx = 250;
        // Returns latitude first, then longitude; the bindings below rely on that order.
        const auto at = [&](std::size_t r, std::size_t c) { return std::pair<double, double>{lat[r * nx + c], lon[r * nx + c]}; };
        const auto [la0, lo0] = at(60, 100);
        const auto [la1, lo1] = at(90, 160);
        // Takes the minimum and maximum of two opposite corners, so the order west, east, south,
        // north holds whichever corner lies further north or east.
        box = {std::min(lo0, lo1), std::max(lo0, lo1), std::min(la0, la1), std::max(la0, la1)};
    }

    kelvane_test::TempDir root;
    kelvane_test::TempDir work;
    satellite_test::StoreServer server;
    kelvane_test::ScopedEnv ca;
    sat::StoreSettings settings;
    sat::DiscoveryClock clock;
    std::array<double, 4> box{};
};

// With a single scan the frame lies directly in the run directory, which is named by the scan's
// start to the second: 12:01:17.1 in the key becomes 20240502T120117Z.
TEST_F(NativeRun, OneScanWritesItsFrameInTheRunDirectory) {
    put_conus("20241231201171");
    auto report = ns::run_goes_native_sequence(request(), settings, clock);
    ASSERT_TRUE(report) << report.error().message();
    const fs::path run_dir = work / "out" / "satellite" / "g16" / "native_sequence" / "Pacific_SW" / "20240502T120117Z";
    EXPECT_EQ(report->report_path, run_dir / "vorlant_goes_native_sequence_report.json");
    ASSERT_EQ(report->frames.size(), 1u);
    const auto& f = report->frames[0];
    EXPECT_EQ(f.png_path, run_dir / "goes_abi_band_13_20240502T120117Z.png");
    EXPECT_EQ(f.kind, "abi_native_fixed_grid_band_crop");
    EXPECT_EQ(f.band, std::optional<std::uint8_t>(13));
    EXPECT_EQ(f.satellite, "G16");
    // The box holds the pixels 60..90 x 100..160 of the fixture and a little
    // more (its edges run along meridians and parallels, not scan lines); the
    // window adds two cells on each side.
    EXPECT_GE(f.source_crop_width_px, 65u);
    EXPECT_LE(f.source_crop_width_px, 80u);
    EXPECT_GE(f.source_crop_height_px, 35u);
    EXPECT_LE(f.source_crop_height_px, 50u);
    // No downsampling and no size limit are requested, so one output pixel stands for one source
    // column.
    EXPECT_EQ(f.width, f.source_crop_width_px);
    EXPECT_EQ(png_size(f.png_path), std::pair(f.width, f.height));
    EXPECT_EQ(numpy_frame_difference(f.png_path, box, 1.0), "");
    EXPECT_EQ(report->abi_product, "ABI-L2-CMIPC");
    EXPECT_EQ(report->source_bucket, "noaa-goes16");
    const std::string cmd = std::string(ABI_FIXTURE_PYTHON) + " " + NATIVE_CHECK_REPORT + " " +
                            report->report_path.string() + " 1";
    // The last argument tells the script how many frames the report should hold.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// With several scans the run directory is named by the first and last start, and the frames go
// into subfolders by scan time.
TEST_F(NativeRun, TwoScansGetTheirOwnFoldersAndAHalvedSize) {
    put_conus("20241231201171");
    put_conus("20241231206171");
    auto r = request();
    r.downsample = 2;
    // Spaces and capitals in the sector must not matter; the run has to find the same CONUS scans.
    r.abi_sector = " Conus ";
    auto report = ns::run_goes_native_sequence(r, settings, clock);
    ASSERT_TRUE(report) << report.error().message();
    const fs::path run_dir =
        work / "out" / "satellite" / "g16" / "native_sequence" / "Pacific_SW" / "20240502T120117Z_to_20240502T120617Z";
    ASSERT_EQ(report->frames.size(), 2u);
    EXPECT_EQ(report->frames[1].png_path, run_dir / "20240502T120617Z" / "goes_abi_band_13_20240502T120617Z.png");
    const auto& f = report->frames[0];
    // Halving rounds an odd size up: a crop 65 pixels wide gives 33, not 32.
    EXPECT_EQ(f.width, (f.source_crop_width_px + 1) / 2);
    EXPECT_EQ(f.height, (f.source_crop_height_px + 1) / 2);
    EXPECT_EQ(numpy_frame_difference(f.png_path, box, 2.0), "");
    const std::string cmd = std::string(ABI_FIXTURE_PYTHON) + " " + NATIVE_CHECK_REPORT + " " +
                            report->report_path.string() + " 2";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Each case breaks one field of a working request and compares the complete error text.
TEST_F(NativeRun, RequestChecksAndTexts) {
    struct Case {
        std::function<void(ns::GoesNativeSequenceRequest&)> change;
        std::string text;
    };
    const Case cases[] = {
        {[](auto& r) { r.bounds[1] = NAN; }, "GOES native sequence bounds must be finite"},
        {[](auto& r) { r.bounds[2] = r.bounds[3]; }, "GOES native sequence latitude bounds are invalid"},
        {[](auto& r) { r.bounds[3] = 90.5; }, "GOES native sequence latitude bounds are invalid"},
        {[](auto& r) { r.downsample = 0.5; }, "--downsample must be finite and >= 1"},
        {[](auto& r) { r.downsample = NAN; }, "--downsample must be finite and >= 1"},
        {[](auto& r) { r.abi_sector = "meso-1"; },
         "unsupported GOES ABI sector 'meso-1', expected conus, full_disk, meso1, or meso2"},
        {[](auto& r) { r.satellite = "goes_18"; }, "unsupported GOES satellite: goes_18"},
        // Out of the fixture's coverage: beyond the scan axes.
        {[](auto& r) { r.bounds = {-20, -19, 60, 61}; }, "requested longitude bounds miss GOES x scan axis"},
        {[](auto& r) { r.bounds = {-96, -95, -30, -29}; }, "requested latitude bounds miss GOES y scan axis"},
    };
    // The two coverage cases at the end fail on the scan axes of the file itself, so a scan has to
    // be there to be found and read.
    put_conus("20241231201171");
    for (const auto& c : cases) {
        auto r = request();
        c.change(r);
        auto got = ns::run_goes_native_sequence(r, settings, clock);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message(), c.text);
    }
}

// Checks the two helpers behind the run directory's name without running a sequence.
TEST(NativeRunNames, ComponentsAndSlugs) {
    // Characters that are not allowed become an underscore, and those at the start vanish, so
    // "../Pacific SW" turns into Pacific_SW. If nothing usable is left, as with "" or "!?", the
    // name is "domain". Hyphens and existing double underscores stay.
    const std::pair<std::string, std::string> cases[] = {
        {"../Pacific SW", "Pacific_SW"}, {"", "domain"}, {"!?", "domain"}, {"Zürich-1", "Z_rich-1"}, {"a__b", "a__b"}};
    for (const auto& [in, want] : cases) EXPECT_EQ(ns::sanitize_component(in), want) << in;
    sat::AbiScan a, b;
    a.start = sat::UtcTime{sys_days{year{2025} / February / 1} + hours{7} + minutes{1} + seconds{17}};
    b.start = a.start + hours(1);
    EXPECT_EQ(ns::sequence_run_slug(std::vector{a}), "20250201T070117Z");
    // Two scans give the first and last start joined by _to_; a single scan gives just its own
    // stamp.
    EXPECT_EQ(ns::sequence_run_slug(std::vector{a, b}), "20250201T070117Z_to_20250201T080117Z");
}

}  // namespace
