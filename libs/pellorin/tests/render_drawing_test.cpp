// The panels and the page: transforms, fixed positions and colours.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "pellorin/render/compositor.hpp"
#include "pellorin/render/hodograph.hpp"
#include "pellorin/render/param_table.hpp"
#include "pellorin/render/skewt.hpp"
#include "render_support.hpp"

namespace {

using namespace pellorin_test;
namespace comp = pellorin::render::compositor;
namespace skewt = pellorin::render::skewt;
namespace hodo = pellorin::render::hodograph;
namespace table = pellorin::render::param_table;
using pellorin::render::canvas::Canvas;
using pellorin::render::canvas::rgba;

using Px = std::array<int, 4>;
Px at(const std::vector<std::uint8_t>& bytes, std::uint32_t width, int x, int y) {
    const std::uint8_t* p = bytes.data() + (std::size_t(y) * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}
Px rgb(int r, int g, int b) { return {r, g, b, 255}; }
// Pixels of a box that are not the given colour.
int not_colour(const std::vector<std::uint8_t>& b, std::uint32_t w, int x0, int x1, int y0, int y1, Px c) {
    int n = 0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) n += at(b, w, x, y) != c;
    return n;
}
int count_colour(const std::vector<std::uint8_t>& b, std::uint32_t w, int x0, int x1, int y0, int y1, Px c) {
    return (x1 - x0 + 1) * (y1 - y0 + 1) - not_colour(b, w, x0, x1, y0, y1, c);
}

TEST(SkewTPanel, Transform) {
    // The page's panel: pw 1176, plot 1051 × 1054.
    const double pw = 1176 - 125, ph = 1120 - 66;
    struct Case {
        double t, p, x, y;
    };
    const double lean = 25.0 * std::log(10.5);  // 58.784 °C over the diagram
    for (const Case c : {Case{-40, 1050, 70, 28 + ph}, Case{50, 1050, 70 + pw, 28 + ph}, Case{-40 - lean, 100, 70, 28},
                         Case{0, 1050, 70 + pw * 40 / 90, 28 + ph}}) {
        EXPECT_NEAR(skewt::skew_x(c.t, c.p, pw), c.x, 1e-9);
        EXPECT_NEAR(skewt::skew_y(c.p, ph), c.y, 1e-9);
    }
    EXPECT_NEAR(skewt::skew_y(1050.0 / std::sqrt(10.5), ph), 28 + ph / 2, 1e-9);
}

TEST(SkewTPanel, IsobarsSideCentreAndMarkers) {
    // A sounding whose surface lies at 900 hPa and ends below 6 km: its
    // Bunkers motion cannot be computed, so the side cross sits on the centre.
    Levels l;
    for (int k = 0; k <= 40; ++k) {
        const double z = 1000.0 + 100.0 * k;
        l.add(900.0 * std::exp(-100.0 * k / 8000.0), z, 20.0 - 0.0065 * 100 * k, 5.0 - 0.0065 * 100 * k, 10.0, 5.0);
    }
    const auto bytes = skewt::render_skewt(l.profile(), 1680, 1120);
    ASSERT_EQ(bytes.size(), 1680u * 1120 * 4);
    const double ph = 1120 - 66;
    // The side hodograph: centre (1428, 288), cross of the right-mover at (0, 0).
    EXPECT_EQ(at(bytes, 1680, 1428, 288), rgb(255, 200, 60));
    EXPECT_EQ(at(bytes, 1680, 1432, 288), rgb(255, 200, 60));
    EXPECT_EQ(at(bytes, 1680, 1428 + 100, 288), rgb(55, 55, 65));  // the axis row
    // Isobars are drawn also below a 900 hPa surface, at row int(y(p)), right of the wind column clear.
    for (int p : {1000, 925, 500}) {
        const int y = static_cast<int>(skewt::skew_y(p, ph));
        EXPECT_NE(at(bytes, 1680, 1000, y), rgb(10, 10, 22)) << p;
    }
    // Side panel's lower half starts at row 560 with its fill.
    EXPECT_EQ(at(bytes, 1680, 1200, 1100), rgb(18, 18, 32));
}

TEST(Hodograph, TextsLabelsAndRings) {
    struct Case {
        double u, v;
        const char* text;
    };
    for (const Case c : {Case{-0.0, -0.005, "000/0"}, Case{-22.627, -22.627, "045/32"}, Case{10, 0, "270/10"},
                         Case{0, 5, "180/5"}}) {
        EXPECT_EQ(hodo::direction_speed_text(c.u, c.v), c.text);
    }
    // The label rule for a 720 × 600 panel at (0, 0): x in [12, 708 - tw], y in [44, 568] ([44, 560] for rings).
    EXPECT_EQ(hodo::place_label(0, 0, 720, 600, 40, 690, 10, false), (std::pair{668, 44}));
    EXPECT_EQ(hodo::place_label(0, 0, 720, 600, 40, -5, 900, false), (std::pair{12, 568}));
    EXPECT_EQ(hodo::place_label(0, 0, 720, 600, 40, 300, 900, true), (std::pair{300, 560}));
    EXPECT_EQ(hodo::place_label(0, 0, 720, 600, 900, 300, 300, false), (std::pair{12, 300}));  // wider than the panel

    const auto data = hodo::hodograph_data_from_profile(supercell().profile());
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->sr_layers.size(), 3u);
    EXPECT_EQ(data->trace.size(), 141u);
    EXPECT_TRUE(data->right_label.ends_with(" RM"));
    EXPECT_GT(data->veering_0_3km, 0.5);  // clockwise turning: warm advection
    Canvas c = Canvas::filled(720, 600);
    hodo::draw_hodograph(c, *data, 0, 0, 720, 600);
    // Rings of 20 … 80 kt about (360, 313), 3.4125 px/kt: (cx + r, cy + 1) lies on each.
    for (int r : {20, 40, 60, 80}) {
        const int rr = static_cast<int>(3.4125 * r);
        EXPECT_EQ(at(c.pixels, 720, 360 - rr, 313 + 1), rgb(40, 40, 52)) << r;
    }
    // A shallow profile: the Bunkers motion fails and so does the panel's content.
    EXPECT_FALSE(hodo::hodograph_data_from_profile(below(supercell(), 5000.0).profile()).has_value());
}

TEST(Hodograph, CriticalAngleHighlight) {
    auto data = hodo::hodograph_data_from_profile(supercell().profile()).value();
    data.veering_0_3km = 0.0;  // neutral text, so that the highlight colour comes from the angle only
    const auto highlighted = [&](double angle) {
        data.critical_angle = angle;
        Canvas c = Canvas::filled(720, 600);
        hodo::draw_hodograph(c, data, 0, 0, 720, 600);
        return count_colour(c.pixels, 720, 6, 700, 544, 590, rgb(255, 210, 80)) > 0;
    };
    EXPECT_TRUE(highlighted(80.0));
    EXPECT_TRUE(highlighted(120.0));
    EXPECT_FALSE(highlighted(79.4));
    EXPECT_FALSE(highlighted(120.6));
}

// The supercell sounding at a latitude, its winds mirrored (v negated) in the south.
pellorin::profile::Profile at_latitude(double lat) {
    Levels l = supercell();
    if (lat < 0.0) {
        for (double& v : l.v) v = -v;
    }
    pellorin::profile::StationInfo station;
    station.lat = lat;
    return pellorin::profile::Profile::from_uv(l.p, l.h, l.t, l.td, l.u, l.v, {}, station).value();
}

TEST(Hodograph, OneHemisphereRule) {
    // A southern column, the mirror of a northern one, is the same storm with
    // the left mover: the critical angle was measured to the right mover (a
    // column and its mirror read 62 and 22 degrees) and its storm-relative
    // layers were the right mover's.
    const auto north = hodo::hodograph_data_from_profile(at_latitude(35.0)).value();
    const auto south = hodo::hodograph_data_from_profile(at_latitude(-35.0)).value();
    EXPECT_FALSE(north.left_mover);
    EXPECT_TRUE(south.left_mover);
    EXPECT_GT(north.critical_angle, 1.0);
    EXPECT_NEAR(south.critical_angle, north.critical_angle, 1e-9);
    ASSERT_EQ(south.sr_layers.size(), north.sr_layers.size());
    for (std::size_t i = 0; i < north.sr_layers.size(); ++i) {
        EXPECT_NEAR(south.sr_layers[i].sr_u, north.sr_layers[i].sr_u, 1e-9) << i;
        EXPECT_NEAR(south.sr_layers[i].sr_v, -north.sr_layers[i].sr_v, 1e-9) << i;
    }
    EXPECT_NEAR(south.veering_0_3km, -north.veering_0_3km, 1e-9);
    EXPECT_EQ(hodo::temperature_advection(south), hodo::temperature_advection(north));

    // Warm advection turns the wind clockwise with height in the north and
    // counter-clockwise in the south ("Temp Adv" read veering as warm in both).
    struct Case {
        double veering;
        bool left_mover;
        std::string_view advection;
    };
    for (const Case c : {Case{10.0, false, "WAA"}, Case{-10.0, false, "CAA"}, Case{10.0, true, "CAA"},
                         Case{-10.0, true, "WAA"}, Case{0.5, false, "NEUTRAL"}, Case{-0.5, true, "NEUTRAL"}}) {
        hodo::HodographData d;
        d.veering_0_3km = c.veering;
        d.left_mover = c.left_mover;
        EXPECT_EQ(hodo::temperature_advection(d), c.advection) << c.veering << " " << c.left_mover;
    }
}

TEST(Hodograph, OuterRingHoldsTheFastestWind) {
    // By hand: 80 kt up to 80 kt, else four rings 10·ceil(fastest/40) kt apart.
    struct Case {
        double trace_kt, motion_kt, outer;
    };
    for (const Case c : {Case{50, 20, 80}, Case{80, 20, 80}, Case{80.5, 20, 120}, Case{120, 20, 120},
                         Case{200, 20, 200}, Case{60, 130, 160}}) {
        hodo::HodographData d;
        d.trace = {{0.0, 0.0, 0.0}, {9000.0, c.trace_kt * 0.6, c.trace_kt * 0.8}};
        d.right_motion = d.left_motion = d.mean_motion = d.up_motion = {0.0, 0.0};
        d.down_motion = {c.motion_kt, 0.0};
        EXPECT_DOUBLE_EQ(hodo::outer_ring_kt(d), c.outer) << c.trace_kt << " " << c.motion_kt;
    }
    // A 200 kt jet: its rings of 50 … 200 kt about (360, 313), (281 - 8)/200 px/kt.
    hodo::HodographData jet;
    jet.trace = {{0.0, 5.0, 5.0}, {11000.0, 200.0, 0.0}};
    jet.right_motion = jet.left_motion = jet.mean_motion = jet.up_motion = jet.down_motion = {100.0, 0.0};
    Canvas c = Canvas::filled(720, 600);
    hodo::draw_hodograph(c, jet, 0, 0, 720, 600);
    for (int r : {50, 100, 150, 200}) {
        const int rr = static_cast<int>(273.0 / 200.0 * r);
        EXPECT_EQ(at(c.pixels, 720, 360 - rr, 313 + 1), rgb(40, 40, 52)) << r;
    }
}

TEST(StormSlinky, NoDataAndPoints) {
    Canvas c = Canvas::filled(720, 520);
    pellorin::render::panels::draw_storm_slinky(c, {}, std::nullopt, 0, 0, 720, 520);
    // "No Data" near the middle, no legend discs.
    EXPECT_GT(not_colour(c.pixels, 720, 336, 420, 260, 285, rgb(18, 18, 32)), 20);
    EXPECT_EQ(at(c.pixels, 720, 14, 520 - 98), rgb(18, 18, 32));
    Canvas d = Canvas::filled(720, 520);
    pellorin::render::panels::draw_storm_slinky(d, {{0, 1, 1}, {4000, 2, 3}}, std::nullopt, 0, 0, 720, 520);
    EXPECT_EQ(at(d.pixels, 720, 14, 520 - 98), rgb(255, 80, 80));  // legend disc
}

TEST(ParamTable, CellsColoursAndSeparators) {
    EXPECT_EQ(table::value_cell(123456, 0, 5), "12345");
    EXPECT_EQ(table::value_cell(12, 0, 5), "   12");
    EXPECT_EQ(table::value_cell(NAN, 0, 5), "    M");
    EXPECT_EQ(table::value_cell(-9999.5, 1, 5), "    M");
    EXPECT_EQ(table::value_cell(1999.6, 0, 5), " 2000");
    EXPECT_EQ(table::table_glyph('?')[0], 0x7c);  // no glyph: a solid block
    EXPECT_NE(table::table_glyph('A')[0], 0x7c);

    table::ParamTableData d;
    d.parcels = {{"SFC", NAN, NAN, 2000.0}, {"ML", NAN, NAN, 1999.6}, {"MU", NAN, NAN, NAN}};
    const table::PixelBuf b = table::render_sized(d, 2400, 636);
    // CAPE cells: edge 316, rows at 85 + 24 i, 60 × 20 pixels.
    const Px yellow = rgb(255, 255, 0), white = rgb(255, 255, 255);
    EXPECT_GT(count_colour(b.pixels, 2400, 256, 315, 85, 104, yellow), 0);
    EXPECT_EQ(count_colour(b.pixels, 2400, 256, 315, 109, 128, yellow), 0);  // written "2000", not yellow
    EXPECT_GT(count_colour(b.pixels, 2400, 256, 315, 109, 128, white), 0);
    EXPECT_GT(count_colour(b.pixels, 2400, 304, 315, 133, 152, white), 0);   // "M" in text colour
    // STP(cin) missing: "M" in yellow (row 0 of the composites at y 382, edge c3 + 228).
    EXPECT_GT(count_colour(b.pixels, 2400, 1584 + 228 - 12, 1584 + 227, 382, 401, yellow), 0);
    // Separators at x 782 and 1574 over the full height; blocks start at 16, 792, 1584.
    for (int y : {0, 300, 635}) {
        EXPECT_EQ(at(b.pixels, 2400, 782, y), rgb(80, 80, 80));
        EXPECT_EQ(at(b.pixels, 2400, 1574, y), rgb(80, 80, 80));
    }
    EXPECT_GT(count_colour(b.pixels, 2400, 792, 900, 6, 25, rgb(0, 255, 255)), 0);
}

TEST(Page, TitleSeparatorsAndEmptyHodograph) {
    pellorin::profile::Profile p = below(supercell(), 5000.0).profile();
    EXPECT_EQ(comp::page_title(p), "vorlant Sounding Analysis");
    p.station.station_id = "ABC";
    EXPECT_EQ(comp::page_title(p), "vorlant Sounding Analysis - ABC ");
    const comp::ComputedParams c = comp::compute_all_params(p);
    const auto page = comp::render_full_sounding_rgba(p, c);
    ASSERT_EQ(page.size(), 2400u * 1800 * 4);
    // Separators.
    for (int x : {0, 1680, 2399}) EXPECT_EQ(at(page, 2400, x, 1164), rgb(50, 50, 70));
    EXPECT_EQ(at(page, 2400, 1680, 300), rgb(50, 50, 70));
    EXPECT_EQ(at(page, 2400, 2000, 644), rgb(50, 50, 70));
    // No hodograph (the profile ends below 6 km): its panel says so as the
    // storm-motion trace does (before, the block was left black).
    EXPECT_EQ(at(page, 2400, 1700, 600), rgb(18, 18, 32));
    EXPECT_GT(count_colour(page, 2400, 1681, 2399, 44, 80, rgb(100, 190, 255)), 20);  // "Hodograph (kts)"
    EXPECT_GT(not_colour(page, 2400, 1680 + 330, 1680 + 420, 44 + 295, 44 + 325, rgb(18, 18, 32)), 20);  // "No Data"
    // The storm-motion trace is drawn without points: "No Data".
    EXPECT_GT(not_colour(page, 2400, 1681 + 330, 1681 + 420, 644 + 255, 644 + 285, rgb(18, 18, 32)), 20);
    // The title is centred on x = 1200: its ink starts at 1200 - w/2 plus the first glyph's side bearing.
    const std::string title = comp::page_title(p);
    const int w = Canvas::text_width_scaled(title, 1);
    int left = 2400, right = -1;
    for (int y = 0; y < 44; ++y)
        for (int x = 0; x < 2400; ++x)
            if (at(page, 2400, x, y) != rgb(30, 30, 50)) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    EXPECT_LE(std::abs(right + 1 - (1200 - w / 2 + w)), 1);  // the box edge may hold no ink
    EXPECT_LE(std::abs(left - (1200 - w / 2)), 3);
    // The PNG: signature and an IHDR of 2400 × 1800, 8 bits, colour type 6.
    const auto png = comp::render_full_sounding(p, c);
    ASSERT_GT(png.size(), 33u);
    const std::uint8_t head[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                 0, 0, 0x09, 0x60, 0, 0, 0x07, 0x08, 8, 6, 0};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), png.begin()));
}

TEST(Page, AHodographThatCannotBeMadeSaysNoData) {
    // A calm column and one that ends below 6 km: no storm motion, so no
    // hodograph. Before, the panel was left black, without its title, while
    // the storm-motion trace beside it said "No Data".
    const Levels calm = weisman_klemp();
    for (const Levels& levels : {calm, below(supercell(), 5000.0)}) {
        const pellorin::profile::Profile p = levels.profile();
        ASSERT_FALSE(hodo::hodograph_data_from_profile(p).has_value());
        const auto page = comp::render_full_sounding_rgba(p, comp::compute_all_params(p));
        // The panel as placed on the page, right of the page's separator
        // column.
        Canvas empty = Canvas::filled(720, 600);
        hodo::draw_hodograph_no_data(empty, 0, 0, 720, 600);
        int differing = 0;
        for (int y = 0; y < 600; ++y) {
            for (int x = 1; x < 720; ++x) differing += at(page, 2400, 1680 + x, 44 + y) != at(empty.pixels, 720, x, y);
        }
        EXPECT_EQ(differing, 0);
    }
    Canvas c = Canvas::filled(720, 600);
    hodo::draw_hodograph_no_data(c, 0, 0, 720, 600);
    EXPECT_EQ(at(c.pixels, 720, 0, 0), rgb(50, 50, 70));     // frame
    EXPECT_EQ(at(c.pixels, 720, 100, 500), rgb(18, 18, 32));  // ground
    EXPECT_GT(count_colour(c.pixels, 720, 0, 719, 0, 59, rgb(100, 190, 255)), 20);  // title
    EXPECT_GT(not_colour(c.pixels, 720, 330, 420, 295, 325, rgb(18, 18, 32)), 20);  // "No Data"
    EXPECT_EQ(not_colour(c.pixels, 720, 2, 717, 60, 290, rgb(18, 18, 32)), 0);      // nothing else
}

TEST(Page, StormSlinkyPoints) {
    const pellorin::profile::Profile p = supercell().profile();
    comp::ComputedParams c = comp::compute_all_params(p);
    const auto pts = comp::storm_slinky_points(p, c);
    ASSERT_FALSE(pts.empty());
    EXPECT_NEAR(pts.front()[0], 0.0, 1e-9);  // the surface parcel starts at the surface
    for (const auto& q : pts) EXPECT_GE(q[0], 0.0);
    c.storm_motion = {NAN, 1.0};
    EXPECT_TRUE(comp::storm_slinky_points(p, c).empty());
}

}  // namespace
