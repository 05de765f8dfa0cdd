// The summary overlay: title band, locator map, summary panel, bottom table.

#include "vorlant_sounding/native_table.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "vorlant_base/longitude.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_render/features.hpp"
#include "vorlant_render/text.hpp"
#include "vorlant_render/text_notes.hpp"

namespace vorlant_sounding::native_table {

namespace {

using vorlant_render::RgbaImage;
using namespace palette;

// Drawing and measuring both pass this same scale. If one used another, right-aligned and centred
// text would shift.
constexpr float kScale = 1.42f;
// Metres per second in one knot. Dividing by it turns m/s into knots: 20 m/s / 0.514444 is about
// 38.9 kt.
constexpr double kKnotsToMs = 0.514444;
// Stands for a missing number. The formatters below turn it into "--" and the colour scales into
// the dim colour, so callers need no separate flag.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A value that rounds to zero prints as 0, not -0 (a CIN of -0.3 J/kg).
double unsigned_zero(double v, int decimals) { return std::fabs(v) < 0.5 * std::pow(10.0, -decimals) ? 0.0 : v; }

// Pixels outside the image are dropped, so shapes may run over an edge without checks of their
// own. The coordinates are 64-bit and signed so that a negative offset is seen as negative before
// the cast to unsigned. A Color holds its first channel in the low byte and its last in the high
// byte.
void set_px(RgbaImage& img, std::int64_t x, std::int64_t y, Color c) {
    if (x < 0 || y < 0 || x >= std::int64_t{img.width()} || y >= std::int64_t{img.height()}) return;
    img.set_pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                  {std::uint8_t(c & 0xFF), std::uint8_t((c >> 8) & 0xFF), std::uint8_t((c >> 16) & 0xFF),
                   std::uint8_t(c >> 24)});
}

// Both ends are included: x0 = 10, x1 = 12 paints three columns. The range is cut to the image
// first, so a huge rectangle costs no more than the image, and a reversed range paints nothing.
void fill(RgbaImage& img, std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1, Color c) {
    for (std::int64_t y = std::max<std::int64_t>(y0, 0); y <= std::min<std::int64_t>(y1, img.height() - 1); ++y) {
        for (std::int64_t x = std::max<std::int64_t>(x0, 0); x <= std::min<std::int64_t>(x1, img.width() - 1); ++x) {
            set_px(img, x, y, c);
        }
    }
}

// A one-pixel row from x0 to x1 (limited to the image).
void row_line(RgbaImage& img, std::int64_t x0, std::int64_t x1, std::int64_t y, Color c) {
    fill(img, x0, std::min<std::int64_t>(x1, img.width() - 1), y, y, c);
}

// Rows y0, y1 and columns x0, x1 of a box.
void border(RgbaImage& img, std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1, Color c) {
    fill(img, x0, x1, y0, y0, c);
    fill(img, x0, x1, y1, y1, c);
    fill(img, x0, x0, y0, y1, c);
    fill(img, x1, x1, y0, y1, c);
}

// Layout is done in 64 bits and narrowed here for the renderer, with kScale applied in this one
// place for drawing.
void text(RgbaImage& img, std::string_view s, std::int64_t x, std::int64_t y, Color c, std::uint32_t size,
          bool bold = false) {
    vorlant_render::text::draw_text_inner(img, s, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), c, size,
                                          bold, kScale);
}

// Size and weight must be those of the later draw call, or the width won't fit the text.
std::int64_t width_of(std::string_view s, std::uint32_t size, bool bold = false) {
    return vorlant_render::text::measure_text(s, size, bold, kScale);
}

// Here right is where the text ends: with right = 1412 and a width of 100, drawing starts at 1312.
// The width is measured in the regular weight, which is also the weight drawn.
void text_right(RgbaImage& img, std::string_view s, std::int64_t right, std::int64_t y, Color c, std::uint32_t size) {
    text(img, s, right - width_of(s, size), y, c, size);
}

// Integer line with both ends included; equal ends give one pixel. From (0,0) to (3,1), err starts
// at 2 and the pixels are (0,0), (1,0), (2,1), (3,1). Points off the image are skipped but still
// stepped through, so map lines are clipped before they come here.
void bresenham(RgbaImage& img, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Color c) {
    const std::int64_t dx = std::llabs(x1 - x0), sx = x1 > x0 ? 1 : -1;
    const std::int64_t dy = std::llabs(y1 - y0), sy = y1 > y0 ? 1 : -1;
    std::int64_t err = dx - dy;
    for (;;) {
        set_px(img, x0, y0, c);
        if (x0 == x1 && y0 == y1) return;
        // Both tests below use this one saved value. Reading err again after the x step would
        // change the decision for y and bend the line.
        const std::int64_t e2 = 2 * err;
        if (e2 >= -dy) {
            err -= dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

// Missing values become "--". Tiny negatives go through unsigned_zero first, so fixed(-0.3, 0)
// gives "0".
std::string fixed(double v, int decimals) {
    if (!std::isfinite(v)) return "--";
    return fmt::format("{:.{}f}", unsigned_zero(v, decimals), decimals);
}

// Direction and speed belong together, so if one is missing the whole pair becomes "--" and no
// half pair is shown.
std::string pair_text(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b)) return "--";
    return fmt::format("{:.0f}/{:.0f}", a, b);
}

// The limits must be passed from highest to lowest, because the first one reached wins, and a
// value equal to a limit takes that colour. With 4000, 2500, 1000, a value of 2500 is orange and
// 2499 yellow.
Color scale3(double v, double red, double orange, double yellow) {
    // This has to come first: NaN fails the comparisons below and would otherwise get the ordinary
    // value colour.
    if (!std::isfinite(v)) return kDim;
    if (v >= red) return kRed;
    if (v >= orange) return kOrange;
    if (v >= yellow) return kYellow;
    return kValue;
}
Color cape_scale(double v) { return scale3(v, 4000, 2500, 1000); }
Color srh_scale(double v) { return scale3(v, 300, 150, 75); }
// Limits are in knots, so a value in m/s has to be converted before it comes here.
Color shear_scale(double v) {
    if (!std::isfinite(v)) return kDim;
    return v >= 60 ? kRed : v >= 40 ? kYellow : kValue;
}
// Runs downward, since CIN is negative: -100 and below is red, above -50 is green, and the band
// between is orange, with -50 itself included.
Color cin_scale(double v) {
    if (!std::isfinite(v)) return kDim;
    return v <= -100 ? kRed : v > -50 ? kGreen : kOrange;
}
Color lapse_scale(double v) { return scale3(v, 8.5, 7.5, 6.5); }
Color composite_scale(double v) { return scale3(v, 4, 2, 1); }
Color scp_scale(double v) { return scale3(v, 8, 4, 1); }
// Two limits instead of three, with no orange step: 1 turns yellow and 2 turns red.
Color ship_scale(double v) {
    if (!std::isfinite(v)) return kDim;
    return v >= 2 ? kRed : v >= 1 ? kYellow : kValue;
}

// Folds ASCII letters only and ignores the locale, which is enough for the fixed names it is
// compared with. Lengths must match, so padded names are not equal.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// ---- Locator --------------------------------------------------------------------

int outcode(const LocatorExtent& e, double lon, double lat) {
    // One bit per side: 1 west, 2 east, 4 south, 8 north. A point beyond the north-west corner
    // gets 9. A point exactly on an edge gets 0 and counts as inside.
    int code = 0;
    if (lon < e.lon_min) code |= 1;
    if (lon > e.lon_max) code |= 2;
    if (lat < e.lat_min) code |= 4;
    if (lat > e.lat_max) code |= 8;
    return code;
}

// Cohen-Sutherland against the extent; false when nothing is left.
bool clip(const LocatorExtent& e, double& x0, double& y0, double& x1, double& y1) {
    // The endpoints are rewritten in place, and may already be partly moved when the result is
    // false, so the caller should then not use them.
    int c0 = outcode(e, x0, y0), c1 = outcode(e, x1, y1);
    // The bound ends the loop even if rounding keeps leaving an endpoint just outside.
    for (int guard = 0; guard < 64; ++guard) {
        if ((c0 | c1) == 0) return true;
        // A shared bit means both ends lie beyond the same side, so no part of the segment can
        // cross the window.
        if (c0 & c1) return false;
        // Works on an endpoint that is outside, the first one if both are.
        const int out = c0 ? c0 : c1;
        double x = 0, y = 0;
        // Moves the endpoint along the segment to the crossed edge. From (0,0) to (4,8) with
        // lat_max 6, x = 0 + 4 * 6 / 8 = 3, so the new end is (3,6). The edge value is assigned
        // directly, so rounding can't leave it outside that same edge.
        if (out & 8) {
            // Keeps the division below away from a zero or nearly zero height.
            if (std::fabs(y1 - y0) < 1e-12) return false;
            x = x0 + (x1 - x0) * (e.lat_max - y0) / (y1 - y0);
            y = e.lat_max;
        } else if (out & 4) {
            if (std::fabs(y1 - y0) < 1e-12) return false;
            x = x0 + (x1 - x0) * (e.lat_min - y0) / (y1 - y0);
            y = e.lat_min;
        } else if (out & 2) {
            if (std::fabs(x1 - x0) < 1e-12) return false;
            y = y0 + (y1 - y0) * (e.lon_max - x0) / (x1 - x0);
            x = e.lon_max;
        } else {
            if (std::fabs(x1 - x0) < 1e-12) return false;
            y = y0 + (y1 - y0) * (e.lon_min - x0) / (x1 - x0);
            x = e.lon_min;
        }
        // The two codes can't be equal here: equal non-zero codes share a bit and were rejected
        // above. So the comparison tells which end was chosen. The code is worked out again
        // because an end cut at the north edge may still lie to the west or east.
        if (out == c0) {
            x0 = x;
            y0 = y;
            c0 = outcode(e, x0, y0);
        } else {
            x1 = x;
            y1 = y;
            c1 = outcode(e, x1, y1);
        }
    }
    return false;
}

// Takes longitude as x and latitude as y, in degrees. The endpoints are passed by value, so
// clipping changes local copies and a polyline's shared points stay intact for the next segment.
void map_segment(RgbaImage& img, const LocatorExtent& e, double x0, double y0, double x1, double y1, Color c,
                 bool thick) {
    // Clipping comes before projection, so the pixel line is no longer than the map window.
    if (!clip(e, x0, y0, x1, y1)) return;
    const auto [ax, ay] = project(e, x0, y0);
    const auto [bx, by] = project(e, x1, y1);
    if (!thick) {
        bresenham(img, ax, ay, bx, by, c);
        return;
    }
    // Five copies of the line shifted in a plus pattern: the centre and one pixel to each side.
    // This makes a stroke about three pixels wide in whatever direction it runs.
    const int offsets[5][2] = {{-1, 0}, {0, -1}, {0, 0}, {1, 0}, {0, 1}};
    for (const auto& o : offsets) bresenham(img, ax + o[0], ay + o[1], bx + o[0], by + o[1], c);
}

const std::vector<vorlant_render::features::StyledLonLatLayer>& conus_layers() {
    // Built once per process by the renderer's catalogue; read-only here.
    static const auto layers = vorlant_render::features::process_basemap().conus_features(true);
    return layers;
}

// An empty optional and one that holds NaN or infinity are treated alike, as no value.
bool finite_opt(const std::optional<double>& v) { return v && std::isfinite(*v); }

// The sounding's position: the metadata's, else the station's; none unless
// both are finite. Longitudes may come as 0-360 (263 for 97 W); the map's
// basemap is on -180..180.
std::optional<std::pair<double, double>> locator_position(const pellorin::profile::Profile& profile,
                                                          const bridge::SoundingMetadata& m) {
    // Latitude and longitude fall back separately, so a position may pair the metadata's latitude
    // with the station's longitude.
    const double lat = finite_opt(m.latitude_deg) ? *m.latitude_deg : profile.station.lat;
    const double lon =
        vorlant_base::longitude_from_west(finite_opt(m.longitude_deg) ? *m.longitude_deg : profile.station.lon);
    if (!std::isfinite(lat) || !std::isfinite(lon)) return std::nullopt;
    // The order is latitude, then longitude, while project() takes longitude first. Both are plain
    // doubles, so a swap would compile without complaint.
    return std::pair{lat, lon};
}

// Returns before painting when there is no position, so this half of the column keeps what the
// image already had. draw_overlay uses the same locator_position test when it notes which area is
// covered.
void draw_locator(RgbaImage& img, const pellorin::profile::Profile& profile, const bridge::SoundingMetadata& m) {
    const auto position = locator_position(profile, m);
    if (!position) return;
    const auto [lat, lon] = *position;
    // Missing, non-finite, zero and negative radii all become 0, which locator_extent reads as "no
    // box in this direction".
    const auto radius = [&](const std::optional<double>& v) { return (finite_opt(v) && *v > 0.0) ? *v : 0.0; };
    const double rlat = radius(m.box_radius_lat_deg), rlon = radius(m.box_radius_lon_deg);
    // Both accepted spellings have eight characters, so the length test settles most other names
    // before the comparison.
    const bool box_method = m.sample_method && m.sample_method->size() == 8 &&
                            (ieq(*m.sample_method, "box-mean") || ieq(*m.sample_method, "box_mean"));
    // The method name alone is enough for the box wording. The outline further down also needs
    // both radii.
    const bool box_mode = box_method || rlat > 0.0 || rlon > 0.0;
    const LocatorExtent e = locator_extent(lat, lon, rlat, rlon);

    fill(img, 1176, 1679, 44, 603, kPanel);
    border(img, 1176, 1679, 44, 603, kRule);
    // The rectangle's right and bottom are one past the last painted pixel (1679 and 603). The
    // object lives until the function returns, so it spans the text calls below.
    const vorlant_render::text::TextPanel panel("locator", {1176, 44, 1680, 604});
    text(img, box_mode ? "BOX FOOTPRINT" : "SOUNDING LOCATION", 1190, 58, kHeading, 4);
    text_right(img, fmt::format("{:.3f}, {:.3f}", lat, lon), 1666, 64, kDim, 3);
    // The map area is 480 columns by 466 rows from (1188, 110). The same four numbers are written
    // into project(), and 480/466 into locator_extent(), so they must change together.
    fill(img, 1188, 1667, 110, 575, kMap);
    border(img, 1188, 1667, 110, 575, kSeparator);

    const double span = std::max(std::fabs(e.lat_max - e.lat_min), std::fabs(e.lon_max - e.lon_min));
    // Keeps the grid readable at different zooms. A point sample at 35 N spans about 3.14 degrees
    // of longitude and gets whole-degree lines; a span of 2 gets half degrees.
    const double step = span > 3.0 ? 1.0 : span > 1.25 ? 0.5 : 0.25;
    // An infinite upper bound would keep the grid loops below from ending, so the grid is left out
    // unless all four bounds are finite.
    const bool finite_extent =
        std::isfinite(e.lon_min) && std::isfinite(e.lon_max) && std::isfinite(e.lat_min) && std::isfinite(e.lat_max);
    if (finite_extent && e.lon_min <= e.lon_max) {
        // Starts at the first multiple of step inside the window, so lines fall on round degrees:
        // lat_min 33.75 with step 1 gives ceil(33.75) = 34.
        for (double phi = step * std::ceil(e.lat_min / step); phi <= e.lat_max; phi += step) {
            const auto [ax, ay] = project(e, e.lon_min, phi);
            const auto [bx, by] = project(e, e.lon_max, phi);
            bresenham(img, ax, ay, bx, by, kSeparator);
        }
    }
    if (finite_extent && e.lat_min <= e.lat_max) {
        // Meridians, found the same way. Two end points are enough because project() is linear in
        // longitude and latitude.
        for (double lam = step * std::ceil(e.lon_min / step); lam <= e.lon_max; lam += step) {
            const auto [ax, ay] = project(e, lam, e.lat_min);
            const auto [bx, by] = project(e, lam, e.lat_max);
            bresenham(img, ax, ay, bx, by, kSeparator);
        }
    }

    // Drawn after the grid and before the box and marker, so map lines cover the grid and the
    // sounding's own marks stay on top.
    for (const auto& layer : conus_layers()) {
        // A layer's width picks the colour here, not the stroke: map_segment is called with thick
        // off for these lines.
        const Color c = layer.width >= 2 ? kBasemapThick : kBasemapThin;
        for (const auto& line : layer.lines) {
            // Written as i + 1 < size so that an empty line is skipped; size() - 1 would wrap
            // round to a huge unsigned number.
            for (std::size_t i = 0; i + 1 < line.size(); ++i) {
                const auto [x0, y0] = line[i];
                const auto [x1, y1] = line[i + 1];
                // Segments wholly on one side of the window cannot reach it.
                if ((x0 < e.lon_min && x1 < e.lon_min) || (x0 > e.lon_max && x1 > e.lon_max) ||
                    (y0 < e.lat_min && y1 < e.lat_min) || (y0 > e.lat_max && y1 > e.lat_max)) {
                    continue;
                }
                map_segment(img, e, x0, y0, x1, y1, c, false);
            }
        }
    }

    // With one radius at 0 the outline would collapse into a line, so both are required.
    if (box_mode && rlat > 0.0 && rlon > 0.0) {
        // The first corner is repeated at the end, so four consecutive pairs close the ring.
        const double corners[5][2] = {{lon - rlon, lat - rlat},
                                      {lon + rlon, lat - rlat},
                                      {lon + rlon, lat + rlat},
                                      {lon - rlon, lat + rlat},
                                      {lon - rlon, lat - rlat}};
        for (int i = 0; i < 4; ++i) {
            map_segment(img, e, corners[i][0], corners[i][1], corners[i + 1][0], corners[i + 1][1], kOrange, true);
        }
    }
    // Comes after the map lines and the box so that neither runs over the marker.
    draw_locator_marker(img, e, lat, lon);
    // Below the map, above the panel's edge.
    text(img, box_mode ? "box mean" : "point sample", 1190, 575, kDim, 3);
}

// Rows are 32 pixels apart from y0. Labels start at label_x and values end at right, so a long
// label and a long value share the space between and can meet.
void summary_block(RgbaImage& img, std::int64_t label_x, std::int64_t right, std::int64_t y0,
                   std::span<const SummaryRow> rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        text(img, rows[i].label, label_x, y0 + 32 * std::int64_t(i), kHeading, 3);
        text_right(img, rows[i].value, right, y0 - 1 + 32 * std::int64_t(i), rows[i].colour, 3);
    }
}

void draw_summary(RgbaImage& img, const TableData& d, const ComputedParams& params,
                  const bridge::SoundingMetadata& m) {
    fill(img, 1176, 1679, 604, 1163, kPanel);
    border(img, 1176, 1679, 604, 1163, kRule);
    const vorlant_render::text::TextPanel panel("summary", {1176, 604, 1680, 1164});
    text(img, "SOUNDING SUMMARY", 1190, 618, kHeading, 4);
    row_line(img, 1186, 1670, 660, kSeparator);

    // Looks the row up by name, not position, so the order of d.parcels doesn't matter. An unknown
    // name gives a default-made row and no error.
    const auto parcel = [&](std::string_view name) -> ParcelRow {
        for (const ParcelRow& r : d.parcels) {
            if (ieq(r.name, name)) return r;
        }
        return {};
    };
    const auto shear = [&](std::string_view name) -> ShearRow {
        for (const ShearRow& r : d.shears) {
            if (ieq(r.name, name)) return r;
        }
        return {};
    };
    // These names must match those in the table data, apart from case. Renaming a row there makes
    // the lookup here fall back to the default row silently.
    const ParcelRow sfc = parcel("surface"), mixed = parcel("mixed-layer"), most = parcel("most-unstable");
    const ShearRow s3 = shear("sfc-3km"), s6 = shear("sfc-6km"), eff = shear("eff inflow");

    // Blocks of rows 32 pixels apart: energy and levels side by side, shear
    // and motion below them, the source box at the bottom, each clear of
    // the next.
    text(img, "ENERGY", 1190, 668, kHeading, 3);
    row_line(img, 1190, 1412, 698, kSeparator);
    // Text and colour come from the same number, so they can't disagree. DCAPE shares the CAPE
    // colours here, while the bottom table shows it in the plain value colour.
    const auto energy = [&](const char* label, double v) {
        return SummaryRow{label, fmt_unit(v, "J/kg", 0), cape_scale(v)};
    };
    const SummaryRow energy_rows[] = {energy("SB CAPE", sfc.cape), energy("SB ECAPE", sfc.ecape),
                                      energy("ML CAPE", mixed.cape), energy("MU CAPE", most.cape),
                                      energy("DCAPE", params.dcape.dcape)};
    // Five rows from 706 put the last at 706 + 4 * 32 = 834, above the next heading at 870.
    summary_block(img, 1190, 1412, 706, energy_rows);

    text(img, "LEVELS", 1440, 668, kHeading, 3);
    row_line(img, 1440, 1662, 698, kSeparator);
    // Turns an empty optional into NaN, which fmt_unit prints as "--".
    const auto opt = [](const std::optional<double>& v) { return v ? *v : kNaN; };
    // LCL, LFC and EL are the surface parcel's, not those of the mixed-layer or most-unstable
    // parcel.
    const SummaryRow level_rows[] = {{"LCL", fmt_unit(sfc.lcl_hght, "m", 0), kValue},
                                     {"LFC", fmt_unit(sfc.lfc_hght, "m", 0), kValue},
                                     {"EL", fmt_unit(sfc.el_hght, "m", 0), kValue},
                                     {"WB Zero", fmt_unit(opt(params.wbz_agl), "m", 0), kGreen},
                                     {"Freezing", fmt_unit(opt(params.frz_level_agl), "m", 0), kValue}};
    summary_block(img, 1440, 1662, 706, level_rows);

    text(img, "SHEAR / MOTION", 1190, 870, kHeading, 3);
    row_line(img, 1190, 1662, 902, kSeparator);
    // The effective bulk wind difference of the STP, SCP and VTP beside it:
    // from the inflow base to half the most-unstable EL height (the 0-3 km
    // shear stays in the table below).
    const double ebwd_kt = params.eff_shear ? *params.eff_shear / kKnotsToMs : kNaN;
    const SummaryRow shear_rows[] = {{"0-3km SRH", fmt_unit(s3.srh, "m2/s2", 0), srh_scale(s3.srh)},
                                     {"EBWD base-EL/2", fmt_unit(ebwd_kt, "kt", 0), shear_scale(ebwd_kt)},
                                     {"0-6km Shear", fmt_unit(s6.shear, "kt", 0), shear_scale(s6.shear)},
                                     {"Eff SRH", fmt_unit(eff.srh, "m2/s2", 0), srh_scale(eff.srh)}};
    // Four rows from 910 end with one at 1006, above the source box that starts at 1042. A fifth,
    // at 1038, would run into it.
    summary_block(img, 1190, 1662, 910, shear_rows);

    fill(img, 1190, 1661, 1042, 1155, kPanel);
    border(img, 1190, 1661, 1042, 1155, kRule);
    const vorlant_render::text::TextPanel source("source", {1190, 1042, 1662, 1156});
    text(img, "SOURCE", 1200, 1048, kHeading, 4);
    text_right(img, "MODEL PROFILE", 1652, 1050, kValue, 3);
    row_line(img, 1198, 1654, 1086, kSeparator);
    // A missing or blank method reads as "point". Otherwise the text is shown as given, with
    // underscores turned into hyphens, so box_mean appears as box-mean.
    std::string method = "point";
    if (m.sample_method && !vorlant_base::trim_white_space(*m.sample_method).empty()) method = *m.sample_method;
    std::replace(method.begin(), method.end(), '_', '-');
    text(img, fmt::format("method  {}", method), 1200, 1090, kValue, 3);
    const auto positive = [](const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0.0; };
    // The metadata holds radii but the line shows full widths, hence the doubling: radii of 0.25
    // and 0.25 print as 0.50 x 0.50 deg. Unless both are finite and above 0, it shows "--".
    const std::string box = positive(m.box_radius_lat_deg) && positive(m.box_radius_lon_deg)
                                ? fmt::format("box     {:.2f} x {:.2f} deg", 2.0 * *m.box_radius_lat_deg,
                                              2.0 * *m.box_radius_lon_deg)
                                : std::string("box     --");
    text(img, box, 1200, 1120, kValue, 3);
}

}  // namespace

namespace scales {
// The scales above are local to this file. These wrappers let other code colour a value by the
// same limits, so a limit is changed in one place.
Color cape(double v) { return cape_scale(v); }
Color cin(double v) { return cin_scale(v); }
Color srh(double v) { return srh_scale(v); }
Color shear(double v) { return shear_scale(v); }
Color lapse(double v) { return lapse_scale(v); }
Color composite(double v) { return composite_scale(v); }
Color scp(double v) { return scp_scale(v); }
Color ship(double v) { return ship_scale(v); }
}  // namespace scales

std::string fmt_unit(double value, std::string_view unit, std::uint32_t decimals) {
    if (!std::isfinite(value)) return "--";
    const int d = decimals == 0 ? 0 : decimals == 1 ? 1 : 2;
    return fmt::format("{:.{}f} {}", unsigned_zero(value, d), d, unit);
}

// The ends may come in either order and are both painted. The colour is fixed to kValue.
void hline(RgbaImage& img, std::int32_t x0, std::int32_t x1, std::int32_t y) {
    if (y < 0 || y >= std::int64_t{img.height()}) return;
    fill(img, std::min(x0, x1), std::max(x0, x1), y, y, kValue);
}

void vline(RgbaImage& img, std::int32_t x, std::int32_t y0, std::int32_t y1) {
    if (x < 0 || x >= std::int64_t{img.width()}) return;
    fill(img, x, x, std::min(y0, y1), std::max(y0, y1), kValue);
}

// Picks the window round the position, then widens one direction so that distances look alike both
// ways. A box gets 3.2 times its radius on each side, so it fills about a third of the map, but at
// least 0.55 degrees. Without a box the half height is 1.25 degrees.
LocatorExtent locator_extent(double lat, double lon, double rlat, double rlon) {
    double half_lat = rlat > 0.0 ? std::max(3.2 * rlat, 0.55) : 1.25;
    const double c0 = std::fabs(std::cos(lat * M_PI / 180.0));
    // A degree of longitude shrinks with the cosine of latitude, so more degrees are needed for
    // the same distance. The floors of 0.35 here and 0.25 below keep the width bounded near the
    // poles, where the cosine nears 0.
    double half_lon = rlon > 0.0 ? std::max(3.2 * rlon, 0.55) : 1.25 / std::max(c0, 0.35);
    const double c = std::max(c0, 0.25);
    // Width over height of the map area in pixels.
    const double k = 480.0 / 466.0;
    // Grows whichever half is too small and shrinks neither, so the box still fits. At 35 N
    // without a box, 1.25 / 0.819 = 1.526 gives a ratio of 1.0, below 1.030, so half_lon becomes
    // 1.25 * 1.030 / 0.819 = 1.572.
    if (c * half_lon / std::max(half_lat, 0.001) < k) {
        half_lon = half_lat * k / c;
    } else {
        half_lat = c * half_lon / k;
    }
    // The limits are applied after the proportions are set, so a very large or small window may
    // give up the equal scale. A latitude radius of 4 asks for at least 12.8 and is held to 8.
    half_lat = std::clamp(half_lat, 0.35, 8.0);
    half_lon = std::clamp(half_lon, 0.35, 12.0);
    return {lon - half_lon, lon + half_lon, std::max(lat - half_lat, -89.0), std::min(lat + half_lat, 89.0)};
}

// Longitude runs to the right and latitude upward, so y is measured down from lat_max. The
// window's centre lands at (1188 + 240, 110 + 233) = (1428, 343). The 1e-9 floor avoids dividing
// by zero for an empty window.
std::pair<std::int32_t, std::int32_t> project(const LocatorExtent& e, double lon, double lat) {
    const double x = std::round(1188.0 + 480.0 * (lon - e.lon_min) / std::max(e.lon_max - e.lon_min, 1e-9));
    const double y = std::round(110.0 + 466.0 * (e.lat_max - lat) / std::max(e.lat_max - e.lat_min, 1e-9));
    // Converting a double that doesn't fit in an int32 is undefined behaviour, so far-off points
    // are limited before the cast.
    return {static_cast<std::int32_t>(std::clamp(x, -1e9, 1e9)), static_cast<std::int32_t>(std::clamp(y, -1e9, 1e9))};
}

// A position that isn't finite or lies outside the window draws nothing. One on the edge is drawn,
// and parts of the marker may then reach past the map.
void draw_locator_marker(RgbaImage& img, const LocatorExtent& e, double lat, double lon) {
    if (!std::isfinite(lat) || !std::isfinite(lon)) return;
    if (lat < e.lat_min || lat > e.lat_max || lon < e.lon_min || lon > e.lon_max) return;
    const auto [cx, cy] = project(e, lon, lat);
    for (int i = -9; i <= 9; ++i) {
        for (int j = -9; j <= 9; ++j) {
            // Filled disc of radius 9, as 81 = 9 * 9. i counts rows and j columns.
            if (i * i + j * j <= 81) set_px(img, std::int64_t{cx} + j, std::int64_t{cy} + i, kRed);
        }
    }
    // Circle of radius 12, worked out for one eighth and mirrored into eight points. The first
    // pass plots (12,0); then y becomes 1, err goes from 0 to 3, x drops to 11 and err to 3 - 23 =
    // -20. It stops once x falls below y, where the eighths meet.
    int x = 12, y = 0, err = 0;
    while (x >= y) {
        const int pts[8][2] = {{x, y}, {-x, y}, {x, -y}, {-x, -y}, {y, x}, {-y, x}, {y, -x}, {-y, -x}};
        for (const auto& p : pts) set_px(img, std::int64_t{cx} + p[0], std::int64_t{cy} + p[1], kValue);
        y += 1;
        if (err <= 0) err += 2 * y + 1;
        if (err > 0) {
            x -= 1;
            err -= 2 * x + 1;
        }
    }
    // Four arms from 5 to 18 pixels out. Drawn after the disc, they cross its rim and leave the
    // middle red.
    hline(img, cx - 18, cx - 5, cy);
    hline(img, cx + 5, cx + 18, cy);
    vline(img, cx, cy - 18, cy - 5);
    vline(img, cx, cy + 5, cy + 18);
    // The cap keeps the label inside the column for a marker far to the right: at cx = 1650 it
    // starts at 1610 instead of 1666.
    text(img, "POI", std::min(cx + 16, 1610), cy - 18, kValue, 3);
}

// Blank parts count as missing, and the separators go with them, so the title has no dangling
// dash.
std::string overlay_title(std::string_view station_id, std::string_view valid_time) {
    const std::string_view id = vorlant_base::trim_white_space(station_id);
    const std::string_view time = vorlant_base::trim_white_space(valid_time);
    if (!id.empty() && !time.empty()) return fmt::format("vorlant Sounding Analysis - {} - {}", id, time);
    if (!id.empty() || !time.empty()) return fmt::format("vorlant Sounding Analysis - {}", id.empty() ? time : id);
    return "vorlant Sounding Analysis";
}

// Column positions are fixed: labels start at 1764 and 2074, values end at 2009 and 2349. The
// lists may differ in length; the loop follows the longer one and the shorter leaves its space
// blank.
void draw_key_columns(RgbaImage& img, std::int32_t y0, std::span<const KeyColumnRow> left,
                      std::span<const KeyColumnRow> right, std::int32_t row_step) {
    const std::size_t n = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t y = std::int64_t{y0} + std::int64_t{row_step} * std::int64_t(i);
        if (i < left.size()) {
            text(img, left[i].label, 1764, y, kHeading, 3);
            text_right(img, left[i].value, 2009, y - 2, left[i].colour, 3);
        }
        if (i < right.size()) {
            text(img, right[i].label, 2074, y, kHeading, 3);
            text_right(img, right[i].value, 2349, y - 2, right[i].colour, 3);
        }
    }
}

// Positions are absolute pixels except for the right-hand panel, which stretches with the image
// width. The function relies on draw_overlay having checked the size.
void draw_table(RgbaImage& img, const TableData& d) {
    const std::int64_t W = img.width();
    fill(img, 0, W - 1, 1164, 1799, kMap);
    row_line(img, 0, W - 1, 1164, kRule);
    fill(img, 10, 1099, 1174, 1789, kPanel);
    fill(img, 1130, 1729, 1174, 1789, kPanel);
    fill(img, 1750, W - 11, 1174, 1789, kPanel);
    fill(img, 1119, 1119, 1178, 1785, kSeparator);
    fill(img, 1739, 1739, 1178, 1785, kSeparator);

    using vorlant_render::text::TextPanel;
    // An optional lets one variable hold three panels in turn. Each is ended with reset() before
    // the next begins, so a heading is drawn under its own panel.
    std::optional<TextPanel> panel;
    panel.emplace("parcels, motions and lapse rates", vorlant_render::text::PixelRect{10, 1174, 1100, 1790});

    // PARCELS
    text(img, "PARCELS", 20, 1184, kHeading, 4);
    row_line(img, 20, 1080, 1228, kRule);
    text(img, "PCL", 20, 1238, kHeading, 3);
    // Right edges of the nine columns. Edges, titles, units and the cells of a row are matched by
    // index, so a new column must go into all four at the same place, and both loops' count of 9
    // must rise.
    static constexpr std::int64_t kEdges[] = {182, 282, 374, 468, 562, 650, 744, 846, 948};
    static constexpr const char* kTitles[] = {"ECAPE", "NCAPE", "CAPE", "3CAPE", "6CAPE", "CINH", "LCL", "LFC", "EL"};
    static constexpr const char* kUnits[] = {"J/kg", "J/kg", "J/kg", "J/kg", "J/kg", "J/kg", "m", "m", "m"};
    for (int i = 0; i < 9; ++i) {
        text_right(img, kTitles[i], kEdges[i], 1238, kHeading, 3);
        text_right(img, kUnits[i], kEdges[i], 1264, kDim, 2);
    }
    row_line(img, 20, 1050, 1284, kSeparator);
    for (std::size_t i = 0; i < d.parcels.size(); ++i) {
        const ParcelRow& r = d.parcels[i];
        // Three parcels take 1296, 1344 and 1392. A fourth at 1440 would run into the next heading
        // at 1448.
        const std::int64_t y = 1296 + 48 * std::int64_t(i);
        // An exact match, case included, unlike the name lookup in draw_summary.
        text(img, r.name == "Most-Unstable" ? std::string("Most-Unstbl") : r.name, 20, y, kValue, 3);
        const std::pair<std::string, Color> cells[] = {
            {fixed(r.ecape, 0), cape_scale(r.ecape)},  {fixed(r.ncape, 0), kValue},
            {fixed(r.cape, 0), cape_scale(r.cape)},    {fixed(r.cape_3km, 0), kValue},
            {fixed(r.cape_6km, 0), kValue},            {fixed(r.cin, 0), cin_scale(r.cin)},
            {fixed(r.lcl_hght, 0), kValue},            {fixed(r.lfc_hght, 0), kValue},
            {fixed(r.el_hght, 0), kValue}};
        for (int c = 0; c < 9; ++c) text_right(img, cells[c].first, kEdges[c], y, cells[c].second, 3);
    }
    // NCAPE (J/kg, an energy as the others) is 0 beside a CAPE where its
    // integral is negative: the environment the updraft draws in is moist
    // enough to cost it no buoyancy. Said under the rows where it happens.
    const bool ncape_clamped = std::ranges::any_of(d.parcels, [](const ParcelRow& r) {
        // Tests for exactly 0, so an NCAPE of 0.2, which also prints as 0, brings no note. A
        // missing NCAPE is NaN and compares unequal.
        return r.ncape == 0.0 && std::isfinite(r.cape) && r.cape > 0.0;
    });
    if (ncape_clamped) {
        // Placed from the number of rows: with three parcels it sits at 1296 + 144 - 14 = 1426,
        // just above the storm motion heading.
        text(img, "NCAPE 0: the air drawn in costs no buoyancy (its integral is below 0)", 20,
             1296 + 48 * std::int64_t(d.parcels.size()) - 14, kDim, 2);
    }

    // STORM MOTIONS
    text(img, "STORM MOTIONS", 20, 1448, kHeading, 4);
    row_line(img, 20, 390, 1492, kRule);
    // The two wind rows follow the last motion, wherever that falls. Four motions leave y at 1688
    // and the 6km wind at 1740 to 1742; a fifth would push it to the panel's bottom edge at 1789.
    std::int64_t y = 1504;
    for (const StormMotionRow& r : d.storm_motions) {
        text(img, r.name, 20, y, kHeading, 3);
        text_right(img, pair_text(r.dir, r.spd), 340, y - 2, kValue, 3);
        y += 46;
    }
    text(img, "1km wind", 20, y + 8, kHeading, 3);
    text_right(img, pair_text(d.wind_1km_dir, d.wind_1km_spd), 340, y + 6, kGreen, 3);
    text(img, "6km wind", 20, y + 54, kHeading, 3);
    text_right(img, pair_text(d.wind_6km_dir, d.wind_6km_spd), 340, y + 52, kGreen, 3);

    // LAPSE RATES
    text(img, "LAPSE RATES", 450, 1448, kHeading, 4);
    row_line(img, 450, 1050, 1492, kRule);
    y = 1504;
    for (const LapseRateRow& r : d.lapse_rates) {
        text(img, r.name, 450, y, kHeading, 3);
        // Built with fixed() and not fmt_unit(), so a missing rate still shows its unit: "--
        // C/km".
        text_right(img, fmt::format("{} C/km", fixed(r.value, 1)), 710, y - 2, lapse_scale(r.value), 3);
        y += 46;
    }

    panel.reset();
    panel.emplace("shear and helicity", vorlant_render::text::PixelRect{1130, 1174, 1730, 1790});

    // SHEAR / HELICITY
    text(img, "SHEAR / HELICITY", 1144, 1184, kHeading, 4);
    row_line(img, 1144, 1704, 1228, kRule);
    text(img, "Layer", 1144, 1238, kHeading, 3);
    // These edges place the titles and units. The rows below repeat the same numbers as literals,
    // so moving a column means changing both.
    static constexpr std::int64_t kShearEdges[] = {1334, 1414, 1494, 1574, 1684};
    static constexpr const char* kShearTitles[] = {"EHI", "SRH", "Shear", "Mean", "SRWind"};
    // The helicities' storm stands beside their unit.
    const char* const kShearUnits[] = {"", d.left_mover ? "LM m2/s2" : "RM m2/s2", "kt", "kt", "deg/kt"};
    for (int i = 0; i < 5; ++i) {
        text_right(img, kShearTitles[i], kShearEdges[i], 1238, kHeading, 3);
        text_right(img, kShearUnits[i], kShearEdges[i], 1264, kDim, 2);
    }
    row_line(img, 1144, 1704, 1284, kSeparator);
    for (std::size_t i = 0; i < d.shears.size(); ++i) {
        const ShearRow& r = d.shears[i];
        // Rows start at 1294 and the name is drawn 2 pixels lower than its values.
        const std::int64_t yy = 1294 + 48 * std::int64_t(i);
        text(img, r.name, 1144, yy + 2, kValue, 3);
        text_right(img, fixed(r.ehi, 1), 1334, yy, kValue, 3);
        text_right(img, fixed(r.srh, 0), 1414, yy, srh_scale(r.srh), 3);
        text_right(img, fixed(r.shear, 0), 1494, yy, shear_scale(r.shear), 3);
        text_right(img, fixed(r.mean_spd, 0), 1574, yy, kValue, 3);
        text_right(img, pair_text(r.sr_wind_dir, r.sr_wind_spd), 1684, yy, kValue, 3);
    }

    panel.reset();
    panel.emplace("thermodynamics and composites", vorlant_render::text::PixelRect{1750, 1174, W - 10, 1790});

    // THERMODYNAMICS
    text(img, "THERMODYNAMICS", 1764, 1184, kHeading, 4);
    row_line(img, 1764, 2374, 1228, kRule);
    // The fields are in the order value, label, colour, whereas SummaryRow begins with the label.
    // Both are text, so a swapped pair would compile and simply print in the wrong columns.
    const KeyColumnRow thermo_left[] = {
        {fmt_unit(d.precip_water, "in", 2), "PWAT", kValue},   {fmt_unit(d.mean_mixratio, "g/kg", 1), "Mean MixR", kGreen},
        {fmt_unit(d.sfc_relh, "%", 0), "Sfc RH", kValue},       {fmt_unit(d.mean_relh_low, "%", 0), "Low RH", kValue},
        {fmt_unit(d.mean_relh_mid, "%", 0), "Mid RH", kValue},  {fmt_unit(d.dgz_relh, "%", 0), "DGZ RH", kValue},
        {fmt_unit(d.frz_level_agl, "m", 0), "Freezing", kValue}, {fmt_unit(d.wbz_agl, "m", 0), "WB Zero", kGreen},
        {fmt_unit(d.mu_mpl_hght, "m", 0), "MU MPL", kValue}};
    const KeyColumnRow thermo_right[] = {
        {fmt_unit(d.theta_3km, "K", 0), "3km Theta", kValue}, {fmt_unit(d.lcl_temp, "C", 1), "LCL Temp", kValue},
        {fmt_unit(d.conv_temp, "C", 1), "ConvT", kValue},       {fmt_unit(d.max_temp, "C", 1), "MaxT", kValue},
        {fixed(d.k_index, 1), "K Index", kValue},               {fixed(d.total_totals, 1), "TotTots", kValue},
        {fixed(d.tei, 1), "TEI", kValue},                       {fixed(d.tehi, 1), "TEHI", composite_scale(d.tehi)},
        {fixed(d.tts, 1), "TTS", composite_scale(d.tts)}};
    // Nine thermodynamic rows and seven composite rows share the panel's
    // 615 rows: 31 and 30 pixels apart, the last one inside its edge.
    draw_key_columns(img, 1238, thermo_left, thermo_right, 31);

    // COMPOSITES
    text(img, "COMPOSITES", 1764, 1520, kHeading, 4);
    row_line(img, 1764, 2374, 1562, kRule);
    // Dimensionless indices use fixed(), values with a unit fmt_unit(). SigSvr and LHP stay dim
    // whatever their value.
    const KeyColumnRow comp_left[] = {{fixed(d.stp_cin, 1), "STP cin", composite_scale(d.stp_cin)},
                                      {fixed(d.stp_fixed, 1), "STP fixed", composite_scale(d.stp_fixed)},
                                      {fixed(d.scp, 1), "Supercell", scp_scale(d.scp)},
                                      {fixed(d.ship, 1), "SHIP", ship_scale(d.ship)},
                                      {fixed(d.dcp, 1), "DCP", kValue},
                                      {fixed(d.wndg, 1), "WNDG", kValue}};
    const KeyColumnRow comp_right[] = {{fixed(d.vtp_mod, 1), "VTP mod", composite_scale(d.vtp_mod)},
                                       {fmt_unit(d.dcape_value, "J/kg", 0), "DCAPE", kValue},
                                       {fmt_unit(d.down_temp, "C", 1), "DownT", kValue},
                                       {fixed(d.mmp, 2), "MMP", kValue},
                                       {fixed(d.esp, 1), "ESP", kValue},
                                       {fixed(d.sig_svr, 0), "SigSvr", kDim},
                                       {fixed(d.lhp, 1), "LHP", kDim}};
    // Seven rows from 1572 at 30 apart put the last at 1752, inside the panel that ends at 1789.
    draw_key_columns(img, 1572, comp_left, comp_right, 30);
}

// Draws over the finished page in place. The locator, summary and table areas don't overlap, so
// their order among themselves is free, but each paints its background before its text.
void draw_overlay(RgbaImage& img, const pellorin::profile::Profile& profile, const ComputedParams& params,
                  const EcapeParcelSummary& sb, const EcapeParcelSummary& ml, const EcapeParcelSummary& mu,
                  const bridge::SoundingMetadata& metadata) {
    // The layout needs at least 2400 by 1800 pixels. A smaller image is left untouched and nothing
    // is reported, so replace_title_and_table then returns it encoded without an overlay.
    if (img.width() < 2400 || img.height() < 1800) return;
    const TableData data = table_data(profile, params, sb, ml, mu);
    // The title band, the right-hand column and the bottom table are drawn
    // anew: what the page had there is gone. (The locator's half is kept
    // as the page drew it when there is no position to show.)
    using vorlant_render::text::note_cover;
    note_cover({0, 0, img.width(), 44});
    // Starts at 44 when the locator will be drawn and at 604 when it won't, using the same test as
    // draw_locator so that the note and the drawing agree.
    note_cover({1176, locator_position(profile, metadata) ? 44 : 604, 1680, 1164});
    note_cover({0, 1164, img.width(), img.height()});
    fill(img, 0, img.width() - 1, 0, 43, kTitleBand);
    row_line(img, 0, img.width() - 1, 43, kRule);
    const std::string title = overlay_title(profile.station.station_id, profile.station.datetime);
    // Measured with the size and bold weight used to draw it. On a 2400 pixel image a title 800
    // wide starts at 800.
    const std::int64_t w = width_of(title, 3, true);
    {
        // The inner scope ends this panel before draw_locator opens its own.
        const vorlant_render::text::TextPanel panel("title band", {0, 0, img.width(), 43});
        text(img, title, (std::int64_t{img.width()} - w) / 2, 3, kValue, 3, true);
    }
    draw_locator(img, profile, metadata);
    draw_summary(img, data, params, metadata);
    draw_table(img, data);
}

// Decodes, draws and encodes again. A decoding error is passed on unchanged, and the caller's
// bytes are only read.
vorlant_base::Result<std::vector<std::uint8_t>, error::SoundingBridgeError> replace_title_and_table(
    std::span<const std::uint8_t> png, const pellorin::profile::Profile& profile, const ComputedParams& params,
    const EcapeParcelSummary& sb, const EcapeParcelSummary& ml, const EcapeParcelSummary& mu,
    const bridge::SoundingMetadata& metadata) {
    auto image = decode_png(png);
    if (!image) return std::unexpected(std::move(image).error());
    draw_overlay(*image, profile, params, sb, ml, mu, metadata);
    return encode_png(*image);
}

}  // namespace vorlant_sounding::native_table
