// GLM flashes from LCFA files written by netCDF4, and the bounds filter.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "abi_fixtures.hpp"
#include "vorlant_products/lightning/glm.hpp"

namespace {

namespace lt = vorlant_products::lightning;
namespace fs = std::filesystem;

const char* const kNamed = "OR_GLM-L2-LCFA_G16_s20241231200000_e20241231200200_c20241231200210.nc";

TEST(GlmFlashes, CollectsInFileOrderWithNetcdf4Times) {
    const fs::path dir = abi_fixtures::dir() / "glm";
    auto got = lt::collect_glm_lightning_flashes(dir);
    ASSERT_TRUE(got) << got.error().message;
    // "OR_..." sorts before "flashes.nc"; the NaN latitude is dropped.
    ASSERT_EQ(got->flashes.size(), 5u);
    EXPECT_EQ(got->n_files, 2u);
    std::vector<std::int64_t> want;
    for (const char* name : {kNamed, "flashes.nc"}) {
        const auto t = abi_fixtures::read_raw<std::int64_t>(dir / (std::string(name) + ".times.i64"));
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (std::string(name) == kNamed && i == 2) continue;  // the NaN latitude
            want.push_back(t[i]);
        }
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
        // netCDF4 unpacks in f32; the offsets here are unpacked in f64.
        EXPECT_NEAR(static_cast<double>(got->flashes[i].time_utc.time_since_epoch().count()),
                    static_cast<double>(want[i]), 2000.0)
            << i;
    }
    const auto& first = got->flashes[0];
    EXPECT_EQ(first.source_file, kNamed);
    EXPECT_DOUBLE_EQ(first.lat, 30.0);
    // An unsigned offset of 8 s is 8 s (as signed bits it would read -17 s).
    const auto start_ns = got->flashes[1].time_utc.time_since_epoch().count();  // offset ~0 s
    EXPECT_NEAR(static_cast<double>(first.time_utc.time_since_epoch().count() - start_ns), 8e9, 1e5);
    EXPECT_DOUBLE_EQ(got->flashes[1].lon, -160.0);  // 200 wrapped
    ASSERT_TRUE(first.energy_j && first.area_m2);
    EXPECT_GT(*first.area_m2, 1e6);
    const auto& untimed = got->flashes[3];
    EXPECT_EQ(untimed.source_file, "flashes.nc");
    EXPECT_FALSE(untimed.energy_j);  // no energy variable in that file
    EXPECT_TRUE(untimed.area_m2);
    ASSERT_TRUE(got->first && got->last);
    EXPECT_EQ(*got->first, got->flashes[1].time_utc);
    EXPECT_EQ(*got->last, got->flashes[4].time_utc);  // 12:01:00.5 + 4 s
}

TEST(GlmFlashes, DirectoryErrors) {
    const fs::path base = abi_fixtures::dir() / "glm-errors";
    fs::create_directories(base / "text");
    std::ofstream(base / "text" / "notes.txt") << "x";
    std::ofstream(base / "text" / ".nc") << "x";
    auto none = lt::collect_glm_flashes(base / "text");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no .nc GLM files found in " + (base / "text").string());
    EXPECT_FALSE(lt::collect_glm_flashes(base / "absent"));
    // A damaged file ends the collection with the reader's error.
    fs::create_directories(base / "bad");
    std::ofstream(base / "bad" / "GLM.NC") << "not hdf5";
    auto bad = lt::collect_glm_flashes(base / "bad");
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().message.empty());
    // Files without flash variables: one error names all a file lacks (it
    // named the first alone, and a hand-made file took one try per variable).
    fs::create_directories(base / "nolat");
    fs::copy_file(abi_fixtures::dir() / "direct.h5", base / "nolat" / "x.nc");
    const std::string holds =
        " (a GLM LCFA file holds flash_lat, flash_lon and flash_frame_time_offset_of_first_event)";
    const fs::path lacking = abi_fixtures::dir() / "glm-lacking";
    const std::pair<fs::path, std::string> absent[] = {
        {base / "nolat", "variables not found in " + (base / "nolat" / "x.nc").string() +
                             ": flash_lat, flash_lon, flash_frame_time_offset_of_first_event" + holds},
        {lacking, "variables not found in " +
                      (lacking / "OR_GLM-L2-LCFA_G16_s20241231200000_e20241231200200_c20241231200210.nc").string() +
                      ": flash_lon, flash_frame_time_offset_of_first_event" + holds},
    };
    for (const auto& [dir, message] : absent) {
        auto got = lt::collect_glm_flashes(dir);
        ASSERT_FALSE(got) << dir;
        EXPECT_EQ(got.error().message, message);
    }
    auto opt = lt::read_optional_f64(base / "nolat" / "x.nc", "flash_energy", 3);
    ASSERT_TRUE(opt);
    EXPECT_EQ(opt->size(), 3u);
    EXPECT_TRUE(std::isnan((*opt)[0]));
}

TEST(GlmFlashes, PackingAttributesWrittenAsTextAreRefused) {
    // A scale_factor written as text was taken for 1 and an add_offset for
    // 0: the flashes 0.5 s and 4 s into the file were dated 4 h 0 min 13 s
    // and 6 h 33 min 8 s into it (and 5 s late), and drawn.
    for (const char* attribute : {"scale_factor", "add_offset"}) {
        const fs::path dir = abi_fixtures::dir() / "glm-text-packing" / attribute;
        auto got = lt::collect_glm_flashes(dir);
        ASSERT_FALSE(got) << attribute << ": " << got->flashes.size() << " flashes";
        EXPECT_EQ(got.error().message, fmt::format("attribute {} of flash_frame_time_offset_of_first_event in {} is not "
                                                   "a number, so its values cannot be unpacked",
                                                   attribute, (dir / kNamed).string()));
    }
}

TEST(GlmFlashes, DefaultDirectory) {
    using Env = vorlant_base::MapEnvironment;
    const std::pair<Env, fs::path> cases[] = {
        {Env{{"HOME", "/h"}}, "/h/flashyard/data/glm"},
        {Env{{"USERPROFILE", "/u"}, {"HOME", "/h"}}, "/u/flashyard/data/glm"},
        {Env{{"KZB_GLM_DIR", "/k"}, {"HOME", "/h"}}, "/k"},
        // Set but empty still names the directory: the working one.
        {Env{{"VORLANT_GLM_DIR", ""}, {"KZB_GLM_DIR", "/k"}, {"HOME", "/h"}}, ""},
        {Env{}, "glm"},
    };
    for (const auto& [env, want] : cases) EXPECT_EQ(lt::default_glm_data_dir(env), want);
}

TEST(GlmFlashes, BoundsFilter) {
    auto flash = [](double lat, double lon) {
        lt::GlmFlash f;
        f.lat = lat;
        f.lon = lon;
        return f;
    };
    struct Case {
        double w, e, s, n;
        std::vector<double> kept_lons;
    };
    const std::vector<double> lons = {175, -175, 0, 180, -180, 90};
    const Case cases[] = {
        {170, -170, -10, 10, {175, -175, 180, -180}},
        {-180, 180, -10, 10, {175, -175, 0, 180, -180, 90}},  // one meridian from both sides: all
        {-180, 179.5, -10, 10, {175, -175, 0, 180, -180, 90}},
        {0, 90, -10, 10, {0, 90}},
        {10, 10, -10, 10, {}},
        {-180, 180, 10, -10, {}},  // south above north keeps nothing
    };
    for (const auto& c : cases) {
        std::vector<lt::GlmFlash> in;
        for (double l : lons) in.push_back(flash(0.0, l));
        in.push_back(flash(NAN, 0.0));
        in.push_back(flash(20.0, 0.0));
        const auto kept = lt::keep_flashes_in_bounds(in, c.w, c.e, c.s, c.n);
        std::vector<double> got;
        for (const auto& f : kept) got.push_back(f.lon);
        EXPECT_EQ(got, c.kept_lons) << c.w << " " << c.e;
    }
}

}  // namespace

namespace {

TEST(GlmOverlays, PositionsEqualPyprojLccAndRowsOfColourAndSize) {
    const auto pts = abi_fixtures::read_raw<double>(abi_fixtures::dir() / "overlay_points.f64");
    const auto xy = abi_fixtures::read_raw<double>(abi_fixtures::dir() / "overlay_xy.f64");
    ASSERT_EQ(pts.size(), xy.size());
    const auto proj = vorlant_render::projection::LambertConformal::make(30, 60, -95, 38.5);
    const lt::UtcTime ref{std::chrono::seconds{1714651200}};
    std::vector<lt::GlmFlash> flashes;
    for (std::size_t i = 0; i < pts.size() / 2; ++i) {
        lt::GlmFlash f;
        f.lat = pts[2 * i];
        f.lon = pts[2 * i + 1];
        f.time_utc = ref;  // all of age 0: the order stays
        flashes.push_back(f);
    }
    const auto dots = lt::lightning_point_overlays(flashes, ref, proj, 30.0);
    ASSERT_EQ(dots.size(), flashes.size());
    for (std::size_t i = 0; i < dots.size(); ++i) {
        EXPECT_NEAR(dots[i].x, xy[2 * i], 1e-3) << i;
        EXPECT_NEAR(dots[i].y, xy[2 * i + 1], 1e-3) << i;
        EXPECT_EQ(dots[i].style, 2);
        EXPECT_TRUE(dots[i].visible);
    }
    // Colour by age (max 20 min) and size by area.
    struct Row {
        double age_s;
        std::optional<double> area;
        std::array<std::uint8_t, 4> color;
        std::uint32_t size;
    };
    const Row rows[] = {
        {0, std::nullopt, {255, 255, 255, 255}, 4},
        {-60, 1e6, {255, 255, 255, 255}, 4},     // future flashes count as age 0
        {300, 1e9, {255, 230, 128, 255}, 12},    // f = 0.25
        {450, 1e12, {255, 195, 88, 255}, 12},    // f = 0.375: halfway along the second segment
        {600, 31622776.6, {255, 160, 48, 255}, 8},  // 10^7.5 m2
        {3600, 1.0, {163, 8, 21, 255}, 4},       // beyond the max age
    };
    std::vector<lt::GlmFlash> aged;
    for (const auto& r : rows) {
        lt::GlmFlash f;
        f.lat = 40;
        f.lon = -95;
        f.area_m2 = r.area;
        f.time_utc = ref - std::chrono::milliseconds(static_cast<std::int64_t>(r.age_s * 1000));
        aged.push_back(f);
    }
    const auto got = lt::lightning_point_overlays(aged, ref, proj, 20.0);
    // Oldest first; the two of age 0 keep their order at the end.
    const std::size_t order[] = {5, 4, 3, 2, 0, 1};
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(got[k].color, rows[order[k]].color) << k;
        EXPECT_EQ(got[k].size, rows[order[k]].size) << k;
    }
}

}  // namespace
