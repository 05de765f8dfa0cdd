// One frame of a native sequence: the box cut straight from the reference
// channel's fixed grid, each channel sampled bilinearly onto the output
// axes, coloured per pixel and written as a PNG.

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "talvex/talvex.hpp"
#include "vorlant_base/longitude.hpp"
#include "vorlant_products/satellite/native_sequence.hpp"
#include "vorlant_products/satellite/netcdf.hpp"
#include "vorlant_products/satellite/rgb.hpp"
#include "vorlant_render/image.hpp"
#include "vorlant_render/png.hpp"
#include "vorlant_render/renderer.hpp"

namespace vorlant_products::satellite::native_sequence {

namespace {

using vorlant_base::fail;
constexpr double kDeg = 0.017453292519943295;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// First and last index whose value lies in [lo, hi], in either direction.
std::optional<std::pair<std::size_t, std::size_t>> index_span(std::span<const double> axis, double lo, double hi) {
    // Stays empty when no axis value lies in the range, and callers turn that into an error. For
    // axis {5, 4, 3, 2} with lo 2.5 and hi 4.2 the result is {1, 2}.
    std::optional<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < axis.size(); ++i) {
        // Written as a negated test so that a NaN axis value is skipped rather than accepted.
        if (!(axis[i] >= lo && axis[i] <= hi)) continue;
        if (!out) out = std::pair{i, i};
        else out->second = i;
    }
    return out;
}

struct Window {
    std::size_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

// The span with a margin of two cells each side, clamped to the axis.
std::pair<std::size_t, std::size_t> with_margin(std::pair<std::size_t, std::size_t> span, std::size_t n) {
    // The test on first keeps the unsigned subtraction from wrapping, and n must be at least 1 for
    // the same reason; a span found by index_span guarantees that. Span {1, 7} on an axis of 9
    // gives {0, 8}. The margin gives output positions that fall just past the last matching cell a
    // neighbour to interpolate with.
    return {span.first >= 2 ? span.first - 2 : 0, std::min(n - 1, span.second + 2)};
}

// Ignores NaN and infinities. With no finite value the result is {+inf, -inf}, so a caller detects
// the empty case by testing lo <= hi.
std::pair<double, double> finite_min_max(std::span<const double> values) {
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    for (const double v : values) {
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return {lo, hi};
}

vorlant_render::PngEncodeOptions png_options(std::uint8_t profile) {
    using O = vorlant_render::PngEncodeOptions;
    // Profiles 0 and 1 have their own setting; 2 and above all fall to Fastest.
    return profile == 0 ? O::Default : profile == 1 ? O::Fast : O::Fastest;
}

ProductsError sat_error(const netcdf::SatelliteError& e) { return boxed_error(e.message); }

// Builds the sampler for one channel on output axes shared by the whole frame. It finds the part
// of this channel's own grid that covers those axes, reads just that window, and precomputes for
// each output column and row the two source cells around it and their weight. Sampling a pixel
// later needs no search and no file access.
Result<FieldSampler, ProductsError> channel_sampler(const batch::GoesSatelliteProduct& product, std::uint8_t channel,
                                                    const DownloadedObject& download,
                                                    std::span<const double> out_x, std::span<const double> out_y) {
    auto scene_or = abi::read_goes_abi_scene(download.local_path);
    if (!scene_or) return fail(sat_error(scene_or.error()));
    const abi::GoesAbiScene& scene = *scene_or;
    const auto outside = [&] {
        return boxed_error(fmt::format("output crop for {} falls outside C{:02} source grid", product.slug(), channel));
    };
    const auto [xlo, xhi] = finite_min_max(out_x);
    const auto [ylo, yhi] = finite_min_max(out_y);
    // Catches axes without a single finite value, for which finite_min_max returns an inverted
    // pair.
    if (!(xlo <= xhi) || !(ylo <= yhi)) return fail(outside());
    const auto xs = index_span(scene.x, xlo, xhi);
    const auto ys = index_span(scene.y, ylo, yhi);
    // Also fails when the output range is so narrow that it falls between two neighbouring samples
    // of this channel.
    if (!xs || !ys) return fail(outside());
    const auto [x0, x1] = with_margin(*xs, scene.x.size());
    const auto [y0, y1] = with_margin(*ys, scene.y.size());
    const std::size_t columns = x1 - x0 + 1, rows = y1 - y0 + 1;
    // The window was derived from the axis lengths, while the data grid is described by nx and ny,
    // so the two are compared before reading. The ranges in the message are half-open: x0 up to
    // but excluding x0 + columns.
    if (x0 + columns > scene.nx || y0 + rows > scene.ny) {
        return fail(boxed_error(fmt::format("GOES ABI window {}..{} x {}..{} exceeds grid {}x{}", x0, x0 + columns, y0,
                                            y0 + rows, scene.nx, scene.ny)));
    }
    auto file = netcdf::open_goes_netcdf_lossy(download.local_path.string());
    if (!file) return fail(sat_error(file.error()));
    // Rows come before columns in the argument list, each as a start and a count.
    auto window = netcdf::read_scaled_f32_window(*file, "CMI", y0, rows, x0, columns);
    if (!window) return fail(sat_error(window.error()));
    // FieldSampler finds a value by row * stride + column, so a window of another shape would pair
    // values with the wrong scan angles.
    if (auto ok = abi::validate_window_shape("CMI", *window, columns, rows); !ok) return fail(sat_error(ok.error()));

    FieldSampler sampler;
    sampler.values = std::move(window->values);
    sampler.row_stride = columns;
    // The axes are cut to the same window as the values, which makes the bracket indices relative
    // to the window and not to the full grid. Both spans point into scene, which outlives the
    // loops below.
    const std::span<const double> wx(scene.x.data() + x0, columns);
    const std::span<const double> wy(scene.y.data() + y0, rows);
    sampler.column_brackets.reserve(out_x.size());
    // An output position outside the window is stored as an empty bracket, not dropped, so that
    // entry i still belongs to output column i.
    for (const double v : out_x) sampler.column_brackets.push_back(bracket_axis(wx, v));
    sampler.row_brackets.reserve(out_y.size());
    for (const double v : out_y) sampler.row_brackets.push_back(bracket_axis(wy, v));
    return sampler;
}

}  // namespace

// Resamples the cells first..last of an axis to count positions, placing each at the centre of its
// output pixel. With first 10, last 19 and count 5 each pixel covers two cells: k = 0 gives 0.5 *
// 10 / 5 - 0.5 = 0.5, hence position 10.5, and k = 4 gives position 18.5. The result is the axis
// value interpolated at that position.
std::vector<double> output_scan_axis(std::span<const double> axis, std::size_t first, std::size_t last,
                                     std::size_t count) {
    std::vector<double> out;
    // An empty axis still yields count entries, all NaN, and bracket_axis answers NaN with no
    // bracket.
    if (count == 0 || axis.empty()) return std::vector<double>(count, std::numeric_limits<double>::quiet_NaN());
    out.reserve(count);
    const double span = last >= first ? static_cast<double>(last - first) : 0.0;
    const std::size_t top = axis.size() - 1;
    for (std::size_t k = 0; k < count; ++k) {
        double p = (static_cast<double>(k) + 0.5) * (span + 1.0) / static_cast<double>(count) - 0.5;
        // Matters when there are more outputs than cells: two cells spread over four pixels put k
        // = 0 at -0.25 and k = 3 at 1.25, which are pulled back to 0 and 1 so nothing is read
        // outside the crop.
        p = std::clamp(p, 0.0, span) + static_cast<double>(first);
        const double f = std::floor(p);
        // Capping at top keeps the read inside the axis even if last lies beyond its end.
        const auto lo = std::min(static_cast<std::size_t>(f), top);
        const auto hi = std::min(static_cast<std::size_t>(std::ceil(p)), top);
        // At a whole position lo equals hi and t is 0, so the axis value is returned unchanged.
        const double t = p - f;
        out.push_back((1.0 - t) * axis[lo] + t * axis[hi]);
    }
    return out;
}

// Finds the neighbouring axis entries around v and the weight of the second one. The axis must be
// monotonic, rising or falling. For {4, 3, 2, 1} and v = 2.25 the search ends at lo 1, hi 2, and
// the weight is (2.25 - 3) / (2 - 3) = 0.75.
std::optional<Bracket> bracket_axis(std::span<const double> axis, double v) {
    if (axis.empty() || !std::isfinite(v)) return std::nullopt;
    const std::size_t n = axis.size();
    // One entry has no neighbour to interpolate with, so only a value equal to it within a tiny
    // tolerance is accepted.
    if (n == 1) {
        if (std::abs(v - axis[0]) <= 1e-10) return Bracket{0, 0, 0.0f};
        return std::nullopt;
    }
    // The direction is judged from the two ends alone.
    const bool ascending = axis[n - 1] >= axis[0];
    // Values beyond either end are refused instead of extrapolated; the pixel then becomes NaN in
    // FieldSampler::sample.
    if (ascending ? (v < axis[0] || v > axis[n - 1]) : (v > axis[0] || v < axis[n - 1])) return std::nullopt;
    std::size_t lo = 0, hi = n - 1;
    // Throughout the loop v stays between axis[lo] and axis[hi], and the loop ends once they are
    // adjacent. A v equal to the middle entry moves lo, so an exact hit inside the axis gets
    // weight 0.
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        if (ascending ? v >= axis[mid] : v <= axis[mid]) lo = mid;
        else hi = mid;
    }
    const double gap = axis[hi] - axis[lo];
    // Two practically equal neighbours would make the division blow up, so the first one is taken.
    const double w = std::abs(gap) <= 1e-15 ? 0.0 : std::clamp((v - axis[lo]) / gap, 0.0, 1.0);
    return Bracket{lo, hi, static_cast<float>(w)};
}

// Blends the four source cells around an output pixel with the precomputed brackets. The result is
// NaN when the indices are out of range, when the pixel lies outside the channel's window, or when
// none of the four cells holds a finite value. It changes no state, which lets fill_native_pixels
// call it from several threads.
float FieldSampler::sample(std::size_t column, std::size_t row) const {
    if (column >= column_brackets.size() || row >= row_brackets.size()) return kNaN;
    const auto& cb = column_brackets[column];
    const auto& rb = row_brackets[row];
    if (!cb || !rb) return kNaN;
    const auto at = [&](std::size_t r, std::size_t c) -> float {
        // Checks by division that r * row_stride + c fits in size_t, since a wrapped index could
        // pass the bounds test below and return an unrelated value.
        if (row_stride != 0 && r > (std::numeric_limits<std::size_t>::max() - c) / row_stride) return kNaN;
        const std::size_t i = r * row_stride + c;
        return i < values.size() ? values[i] : kNaN;
    };
    const float a = at(rb->lo, cb->lo), b = at(rb->lo, cb->hi), c = at(rb->hi, cb->lo), d = at(rb->hi, cb->hi);
    // One NaN would spoil the whole weighted sum, so the blend needs all four cells. It runs along
    // x within each row first, then between the two rows.
    if (std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d)) {
        const float wx = cb->weight, wy = rb->weight;
        return (1.0f - wy) * ((1.0f - wx) * a + wx * b) + wy * ((1.0f - wx) * c + wx * d);
    }
    // At the edge of missing data the first finite cell is used as it is, in the order a, b, c, d,
    // regardless of which one is nearest.
    for (const float v : {a, b, c, d})
        if (std::isfinite(v)) return v;
    return kNaN;
}

// Colours the RGBA buffer in parallel, one pixel at a time: sample each required channel, then let
// rgb::native_color turn the samples into a colour. The height is implied by the buffer size and
// the width.
void fill_native_pixels(const batch::GoesSatelliteProduct& product,
                        const std::optional<rgb::GoesAbiRgbCompositeStyle>& recipe, const FieldSamplers& samplers,
                        std::uint32_t width, std::span<std::uint8_t> pixels) {
    // The column and row below are found by dividing by width.
    if (width == 0) return;
    const std::size_t count = pixels.size() / 4;
    // A composite uses its style's own code; a single band goes through the code for that band's
    // channel.
    const std::uint8_t recipe_code = recipe ? static_cast<std::uint8_t>(*recipe)
                                            : rgb::recipe_value(batch::GoesSatelliteProduct::band(product.band_channel()));
    const std::vector<std::uint8_t> channels = product.required_channels();
    // The map lookups are done once here instead of per pixel. A channel without a sampler is kept
    // as a null pointer and reads as NaN. The pointers refer into samplers, which must stay
    // unchanged until the loop is done.
    std::vector<std::pair<std::uint8_t, const FieldSampler*>> used;
    for (const auto c : channels) {
        const auto it = samplers.find(c);
        used.emplace_back(c, it == samplers.end() ? nullptr : &it->second);
    }
    // Ranges are split down to a grain of 4096 pixels. Each range has its own samples object and
    // writes its own pixels, so no locking is needed.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
        rgb::ChannelSamples samples;
        for (std::size_t k = r.begin(); k != r.end(); ++k) {
            // Pixels are numbered row by row: with width 10, k = 23 is column 3 of row 2.
            const std::size_t column = k % width, row = k / width;
            // The samples object is reused, but the same channels are overwritten for each pixel,
            // so nothing carries over from the one before.
            for (const auto& [c, s] : used) samples.c[c] = s ? s->sample(column, row) : kNaN;
            const auto color = rgb::native_color(product, recipe_code, samples);
            std::copy(color.begin(), color.end(), pixels.begin() + static_cast<std::ptrdiff_t>(4 * k));
        }
    });
}

// Projects 49 points along each of the four edges of the box into scan angles and returns their
// extremes as {xmin, xmax, ymin, ymax}. Curved edges in scan-angle space are why corners alone
// would not do. Points the satellite cannot see are left out, so a box that is partly over the
// limb is reduced to what is visible.
std::optional<std::array<double, 4>> bounds_scan_angle_box(const abi::GoesAbiScene& scene,
                                                           const std::array<double, 4>& bounds) {
    const abi::GridNavigation nav(scene);
    if (!nav.usable()) return std::nullopt;
    double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin, ymin = xmin, ymax = -xmin;
    const auto project = [&](double lat, double lon) {
        const auto los = nav.line_of_sight(lat, lon);
        if (!los || !los->visible) return;
        xmin = std::min(xmin, los->x), xmax = std::max(xmax, los->x), ymin = std::min(ymin, los->y),
        ymax = std::max(ymax, los->y);
    };
    const double west = bounds[0], east = bounds[1], south = bounds[2], north = bounds[3];
    // An east below west means the box crosses the date line: west 170 and east -170 give a span
    // of 20 degrees, not -340.
    const double span = (east < west ? east + 360.0 : east) - west;
    for (int c = 0; c <= 48; ++c) {
        const double t = c / 48.0;
        // In such a box the sum can pass 180, as with 170 + 20 * 0.75 = 185, so it is normalised
        // before projection.
        const double lon = vorlant_base::half_turn_longitude(west + span * t);
        project(south, lon);
        project(north, lon);
        const double lat = south + (north - south) * t;
        project(lat, west);
        project(lat, east);
    }
    // The extremes start at infinity and remain there if no edge point was visible.
    if (!std::isfinite(xmin) || !std::isfinite(xmax) || !std::isfinite(ymin) || !std::isfinite(ymax))
        return std::nullopt;
    return std::array<double, 4>{xmin, xmax, ymin, ymax};
}

// Derives the image size from the source crop: divide by downsample, then shrink both sides by one
// common factor until the limits hold. A 1000 x 600 crop with downsample 2 becomes 500 x 300, and
// a max_width of 250 then gives factor 2 and 250 x 150.
Result<std::pair<std::uint32_t, std::uint32_t>, ProductsError> native_output_size(
    std::uint64_t source_width, std::uint64_t source_height, double downsample, std::optional<std::uint32_t> max_width,
    std::optional<std::uint32_t> max_height) {
    const double d = std::max(downsample, 1.0);  // NaN counts as 1 too
    // Rounding up keeps a partly filled last block.
    const double w = std::max(std::ceil(static_cast<double>(source_width) / d), 1.0);
    const double h = std::max(std::ceil(static_cast<double>(source_height) / d), 1.0);
    // A missing limit and a limit of 0 both mean unlimited.
    const double fw = max_width && *max_width != 0 ? w / *max_width : 1.0;
    const double fh = max_height && *max_height != 0 ? h / *max_height : 1.0;
    // The larger factor satisfies both limits and keeps the aspect ratio; the floor of 1.0 means
    // limits never enlarge the image.
    const double f = std::max({fw, fh, 1.0});
    // A very thin crop could round to 0 on its short side, so each side keeps at least one pixel.
    const double width = std::max(std::round(w / f), 1.0), height = std::max(std::round(h / f), 1.0);
    // The largest 32-bit unsigned value. The test is done in double, before the casts: 40000 x
    // 30000 fits by its sides but needs 4.8e9 bytes and is refused.
    constexpr double kLimit = 4294967295.0;
    // The pixel buffer is width x height x 4 bytes: bounded with the sides.
    if (width > kLimit || height > kLimit || width * height * 4.0 > kLimit)
        return fail(boxed_error("GOES native crop output is too large"));
    return std::pair{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// Works out everything needed to colour a frame. The reference channel alone decides the crop and
// the output axes; each required channel is then sampled onto those axes. It fails if any required
// download is missing, which later code relies on.
Result<NativeCropPlan, ProductsError> prepare_native_crop(const GoesNativeSequenceRequest& request,
                                                          const batch::GoesSatelliteProduct& product,
                                                          const std::map<std::uint8_t, DownloadedObject>& downloads) {
    const auto recipe = product.rgb_style();
    const std::uint8_t reference = recipe ? rgb::reference_channel(*recipe) : product.band_channel();
    const auto ref_download = downloads.find(reference);
    if (ref_download == downloads.end())
        return fail(boxed_error(fmt::format("missing downloaded C{:02}", reference)));
    auto scene_or = abi::read_goes_abi_scene(ref_download->second.local_path);
    if (!scene_or) return fail(sat_error(scene_or.error()));
    const abi::GoesAbiScene& scene = *scene_or;

    const auto box = bounds_scan_angle_box(scene, request.bounds);
    if (!box) return fail(boxed_error("requested bounds are not visible in the GOES fixed grid scene"));
    const auto xs = index_span(scene.x, (*box)[0], (*box)[1]);
    if (!xs) return fail(boxed_error("requested longitude bounds miss GOES x scan axis"));
    const auto ys = index_span(scene.y, (*box)[2], (*box)[3]);
    if (!ys) return fail(boxed_error("requested latitude bounds miss GOES y scan axis"));
    // Here the margin becomes part of the picture, so the source size in the plan and the output
    // axes both include the extra cells.
    const auto [x0, x1] = with_margin(*xs, scene.x.size());
    const auto [y0, y1] = with_margin(*ys, scene.y.size());
    NativeCropPlan plan;
    plan.source_width = x1 - x0 + 1;
    plan.source_height = y1 - y0 + 1;
    std::tie(plan.width, plan.height) = VORLANT_TRY(native_output_size(plan.source_width, plan.source_height,
                                                                       request.downsample, request.max_width,
                                                                       request.max_height));
    // Both axes hold scan angles, not indices. That lets channels with different grid spacing line
    // up pixel for pixel.
    const auto out_x = output_scan_axis(scene.x, x0, x1, plan.width);
    const auto out_y = output_scan_axis(scene.y, y0, y1, plan.height);
    for (const auto c : product.required_channels()) {
        const auto d = downloads.find(c);
        if (d == downloads.end()) return fail(boxed_error(fmt::format("missing downloaded C{:02}", c)));
        plan.samplers.insert_or_assign(c, VORLANT_TRY(channel_sampler(product, c, d->second, out_x, out_y)));
    }
    return plan;
}

// Renders one scan to a PNG and describes it in a frame record. The record is filled in after the
// image is saved, so a returned frame has its file written. download_ms and render_ms are left for
// run_goes_native_sequence to set.
Result<GoesNativeSequenceFrame, ProductsError> render_native_crop_frame(
    const GoesNativeSequenceRequest& request, const batch::GoesSatelliteProduct& product,
    const goes::GoesSatellite& satellite, std::string_view bucket, const AbiScan& scan,
    const std::map<std::uint8_t, DownloadedObject>& downloads, const std::filesystem::path& frame_dir,
    const StoreSettings& settings) {
    const auto recipe = product.rgb_style();
    const NativeCropPlan plan = VORLANT_TRY(prepare_native_crop(request, product, downloads));
    const std::uint32_t width = plan.width, height = plan.height;
    const std::uint64_t source_width = plan.source_width, source_height = plan.source_height;
    const FieldSamplers& samplers = plan.samplers;
    const auto channels = product.required_channels();

    const std::filesystem::path png_path = frame_dir / fmt::format("{}_{}.png", product.slug(), scan_stamp(scan.start));
    vorlant_render::RgbaImage image(width, height);
    // The fill takes its pixel count from the buffer, so a buffer of the wrong size must be caught
    // first.
    if (image.bytes().size() != std::size_t{width} * 4 * height)
        return fail(boxed_error(fmt::format("failed to create GOES native crop image {}x{}", width, height)));
    const auto fill = [&] { fill_native_pixels(product, recipe, samplers, width, image.bytes()); };
    // Exceptions from the arena or the parallel loop are turned into the error result that callers
    // expect.
    try {
        // A positive worker count gets an arena of its own, capped at 1024, which also keeps the
        // cast to int in range. With 0 the loop runs in the caller's current arena.
        if (request.render_workers > 0) {
            tbb::task_arena arena(static_cast<int>(std::min<std::uint64_t>(request.render_workers, 1024)));
            arena.execute(fill);
        } else {
            fill();
        }
    } catch (const std::exception& e) {
        return fail(boxed_error(e.what()));
    }
    VORLANT_TRY(vorlant_render::save_rgba_png_profile_with_options(image, png_path, png_options(request.png_compression)));

    GoesNativeSequenceFrame frame;
    frame.product = product.slug();
    frame.kind = recipe ? "abi_native_fixed_grid_rgb_crop" : "abi_native_fixed_grid_band_crop";
    // Composites have no single band, so the field stays empty for them and is reported as null.
    if (!recipe) frame.band = product.band_channel();
    frame.satellite = satellite.as_str();
    frame.scan_id = scan.scan_id;
    frame.scan_time_utc = scan.start;
    frame.scan_end_time_utc = scan.end;
    frame.domain = request.domain_slug;
    frame.domain_label = request.domain_label;
    frame.bounds = request.bounds;
    frame.png_path = png_path;
    frame.width = width;
    frame.height = height;
    frame.source_crop_width_px = source_width;
    frame.source_crop_height_px = source_height;
    for (const auto c : channels) {
        // at() finds each key because prepare_native_crop has already refused a scan lacking a
        // required channel.
        const auto& d = downloads.at(c);
        frame.source_keys.push_back(d.key);
        frame.channel_files[c] = source_file_record(settings, bucket, d);
    }
    return frame;
}

}  // namespace vorlant_products::satellite::native_sequence
