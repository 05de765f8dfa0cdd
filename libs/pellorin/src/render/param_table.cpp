// The parameter table image: six blocks of 2× bitmap text on black.

#include "pellorin/render/param_table.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "table_font.hpp"

namespace pellorin::render::param_table {

namespace {

// Red sits in the low byte and an alpha of 255 in the high one, the order set_px unpacks:
// rgba(255, 165, 0) is 0xFF00A5FF.
constexpr Color rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color{r} | (Color{g} << 8) | (Color{b} << 16) | 0xFF000000u;
}

constexpr Color kBackground = rgba(0, 0, 0);
constexpr Color kTitle = rgba(0, 255, 255);
constexpr Color kText = rgba(255, 255, 255);
constexpr Color kRule = rgba(110, 110, 110);
constexpr Color kDim = rgba(80, 80, 80);
constexpr Color kWindLine = rgba(0, 255, 0);
constexpr Color kRed = rgba(255, 80, 80);
constexpr Color kOrange = rgba(255, 165, 0);
constexpr Color kYellow = rgba(255, 255, 0);

// The marker matches within 1.0 either way, so -9998.4 counts as missing too.
bool missing(double v) { return !std::isfinite(v) || std::fabs(v + 9999.0) <= 1.0; }

// Missing values become "M" before any formatting. The zero test uses half a unit of the last
// printed decimal: with one decimal the limit is 0.05, so -0.04 prints as 0.0.
std::string number(double v, int decimals) {
    if (missing(v)) return "M";
    // A value that rounds to zero prints as 0, not -0 (a CIN of -0.3 J/kg).
    if (std::fabs(v) < 0.5 * std::pow(10.0, -decimals)) v = 0.0;
    return fmt::format("{:.{}f}", v, decimals);
}

// Text, rules and separators all reach the buffer through this bounds check, so their callers may
// run off the image and simply lose those pixels. The colour overwrites what was there, with no
// blending.
void set_px(PixelBuf& b, std::int64_t x, std::int64_t y, Color c) {
    if (x < 0 || y < 0 || x >= std::int64_t{b.width} || y >= std::int64_t{b.height}) return;
    std::uint8_t* p = b.pixels.data() + (std::size_t(y) * b.width + std::size_t(x)) * 4;
    p[0] = c & 0xFF;
    p[1] = (c >> 8) & 0xFF;
    p[2] = (c >> 16) & 0xFF;
    p[3] = (c >> 24) & 0xFF;
}

// A 1-pixel line (the dim lines under the headers and the separators).
void hline1(PixelBuf& b, std::int32_t x0, std::int32_t x1, std::int32_t y, Color c) {
    for (std::int64_t x = std::min(x0, x1); x <= std::max(x0, x1); ++x) set_px(b, x, y, c);
}

// Right-aligns a cell that ends at `edge`. A character is 12 pixels wide, so five characters with
// an edge of 172 start at 112. A start left of the image is moved to 0, which shifts the cell
// right instead of cutting its first characters.
void value_at(PixelBuf& b, double v, int decimals, std::size_t width, std::int32_t edge, std::int32_t y, Color c) {
    const std::int32_t x = std::max<std::int32_t>(edge - 12 * static_cast<std::int32_t>(width), 0);
    b.draw_str(value_cell(v, decimals, width), x, y, c);
}

// The cut keeps a long label out of the first value cell: seven characters from x = 16 end at 100,
// and the ECAPE cell starts at 112.
void label_at(PixelBuf& b, std::string_view label, std::size_t width, std::int32_t x, std::int32_t y, Color c) {
    b.draw_str(label.substr(0, std::min(label.size(), width)), x, y, c);
}

// Thresholds must be passed from high to low, and each belongs to its own colour: 3000 against
// 4000, 3000, 2000 is orange. The missing test comes first because positive infinity would
// otherwise turn red.
Color ramp(double v, double red, double orange, double yellow, Color otherwise) {
    if (missing(v)) return otherwise;
    if (v >= red) return kRed;
    if (v >= orange) return kOrange;
    if (v >= yellow) return kYellow;
    return otherwise;
}

}  // namespace

// A byte without a glyph gets the solid block, so unknown characters show up and still take their
// place in a column.
const std::uint8_t* table_glyph(unsigned char byte) {
    for (const detail::TableGlyph& g : detail::kTableGlyphs) {
        if (g.byte == byte) return g.rows.data();
    }
    return detail::kSolidBlock.data();
}

// Draws each 6 × 10 glyph at double size, 12 × 20 pixels, taking the columns from the top bit of
// each row byte downwards. Clear bits are left alone, so the background shows through. Returns the
// x just after the last character, counted even when the text runs off the image: "PCL" at 16
// returns 52.
std::int32_t PixelBuf::draw_str(std::string_view text, std::int32_t x, std::int32_t y, Color color) {
    std::int64_t pen = x;
    for (unsigned char byte : text) {
        const std::uint8_t* rows = table_glyph(byte);
        for (int r = 0; r < 10; ++r) {
            for (int k = 0; k < 6; ++k) {
                if (!(rows[r] & (0x80u >> k))) continue;
                for (int dy = 0; dy < 2; ++dy) {
                    for (int dx = 0; dx < 2; ++dx) set_px(*this, pen + 2 * k + dx, std::int64_t{y} + 2 * r + dy, color);
                }
            }
        }
        pen += 12;
    }
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(pen, INT32_MIN, INT32_MAX));
}

void PixelBuf::hline_thick(std::int32_t x0, std::int32_t x1, std::int32_t y, Color color) {
    // The ends may come in either order. Clipping them first keeps the loop within the image
    // width, and a line wholly outside leaves a > b, so nothing is drawn.
    const std::int64_t a = std::max<std::int64_t>(std::min(x0, x1), 0);
    const std::int64_t b = std::min<std::int64_t>(std::max(x0, x1), std::int64_t{width} - 1);
    for (std::int64_t row = y; row <= std::int64_t{y} + 1; ++row) {
        for (std::int64_t x = a; x <= b; ++x) set_px(*this, x, row, color);
    }
}

// The result has exactly `width` characters, which value_at relies on for alignment. With one
// decimal and a width of 5, 12.3 becomes " 12.3" and 1234.5 is cut to "1234.". The length test
// must come before the subtraction, which is unsigned.
std::string value_cell(double value, int decimals, std::size_t width) {
    std::string text = number(value, decimals);
    if (text.size() > width) return text.substr(0, width);
    return std::string(width - text.size(), ' ') + text;
}

// Lays out three columns of two blocks each. In the first two, the lower block starts below
// however many rows the upper one has; in the third, all positions are fixed. The height never
// changes the layout: what falls below H is clipped.
PixelBuf render_sized(const ParamTableData& d, std::uint32_t W, std::uint32_t H) {
    PixelBuf b;
    b.width = W;
    b.height = H;
    b.pixels.resize(std::size_t{W} * H * 4);
    // resize has already zeroed the new bytes, so only alpha needs setting.
    for (std::size_t i = 0; i < b.pixels.size(); i += 4) {
        b.pixels[i + 3] = 255;  // black, opaque
    }
    (void)kBackground;
    // The cap keeps 33 * w within 32 bits for huge widths. A width of 2400 puts the columns at 792
    // and 1584.
    const std::int32_t w = static_cast<std::int32_t>(std::min<std::uint32_t>(W, INT32_MAX / 100));
    const std::int32_t c2 = 33 * w / 100, c3 = 33 * w / 50;

    // PARCELS
    b.draw_str("PARCELS", 16, 6, kTitle);
    b.hline_thick(16, c2 - 20, 30, kRule);
    // Each value heading ends at the edge passed to value_at below: ECAPE starts at 112, is 60
    // pixels wide and ends at 172. Move a heading, its unit and its edge together.
    const std::pair<const char*, int> parcel_heads[] = {{"PCL", 16},   {"ECAPE", 112}, {"NCAPE", 184}, {"CAPE", 268},
                                                        {"3CAPE", 328}, {"6CAPE", 400}, {"CINH", 484},  {"LCL", 568},
                                                        {"LFC", 652},   {"EL", 748}};
    for (const auto& [t, x] : parcel_heads) b.draw_str(t, x, 34, kTitle);
    for (int x : {124, 196, 268, 340, 412, 484}) b.draw_str("J/kg", x, 58, kDim);
    for (int x : {592, 676, 760}) b.draw_str("m", x, 58, kDim);
    if (H >= 83) hline1(b, 16, c2 - 20, 82, kDim);
    std::int32_t y = 85;
    for (const ParcelRow& r : d.parcels) {
        label_at(b, r.label, 7, 16, y, kText);
        value_at(b, r.ecape, 0, 5, 172, y, kText);
        value_at(b, r.ncape, 1, 5, 244, y, kText);
        value_at(b, r.cape, 0, 5, 316, y, ramp(r.cape, 4000, 3000, 2000, kText));
        value_at(b, r.cape_3km, 0, 5, 388, y, kText);
        value_at(b, r.cape_6km, 0, 5, 460, y, kText);
        value_at(b, r.cin, 0, 5, 532, y, kText);
        value_at(b, r.lcl_hght, 0, 5, 604, y, kText);
        value_at(b, r.lfc_hght, 0, 5, 688, y, kText);
        value_at(b, r.el_hght, 0, 5, 772, y, kText);
        y += 24;
    }
    // The 85 and 24 must match the row loop above. Four parcels give 181, from which the storm
    // motions block is placed.
    const std::int32_t Y1 = 85 + 24 * static_cast<std::int32_t>(d.parcels.size());

    // SHEAR / HELICITY
    b.draw_str("SHEAR / HELICITY", c2, 6, kTitle);
    b.hline_thick(c2, c3 - 20, 30, kRule);
    const std::pair<const char*, int> shear_heads[] = {{"Layer", 0},   {"EHI", 192},   {"SRH", 264},
                                                       {"Shear", 312}, {"MnWnd", 384}, {"SRWind", 468}};
    for (const auto& [t, dx] : shear_heads) b.draw_str(t, c2 + dx, 34, kTitle);
    // The storm whose helicities these are.
    b.draw_str(d.left_mover ? "LM m2/s2" : "RM m2/s2", c2 + 228, 58, kDim);
    b.draw_str("kts", c2 + 336, 58, kDim);
    b.draw_str("kts", c2 + 408, 58, kDim);
    b.draw_str("deg/kt", c2 + 468, 58, kDim);
    if (H >= 83) hline1(b, c2, c3 - 20, 82, kDim);
    y = 85;
    for (const ShearRow& r : d.shear_rows) {
        label_at(b, r.label, 13, c2, y, kText);
        value_at(b, r.ehi, 1, 5, c2 + 228, y, kText);
        value_at(b, r.srh, 0, 5, c2 + 300, y, ramp(r.srh, 400, 200, 100, kText));
        // Shear has no orange step: 45 kts is yellow and 60 is red.
        const Color shear_colour = missing(r.shear) ? kText : r.shear >= 60 ? kRed : r.shear >= 40 ? kYellow : kText;
        value_at(b, r.shear, 0, 5, c2 + 372, y, shear_colour);
        value_at(b, r.mean_wind, 0, 5, c2 + 444, y, kText);
        // One missing half turns the whole pair into a single M. A pair such as 240/35 has six
        // characters and gets one space in front.
        const std::string srw = (missing(r.srw_dir) || missing(r.srw_spd))
                                    ? std::string("M")
                                    : number(r.srw_dir, 0) + "/" + number(r.srw_spd, 0);
        const std::string cell = srw.size() > 7 ? srw.substr(0, 7) : std::string(7 - srw.size(), ' ') + srw;
        b.draw_str(cell, std::max(c2 + 540 - 12 * 7, 0), y, kText);
        y += 24;
    }
    const std::int32_t Y2 = 85 + 24 * static_cast<std::int32_t>(d.shear_rows.size());

    // INDICES
    b.draw_str("INDICES", c3, 6, kTitle);
    b.hline_thick(c3, w - 16, 30, kRule);
    struct Entry {
        const char* label;
        double value;
        int decimals;
    };
    const Entry left[] = {{"PW (in)", d.pw, 2},         {"MeanW g/kg", d.mean_mixratio, 1}, {"SfcRH %", d.sfc_rh, 0},
                          {"LowRH %", d.low_rh, 0},     {"MidRH %", d.mid_rh, 0},           {"DGZRH %", d.dgz_rh, 0},
                          {"FrzLvl m", d.frz_level, 0}, {"WBZ m", d.wbz, 0},                {"MU MPL m", d.mu_mpl, 0},
                          {"3km Theta", d.theta_3km, 0}, {"LCL Tmp C", d.lcl_temp, 1},      {"0-3km CAPE", d.cape_0_3km, 0}};
    const Entry right[] = {{"K-Index", d.k_index, 1}, {"TotTots", d.total_totals, 1}, {"TEI", d.tei, 1},
                           {"TEHI", d.tehi, 1},       {"TTS", d.tts, 1},              {"ConvT", d.conv_temp, 1},
                           {"MaxT", d.max_temp, 1},   {"DCAPE", d.dcape, 0},          {"DwnT", d.dwnt, 1},
                           {"MMP", d.mmp, 2},         {"SigSvr", d.sig_svr, 0},       {"ESP", d.esp, 1},
                           {"WNDG", d.wndg, 1}};
    // The left list has 12 entries and the right 13, so the last row fills only the right side.
    // The yellow value is chosen by position, index 10 (SigSvr), and would move to another entry
    // if the list were reordered.
    for (std::int32_t i = 0; i < 13; ++i) {
        const std::int32_t yy = 34 + 24 * i;
        if (i < 12) {
            b.draw_str(left[i].label, c3, yy, kTitle);
            value_at(b, left[i].value, left[i].decimals, 7, c3 + 192, yy, kText);
        }
        b.draw_str(right[i].label, c3 + 216, yy, kTitle);
        value_at(b, right[i].value, right[i].decimals, 7, c3 + 408, yy, i == 10 ? kYellow : kText);
    }

    // STORM MOTIONS
    b.draw_str("STORM MOTIONS", 16, Y1 + 8, kTitle);
    b.hline_thick(16, c2 - 20, Y1 + 32, kRule);
    b.draw_str("Motion", 16, Y1 + 36, kTitle);
    b.draw_str("Dir", 244, Y1 + 36, kTitle);
    b.draw_str("Spd kts", 304, Y1 + 36, kTitle);
    // The cast keeps the comparison signed; H alone is unsigned.
    if (Y1 + 60 < static_cast<std::int64_t>(H)) hline1(b, 16, c2 - 20, Y1 + 60, kDim);
    const std::pair<const char*, DirSpd> motions[] = {{"Bunkers R", d.bunkers_right},
                                                      {"Bunkers L", d.bunkers_left},
                                                      {"Corfidi DN", d.corfidi_down},
                                                      {"Corfidi UP", d.corfidi_up}};
    for (std::int32_t k = 0; k < 4; ++k) {
        const std::int32_t yy = Y1 + 63 + 24 * k;
        b.draw_str(motions[k].first, 16, yy, kText);
        value_at(b, motions[k].second.first, 0, 4, 280, yy, kText);
        value_at(b, motions[k].second.second, 0, 4, 388, yy, kText);
    }
    // The four motion rows end at Y1 + 159, which leaves a gap of four pixels above this line.
    b.draw_str(fmt::format("1km: {}/{} kt  6km: {}/{} kt", number(d.wind_1km_dir, 0), number(d.wind_1km_spd, 0),
                           number(d.wind_6km_dir, 0), number(d.wind_6km_spd, 0)),
               16, Y1 + 163, kWindLine);

    // LAPSE RATES
    b.draw_str("LAPSE RATES (C/km)", c2, Y2 + 8, kTitle);
    b.hline_thick(c2, c3 - 20, Y2 + 32, kRule);
    y = Y2 + 36;
    for (const LapseRateRow& r : d.lapse_rates) {
        label_at(b, r.label, 12, c2, y, kText);
        // The colour follows the unrounded value: 7.96 prints as 8.0 but is still yellow.
        value_at(b, r.value, 1, 5, c2 + 228, y, ramp(r.value, 9, 8, 7, kText));
        y += 24;
    }

    // COMPOSITES
    b.draw_str("COMPOSITES", c3, 354, kTitle);
    b.hline_thick(c3, w - 16, 378, kRule);
    // Unlike ramp with the same thresholds, this shows a missing value in yellow, not white.
    const auto stp_ramp = [](double v) { return missing(v) ? kYellow : ramp(v, 4, 2, 1, kText); };
    const std::pair<Entry, Color> composites[] = {
        {{"STP(cin)", d.stp_cin, 1}, stp_ramp(d.stp_cin)},
        {{"STP(fix)", d.stp_fixed, 1}, stp_ramp(d.stp_fixed)},
        {{"SHIP", d.ship, 1}, missing(d.ship) ? kText : (d.ship >= 2 ? kRed : d.ship >= 1 ? kYellow : kText)},
        {{"Supercell", d.scp, 1}, ramp(d.scp, 8, 4, 1, kText)},
        {{"VTP mod", d.vtp_mod, 1}, stp_ramp(d.vtp_mod)},
        {{"DCP", d.dcp, 1}, kText},
        {{"LHP", d.lhp, 1}, kText},
        {{"BRN Shear", d.brn_shear, 1}, kText}};
    for (std::int32_t i = 0; i < 8; ++i) {
        const std::int32_t yy = 382 + 24 * i;
        b.draw_str(composites[i].first.label, c3, yy, kTitle);
        // The decimals are fixed at 1 here, so the entries' own field has no effect in this block.
        value_at(b, composites[i].first.value, 1, 7, c3 + 228, yy, composites[i].second);
    }

    // Column separators, full height.
    for (std::int32_t x : {c2 - 10, c3 - 10}) {
        for (std::int64_t row = 0; row < std::int64_t{H}; ++row) set_px(b, x, row, kDim);
    }
    return b;
}

}  // namespace pellorin::render::param_table
