// The summary overlay: titles, locator, box mode, small pages, failures,
// formats and colours, table positions; both tables' shared values.

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "pellorin/render/compositor.hpp"
#include "columns.hpp"
#include "vorlant_render/text_notes.hpp"
#include "vorlant_sounding/bridge.hpp"
#include "vorlant_sounding/native_table.hpp"

namespace {

namespace bridge = vorlant_sounding::bridge;
namespace nt = vorlant_sounding::native_table;
namespace comp = pellorin::render::compositor;
using vorlant_render::RgbaImage;

bridge::SoundingColumn supercell_column() {
    bridge::SoundingColumn c = sounding_test::column_of(pellorin_test::supercell());
    c.metadata.station_id = "WK82";
    c.metadata.latitude_deg = 35.0;
    c.metadata.longitude_deg = -97.0;
    return c;
}

const bridge::NativeSounding& supercell() {
    static const bridge::NativeSounding s = bridge::NativeSounding::from_column(supercell_column()).value();
    return s;
}

using Px = std::array<int, 4>;
Px at(const RgbaImage& img, int x, int y) {
    const auto c = img.pixel(x, y);
    return {c.r, c.g, c.b, c.a};
}
Px of(nt::Color c) { return {int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF), int(c >> 24)}; }
int count(const RgbaImage& img, int x0, int x1, int y0, int y1, Px c) {
    int n = 0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) n += at(img, x, y) == c;
    return n;
}

RgbaImage overlaid(const bridge::SoundingMetadata& m) {
    const auto& s = supercell();
    RgbaImage page(2400, 1800);
    page.bytes() = comp::render_full_sounding_rgba(s.profile, s.params);
    nt::draw_overlay(page, s.profile, s.params, s.sb_ecape, s.ml_ecape, s.mu_ecape, m);
    return page;
}

TEST(Overlay, Titles) {
    EXPECT_EQ(nt::overlay_title("", ""), "vorlant Sounding Analysis");
    EXPECT_EQ(nt::overlay_title("  ABC1 ", ""), "vorlant Sounding Analysis - ABC1");
    EXPECT_EQ(nt::overlay_title("", " 2026-05-20T00Z"), "vorlant Sounding Analysis - 2026-05-20T00Z");
    EXPECT_EQ(nt::overlay_title("KOUN", "00Z"), "vorlant Sounding Analysis - KOUN - 00Z");
}

TEST(Overlay, LocatorOfAPointSample) {
    // 35 N 97 W without radii: half_lat 1.25, half_lon 1.25·(480/466)/cos 35° = 1.5718.
    const nt::LocatorExtent e = nt::locator_extent(35.0, -97.0, 0.0, 0.0);
    EXPECT_NEAR(e.lat_min, 33.75, 1e-12);
    EXPECT_NEAR(e.lat_max, 36.25, 1e-12);
    EXPECT_NEAR(e.lon_min, -98.5718, 1e-4);
    EXPECT_NEAR(e.lon_max, -95.4282, 1e-4);
    EXPECT_EQ(nt::project(e, -97.0, 35.0), (std::pair{1428, 343}));
    bridge::SoundingMetadata m;
    m.latitude_deg = 35.0;
    m.longitude_deg = -97.0;
    const RgbaImage img = overlaid(m);
    EXPECT_EQ(at(img, 1428, 343), of(nt::palette::kRed));
    EXPECT_EQ(at(img, 1428 + 12, 343), of(nt::palette::kValue));  // the ring
    EXPECT_EQ(at(img, 1428 - 18, 343), of(nt::palette::kValue));  // the cross-hair
    // Graticule step 1.0 (span 3.14): the line of 35 N runs through the map at row 343.
    EXPECT_EQ(at(img, 1200, 343), of(nt::palette::kSeparator));
    EXPECT_EQ(count(img, 1188, 1667, 110, 575, of(nt::palette::kOrange)), 0);  // no box
    // Near the pole the window is clamped: lat 88 has lat_max 89.
    EXPECT_EQ(nt::locator_extent(88.0, 10.0, 0.0, 0.0).lat_max, 89.0);
}

TEST(Overlay, BoxMode) {
    bridge::SoundingMetadata m;
    m.latitude_deg = 35.0;
    m.longitude_deg = -97.0;
    m.box_radius_lat_deg = 0.25;
    m.box_radius_lon_deg = 0.3;
    const RgbaImage img = overlaid(m);
    EXPECT_GT(count(img, 1188, 1667, 110, 575, of(nt::palette::kOrange)), 100);  // the footprint
    // Box_Mean without radii: box mode, but no rectangle.
    bridge::SoundingMetadata n;
    n.latitude_deg = 35.0;
    n.longitude_deg = -97.0;
    n.sample_method = "Box_Mean";
    EXPECT_EQ(count(overlaid(n), 1188, 1667, 110, 575, of(nt::palette::kOrange)), 0);
    // No position: the whole locator panel is left as the page drew it.
    const auto& s = supercell();
    bridge::SoundingMetadata none;
    auto profile = s.profile;
    profile.station.lat = NAN;
    RgbaImage page(2400, 1800);
    page.bytes() = comp::render_full_sounding_rgba(s.profile, s.params);
    const RgbaImage first = page;
    nt::draw_overlay(page, profile, s.params, s.sb_ecape, s.ml_ecape, s.mu_ecape, none);
    for (int y = 44; y <= 603; y += 7)
        for (int x = 1176; x <= 1679; x += 5) ASSERT_EQ(at(page, x, y), at(first, x, y)) << x << " " << y;
}

TEST(Overlay, SmallPagesJpegAndFailures) {
    const auto& s = supercell();
    for (auto [w, h] : {std::pair{2399u, 1800u}, std::pair{2400u, 1799u}}) {
        RgbaImage img(w, h, {1, 2, 3, 255});
        img.set_pixel(7, 7, {200, 100, 50, 255});
        const auto png = nt::encode_png(img).value();
        const auto out = nt::replace_title_and_table(png, s.profile, s.params, s.sb_ecape, s.ml_ecape, s.mu_ecape,
                                                     s.metadata);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(nt::decode_png(*out).value(), img) << w << "x" << h;
    }
    // JPEG bytes (a valid image of another format) are refused as an image error.
    const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1,
                                            0, 0, 0xFF, 0xD9};
    const auto bad = nt::replace_title_and_table(jpeg, s.profile, s.params, s.sb_ecape, s.ml_ecape, s.mu_ecape,
                                                 s.metadata);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().get_if<vorlant_sounding::error::SoundingBridgeError::Image>());
    // A header announcing more than 512 MiB is refused before anything is decoded.
    RgbaImage tiny(1, 1);
    auto big = nt::encode_png(tiny).value();
    big[16] = 0x00, big[17] = 0x00, big[18] = 0x40, big[19] = 0x00;  // width 16384
    big[20] = 0x00, big[21] = 0x00, big[22] = 0x40, big[23] = 0x00;  // height 16384: 1 GiB of RGBA
    std::uint32_t crc = 0xFFFFFFFFu;  // the IHDR chunk's CRC-32 over its type and data
    for (int i = 12; i < 29; ++i) {
        crc ^= big[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    for (int i = 0; i < 4; ++i) big[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    const auto refused = nt::decode_png(big);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("memory limit"), std::string::npos);

    // An overlay that fails leaves the first pass, encoded alone.
    const auto first = [&] { return comp::render_full_sounding_rgba(s.profile, s.params); };
    const auto expected = comp::render_full_sounding(s.profile, s.params);
    const auto failing = bridge::finish_page(first, [](RgbaImage& page) -> bridge::BridgeResult<void> {
        page.set_pixel(0, 0, {1, 1, 1, 255});
        return std::unexpected(vorlant_sounding::error::SoundingBridgeError::Image{"no"});
    });
    EXPECT_EQ(failing, expected);
    const auto throwing = bridge::finish_page(first, [](RgbaImage& page) -> bridge::BridgeResult<void> {
        page.set_pixel(0, 0, {1, 1, 1, 255});
        throw std::runtime_error("broken");
    });
    EXPECT_EQ(throwing, expected);
}

TEST(Overlay, FormatsAndColourScales) {
    EXPECT_EQ(nt::fmt_unit(NAN, "J/kg", 0), "--");
    EXPECT_EQ(nt::fmt_unit(INFINITY, "m", 1), "--");
    EXPECT_EQ(nt::fmt_unit(1234.4, "J/kg", 0), "1234 J/kg");
    EXPECT_EQ(nt::fmt_unit(1.5, "in", 2), "1.50 in");
    EXPECT_EQ(nt::fmt_unit(1.5, "in", 3), "1.50 in");
    EXPECT_EQ(nt::fmt_unit(-3.04, "C", 1), "-3.0 C");
    using namespace nt::palette;
    struct Case {
        nt::Color (*scale)(double);
        double v;
        nt::Color colour;
    };
    const Case cases[] = {
        {nt::scales::cin, -49, kGreen},       {nt::scales::cin, -50, kOrange},   {nt::scales::cin, -100, kRed},
        {nt::scales::cin, NAN, kDim},         {nt::scales::cape, 1000, kYellow}, {nt::scales::cape, 999.9, kValue},
        {nt::scales::cape, 2500, kOrange},    {nt::scales::cape, 4000, kRed},    {nt::scales::lapse, 6.5, kYellow},
        {nt::scales::lapse, NAN, kDim},       {nt::scales::srh, 75, kYellow},    {nt::scales::srh, 300, kRed},
        {nt::scales::shear, 40, kYellow},     {nt::scales::shear, 59.9, kYellow}, {nt::scales::shear, 60, kRed},
        {nt::scales::composite, 1, kYellow},  {nt::scales::composite, 2, kOrange}, {nt::scales::scp, 4, kOrange},
        {nt::scales::scp, 8, kRed},           {nt::scales::ship, 1, kYellow},    {nt::scales::ship, 2, kRed},
        {nt::scales::ship, 0.5, kValue},
    };
    for (const Case& c : cases) EXPECT_EQ(c.scale(c.v), c.colour) << c.v;
}

TEST(Overlay, WindLinesFollowTheStormMotionRows) {
    nt::TableData d;
    d.storm_motions = {{"A", 1, 1}, {"B", 1, 1}, {"C", 1, 1}, {"D", 1, 1}};
    const auto ink_rows = [](const nt::TableData& data, int y0, int y1) {
        RgbaImage img(2400, 1800);
        nt::draw_table(img, data);
        return count(img, 20, 130, y0, y1, of(nt::palette::kHeading));
    };
    EXPECT_GT(ink_rows(d, 1696, 1720), 0);  // "1km wind" at 1696
    d.storm_motions.clear();
    EXPECT_GT(ink_rows(d, 1512, 1536), 0);  // and at 1512 without rows
    EXPECT_EQ(ink_rows(d, 1696, 1720), 0);
}

TEST(Overlay, BothTablesShareTheirComposites) {
    const auto& s = supercell();
    const auto mine = comp::build_param_table(s.profile, s.params);
    const auto overlay = nt::table_data(s.profile, s.params, s.sb_ecape, s.ml_ecape, s.mu_ecape);
    EXPECT_EQ(mine.wndg, overlay.wndg);
    EXPECT_EQ(mine.dcp, overlay.dcp);
    EXPECT_EQ(mine.esp, overlay.esp);
    EXPECT_EQ(mine.mmp, overlay.mmp);
    EXPECT_TRUE(std::isfinite(overlay.wndg) && std::isfinite(overlay.dcp) && std::isfinite(overlay.mmp));
    EXPECT_EQ(mine.dgz_rh, overlay.dgz_relh);
    EXPECT_EQ(mine.lcl_temp, overlay.lcl_temp);
    // The overlay's parcel rows carry the sounding's own ECAPE; the page's table has none.
    EXPECT_EQ(overlay.parcels[1].name, "Mixed-Layer");
    EXPECT_EQ(overlay.parcels[1].ecape, s.ml_ecape.ecape);
    EXPECT_TRUE(std::isnan(mine.parcels[1].ecape));
    EXPECT_EQ(overlay.shears[2].srh, mine.shear_rows[2].srh);
    EXPECT_EQ(overlay.lapse_rates[4].name, "850-500 mb");
    EXPECT_TRUE(std::isnan(overlay.sig_svr) && std::isnan(overlay.lhp));
    // The shear row of an effective layer that was not found keeps its name.
    const auto row = nt::shear_row(s.profile, s.params, "Eff Inflow", NAN, 700.0, 0.0, 3000.0);
    EXPECT_EQ(row.name, "Eff Inflow");
    EXPECT_TRUE(std::isnan(row.srh) && std::isnan(row.mean_spd) && std::isnan(row.sr_wind_dir));
}

TEST(Overlay, FinishedPage) {
    const auto png = supercell().render_full_png();
    const RgbaImage page = nt::decode_png(png).value();
    ASSERT_EQ(page.width(), 2400u);
    EXPECT_EQ(at(page, 10, 43), of(nt::palette::kRule));
    EXPECT_EQ(at(page, 1428, 343), of(nt::palette::kRed));  // the station's marker
    EXPECT_EQ(at(page, 1119, 1300), of(nt::palette::kSeparator));
}

TEST(Overlay, LongitudeFrom0To360) {
    // Before, 263 (97 W counted eastward) gave a window on 261.4-264.6 E, where
    // the basemap (on -180..180) has nothing: the map stayed empty.
    const auto locator = [](const RgbaImage& img) {
        std::vector<Px> out;
        for (int y = 44; y <= 603; ++y)
            for (int x = 1176; x <= 1679; ++x) out.push_back(at(img, x, y));
        return out;
    };
    bridge::SoundingMetadata west;
    west.latitude_deg = 35.0;
    west.longitude_deg = -97.0;
    const RgbaImage expected = overlaid(west);
    EXPECT_GT(count(expected, 1188, 1667, 110, 575, of(nt::palette::kBasemapThin)), 200);
    bridge::SoundingMetadata east = west;
    east.longitude_deg = 263.0;
    const RgbaImage got = overlaid(east);
    EXPECT_EQ(at(got, 1428, 343), of(nt::palette::kRed));  // the marker in the middle
    EXPECT_TRUE(locator(got) == locator(expected));
    // The same from the profile's station record.
    const auto& s = supercell();
    auto profile = s.profile;
    profile.station.lat = 35.0;
    profile.station.lon = 263.0;
    RgbaImage page(2400, 1800);
    page.bytes() = comp::render_full_sounding_rgba(s.profile, s.params);
    nt::draw_overlay(page, profile, s.params, s.sb_ecape, s.ml_ecape, s.mu_ecape, {});
    EXPECT_TRUE(locator(page) == locator(expected));
}

// The texts of the finished page of a column at 35 N 97 W.
std::vector<vorlant_render::text::NotedText> page_texts(const pellorin_test::Levels& levels) {
    bridge::SoundingColumn column = sounding_test::column_of(levels);
    column.metadata.latitude_deg = 35.0;
    column.metadata.longitude_deg = -97.0;
    const auto sounding = bridge::NativeSounding::from_column(column).value();
    vorlant_render::text::TextNotes notes;
    (void)sounding.render_full_png();
    return notes.texts();
}

TEST(Overlay, NcapeSaysItsUnitAndWhatZeroMeans) {
    // NCAPE was printed with two decimals and no unit, and 0.00 where its
    // integral is negative (clamped) without a word. The supercell's integral
    // is negative for every parcel; with its air 10 K drier above 1.5 km it
    // is positive (test_sounding_refs.py holds both against numpy).
    const std::string note = "NCAPE 0: the air drawn in costs no buoyancy (its integral is below 0)";
    pellorin_test::Levels dry = pellorin_test::supercell();
    for (std::size_t i = 0; i < dry.td.size(); ++i) {
        if (dry.h[i] > 1500.0) dry.td[i] -= 10.0;
    }
    struct Case {
        const char* name;
        pellorin_test::Levels levels;
        bool noted;
    };
    for (const Case& c : {Case{"supercell", pellorin_test::supercell(), true}, Case{"dry aloft", dry, false}}) {
        int units = 0, notes = 0, decimals = 0;
        for (const auto& t : page_texts(c.levels)) {
            if (t.panel != "parcels, motions and lapse rates") continue;
            units += t.text == "J/kg";
            notes += t.text == note;
            decimals += t.text.find('.') != std::string::npos && t.ink.top > 1290 && t.ink.bottom < 1440;
        }
        EXPECT_EQ(units, 6) << c.name;  // ECAPE, NCAPE, CAPE, 3CAPE, 6CAPE, CINH
        EXPECT_EQ(notes, c.noted ? 1 : 0) << c.name;
        EXPECT_EQ(decimals, 0) << c.name;  // every parcel row's number a whole J/kg or m
    }
}

std::string describe(const vorlant_render::text::NotedText& t) {
    return "\"" + t.text + "\" (" + t.panel + ") [" + std::to_string(t.ink.left) + "," + std::to_string(t.ink.right) +
           ")x[" + std::to_string(t.ink.top) + "," + std::to_string(t.ink.bottom) + ")";
}

// The levels of l from pressure p_top_hpa upward: a surface on high ground.
pellorin_test::Levels from_pressure(const pellorin_test::Levels& l, double p_hpa) {
    pellorin_test::Levels out;
    for (std::size_t i = 0; i < l.p.size(); ++i) {
        if (l.p[i] <= p_hpa) out.add(l.p[i], l.h[i], l.t[i], l.td[i], l.u[i], l.v[i]);
    }
    return out;
}

TEST(Overlay, NoTextCoversAnotherOrLeavesItsPanel) {
    // Before, "12KM" sat on "200", "3KM" on "700", "0KM" on "1000", the
    // surface values in F on the C axis labels, "SHEAR / MOTION" on the
    // DCAPE row, the source box on the last shear row; "Temp Adv" ran off
    // the hodograph and the last composite rows off the page; the
    // hodograph's motion and ring labels lay on one another.
    struct Case {
        const char* name;
        pellorin_test::Levels levels;
    };
    const Case cases[] = {
        {"supercell", pellorin_test::supercell()},
        {"weak winds", pellorin_test::supercell(2.0, 3.0)},
        {"strong winds", pellorin_test::supercell(30.0, 40.0)},
        {"surface at 850 hPa", from_pressure(pellorin_test::supercell(), 850.0)},
    };
    for (const Case& c : cases) {
        bridge::SoundingColumn column = sounding_test::column_of(c.levels);
        column.metadata.station_id = "WK82";
        column.metadata.valid_time = "2026-05-20T00:00Z";
        column.metadata.latitude_deg = 35.0;
        column.metadata.longitude_deg = -97.0;
        const auto sounding = bridge::NativeSounding::from_column(column);
        ASSERT_TRUE(sounding.has_value()) << c.name;
        std::vector<vorlant_render::text::NotedText> texts;
        {
            vorlant_render::text::TextNotes notes;
            (void)sounding->render_full_png();
            texts = notes.texts();
        }
        std::set<std::string> shown;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const auto& t = texts[i];
            shown.insert(t.text);
            EXPECT_FALSE(t.panel.empty()) << c.name << ": " << describe(t) << " belongs to no panel";
            EXPECT_TRUE(t.panel_rect.contains(t.ink)) << c.name << ": " << describe(t) << " leaves its panel";
            for (std::size_t j = i + 1; j < texts.size(); ++j) {
                EXPECT_FALSE(t.ink.intersects(texts[j].ink)) << c.name << ": " << describe(t) << " meets "
                                                             << describe(texts[j]);
            }
        }
        // Nothing that mattered was left out to get there.
        for (const char* wanted : {"0KM", "1KM", "3KM", "6KM", "1000", "850", "700", "500", "LCL", "20C",
                                   "SHEAR / MOTION", "DCAPE", "Eff SRH", "SOURCE", "Hodograph (kts)", "LHP"}) {
            if (std::string_view(c.name) == "surface at 850 hPa" && std::string_view(wanted) == "1000") continue;
            EXPECT_TRUE(shown.contains(wanted)) << c.name << ": \"" << wanted << "\" is not drawn";
        }
        // Each of the five storm motions keeps its label on the hodograph.
        std::size_t motions = 0;
        for (const auto& t : texts) {
            motions += t.panel == "hodograph" && (t.text.ends_with(" RM") || t.text.ends_with(" LM") ||
                                                  t.text.starts_with("MW=") || t.text.starts_with("UP=") ||
                                                  t.text.starts_with("DN="));
        }
        EXPECT_EQ(motions, 5u) << c.name;
    }
}

}  // namespace
