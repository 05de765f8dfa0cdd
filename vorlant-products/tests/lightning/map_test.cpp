// Lightning maps: the box, the folder, the texts and the files, on LCFA files
// written by netCDF4 and read back with Python's json, Pillow, numpy and pyproj.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "vorlant_products/lightning/map.hpp"
#include "vorlant_products/satellite/goes.hpp"
#include "vorlant_render/layout.hpp"

namespace {

namespace lt = vorlant_products::lightning;
namespace fs = std::filesystem;
using namespace std::chrono;

// Checks the lightning map code on two levels: helper functions on hand-made flashes, and whole
// renders whose PNG and JSON are judged by Python scripts run through the shell. The renders share
// one temporary folder, which fixture_dir() fills on its first call and this destructor removes at
// program exit. Each render test writes to its own "out-" subfolder, so the tests do not depend on
// each other's order. texas_request() gives them a common request to vary, and map_layout() the
// frame in which pixels are compared.
struct Fixture {
    fs::path path;
    ~Fixture() {
        // With an error_code a failed deletion is merely ignored; an exception leaving a
        // destructor would end the program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The inputs are made once, by the static's initialiser, so tests that never call this need no
// Python. If the initialiser throws, the static stays unset and the next call tries again in a new
// folder.
const fs::path& fixture_dir() {
    static const Fixture fixture{[] {
        std::string templ = (fs::temp_directory_path() / "vorlant-glm-map-XXXXXX").string();
        // mkdtemp writes the real name over the six X's in place, so templ holds the path of the
        // created folder from here on.
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        const std::string cmd = std::string(GLM_MAP_PYTHON) + " " + GLM_MAP_SCRIPT + " " + templ + " > " + templ +
                                "/make.log 2>&1";
        // No Fixture exists yet when this throws, so its destructor does not run and the folder
        // stays, with make.log in it to read.
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fixture script failed; see " + templ);
        return fs::path(templ);
    }()};
    return fixture.path;
}

lt::UtcTime at(int h, int m, double s) {
    // 2024-05-02
    const auto day = sys_days{year{2024} / May / 2};
    // Rounded, not cut: 2.000000001 * 1e9 may fall just under 2000000001 as a double, and a plain
    // cast would then lose the nanosecond that the JSON test looks for.
    return lt::UtcTime{day + hours{h} + minutes{m} + nanoseconds{static_cast<std::int64_t>(std::llround(s * 1e9))}};
}

// Latitude comes first here, while the boxes list their longitudes first. Tests that look only at
// positions leave out the time and get the clock's epoch.
lt::GlmFlash flash(double lat, double lon, lt::UtcTime t = {}) {
    lt::GlmFlash f;
    f.lat = lat;
    f.lon = lon;
    f.time_utc = t;
    return f;
}

// The exact refusal text, which both the bounds test and the render failures compare against.
const std::string kBoundsText =
    "bounds must be finite [west,east,south,north] values with south < north and valid latitudes";

// Longitudes wrap into the range above -180 up to and including 180: 190 becomes -170, 540.5 - 720
// gives -179.5, and -180 itself becomes 180. Latitudes are never wrapped, only accepted or
// refused.
TEST(LightningMap, NormalizedBounds) {
    struct Case {
        // Empty when the box has to be refused.
        std::array<double, 4> in;
        std::optional<std::array<double, 4>> out;
    };
    const Case cases[] = {
        {{-130, -60, 20, 55}, std::array<double, 4>{-130, -60, 20, 55}},
        {{190, 360, -90, 90}, std::array<double, 4>{-170, 0, -90, 90}},
        {{-180, 180, 0, 1}, std::array<double, 4>{180, 180, 0, 1}},
        {{540.5, -540, 0, 1}, std::array<double, 4>{-179.5, 180, 0, 1}},
        {{0, 10, 5, 5}, std::nullopt},      // south equal to north
        {{0, 10, 6, 5}, std::nullopt},      // reversed
        {{0, 10, -91, 5}, std::nullopt},    // below the pole
        {{0, 10, 5, 90.5}, std::nullopt},
        {{NAN, 10, 5, 6}, std::nullopt},
        {{0, INFINITY, 5, 6}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = lt::normalized_bounds(c.in[0], c.in[1], c.in[2], c.in[3]);
        if (c.out) {
            ASSERT_TRUE(got) << c.in[0] << " " << c.in[1];
            // Exact comparison works because whole and half degrees have no rounding error in a
            // double.
            EXPECT_EQ(*got, *c.out);
        } else {
            ASSERT_FALSE(got) << c.in[0] << " " << c.in[2] << " " << c.in[3];
            EXPECT_EQ(got.error().message(), kBoundsText);
        }
    }
}

// Each row tries a single flash against a single box, so the result holds either one flash or
// none.
TEST(LightningMap, DomainTest) {
    struct Case {
        std::array<double, 4> bounds;
        lt::GlmFlash flash;
        bool in;
    };
    // A west edge greater than the east edge means a box across the antimeridian: 170 to -170
    // spans 20 degrees, not 340. -180 to 180 normalises to 180 on both sides and must still mean
    // the full circle, not a box of no width. The flash at -179.5 lies in the one-degree gap of
    // its box and is kept all the same.
    const Case cases[] = {
        {{-130, -60, 20, 55}, flash(55, -100), true},  // both latitude ends included
        {{-130, -60, 20, 55}, flash(20, -100), true},
        {{-130, -60, 20, 55}, flash(55.0001, -100), false},
        {{-130, -60, 20, 55}, flash(30, -160), false},  // recorded as 200 E
        {{-130, -60, 20, 55}, flash(30, -130), true},
        {{170, -170, -10, 10}, flash(0, 175), true},   // across the antimeridian
        {{170, -170, -10, 10}, flash(0, -175), true},
        {{170, -170, -10, 10}, flash(0, 0), false},
        {{-179, 180, -90, 90}, flash(0, -179.5), true},  // 359 degrees: every longitude
        {{-179, 180, -90, 90}, flash(-90, 0), true},
        {{-180, 180, -10, 10}, flash(0, 42), true},  // one meridian named from both sides
        {{0, 10, 5, 5}, flash(5, 5), false},         // invalid boxes hold nothing
        {{NAN, 10, 0, 10}, flash(5, 5), false},
    };
    for (const auto& c : cases) {
        const auto got = lt::flashes_in_domain({c.flash}, c.bounds);
        EXPECT_EQ(got.size(), c.in ? 1u : 0u)
            << c.bounds[0] << "," << c.bounds[1] << " lat " << c.flash.lat << " lon " << c.flash.lon;
    }
    // Reading order is kept.
    const auto kept = lt::flashes_in_domain({flash(1, 3), flash(50, 3), flash(2, 1), flash(3, 2)}, {0, 5, 0, 10});
    // The flash at 50 N falls outside the 0 to 10 degree latitudes. The others keep longitudes 3,
    // 1, 2, where a sort by longitude would give 1, 2, 3.
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].lon, 3);
    EXPECT_EQ(kept[1].lon, 1);
    EXPECT_EQ(kept[2].lon, 2);
}

TEST(LightningMap, FolderSlugs) {
    // Letters are lowered, hyphens and digits stay, other characters turn into '_', and
    // underscores at the ends go. So " North Texas!" passes through "_north_texas_" to
    // "north_texas", and "__" leaves nothing, the case the failure test uses for its folder.
    const std::pair<std::string, std::string> cases[] = {
        {" North Texas!", "north_texas"},
        {"__", ""},
        {"Great-Plains 2", "great-plains_2"},
        {"a  b", "a__b"},             // one '_' per character
        {"\tÖsterreich\n", "sterreich"},  // a two-byte letter is one character
        {"Zürich", "z_rich"},
        {"../etc", "etc"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(lt::lightning_domain_slug(in), want) << in;
}

TEST(LightningMap, TimeWindowText) {
    // The later flash is listed first, so the start has to be found as the minimum and not taken
    // from the front. Seconds are dropped, not rounded: 11:58:59 reads 11:58.
    const std::vector<lt::GlmFlash> two{flash(0, 0, at(12, 5, 1)), flash(0, 0, at(11, 58, 59))};
    // A given time replaces the newest flash as the end of the window; with no flashes at all it
    // serves as both ends.
    EXPECT_EQ(lt::lightning_time_window_text(two, at(12, 9, 30)), "11:58-12:09Z");
    EXPECT_EQ(lt::lightning_time_window_text(two, std::nullopt), "11:58-12:05Z");
    EXPECT_EQ(lt::lightning_time_window_text({}, at(12, 9, 30)), "12:09-12:09Z");
    EXPECT_EQ(lt::lightning_time_window_text({}, std::nullopt), "no flashes in domain");
}

TEST(LightningMap, DataJsonFractionsNullsAndNonFiniteBounds) {
    lt::GlmLightningRenderRequest request;
    request.domain = "tx";
    request.domain_label = "Texas \"Panhandle\"";
    // JSON has no NaN, so this edge must come out as null.
    request.bounds = {-105, NAN, 25, 37};
    lt::CollectedGlmFlashes collected;
    // The four times need different fractions: .500 in three digits, .000001 in six, .000000001 in
    // nine, and none for the whole second.
    std::vector<lt::GlmFlash> flashes{flash(30, -100, at(12, 0, 0.5)), flash(31, -99, at(12, 0, 1.000001)),
                                      flash(32, -98, at(12, 0, 2.000000001)), flash(33, -97, at(12, 0, 3))};
    flashes[1].energy_j = 2.5e-13;
    flashes[1].area_m2 = 1e7;
    flashes[0].source_file = "a.nc";
    collected.flashes = flashes;
    // The last time is left unset on purpose, to see it written as null.
    collected.first = flashes[0].time_utc;
    const std::string text = lt::glm_lightning_data_json(request, collected, flashes);
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("\"bounds\": [\n    -105.0,\n    null,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"first\": \"2024-05-02T12:00:00.500Z\""), std::string::npos);
    EXPECT_NE(text.find("\"last\": null"), std::string::npos);
    EXPECT_NE(text.find("\"time_utc\": \"2024-05-02T12:00:01.000001Z\""), std::string::npos);
    EXPECT_NE(text.find("\"time_utc\": \"2024-05-02T12:00:02.000000001Z\""), std::string::npos);
    EXPECT_NE(text.find("\"time_utc\": \"2024-05-02T12:00:03Z\""), std::string::npos);
    // Missing measurements keep their keys with null values, so a reader finds the same fields on
    // every flash.
    EXPECT_NE(text.find("\"energy_j\": null,\n      \"area_m2\": null"), std::string::npos);
    EXPECT_NE(text.find("\"domain_label\": \"Texas \\\"Panhandle\\\"\""), std::string::npos);
}

TEST(LightningMap, DotMarkersAreFilledDiscsOfTheDotColourAndSize) {
    lt::LightningPointOverlay dot;
    dot.x = 12.5;
    dot.y = -4;
    dot.color = {255, 230, 128, 255};
    dot.size = 8;
    const auto m = lt::lightning_dot_marker(dot);
    EXPECT_EQ(m.x, 12.5);
    EXPECT_EQ(m.y, -4);
    // Bytes from the top: alpha FF, blue 128 = 80, green 230 = E6, red 255 = FF.
    EXPECT_EQ(m.color, 0xFF80E6FFu);  // red in the lowest byte
    EXPECT_EQ(m.size, 8u);
    EXPECT_EQ(m.shape, 3);
}

// The base request of the render tests, which change only the fields they are about. Its domain
// name needs cleaning for the folder, so a render also shows that the report keeps the name as
// given.
lt::GlmLightningRenderRequest texas_request(const fs::path& out) {
    lt::GlmLightningRenderRequest r;
    r.data_dir = fixture_dir() / "glm";
    r.domain = " North Texas!";
    r.domain_label = "North Texas";
    r.out_dir = out;
    r.bounds = {-104, -94, 28, 36};
    r.max_age_min = 30;
    r.width = 640;
    r.height = 480;
    r.high_speed_png = 1;
    return r;
}

// The layout of a 640 x 480 lightning map, whose frame the checks read.
vorlant_render::render::RenderLayout map_layout() {
    // These arguments have to agree with the layout the renderer itself uses, and 640 by 480 with
    // the size in texas_request(). If they drift apart, the pixel checks look at the wrong part of
    // the image.
    return vorlant_render::render::compute_layout(
        640, 480, false, true,
        vorlant_render::presentation::RenderPresentation::for_mode_with_style(
            vorlant_render::presentation::ProductVisualMode::OverlayAnalysis,
            vorlant_render::presentation::StaticPlotStyle::from_env()),
        vorlant_render::request::ChromeScale::Auto{1500, 1300, 1.0f, 2.4f});
}

TEST(LightningMap, RendersTheBoxWithItsFilesAndReport) {
    const fs::path out = fixture_dir() / "out-render";
    const auto got = lt::render_glm_lightning_map(texas_request(out));
    ASSERT_TRUE(got) << got.error().message();
    const auto& r = *got;
    // Both files start 12:00:00 (file names); offsets 0.5 to 19.5 s.
    const fs::path folder = out / "lightning" / "north_texas" / "20240502T1200Z" / "raw";
    // The path runs from the cleaned domain name to a stamp with the files' start time to the
    // minute.
    EXPECT_EQ(r.png_path, folder / "glm_flashes.png");
    EXPECT_EQ(r.data_json_path, folder / "glm_flashes.json");
    EXPECT_EQ(r.domain, " North Texas!");
    EXPECT_EQ(r.flash_count_total, 6u);
    EXPECT_EQ(r.flash_count_in_domain, 5u);  // not the one at 200 E
    EXPECT_EQ(r.flash_count_drawn, 5u);
    EXPECT_EQ(r.n_files, 2u);
    EXPECT_EQ(r.data_dir, fixture_dir() / "glm");
    ASSERT_TRUE(r.time_window.first && r.time_window.last);
    // netCDF4 packs the offsets to 16-bit steps of 0.38 ms.
    EXPECT_NEAR(duration<double>(*r.time_window.first - at(12, 0, 0.5)).count(), 0.0, 4e-4);
    // The tolerance of 0.4 ms is just over one packing step, so exact equality is not asked for.
    EXPECT_NEAR(duration<double>(*r.time_window.last - at(12, 0, 19.5)).count(), 0.0, 4e-4);
    EXPECT_GE(r.timing.total_ms, r.timing.render_ms);
    const std::string cmd = std::string(GLM_MAP_PYTHON) + " " + GLM_MAP_CHECK + " " + r.data_json_path.string() + " " +
                            r.png_path.string() + " 640 480 5 > " + (out / "check.log").string() + " 2>&1";
    // EXPECT and not ASSERT, so the log is still read and shown after a failed check.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "see " << (out / "check.log");
    std::ifstream log(out / "check.log");
    std::stringstream ss;
    ss << log.rdbuf();
    EXPECT_NE(ss.str().find("energy nulls 2"), std::string::npos) << ss.str();  // the second file has no energy
}

TEST(LightningMap, EveryDotShowsOnTheWhiteMap) {
    // Before, the newest flashes were drawn in the ramp's white on the white
    // map and could not be seen at all.
    const fs::path out = fixture_dir() / "out-ages";
    // The same box is drawn twice, with flashes and without, so that what differs inside the frame
    // can be put down to the dots.
    auto with = texas_request(out / "with");
    with.data_dir = fixture_dir() / "ages";
    auto without = texas_request(out / "without");
    without.data_dir = fixture_dir() / "ages_none";
    const auto a = lt::render_glm_lightning_map(with);
    const auto b = lt::render_glm_lightning_map(without);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->flash_count_in_domain, 4u);
    // A flash in this second map would draw a dot of its own and spoil the comparison.
    ASSERT_EQ(b->flash_count_in_domain, 0u);
    // Only the frame is compared: the texts above it name the counts.
    const auto layout = map_layout();
    // Oldest first, as make_glm_map.py writes them; the box's Lambert cone,
    // fitted to its latitudes as every product map's is.
    const std::string cmd = fmt::format(
        "{} {} {} {} {} {} {} {} '+proj=lcc +lat_1=30 +lat_2=34 +lat_0=39 +lon_0=-99 +R=6370000' "
        "34.5,-96 30.5,-97 33.5,-101 32,-99 > {} 2>&1",
        GLM_MAP_PYTHON, GLM_DOTS_CHECK, a->png_path.string(), b->png_path.string(), layout.map_x, layout.map_y,
        layout.map_x + layout.map_width, layout.map_y + layout.map_height, (out / "check.log").string());
    // The status is kept until the log has been read, so a failure prints what the script said.
    const int status = std::system(cmd.c_str());
    std::ifstream log(out / "check.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_EQ(status, 0) << text.str();
}

TEST(LightningMap, PolarBoxesOnAPolarMap) {
    // Before, a box round a pole was drawn on the fixed Lambert 30/60 N cone
    // as one meridian: no basemap, and every flash counted as drawn in one
    // dot at the frame's corner.
    struct Row {
        const char* name;
        std::array<double, 4> bounds;
        // Names both the input folder in the fixture and the output folder of the row.
        const char* folder;
        // Quoted in the shell command, since its spaces must not split it into several arguments.
        const char* proj;
        // Latitude,longitude pairs. They go into the command unquoted, so each pair becomes an
        // argument of its own.
        const char* flashes;  // oldest first
    };
    const Row rows[] = {
        {"north of 60 N", {-180, 180, 60, 90}, "arctic", "+proj=stere +lat_0=90 +lat_ts=71 +lon_0=0 +R=6370000",
         "78,-150 73,35 85,179 70,-40"},
        {"south of 60 S", {-180, 180, -90, -60}, "antarctic", "+proj=stere +lat_0=-90 +lat_ts=-71 +lon_0=0 +R=6370000",
         "-62,-150 -75,20 -80,120 -62,-40"},
    };
    const auto layout = map_layout();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both rows keep the domain name of texas_request(), so without a folder per row their
        // maps could land on the same path.
        const fs::path out = fixture_dir() / "out-polar" / row.folder;
        auto with = texas_request(out / "with");
        with.bounds = row.bounds;
        with.data_dir = fixture_dir() / row.folder;
        // Copied after the bounds are set, so the two requests differ only in their input and
        // output folders.
        auto without = with;
        without.out_dir = out / "without";
        without.data_dir = fixture_dir() / "polar_none";
        const auto a = lt::render_glm_lightning_map(with);
        const auto b = lt::render_glm_lightning_map(without);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->flash_count_drawn, 4u);
        ASSERT_EQ(b->flash_count_in_domain, 0u);
        // Each flash a dot where pyproj's polar stereographic projection puts
        // it; the map without flashes shows its basemap.
        const std::string cmd = fmt::format(
            "{} {} {} {} {} {} {} {} '{}' {} > {} 2>&1 && {} -c \"import sys, numpy as np; from PIL import Image; "
            "m = np.asarray(Image.open(sys.argv[1]).convert('RGBA'))[{}:{}, {}:{}]; "
            "share = np.any(m != 255, axis=2).mean(); print('basemap', share); sys.exit(int(share < 0.01))\" {} >> {} 2>&1",
            GLM_MAP_PYTHON, GLM_DOTS_CHECK, a->png_path.string(), b->png_path.string(), layout.map_x, layout.map_y,
            layout.map_x + layout.map_width, layout.map_y + layout.map_height, row.proj, row.flashes,
            (out / "check.log").string(), GLM_MAP_PYTHON, layout.map_y + 8, layout.map_y + layout.map_height - 8,
            layout.map_x + 8, layout.map_x + layout.map_width - 8, b->png_path.string(), (out / "check.log").string());
        // The second script runs only if the dot check passes, and appends to the same log. It
        // fails when under 1 % of the pixels differ from white, looking 8 pixels inside the frame
        // so that the border does not count as basemap. Its slices take rows (y) before columns
        // (x).
        const int status = std::system(cmd.c_str());
        std::ifstream log(out / "check.log");
        std::stringstream text;
        text << log.rdbuf();
        EXPECT_EQ(status, 0) << text.str();
    }
}

// The cases go in the order in which a render meets them: no folder, a folder that cannot be
// listed, no files in it, and last a box that is refused.
TEST(LightningMap, Failures) {
    const fs::path out = fixture_dir() / "out-fail";
    auto r = texas_request(out);
    r.data_dir = fixture_dir() / "absent";
    auto missing = lt::render_glm_lightning_map(r);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "GLM data dir not found: " + r.data_dir.string());
    EXPECT_FALSE(fs::exists(out));  // nothing made before the directory test

    // A regular file passes the existence test and fails in the listing.
    r.data_dir = fixture_dir() / "glm" / "OR_GLM-L2-LCFA_G16_s20241231200000_e20241231200200_c20241231200210.nc";
    auto file = lt::render_glm_lightning_map(r);
    ASSERT_FALSE(file);
    // Built from the error code, so the system's own wording is compared and not a copy of it.
    EXPECT_EQ(file.error().message(), std::error_code(ENOTDIR, std::generic_category()).message());

    r.data_dir = fixture_dir() / "empty";
    auto empty = lt::render_glm_lightning_map(r);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "no .nc GLM files found in " + r.data_dir.string());

    // Invalid bounds fail after the output folder exists; no map is drawn.
    r = texas_request(out);
    r.domain = "__";
    // The first entry must name its type: the element type of the list is deduced from it, and the
    // bare braces after it follow.
    for (const std::array<double, 4> bad : {std::array<double, 4>{-104, -94, 30, 30}, {-104, -94, 30, 91},
                                            {NAN, -94, 28, 36}}) {
        r.bounds = bad;
        auto got = lt::render_glm_lightning_map(r);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), kBoundsText);
    }
    // The empty slug puts the stamp folder straight under "lightning".
    const fs::path folder = out / "lightning" / "20240502T1200Z" / "raw";
    // The stamp in this path comes from the input files, so they were found before the box was
    // refused.
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(folder / "glm_flashes.png"));
}

}  // namespace
