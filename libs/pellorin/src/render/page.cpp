// The sounding page: title band, skew-T, hodograph, storm-motion trace and
// parameter table on one 2400 × 1800 canvas.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "pellorin/render/canvas.hpp"
#include "pellorin/render/compositor.hpp"
#include "pellorin/render/hodograph.hpp"
#include "pellorin/render/skewt.hpp"
#include "vorlant_render/png.hpp"
#include "vorlant_render/text_notes.hpp"

namespace pellorin::render::compositor {

namespace {

using canvas::Canvas;
using canvas::rgba;

// Blends an RGBA image of `src_w` columns onto the page at (x0, y0); source
// bytes beyond the vector and page pixels beyond its edges are skipped.
void place(Canvas& page, const std::vector<std::uint8_t>& src, std::uint32_t src_w, std::uint32_t src_h,
           std::uint32_t x0, std::uint32_t y0) {
    for (std::uint32_t r = 0; r < src_h; ++r) {
        // The sums are taken in 64 bits, so an offset near the top of the 32-bit range cannot wrap
        // round and land inside the page.
        const std::uint64_t py = std::uint64_t{y0} + r;
        if (py >= page.height) break;
        for (std::uint32_t c = 0; c < src_w; ++c) {
            const std::uint64_t px = std::uint64_t{x0} + c;
            if (px >= page.width) break;
            const std::size_t si = (std::size_t{r} * src_w + c) * 4;
            // Source indexes only rise from here on, so the first pixel past the end of the vector
            // ends the whole copy, not just the row.
            if (si + 3 >= src.size()) return;
            std::uint8_t* d = page.pixels.data() + (py * page.width + px) * 4;
            const std::uint8_t a8 = src[si + 3];
            if (a8 == 255) {
                std::copy_n(src.data() + si, 3, d);
            } else {
                const float a = static_cast<float>(a8) / 255.0f;
                for (int i = 0; i < 3; ++i) {
                    // The mix is cut down to a whole number: a source of 200 with alpha 128 over 0
                    // gives 100.39, stored as 100.
                    const float v = a * static_cast<float>(src[si + i]) + (1.0f - a) * static_cast<float>(d[i]);
                    d[i] = static_cast<std::uint8_t>(std::min(static_cast<int>(v), 255));
                }
            }
            d[3] = 255;
        }
    }
}

// Both ends are included, so a full row runs from 0 to width - 1. Columns past the right edge are
// dropped here; y goes to put_pixel_blend as given.
void set_row(Canvas& page, std::uint32_t y, std::uint32_t x0, std::uint32_t x1, canvas::Color c) {
    for (std::uint32_t x = x0; x <= x1 && x < page.width; ++x) page.put_pixel_blend(std::int32_t(x), std::int32_t(y), c);
}

}  // namespace

std::string page_title(const profile::Profile& p) {
    if (p.station.station_id.empty() && p.station.datetime.empty()) return "vorlant Sounding Analysis";
    return fmt::format("vorlant Sounding Analysis - {} {}", p.station.station_id, p.station.datetime);
}

// Follows the surface parcel's pressure trace and turns each usable level into height above ground
// and wind minus storm motion, in trace order: a wind of (30, 5) with a storm of (20, 5) gives
// (10, 0). Levels below the surface or without a finite height or wind are skipped one by one; a
// non-finite storm motion or an empty trace gives an empty list.
std::vector<std::array<double, 3>> storm_slinky_points(const profile::Profile& p, const ComputedParams& params) {
    std::vector<std::array<double, 3>> out;
    const auto [bu, bv] = params.storm_motion;
    if (!std::isfinite(bu) || !std::isfinite(bv) || params.sb_parcel.pres_trace.empty()) return out;
    const double hs = p.hght[p.sfc];
    for (double pres : params.sb_parcel.pres_trace) {
        if (!std::isfinite(pres) || !(pres > 0.0)) continue;
        const double z = profile::Profile::interp_by_pressure(p.pres, p.hght, pres);
        if (!std::isfinite(z)) continue;
        const double agl = z - hs;
        if (agl < 0.0) continue;
        const double u = profile::Profile::interp_by_pressure(p.pres, p.u, pres);
        const double v = profile::Profile::interp_by_pressure(p.pres, p.v, pres);
        if (!std::isfinite(u) || !std::isfinite(v)) continue;
        out.push_back({agl, u - bu, v - bv});
    }
    return out;
}

// The fixed rectangles tile the page: the title takes rows 0 to 43, the skew-T and the right-hand
// column rows 44 to 1163 (600 of hodograph and 520 of storm trace), and the table the last 636.
// Changing one size means moving its neighbours and the separators.
std::vector<std::uint8_t> render_full_sounding_rgba(const profile::Profile& profile, const ComputedParams& params) {
    Canvas page = Canvas::filled(kPageWidth, kPageHeight);
    for (std::uint32_t y = 0; y < 44; ++y) set_row(page, y, 0, kPageWidth - 1, rgba(30, 30, 50));

    // The panels drawn on canvases of their own name where those land on the
    // page, for whoever notes the page's texts.
    using vorlant_render::text::TextPanel;
    {
        const TextPanel panel("page title", {0, 0, kPageWidth, 44});
        const std::string title = page_title(profile);
        const std::int32_t w = Canvas::text_width_scaled(title, 1);
        // 1200 is half the page width, so a title 300 pixels wide starts at 1050.
        page.draw_text_scaled(title, 1200 - w / 2, 12, rgba(230, 230, 230), 1);
    }
    {
        const TextPanel panel("skew-T page", {0, 0, 1680, 1120}, 0, 44);
        place(page, skewt::render_skewt(profile, 1680, 1120), 1680, 1120, 0, 44);
    }
    {
        const TextPanel panel("hodograph page", {0, 0, 720, 600}, 1680, 44);
        Canvas hodo = Canvas::filled(720, 600);
        if (auto data = hodograph::hodograph_data_from_profile(profile)) {
            hodograph::draw_hodograph(hodo, *data, 0, 0, 720, 600);
        } else {
            hodograph::draw_hodograph_no_data(hodo, 0, 0, 720, 600);
        }
        place(page, hodo.pixels, 720, 600, 1680, 44);
    }

    panels::draw_storm_slinky(page, storm_slinky_points(profile, params), std::nullopt, 1680, 644, 720, 520);

    {
        const TextPanel panel("parameter table", {0, 0, kPageWidth, 636}, 0, 1164);
        const param_table::PixelBuf table = param_table::render_sized(build_param_table(profile, params), 2400, 636);
        place(page, table.pixels, table.width, table.height, 0, 1164);
    }

    // Drawn after the panels, since an opaque panel pixel placed later would cover the lines.
    const canvas::Color separator = rgba(50, 50, 70);
    set_row(page, 1164, 0, 2399, separator);
    for (std::uint32_t y = 44; y <= 1163; ++y) page.put_pixel_blend(1680, std::int32_t(y), separator);
    set_row(page, 644, 1680, 2399, separator);
    // A member is not moved implicitly on return; without the move some 17 MB of pixels would be
    // copied.
    return std::move(page.pixels);
}

std::vector<std::uint8_t> render_full_sounding(const profile::Profile& profile, const ComputedParams& params) {
    vorlant_render::RgbaImage image(kPageWidth, kPageHeight);
    // The returned bytes must match the width and height given to the image above, four per pixel.
    image.bytes() = render_full_sounding_rgba(profile, params);
    return vorlant_render::render::encode_rgba_png_profile_with_options(image, vorlant_render::PngEncodeOptions::Fast)
        .bytes;
}

}  // namespace pellorin::render::compositor
