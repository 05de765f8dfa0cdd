// The skew-T panel: background lines, curves, shading, barbs, labels and the
// side strip with its hodograph and values table.

#include "pellorin/render/skewt.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelvane_math/composite.hpp"
#include "kelvane_math/thermo.hpp"
#include "pellorin/params/indices.hpp"
#include "pixels.hpp"
#include "text_place.hpp"

namespace pellorin::render::skewt {

namespace {

namespace indices = params::indices;
namespace cape = params::cape;
using namespace render::detail;
using canvas::Canvas;
using canvas::Color;
using canvas::rgba;

// Natural logs of 1050 and of 1050/100, the pressures in hPa at the foot and the top of the
// diagram. Both axis functions and the fixed 1050 and 100 hPa ends of the background lines depend
// on this range, so it has to change everywhere at once.
constexpr double kLn1050 = 6.956545443151569;
constexpr double kLn10_5 = 2.351375257163477;
constexpr double kDeg = 57.29577951308232;

// Infinities become 0 as well as NaN, since the test is for a finite value.
double zero_if_nan(double v) { return std::isfinite(v) ? v : 0.0; }

// Pressure is taken to fall from p0 to p1, so a segment is refused only when it lies wholly
// outside 100 to 1050 hPa. One from 1060 to 1000 passes and reaches past the axis; for the
// sounding's curves keep_inside cuts off that part.
bool segment_ok(double p0, double p1, double t0, double t1) {
    return std::isfinite(p0) && std::isfinite(p1) && std::isfinite(t0) && std::isfinite(t1) && p0 >= 100.0 &&
           p1 <= 1050.0;
}

void text(Canvas& c, std::string_view s, std::int32_t x, std::int32_t y, Color color, std::int32_t scale) {
    c.draw_text_scaled(s, x, y, color, scale);
}
std::int32_t tw(std::string_view s, std::int32_t scale) { return Canvas::text_width_scaled(s, scale); }

// The parcel module's profile travels with the results because render_skewt needs its virtual
// temperatures again, through env_vtmp, to shade CAPE and CIN.
struct Analysis {
    cape::Profile cape_profile;
    SkewTParams params;
};

// Computes the numbers behind both the drawing and skewt_params, so the two agree. Quantities that
// can't be computed end as 0 or keep the initial value of their field, except the parcel results
// and the inflow bounds, which stay as returned.
Analysis analyse(const profile::Profile& prof) {
    Analysis a{cape::Profile::make(prof.pres, prof.hght, prof.tmpc, prof.dwpc, prof.sfc), {}};
    const cape::Profile& cp = a.cape_profile;
    SkewTParams& s = a.params;
    // The whole parcel results are kept, not just their energies: their traces and level pressures
    // are drawn later. The most unstable parcel has to be lifted before the inflow layer is
    // sought, because that search takes a pointer to it.
    s.sb_parcel = cape::parcelx(cp, cape::define_parcel(cp, cape::ParcelKind::Surface{}));
    s.ml_parcel = cape::parcelx(cp, cape::define_parcel(cp, cape::ParcelKind::MixedLayer{100.0}));
    s.mu_parcel = cape::parcelx(cp, cape::define_parcel(cp, cape::ParcelKind::MostUnstable{300.0}));
    s.dcape = cape::dcape(cp);
    // Kept as found: NaN bounds mean no layer to mark.
    std::tie(s.eff_inflow_pbot, s.eff_inflow_ptop) = cape::effective_inflow_layer(cp, &s.mu_parcel, 100.0, -250.0);

    // The table's copies turn a missing value into 0, so they can't tell "none" from zero. Code
    // that needs the difference reads the parcel results, as the LCL, LFC and EL markers do with
    // their pressures.
    s.sb_cape = zero_if_nan(s.sb_parcel.cape);
    s.sb_cin = zero_if_nan(s.sb_parcel.cin);
    s.ml_cape = zero_if_nan(s.ml_parcel.cape);
    s.ml_cin = zero_if_nan(s.ml_parcel.cin);
    s.mu_cape = zero_if_nan(s.mu_parcel.cape);
    s.mu_cin = zero_if_nan(s.mu_parcel.cin);
    s.lcl_hght = zero_if_nan(s.sb_parcel.lcl_hght);
    s.lfc_hght = zero_if_nan(s.sb_parcel.lfc_hght);
    s.el_hght = zero_if_nan(s.sb_parcel.el_hght);

    const std::size_t sfc = prof.sfc;
    const double hs = prof.hght[sfc];
    const auto at = [&](const std::vector<double>& values, double p) {
        return profile::Profile::interp_by_pressure(prof.pres, values, p);
    };
    // The lapse rates of the table and the maps (one rule).
    const double p6 = prof.pres_at_height(hs + 6000.0);
    // A lapse rate whose layer isn't available is shown as 0.0. The flag selects the unit of the
    // two bounds: metres when false, pressure in hPa when true.
    s.lr_0_3km = indices::lapse_rate(prof, false, 0.0, 3000.0).value_or(0.0);
    s.lr_3_6km = indices::lapse_rate(prof, false, 3000.0, 6000.0).value_or(0.0);
    s.lr_700_500 = indices::lapse_rate(prof, true, 700.0, 500.0).value_or(0.0);
    const double t500 = at(prof.tmpc, 500.0), t700 = at(prof.tmpc, 700.0);
    // Only the latitude of the station decides which of the two storm motions the hodograph marks;
    // both are still listed in the table.
    s.left_mover = kelvane_math::composite::supercell_storm(prof.station.lat).left_mover;
    const double su = prof.u[sfc], sv = prof.v[sfc];
    const bool sfc_wind = std::isfinite(su) && std::isfinite(sv);
    // Length of the vector difference between the wind at h metres above the surface and the
    // surface wind, not the difference of the speeds. Surface wind (5, 0) and upper wind (35, 40)
    // give hypot(30, 40) = 50. A missing wind at either end gives 0.
    const auto shear_to = [&](double h) {
        const double p = prof.pres_at_height(hs + h);
        const double u = at(prof.u, p), v = at(prof.v, p);
        return (sfc_wind && std::isfinite(u) && std::isfinite(v)) ? std::hypot(u - su, v - sv) : 0.0;
    };
    s.shear_0_1km = shear_to(1000.0);
    s.shear_0_3km = shear_to(3000.0);
    s.shear_0_6km = shear_to(6000.0);
    double pw = 0.0;
    // Trapezoid sum of mixing ratio over pressure: hPa times 100 is Pa, g/kg over 1000 is kg/kg,
    // and dividing by gravity gives kg/m², which equals mm of water. A 50 hPa layer averaging 10
    // g/kg adds 5000 * 0.01 / 9.81, about 5.1 mm. A level with a missing value drops both layers
    // that touch it; they aren't bridged.
    for (std::size_t i = 0; i + 1 < prof.size(); ++i) {
        const double pa = prof.pres[i], pb = prof.pres[i + 1], wa = prof.wvmr[i], wb = prof.wvmr[i + 1];
        if (!std::isfinite(pa) || !std::isfinite(pb) || !std::isfinite(wa) || !std::isfinite(wb)) continue;
        pw += std::fabs(pa - pb) * 100.0 * ((wa + wb) / 2.0 / 1000.0) / kelvane_math::thermo::kGravity;
    }
    s.precip_water = pw;
    const double t850 = at(prof.tmpc, 850.0), td850 = at(prof.dwpc, 850.0), td700 = at(prof.dwpc, 700.0);
    if (std::isfinite(t850) && std::isfinite(t500) && std::isfinite(td850) && std::isfinite(t700) &&
        std::isfinite(td700)) {
        // With 20 and 15 °C for temperature and dewpoint at 850 hPa, 8 and 4 at 700 and -10 at
        // 500, this is 30 + 15 - 4 = 41. If one of the five is missing the field keeps its initial
        // value.
        s.k_index = (t850 - t500) + td850 - (t700 - td700);
    }
    if (std::isfinite(td850) && std::isfinite(t500) && std::isfinite(t850)) {
        // The same 850 and 500 hPa values give 25 + 30 = 55. The 700 hPa level plays no part, so
        // this index can exist when the K-index doesn't.
        s.total_totals = (td850 - t500) + (t850 - t500);
    }
    s.dcape_value = zero_if_nan(s.dcape.dcape);

    // Without a surface wind there is no shear vector, so the mean wind and both storm motions
    // keep their initial values.
    if (sfc_wind) {
        // The mean of the valid samples: a missing sample must not pull the
        // mean toward calm.
        double sum_u = 0.0, sum_v = 0.0;
        int valid = 0;
        // Samples every 100 m from the surface to 6 km, both ends included, which makes 61. They
        // are evenly spaced in height and carry equal weight, so closely spaced sounding levels
        // don't count for more.
        for (int i = 0; i <= 60; ++i) {
            const double p = prof.pres_at_height(hs + i / 60.0 * 6000.0);
            if (!std::isfinite(p)) continue;
            const double u = at(prof.u, p), v = at(prof.v, p);
            if (!std::isfinite(u) || !std::isfinite(v)) continue;
            sum_u += u;
            sum_v += v;
            ++valid;
        }
        if (valid > 0) s.mean_wind_0_6km = {sum_u / valid, sum_v / valid};
        const double u6 = at(prof.u, p6), v6 = at(prof.v, p6);
        const double sx = u6 - su, sy = v6 - sv;
        if (std::isfinite(sx) && std::isfinite(sy)) {
            // The floor of 1 avoids dividing by zero in calm shear. Below 1 kt the deviation
            // shrinks with the shear, and at zero both storm motions equal the mean wind.
            const double n = std::max(std::hypot(sx, sy), 1.0);
            constexpr double kDeviation = 14.5788;  // kt, 7.5 m/s
            const auto [mu_, mv_] = s.mean_wind_0_6km;
            // (sy, -sx) is the shear turned 90 degrees to the right, and the left mover takes the
            // opposite sign. For shear (40, 0) and mean wind (20, 10) the right mover is (20,
            // -4.6) and the left mover (20, 24.6).
            s.bunkers_right = {mu_ + kDeviation * sy / n, mv_ - kDeviation * sx / n};
            s.bunkers_left = {mu_ - kDeviation * sy / n, mv_ + kDeviation * sx / n};
        }
    }
    return a;
}

// The pixels of `layer` (a copy of `c` drawn on) inside `box` replace those of `c`.
void keep_inside(Canvas& c, const Canvas& layer, const TextBox& box) {
    // The box is half-open, right and bottom excluded, and is cut to the canvas first. Both
    // canvases must have the same size, since one byte offset, at 4 bytes a pixel, serves for
    // both.
    const std::int64_t left = std::max<std::int64_t>(box.left, 0);
    const std::int64_t right = std::min<std::int64_t>(box.right, c.width);
    const std::int64_t top = std::max<std::int64_t>(box.top, 0);
    const std::int64_t bottom = std::min<std::int64_t>(box.bottom, c.height);
    // Needed before the copy: a negative width would wrap to a huge count when cast to an unsigned
    // size. An empty range of rows needs no such test, because the loop simply doesn't run.
    if (left >= right) return;
    for (std::int64_t y = top; y < bottom; ++y) {
        const std::size_t from = (std::size_t(y) * c.width + std::size_t(left)) * 4;
        std::copy_n(layer.pixels.begin() + std::ptrdiff_t(from), std::size_t(right - left) * 4,
                    c.pixels.begin() + std::ptrdiff_t(from));
    }
}

// Environmental virtual temperature of the parcel module's profile at p, in ln p.
double env_vtmp(const cape::Profile& cp, double p) {
    // Takes the first layer that encloses p, with pressure falling along the index. A NaN level
    // fails the comparison, so the layers on either side of it are passed over.
    for (std::size_t j = 0; j + 1 < cp.pres.size(); ++j) {
        const double pa = cp.pres[j], pb = cp.pres[j + 1];
        if (!(pa >= p && p >= pb)) continue;
        const double la = std::log(pa), lb = std::log(pb);
        // Two levels at practically the same pressure would divide by nearly zero, so the first
        // one's value is used as it is.
        if (std::fabs(la - lb) < 1e-10) return cp.vtmp[j];
        return cp.vtmp[j] + (std::log(p) - la) / (lb - la) * (cp.vtmp[j + 1] - cp.vtmp[j]);
    }
    // Above or below the profile there is no extrapolation; the shading loop skips such a point.
    return std::numeric_limits<double>::quiet_NaN();
}

// Fills the strip from column pw to the right edge: hodograph in the upper half, values table in
// the lower. It reads finished numbers from s and goes back to the profile only for the wind
// curve.
void draw_side_panel(Canvas& c, const profile::Profile& prof, const SkewTParams& s, std::uint32_t pw_u) {
    const std::int64_t W = c.width, H = c.height, pw = pw_u;
    const std::int64_t iw = W - pw, half = H / 2;
    // R is half the smaller side of the hodograph's area, at least 40, and the 60 kt ring ends 20
    // px short of it. With iw 360 and half 450, R is 180 and sc is 160/60 px per knot, so the 20
    // kt ring has radius 53. The minimum of 40 keeps sc positive on small canvases.
    const std::int32_t R = static_cast<std::int32_t>(std::max<std::int64_t>(std::min(half, iw) / 2, 40));
    const std::int32_t hx = static_cast<std::int32_t>(pw + iw / 2), hy = static_cast<std::int32_t>(H / 4 + 8);
    const double sc = (R - 20) / 60.0;
    // Wind components to pixels around the centre (hx, hy). v is subtracted because rows count
    // downward while northward wind should point up.
    const auto place = [&](double u, double v) {
        return std::pair<std::int32_t, std::int32_t>{hx + to_int(sc * u), hy - to_int(sc * v)};
    };
    const std::int32_t pw32 = static_cast<std::int32_t>(pw), iw32 = static_cast<std::int32_t>(iw);
    const std::int32_t half32 = static_cast<std::int32_t>(half), H32 = static_cast<std::int32_t>(H);
    const vorlant_render::text::TextPanel panel("skew-T side", {pw, 0, W, H});

    // The opaque fill also hides strokes of the diagram that ran past pw, such as the warm
    // isotherms, which lean far to the right. That works only because render_skewt calls this
    // function last.
    for (std::int64_t y = 0; y < half; ++y) {
        for (std::int64_t x = std::max<std::int64_t>(pw, 0); x < W; ++x) set_px(c, x, y, rgba(18, 18, 32));
    }
    c.draw_rect(pw32, 0, iw32, half32, rgba(50, 50, 70));
    text(c, "HODOGRAPH", pw32 + 4, 3, rgba(100, 180, 255), 1);
    for (int r : {20, 40, 60}) {
        c.draw_circle(hx, hy, to_int(sc * r), rgba(55, 55, 65));
        text(c, fmt::format("{}", r), hx + 2 + to_int(sc * r), H32 / 4 + 3, rgba(140, 140, 150), 1);
    }
    const std::int32_t ext = to_int(60 * sc);
    for (std::int64_t x = hx - ext; x <= hx + ext; ++x) set_px(c, x, hy, rgba(55, 55, 65));
    for (std::int64_t y = hy - ext; y <= hy + ext; ++y) set_px(c, hx, y, rgba(55, 55, 65));

    if (prof.size() >= 2) {
        const double hs = prof.hght[prof.sfc];
        std::optional<std::pair<std::int32_t, std::int32_t>> prev;
        // Walks the wind from the surface to 12 km above it in steps of 100 m. A height without
        // pressure or wind is skipped and prev is left alone, so the curve crosses a gap with one
        // straight line.
        for (int k = 0; k <= 120; ++k) {
            const double h = hs + 100.0 * k;
            const double p = prof.pres_at_height(h);
            if (!std::isfinite(p)) continue;
            const auto [u, v] = prof.interp_wind(p);
            if (!std::isfinite(u) || !std::isfinite(v)) continue;
            const auto pt = place(u, v);
            const double agl = h - hs;
            // A segment gets one colour, that of the height at its upper end. The bounds and
            // colours must stay in step with the legend below.
            const Color col = agl < 3000 ? rgba(255, 60, 60)
                              : agl < 6000 ? rgba(60, 220, 60)
                              : agl < 9000 ? rgba(60, 120, 255)
                                           : rgba(180, 80, 220);
            // Only the new point is tested. A segment coming back into the area is drawn and one
            // leaving it is not, and prev advances either way, so the curve resumes from its true
            // position.
            const bool inside = pt.first >= pw && pt.first < W && pt.second >= 0 && pt.second < half;
            if (prev && inside) c.draw_line_aa(prev->first, prev->second, pt.first, pt.second, col);
            prev = pt;
        }
        // Only the storm motion for the station's hemisphere gets the cross; the mean wind gets
        // the small circle.
        const std::pair<double, double> storm = s.left_mover ? s.bunkers_left : s.bunkers_right;
        if (std::isfinite(storm.first) && std::isfinite(storm.second)) {
            const auto [px, py] = place(storm.first, storm.second);
            for (std::int64_t x = px - 4; x <= px + 4; ++x) set_px(c, x, py, rgba(255, 200, 60));
            for (std::int64_t y = py - 4; y <= py + 4; ++y) set_px(c, px, y, rgba(255, 200, 60));
        }
        if (std::isfinite(s.mean_wind_0_6km.first) && std::isfinite(s.mean_wind_0_6km.second)) {
            const auto [px, py] = place(s.mean_wind_0_6km.first, s.mean_wind_0_6km.second);
            c.draw_circle(px, py, 4, rgba(200, 200, 200));
        }
        const std::pair<const char*, Color> legend[] = {{"0-3KM", rgba(255, 60, 60)},
                                                        {"3-6KM", rgba(60, 220, 60)},
                                                        {"6-9KM", rgba(60, 120, 255)},
                                                        {"9-12KM", rgba(180, 80, 220)}};
        for (int i = 0; i < 4; ++i) {
            const std::int32_t y = half32 - 52 + 12 * i;
            for (std::int64_t yy = y + 2; yy <= y + 7; ++yy) {
                for (std::int64_t x = std::max<std::int64_t>(pw + 4, 0); x <= std::min<std::int64_t>(pw + 13, W - 1); ++x) {
                    blend_px(c, x, yy, legend[i].second);
                }
            }
            text(c, legend[i].first, pw32 + 18, y, rgba(140, 140, 150), 1);
        }
    }

    // Lower half: the values table.
    for (std::int64_t y = half; y < H; ++y) {
        for (std::int64_t x = std::max<std::int64_t>(pw, 0); x < W; ++x) set_px(c, x, y, rgba(18, 18, 32));
    }
    c.draw_rect(pw32, half32, iw32, static_cast<std::int32_t>(H - half), rgba(50, 50, 70));
    // Offsets count from the middle of the canvas: 13 px from line to line, 15 before a new
    // heading. The last row starts at 341, so it begins on the canvas only from a height of 683
    // px.
    const auto heading = [&](int offset, std::string_view t) { text(c, t, pw32 + 6, half32 + offset, rgba(100, 180, 255), 1); };
    const auto row = [&](int offset, std::string_view label, const std::string& value) {
        text(c, label, pw32 + 6, half32 + offset, rgba(140, 140, 150), 1);
        // The value is right-aligned: its measured width is taken off so that it ends 8 px before
        // the canvas edge, however many digits it has.
        text(c, value, static_cast<std::int32_t>(W) - 8 - tw(value, 1), half32 + offset, rgba(230, 230, 230), 1);
    };
    const auto jkg = [](double v) { return fmt::format("{:.0f} J/KG", v); };
    heading(6, "CAPE / CIN");
    row(19, "SB CAPE", jkg(s.sb_cape));
    row(32, "ML CAPE", jkg(s.ml_cape));
    row(45, "MU CAPE", jkg(s.mu_cape));
    row(58, "SB CIN", jkg(s.sb_cin));
    row(71, "ML CIN", jkg(s.ml_cin));
    row(84, "DCAPE", jkg(s.dcape_value));
    heading(99, "HEIGHTS");
    row(112, "LCL", fmt::format("{:.0f} M", s.lcl_hght));
    row(125, "LFC", fmt::format("{:.0f} M", s.lfc_hght));
    row(138, "EL", fmt::format("{:.0f} M", s.el_hght));
    heading(153, "LAPSE RATES");
    row(166, "0-3 KM", fmt::format("{:.1f} C/KM", s.lr_0_3km));
    row(179, "3-6 KM", fmt::format("{:.1f} C/KM", s.lr_3_6km));
    row(192, "700-500", fmt::format("{:.1f} C/KM", s.lr_700_500));
    heading(207, "BULK SHEAR");
    row(220, "0-1 KM", fmt::format("{:.0f} KT", s.shear_0_1km));
    row(233, "0-3 KM", fmt::format("{:.0f} KT", s.shear_0_3km));
    row(246, "0-6 KM", fmt::format("{:.0f} KT", s.shear_0_6km));
    heading(261, "OTHER");
    row(274, "PWAT", fmt::format("{:.1f} MM", s.precip_water));
    row(287, "K-INDEX", fmt::format("{:.0f}", s.k_index));
    row(300, "TT", fmt::format("{:.0f}", s.total_totals));
    heading(315, "STORM MOTION");
    // Shown as direction/speed, where the direction is the one the storm moves toward, not the one
    // it comes from as for a wind report.
    const auto motion = [](std::pair<double, double> m) {
        const auto [d, sp] = motion_toward(m.first, m.second);
        return fmt::format("{:.0f}/{:.0f} KT", d, sp);
    };
    row(328, "BNK RM", motion(s.bunkers_right));
    row(341, "BNK LM", motion(s.bunkers_left));
}

}  // namespace

// Row of a pressure, linear in ln p: 1050 hPa falls on 28 + plot_h and 100 hPa on 28. Rows grow
// downward, so a lower pressure gives a smaller value. Nothing is clamped; a pressure outside the
// range lands outside the diagram.
double skew_y(double p, double plot_h) { return 28.0 + plot_h * (1.0 - (kLn1050 - std::log(p)) / kLn10_5); }

// Column of a temperature. At 1050 hPa the plot spans -40 °C (column 70) to 50 °C (column 70 +
// plot_w). Going up, 25 °C are added per unit of ln p, which is the skew: at 100 hPa a given
// temperature sits 58.8 °C, or about 65 % of the plot width, further right than at the bottom.
double skew_x(double t, double p, double plot_w) {
    return 70.0 + plot_w * (t + 25.0 * (kLn1050 - std::log(p)) + 40.0) / 90.0;
}

// Compass direction the vector points to, from 0 up to but not including 360, and its length. (10,
// 0) gives atan2(-10, -0) = -90, plus 180 = 90, so toward the east; the same vector read as a wind
// would be "from 270".
std::pair<double, double> motion_toward(double u, double v) {
    const double speed = std::hypot(u, v);
    // Written as a negated comparison so that NaN lands here too. Calm gives 0/0, while a missing
    // vector keeps its NaN speed and isn't mistaken for calm.
    if (!(speed >= 1e-10)) return {0.0, std::isfinite(speed) ? 0.0 : speed};
    double d = std::atan2(-u, -v) * kDeg + 180.0;
    if (d >= 360.0) d -= 360.0;
    return {d, speed};
}

SkewTParams skewt_params(const profile::Profile& profile) { return analyse(profile).params; }

// Each segment becomes five parallel anti-aliased lines, two on either side of the middle one.
// Nothing is cut to the diagram here; render_skewt gets that by drawing on its copy and calling
// keep_inside.
void draw_profile_trace(Canvas& c, const profile::Profile& prof, bool dewpoint, Color color, double plot_w,
                        double plot_h) {
    const std::vector<double>& t = dewpoint ? prof.dwpc : prof.tmpc;
    for (std::size_t i = 0; i + 1 < prof.size(); ++i) {
        const double p0 = prof.pres[i], p1 = prof.pres[i + 1];
        if (!segment_ok(p0, p1, t[i], t[i + 1])) continue;
        offset_lines(c, skew_x(t[i], p0, plot_w), skew_y(p0, plot_h), skew_x(t[i + 1], p1, plot_w), skew_y(p1, plot_h),
                     2, color);
    }
}

// Plots the parcel's virtual temperature, the quantity the CAPE shading compares with the
// environment. The shorter of the two traces sets the count, and i + 1 < n keeps an empty trace
// from wrapping the unsigned index.
void draw_parcel_trace(Canvas& c, const cape::ParcelResult& parcel, Color color, double plot_w, double plot_h) {
    const std::size_t n = std::min(parcel.pres_trace.size(), parcel.vtmp_trace.size());
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double p0 = parcel.pres_trace[i], p1 = parcel.pres_trace[i + 1];
        const double t0 = parcel.vtmp_trace[i], t1 = parcel.vtmp_trace[i + 1];
        if (!segment_ok(p0, p1, t0, t1)) continue;
        c.draw_thick_dashed_line(skew_x(t0, p0, plot_w), skew_y(p0, plot_h), skew_x(t1, p1, plot_w), skew_y(p1, plot_h),
                                 color, 2, 8.0, 5.0);
    }
}

void draw_text_with_bg_2x(Canvas& c, std::string_view s, std::int32_t y, Color color) {
    const std::int32_t w = tw(s, 2);
    // The box spans columns 81 to 86 plus the text width, cut at the last column, around text that
    // starts at 84. It is blended before the text is drawn, otherwise it would dim the letters.
    const std::int64_t right = std::min<std::int64_t>(86 + std::int64_t{w}, std::int64_t{c.width} - 1);
    if (right > 80) {
        for (std::int64_t yy = std::int64_t{y} - 3; yy <= std::int64_t{y} + 22; ++yy) {
            for (std::int64_t x = 81; x <= right; ++x) blend_px(c, x, yy, rgba(10, 10, 22, 200));
        }
    }
    text(c, s, 84, y, color, 2);
}

// Paints from back to front: background lines, the sounding's curves, barbs and omega, labels, and
// the side strip last. Labels get their places before any of them is drawn, so importance and
// drawing order can differ. The result is the canvas's pixel buffer, 4 bytes a pixel, row by row.
std::vector<std::uint8_t> render_skewt(const profile::Profile& prof, std::uint32_t width, std::uint32_t height) {
    Canvas c = Canvas::filled(width, height);
    const Analysis a = analyse(prof);
    const SkewTParams& s = a.params;
    // The diagram with its margins takes the left 70 % of the width. At 1000 by 800 that is pw =
    // 700, which leaves a plot of 575 by 734 after margins of 70 left, 55 right, 28 top and 38
    // bottom.
    const std::uint32_t pw = static_cast<std::uint32_t>(width * 0.7);
    const vorlant_render::text::TextPanel panel("skew-T", {0, 0, pw, height});
    const double plot_w = double(pw) - 70.0 - 55.0;
    const double plot_h = double(height) - 28.0 - 38.0;
    const std::int64_t W = width;
    const auto X = [&](double t, double p) { return skew_x(t, p, plot_w); };
    const auto Y = [&](double p) { return skew_y(p, plot_h); };

    // Mixing-ratio lines, dashed 4 on 4 off along each segment.
    for (double w : {1.0, 2.0, 4.0, 7.0, 10.0, 16.0, 24.0}) {
        std::vector<std::pair<double, double>> pts;
        for (int p = 1050; p >= 410; p -= 20) {
            // Vapour pressure for w g/kg at pressure p, floored so the logarithm stays finite. The
            // next two lines invert Bolton's saturation formula to get the dewpoint. For w = 10 at
            // 1050 hPa: e = 16.6 hPa, l = 1.0 and td = 243.5 / 16.67, about 14.6 °C.
            const double e = std::max((w / 1000.0) * p / (w / 1000.0 + 0.622), 0.001);
            const double l = std::log(e) - 1.8102540518642194;
            const double td = std::fabs(17.67 - l) < 0.001 ? -40.0 : 243.5 * l / (17.67 - l);
            pts.push_back({X(td, p), Y(p)});
        }
        for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
            const auto [x0, y0] = pts[i];
            const auto [x1, y1] = pts[i + 1];
            if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) continue;
            const double len = std::hypot(x1 - x0, y1 - y0);
            // Segments under a pixel are dropped, which also keeps the division below away from
            // zero, and the upper limit bounds the number of dashes drawn.
            if (!(len >= 1.0 && len <= 10000.0)) continue;
            const double ux = (x1 - x0) / len, uy = (y1 - y0) / len;
            for (double t = 0.0; t < len; t += 8.0) {
                const double t2 = std::min(t + 4.0, len);
                c.draw_line_aa(x0 + t * ux, y0 + t * uy, x0 + t2 * ux, y0 + t2 * uy, rgba(35, 110, 65, 55));
            }
        }
    }

    // Moist adiabats.
    for (int t_start = -28; t_start <= 36; t_start += 4) {
        double p = 1050.0, T = t_start;
        std::vector<std::pair<std::int32_t, std::int32_t>> pts{{to_int(X(T, p)), to_int(Y(p))}};
        // Steps upward 10 hPa at a time from the starting temperature at 1050 hPa. The last point
        // is at 110 hPa, because a step that would reach 100 is no longer taken.
        while (p - 10.0 > 100.0) {
            const double tk = T + 273.15;
            // Dry lapse rate in K per metre, used when the saturated formula has no usable result.
            // The formula itself returns this value when rs is 0.
            double gamma = 0.009751068907228795;
            if (tk > 0.0) {
                const double es = kelvane_math::thermo::bolton_vapor_pressure_hpa(T);
                const double rs = 0.622 * es / std::max(p - es, 0.1);
                const double D = 1.0 + rs * 6255001000000.0 / (tk * tk * 464130.55);
                const double g = (1.0 + rs * 2501000.0 / (tk * 287.04)) * 0.009751068907228795 / D;
                if (std::fabs(D) >= 1e-10 && std::isfinite(g)) gamma = g;
            }
            // (10 / p) * R * tk / g is the thickness of the 10 hPa step in metres, and gamma turns
            // it into cooling. At 20 °C and 1050 hPa the step is about 82 m. T must be updated
            // before p, since the thickness belongs to the level being left.
            T = T - (10.0 / p) * (tk * 287.04 / kelvane_math::thermo::kGravity) * gamma;
            p -= 10.0;
            if (!std::isfinite(T)) break;
            pts.push_back({to_int(X(T, p)), to_int(Y(p))});
        }
        for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
            const auto [x0, y0] = pts[i];
            const auto [x1, y1] = pts[i + 1];
            // The line walk visits each pixel between its ends, on or off the canvas, and to_int
            // can return values up to two billion. This limit keeps one wild point from stalling
            // the drawing.
            if (std::llabs(std::int64_t{x1} - x0) > 10000 || std::llabs(std::int64_t{y1} - y0) > 10000) continue;
            bresenham(c, x0, y0, x1, y1, rgba(35, 120, 70, 62));
        }
    }

    // Dry adiabats.
    for (int theta = -40; theta <= 80; theta += 20) {
        std::optional<std::pair<std::int32_t, std::int32_t>> prev;
        for (int p = 1050; p >= 100; p -= 10) {
            // Temperature of air with potential temperature theta, which equals T at 1000 hPa. For
            // theta = 20 at 500 hPa: 293.15 * 0.820 - 273.15, about -32.7 °C.
            const double T = (theta + 273.15) * std::pow(p / 1000.0, 0.28571426) - 273.15;
            const std::pair<std::int32_t, std::int32_t> pt{to_int(X(T, p)), to_int(Y(p))};
            if (prev) bresenham(c, prev->first, prev->second, pt.first, pt.second, rgba(120, 90, 55, 70));
            prev = pt;
        }
    }

    // Isobars.
    for (int p : {1000, 925, 850, 700, 500, 400, 300, 250, 200, 150, 100}) {
        const std::int32_t y = to_int(Y(p));
        bresenham(c, 70, y, to_int(double(pw) - 55.0), y, rgba(58, 62, 76, 215));
    }

    // Isotherms.
    for (int t = -80; t <= 60; t += 10) {
        // An isotherm is straight on this diagram, so its two ends are enough; row 28 is that of
        // 100 hPa. The freezing line is three lines wide, the others one.
        const double x0 = X(t, 1050.0), y0 = Y(1050.0), x1 = X(t, 100.0), y1 = 28.0;
        if (t == 0) {
            offset_lines(c, x0, y0, x1, y1, 1, rgba(90, 135, 230, 210));
        } else {
            bresenham(c, to_int(x0), to_int(y0), to_int(x1), to_int(y1), rgba(38, 42, 52, 175));
        }
    }

    // The sounding's curves stay inside the diagram: a temperature below
    // -40 °C near the ground, or one past 50 °C, was drawn across the axis
    // labels of the margins. They are drawn on a copy of the canvas of which
    // only the diagram is kept.
    const TextBox diagram{70, 28, to_int(70.0 + plot_w) + 1, to_int(28.0 + plot_h) + 1};
    // The copy is taken after the background is complete, because keep_inside replaces whole
    // pixels: a line added to c inside the diagram from here until that call would be lost.
    Canvas curves = c;

    // CAPE and CIN of the mixed-layer parcel.
    {
        const auto& ml = s.ml_parcel;
        const std::size_t n = std::min(ml.pres_trace.size(), ml.vtmp_trace.size());
        if (ml.pres_trace.size() >= 2 && ml.vtmp_trace.size() >= 2) {
            for (std::size_t i = 0; i < n; ++i) {
                const double p = ml.pres_trace[i], tp = ml.vtmp_trace[i];
                if (!std::isfinite(p) || !std::isfinite(tp) || p < 100.0 || p > 1050.0) continue;
                // Both sides of the comparison are virtual temperatures, so the shading matches
                // the dashed parcel trace rather than the drawn temperature curve, which is not
                // virtual.
                const double tv = env_vtmp(a.cape_profile, p);
                if (!std::isfinite(tv)) continue;
                const std::int32_t y = to_int(Y(p));
                // The sign of the difference at this level alone picks the colour: red where the
                // parcel is warmer, blue otherwise. lo and hi are then ordered so the fill runs
                // left to right from one curve to the other.
                const bool positive = tp > tv;
                const double lo = positive ? X(tv, p) : X(tp, p), hi = positive ? X(tp, p) : X(tv, p);
                const Color col = positive ? rgba(255, 60, 40, 70) : rgba(60, 80, 255, 60);
                const std::int64_t xa = std::max<std::int64_t>(to_int(lo), 0);
                const std::int64_t xb = std::min<std::int64_t>(to_int(hi), W - 1);
                // Each trace point paints a band three rows high, its own row and one on either
                // side.
                for (std::int64_t yy = y - 1; yy <= y + 1; ++yy) {
                    for (std::int64_t x = xa; x <= xb; ++x) blend_px(curves, x, yy, col);
                }
            }
        }
    }

    draw_profile_trace(curves, prof, false, rgba(255, 50, 50), plot_w, plot_h);
    draw_profile_trace(curves, prof, true, rgba(50, 255, 50), plot_w, plot_h);
    for (std::size_t i = 0; i + 1 < prof.size(); ++i) {
        const double p0 = prof.pres[i], p1 = prof.pres[i + 1];
        const double t0 = prof.wetbulb[i], t1 = prof.wetbulb[i + 1];
        if (!segment_ok(p0, p1, t0, t1)) continue;
        curves.draw_line_aa(X(t0, p0), Y(p0), X(t1, p1), Y(p1), rgba(0, 220, 220, 180));
    }
    draw_parcel_trace(curves, s.ml_parcel, rgba(255, 210, 50), plot_w, plot_h);
    draw_parcel_trace(curves, s.mu_parcel, rgba(255, 165, 0, 230), plot_w, plot_h);
    // Unlike the lifted parcels, the downdraft is traced by its plain temperature.
    if (s.dcape.pres_trace.size() >= 2 && s.dcape.tmpc_trace.size() >= 2) {
        const std::size_t n = std::min(s.dcape.pres_trace.size(), s.dcape.tmpc_trace.size());
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const double p0 = s.dcape.pres_trace[i], p1 = s.dcape.pres_trace[i + 1];
            const double t0 = s.dcape.tmpc_trace[i], t1 = s.dcape.tmpc_trace[i + 1];
            if (!segment_ok(p0, p1, t0, t1)) continue;
            curves.draw_thick_dashed_line(X(t0, p0), Y(p0), X(t1, p1), Y(p1), rgba(220, 80, 220, 200), 2, 6.0, 4.0);
        }
    }
    keep_inside(c, curves, diagram);

    // Wind barbs.
    for (int p : {1000, 925, 850, 800, 750, 700, 650, 600, 550, 500, 450, 400, 350, 300, 250, 200, 150}) {
        const auto [u, v] = prof.interp_wind(p);
        if (!std::isfinite(u) || !std::isfinite(v)) continue;
        // dir is where the wind comes from, the opposite sense to motion_toward: u = 10, v = 0
        // gives 90 + 180 = 270, a west wind.
        double speed = std::hypot(u, v), dir = 0.0;
        if (speed < 1e-10) {
            speed = 0.0;
        } else {
            dir = std::atan2(u, v) * kDeg + 180.0;
            if (dir >= 360.0) dir -= 360.0;
            if (dir < 0.0) dir += 360.0;
        }
        // Winds under half a knot count as calm and get no barb.
        if (speed < 0.5) continue;
        const double rad = dir / kDeg;
        // Turning speed and direction back into components gives (u, -v), with the second one
        // flipped because rows grow downward. A wind of u = 0, v = 10 has dir 180 and is passed as
        // about (0, -10).
        c.draw_wind_barb(double(pw) - 27.5, Y(p), -speed * std::sin(rad), speed * std::cos(rad), 23.0,
                         rgba(0, 220, 220), 1);
    }

    // Omega in the left margin.
    bresenham(c, 25, 28, 25, to_int(plot_h + 28.0), rgba(35, 35, 45, 200));
    for (std::size_t i = 0; i + 1 < prof.size(); ++i) {
        const double p0 = prof.pres[i], p1 = prof.pres[i + 1], w0 = prof.omeg[i], w1 = prof.omeg[i + 1];
        if (!segment_ok(p0, p1, w0, w1)) continue;
        const double x0 = std::clamp(w0 * 20.0 + 25.0, 5.0, 48.0), x1 = std::clamp(w1 * 20.0 + 25.0, 5.0, 48.0);
        c.draw_line_aa(x0, Y(p0), x1, Y(p1), rgba(40, 200, 40, 200));
    }

    // Labels, placed by importance so that none covers another (the axes,
    // the parcel's levels, the inflow layer, the heights, the surface
    // values), then drawn in the order of their layers. A level's tick stays
    // at its level when its label has to move off it.
    TextPlacer texts({0, 0, std::int64_t{pw}, std::int64_t{height}});
    struct Label {
        std::string text;
        TextAt at;
    };
    // Offers the placer a single position, so an axis label that doesn't fit there is left out
    // rather than moved: away from its line it would mark the wrong value.
    const auto fixed = [&](std::string text, std::int32_t scale, std::int32_t x, std::int32_t y) {
        const TextAt at{x, y};
        const auto placed = texts.place(text, scale, std::span(&at, 1));
        return placed ? std::optional<Label>{Label{std::move(text), *placed}} : std::nullopt;
    };
    std::vector<std::pair<Label, std::int32_t>> pressure_labels;  // with their scale
    for (int p : {1000, 850, 700, 500, 300, 200, 100}) {
        const std::string label = fmt::format("{}", p);
        // Right-aligned to end at column 66, just left of the axis, but never starting before
        // column 2.
        if (auto l = fixed(label, 2, std::max(66 - tw(label, 2), 2), to_int(Y(p)) - 10)) {
            pressure_labels.push_back({*l, 2});
        }
    }
    // The in-between pressures come after the main ones and in small type, so they are the ones to
    // give way when space is short.
    for (int p : {925, 400, 250, 150}) {
        const std::string label = fmt::format("{}", p);
        if (auto l = fixed(label, 1, std::max(67 - tw(label, 1), 2), to_int(Y(p)) - 5)) {
            pressure_labels.push_back({*l, 1});
        }
    }
    const std::int32_t bottom = to_int(plot_h + 28.0);
    std::vector<Label> temperature_labels;
    for (int t = -30; t <= 40; t += 10) {
        const std::string label = fmt::format("{}C", t);
        // Centred on the foot of its isotherm, at 1050 hPa, just below the bottom axis.
        if (auto l = fixed(label, 2, to_int(X(t, 1050.0) - tw(label, 2) / 2.0), bottom + 4)) {
            temperature_labels.push_back(*l);
        }
    }

    // The surface parcel's levels, on dark boxes just inside the left axis.
    constexpr std::int64_t kBoxMargin = 3;
    struct Marker {
        Label label;
        double y;  // the level's row
        Color color;
    };
    std::vector<Marker> markers;
    const std::pair<const char*, std::pair<double, Color>> levels[] = {
        {"LCL", {s.sb_parcel.lcl_pres, rgba(0, 255, 0)}},
        {"LFC", {s.sb_parcel.lfc_pres, rgba(255, 255, 0)}},
        {"EL", {s.sb_parcel.el_pres, rgba(255, 100, 255)}}};
    for (const auto& [label, pc] : levels) {
        const auto [p, col] = pc;
        // A parcel without an LFC or EL has a NaN pressure there and gets neither label nor tick.
        if (!std::isfinite(p) || !(p > 100.0 && p < 1050.0)) continue;
        const double y = Y(p);
        // The box margin is reserved together with the text. on_box grows its box by the same
        // margin, so the painted box stays within what the placer set aside.
        if (auto at = texts.place(label, 2, shifted_vertically(84, to_int(y) - 10, 2, 60), kBoxMargin)) {
            markers.push_back({{label, *at}, y, col});
        }
    }

    std::optional<Label> eff_label;
    const bool eff_layer = std::isfinite(s.eff_inflow_pbot) && std::isfinite(s.eff_inflow_ptop);
    if (eff_layer) {
        // Summed in 64 bits: to_int may return up to two billion for each row, and two of those
        // overflow 32 bits.
        const std::int64_t mid = (std::int64_t{to_int(Y(s.eff_inflow_pbot))} + to_int(Y(s.eff_inflow_ptop))) / 2;
        if (auto at = texts.place("EFF", 1, shifted_vertically(84, static_cast<std::int32_t>(mid - 5), 2, 40),
                                  kBoxMargin)) {
            eff_label = Label{"EFF", *at};
        }
    }

    // Heights above ground in the left margin, beside the pressures.
    const double hs = prof.hght[prof.sfc];
    std::vector<std::pair<std::int32_t, std::optional<Label>>> heights;  // tick row, label
    for (int k : {0, 1, 3, 6, 9, 12, 15}) {
        const double p = prof.pres_at_height(hs + 1000.0 * k);
        if (!std::isfinite(p) || p < 100.0 || p > 1050.0) continue;
        const std::string label = fmt::format("{}KM", k);
        const std::int32_t y = to_int(Y(p));
        const auto at = texts.place(label, 1, shifted_vertically(std::max(60 - tw(label, 1), 2), y - 11, 2, 40));
        // A height whose label found no room is still recorded, so its tick is drawn.
        heights.push_back({y, at ? std::optional<Label>{Label{label, *at}} : std::nullopt});
    }

    // Surface values in °F on dark boxes just above the bottom axis, each
    // near its temperature.
    const double psfc = prof.pres[prof.sfc];
    std::vector<std::pair<Label, Color>> surface;
    const auto surface_value = [&](double t, Color col) {
        // A missing surface value gets no label; the other two are placed regardless.
        if (!std::isfinite(t)) return;
        const std::string label = fmt::format("{:.0f}F", t * 9.0 / 5.0 + 32.0);
        // Within the diagram, at its edge for a value beyond it (a -45 °C
        // dewpoint found no room among the axis labels and was left out).
        const std::int32_t lowest = static_cast<std::int32_t>(diagram.left) + 2;
        // Never less than lowest, even if the label is wider than the diagram, because std::clamp
        // requires its lower bound not to exceed the upper.
        const std::int32_t highest = std::max(static_cast<std::int32_t>(diagram.right) - 3 - tw(label, 2), lowest);
        const std::int32_t x = std::clamp(to_int(X(t, psfc) - tw(label, 2) / 2.0), lowest, highest);
        // Near its temperature first, on the row above before moving far
        // (as far as two labels' widths: three labels crowded at the
        // diagram's edge found no room within 120 px).
        std::vector<TextAt> candidates;
        // At d = 0 each of the two rows is offered once; after that every step of 4 px offers left
        // and right on the lower row, then on the upper. That makes 2 + 60 * 4 = 242 positions,
        // nearest first.
        for (std::int32_t d = 0; d <= 240; d += 4) {
            for (const std::int32_t y : {bottom - 37, bottom - 65}) {
                candidates.push_back({x - d, y});
                if (d > 0) candidates.push_back({x + d, y});
            }
        }
        if (auto at = texts.place(label, 2, candidates, kBoxMargin)) surface.push_back({{label, *at}, col});
    };
    // Temperature is placed first and wet bulb last, so the wet-bulb label is the one to move when
    // all three values lie close together.
    surface_value(prof.tmpc[prof.sfc], rgba(255, 50, 50));
    surface_value(prof.dwpc[prof.sfc], rgba(50, 255, 50));
    surface_value(prof.wetbulb[prof.sfc], rgba(0, 220, 220, 180));

    // Blends the dark box around the text's inked area, then draws the text on top. Rows need no
    // limits here because blend_px drops pixels outside the canvas.
    const auto on_box = [&](const Label& l, std::int32_t scale, Color col) {
        const TextBox box = Canvas::text_ink_box(l.text, l.at.first, l.at.second, scale).grown(kBoxMargin);
        for (std::int64_t yy = box.top; yy < box.bottom; ++yy) {
            for (std::int64_t x = std::max<std::int64_t>(box.left, 0); x < std::min<std::int64_t>(box.right, W); ++x) {
                blend_px(c, x, yy, rgba(10, 10, 22, 200));
            }
        }
        text(c, l.text, l.at.first, l.at.second, col, scale);
    };

    // The tick is two rows thick and crosses the left axis at the height's own row, whatever
    // became of the label.
    for (const auto& [y, label] : heights) {
        if (label) text(c, label->text, label->at.first, label->at.second, rgba(0, 220, 220), 1);
        for (std::int64_t x = 62; x <= 70; ++x) {
            set_px(c, x, y, rgba(0, 220, 220));
            set_px(c, x, std::int64_t{y} - 1, rgba(0, 220, 220));
        }
    }

    // Effective inflow layer.
    if (eff_layer) {
        // A bracket for the layer: a bar three rows thick at its bottom and its top, joined by a
        // vertical line through their middle at column 76. It is drawn even if the EFF label found
        // no place.
        const std::int32_t yb = to_int(Y(s.eff_inflow_pbot)), yt = to_int(Y(s.eff_inflow_ptop));
        const Color col = rgba(0, 220, 220, 220);
        for (std::int32_t base : {yb, yt}) {
            for (std::int64_t y = std::int64_t{base} - 1; y <= std::int64_t{base} + 1; ++y) {
                for (std::int64_t x = 71; x <= 81; ++x) blend_px(c, x, y, col);
            }
        }
        bresenham(c, 76, yt, 76, yb, col);
        if (eff_label) on_box(*eff_label, 1, col);
    }

    for (const auto& [l, scale] : pressure_labels) {
        text(c, l.text, l.at.first, l.at.second, scale == 2 ? rgba(220, 220, 230) : rgba(200, 200, 210), scale);
    }
    for (const Label& l : temperature_labels) text(c, l.text, l.at.first, l.at.second, rgba(220, 220, 230), 2);
    for (const auto& [l, col] : surface) on_box(l, 2, col);
    // Markers come after the surface values. The tick is centred on the stored row of the level,
    // not on the label, which may have been shifted up or down.
    for (const Marker& m : markers) {
        on_box(m.label, 2, m.color);
        for (int j = 0; j < 3; ++j) c.draw_line_aa(72.0, m.y - 1 + j, 82.0, m.y - 1 + j, m.color);
    }

    draw_side_panel(c, prof, s, pw);
    // A member of a local isn't moved implicitly on return; without std::move the whole image
    // would be copied.
    return std::move(c.pixels);
}

}  // namespace pellorin::render::skewt
