/*
 * Chooses the projection, geographic frame, padding and basemap detail of a weather map, builds
 * the map, and works out how a latitude/longitude field is sampled onto it. product_map_plan is
 * the hub: environment settings, the grid's native projection and the requested bounds go in, and
 * drawing options plus the frame bounds come out. The projection is chosen from the requested
 * bounds before the frame is reshaped, and sampling later reuses that same choice, so field and
 * basemap line up. The remaining functions rotate winds between earth and grid axes, measure how
 * much of a finished frame the grid covers, and recover a frame's geographic box.
 */
#include "vorlant_products/plans/presentation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "env_numbers.hpp"
#include "finite_extent.hpp"
#include "vorlant_base/float_text.hpp"
#include "vorlant_base/overload.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_products/plans/crop.hpp"
#include "vorlant_render/layout.hpp"

namespace vorlant_products::direct {

namespace {

using vorlant_render::projected_map::BasemapDetail;
using vorlant_render::projected_map::BasemapStyle;
using vorlant_render::projection::normalize_longitude;
using P = ProjectionSpec;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Both ends count as inside, and a NaN value is outside.
bool in(double v, double lo, double hi) { return v >= lo && v <= hi; }

// An absent projection gives false. Callers therefore write `native && !is_geographic(native)` for
// a grid known to be projected, and leave unknown grids with the geographic ones.
bool is_geographic(const std::optional<NativeGridProjection>& native) {
    return native && std::holds_alternative<NativeGridProjection::Geographic>(native->value);
}

// A trimmed setting read as a number; none when unset or not a number.
std::optional<double> number_setting(const Environment& env, std::string_view name) {
    const auto text = env.get(name);
    if (!text) return std::nullopt;
    return detail::parse_whole_number<double>(vorlant_base::trim_white_space(*text));
}

// The frame bounds as the map's crop: south the lesser latitude.
GeographicBounds ordered(GeographicBounds b) {
    // Only the latitudes are swapped. West may rightly be the greater number, in a box that
    // crosses the 180 degree meridian.
    if (b.south > b.north) std::swap(b.south, b.north);
    return b;
}

// Near-global frames are tested first because they would also pass the Broad test. Either span
// alone is enough for Broad: 50 degrees tall by 40 wide is Broad, while 25 by 58 is Conus.
BasemapDetail detail_for(const GeographicBounds& frame) {
    if (is_near_global(frame)) return BasemapDetail::World;
    if (latitude_span(frame) >= 45.0 || frame.longitude_span() >= 65.0) return BasemapDetail::Broad;
    return BasemapDetail::Conus;
}

// The extent of the grid's points where both coordinates are finite; the
// given bounds when there is none. Blocks of an HRRR-size grid are scanned
// side by side; minima and maxima joined in order are those of one pass.
GeographicBounds grid_extent(std::span<const float> lats, std::span<const float> lons, const GeographicBounds& fallback) {
    using Extent = vorlant_products::detail::FiniteExtent<2>;  // latitude, longitude
    // Lists of unequal length are scanned only as far as the shorter one, so neither is read past
    // its end.
    const std::size_t n = std::min(lats.size(), lons.size());
    const std::array<const float*, 2> lists{lats.data(), lons.data()};
    const Extent box = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, n, 65536), Extent{},
        [&](const tbb::blocked_range<std::size_t>& r, Extent e) {
            // The body receives the extent gathered so far and may be called for several blocks in
            // a row, so the new block is joined to it. Replacing it would drop the earlier blocks.
            e.join(vorlant_products::detail::finite_extent(lists, r.begin(), r.end()));
            return e;
        },
        [](Extent a, const Extent& b) {
            a.join(b);
            return a;
        });
    if (!box.any()) return fallback;
    // The extent holds latitude at index 0 and longitude at index 1, while the bounds are filled
    // in the order west, east, south, north.
    return GeographicBounds{box.low[1], box.high[1], box.low[0], box.high[0]};
}

}  // namespace

// Each kind of native projection has its own lambda and there is no catch-all, so a new kind in
// the variant stops this from compiling until it is handled here.
ProjectionSpec projection_spec_of_native(const NativeGridProjection& native) {
    return std::visit(
        vorlant_base::Overload{
            [](const NativeGridProjection::Geographic&) { return P(P::Geographic{}); },
            [](const NativeGridProjection::LambertConformal& p) {
                return P(P::LambertConformal{p.standard_parallel_1_deg, p.standard_parallel_2_deg,
                                             p.central_meridian_deg});
            },
            [](const NativeGridProjection::PolarStereographic& p) {
                return P(P::PolarStereographic{p.south_pole, p.true_latitude_deg, p.central_meridian_deg});
            },
            [](const NativeGridProjection::Mercator& p) {
                return P(P::Mercator{p.true_latitude_deg, p.central_meridian_deg});
            },
            // The renderer refuses to build a projector for it.
            [](const NativeGridProjection::Other& p) { return P(P::UnsupportedTemplate{p.grid_template}); },
        },
        native.value);
}

// None stands for two cases: the projection is unknown, or the components already point east and
// north. Callers treat both as winds that need no turning.
std::optional<ProjectionSpec> wind_grid_axes(const std::optional<NativeGridProjection>& native) {
    if (!native || !native->uv_relative_to_grid) return std::nullopt;
    return projection_spec_of_native(*native);
}

// There are three outcomes. Winds that need no turning give an object without axes, which passes
// components through; grid-relative winds give one holding a projector; and none is returned when
// that projector cannot be built, so a caller can tell "nothing to do" from "cannot be done".
std::optional<EarthRelativeWinds> EarthRelativeWinds::of(const std::optional<NativeGridProjection>& native) {
    EarthRelativeWinds out;
    const std::optional<ProjectionSpec> axes = wind_grid_axes(native);
    if (!axes) return out;
    // Only the meridian's angle is read, which neither the reference
    // latitude nor a geographic central longitude moves.
    auto projector = axes->build_projector(0.0, 0.0, {}, {});
    if (!projector) return std::nullopt;
    out.axes_ = *std::move(projector);
    return out;
}

// Turns one grid-relative wind into its east and north components. If north lies 90 degrees
// clockwise from the grid's +y axis, it points along +x, so u = 10, v = 0 comes out as east 0,
// north 10.
std::optional<std::pair<double, double>> EarthRelativeWinds::operator()(double lat, double lon, double u,
                                                                        double v) const {
    if (!axes_) return std::pair{u, v};
    const double north = axes_->north_angle(lat, lon);  // clockwise from the grid's +y axis
    // A point where the meridian has no finite angle yields none, so the caller sees a missing
    // wind and not a pair of NaNs.
    if (!std::isfinite(north)) return std::nullopt;
    const double s = std::sin(north), c = std::cos(north);
    return std::pair{u * c - v * s, v * c + u * s};
}

// The inverse of EarthRelativeWinds, done in place: east and north components become components
// along the grid's axes. The length of `u` drives the loop, so `lat`, `lon` and `v` must be at
// least as long.
void winds_along_grid_axes(const std::optional<NativeGridProjection>& native, std::span<const double> lat,
                           std::span<const double> lon, std::span<double> u, std::span<double> v) {
    if (!native || native->uv_relative_to_grid) return;
    // Only the angles of the grid's own plane are read, which neither the
    // reference latitude nor a geographic central longitude moves.
    auto plane = projection_spec_of_native(*native).build_projector(0.0, 0.0, {}, {});
    // The components stay as they were when no projector can be built, and also when north is up
    // across the whole plane, where the rotation would change nothing.
    if (!plane || plane->north_is_up()) return;
    for (std::size_t i = 0; i < u.size(); ++i) {
        // North lies at angle a from the plane's +y axis, clockwise: east is
        // (cos a, -sin a) on the plane and north (sin a, cos a).
        const double a = plane->north_angle(lat[i], lon[i]), c = std::cos(a), s = std::sin(a);
        // Both inputs are copied first because u[i] is overwritten before v[i] is computed from
        // the same pair. With a = 90 degrees, east 10 and north 0 become u = 0, v = -10. A
        // non-finite angle turns both into NaN, since there is no finiteness test here.
        const double east = u[i], north = v[i];
        u[i] = east * c + north * s;
        v[i] = -east * s + north * c;
    }
}

// An unset or unrecognised setting gives Default, which leaves the choice to
// regional_presentation_projection unless the bounds or the native grid decide sooner.
PresentationProjectionVariant projection_presentation_variant(const Environment& env) {
    using V = PresentationProjectionVariant;
    const auto text = env.get("VORLANT_PROJECTION_VARIANT");
    if (!text) return V::Default;
    std::string key = vorlant_base::ascii_lowercase(vorlant_base::trim_white_space(*text));
    // Dashes and underscores are dropped, so "Plate-Carree" and "plate_carree" both become
    // "platecarree". The words compared below must therefore be spelt without them; a space inside
    // the text stays and prevents a match.
    std::erase_if(key, [](char c) { return c == '-' || c == '_'; });
    if (key == "aea" || key == "albers" || key == "albersequalarea") return V::AlbersEqualArea;
    if (key == "crop" || key == "geographic" || key == "rectangular" || key == "platecarree") return V::Geographic;
    if (key == "webmap" || key == "mercator" || key == "webmercator") return V::Mercator;
    if (key == "tessaly" || key == "tessalylambert") return V::TessalyLambert;
    if (key == "atlas" || key == "robinson") return V::Robinson;
    return V::Default;
}

// The absolute value makes the span the same whichever latitude is called south.
double latitude_span(const GeographicBounds& b) noexcept { return std::abs(b.north - b.south); }

// Both conditions are needed: a full ring of longitudes that is only 60 degrees tall is not
// near-global.
bool is_near_global(const GeographicBounds& b) noexcept {
    return latitude_span(b) >= 100.0 && b.longitude_span() >= 300.0;
}

// A box of roughly contiguous-US size and place, such as -125 to -66 by 24 to 50 (59 wide, 26
// tall). The longitudes are normalised before they are compared with the limits, and `w <= e`
// rejects a box that wraps past the 180 degree meridian.
bool is_conus_lambert_candidate(const GeographicBounds& b) noexcept {
    const double w = normalize_longitude(b.west), e = normalize_longitude(b.east);
    return w <= e && w >= -132.0 && e <= -60.0 && b.south >= 20.0 && b.north <= 56.0 && in(latitude_span(b), 5, 38) &&
           in(b.longitude_span(), 8, 75);
}

// This cannot hold together with is_conus_lambert_candidate: at least 45 degrees of latitude are
// asked for here and at most 38 there. The order in which callers try the two does not matter.
bool is_north_america_box(const GeographicBounds& b) noexcept {
    const double w = normalize_longitude(b.west), e = normalize_longitude(b.east);
    return w <= e && w >= -180.0 && e <= -35.0 && b.south >= -5.0 && b.north <= 88.0 && latitude_span(b) >= 45.0 &&
           in(b.longitude_span(), 80, 155);
}

// Picks a projection from the box alone: polar stereographic when the whole box lies poleward of
// 55 degrees, plain latitude/longitude when it is too large for one cone, otherwise a Lambert cone
// fitted to its latitudes. Its centre longitude becomes the central meridian of the polar and
// conic choices.
ProjectionSpec regional_presentation_projection(const GeographicBounds& b) {
    const double c = b.centre_longitude();
    // The edge nearest the equator decides, so a box from 50 to 80 north is not polar even though
    // most of it lies beyond 55.
    if (b.north <= -55.0) return P::PolarStereographic{true, -71.0, c};
    if (b.south >= 55.0) return P::PolarStereographic{false, 71.0, c};
    if (!is_conus_lambert_candidate(b) && (latitude_span(b) >= 50.0 || b.longitude_span() >= 90.0)) {
        return P::Geographic{};
    }
    // The standard parallels sit a sixth of the height inside each edge, and at least 2 degrees. A
    // box from 24 to 50 gives an offset of 4.33 and parallels near 28.33 and 45.67. A box less
    // than 4 degrees tall has them outside its edges: 40 to 41 gives 42 and 39.
    const double o = std::clamp(latitude_span(b) / 6.0, 2.0, 12.0);
    const auto standard_parallel = [](double t) {
        t = std::clamp(t, -80.0, 80.0);
        // A cone tangent near the equator degenerates: keep it 10 degrees off.
        if (std::abs(t) < 1.0) t = t < 0.0 ? -10.0 : 10.0;
        return t;
    };
    const double t1 = standard_parallel(b.south + o);
    double t2 = standard_parallel(b.north - o);
    // The cone constant for two parallels is a quotient whose two parts both go to zero as the
    // parallels meet. Nearly equal ones are made equal, so that a tangent cone is asked for: 40 to
    // 44.1 gives 42 and 42.1, and both become 42.
    if (std::abs(t1 - t2) < 0.25) t2 = t1;
    return P::LambertConformal{t1, t2, c};
}

// The rules are tried in order of precedence: a near-global box is Robinson whatever the grid,
// then a projected grid keeps its own projection, and only then does the requested variant count.
// A variant that does not suit the box breaks out of the switch and falls through to the regional
// choice.
ProjectionSpec presentation_projection_for_bounds(const std::optional<NativeGridProjection>& native,
                                                  const GeographicBounds& b, PresentationProjectionVariant variant) {
    using V = PresentationProjectionVariant;
    if (is_near_global(b)) return P::Robinson{b.centre_longitude()};
    if (native && !is_geographic(native)) return projection_spec_of_native(*native);
    switch (variant) {
        case V::Default: break;
        case V::AlbersEqualArea: return P::AlbersEqualArea{29.5, 45.5, -96.0, 23.0};
        case V::Geographic: return P::Geographic{};
        case V::Mercator:
            // Mercator stretches without limit towards the poles. A box wholly beyond 55 degrees
            // goes to the regional choice, which tests the same limits and gives it a polar
            // projection.
            if (b.north <= -55.0 || b.south >= 55.0) break;
            return P::Mercator{std::clamp((b.south + b.north) / 2.0, -85.0, 85.0), b.centre_longitude()};
        // The fixed cones serve only the two boxes they are matched to; elsewhere the regional
        // choice fits a cone or another projection to the bounds.
        case V::TessalyLambert:
            if (is_conus_lambert_candidate(b)) return P::LambertConformal{33.0, 45.0, -96.0};
            if (is_north_america_box(b)) return P::LambertConformal{25.0, 60.0, -100.0};
            break;
        case V::Robinson: return P::Robinson{b.centre_longitude()};
    }
    return regional_presentation_projection(b);
}

// Called once for the drawing options and again for the inverse raster. With the same frame
// bounds, an absent and a geographic native projection give the same answer, which keeps the
// sampled field on the reference latitude the map was drawn with.
std::optional<double> reference_latitude_for_projection_variant(const std::optional<NativeGridProjection>& native,
                                                                const GeographicBounds& b) {
    if (native && !is_geographic(native)) return std::nullopt;
    if (is_near_global(b)) return std::nullopt;
    if (is_conus_lambert_candidate(b)) return 39.0;
    if (is_north_america_box(b)) return 45.0;
    return std::nullopt;
}

// Reshapes the box to the wanted width-to-height ratio, for the geographic projection only; other
// projections and near-global boxes come back unchanged. The box grows in one direction and is not
// cut, save by the latitude limits of 89.5 degrees and the full 360 degrees of longitude.
GeographicBounds presentation_frame_bounds_for_projection(const GeographicBounds& b,
                                                          const std::optional<ProjectionSpec>& projection,
                                                          double target_aspect) {
    if (!projection || !std::holds_alternative<P::Geographic>(projection->value) || is_near_global(b)) return b;
    // A zero or negative aspect becomes a tiny positive one, as it is a divisor further down. The
    // floors on height and width below likewise keep the ratio `w / h` defined.
    const double a = std::max(target_aspect, 1e-6);
    double n = std::clamp(std::max(b.south, b.north), -89.5, 89.5);
    double s = std::clamp(std::min(b.south, b.north), -89.5, 89.5);
    // A box without height is opened by half a degree each way. The two clamps have different
    // limits so that it stays open at a pole: both edges at 89.5 become 89.0 and 89.5.
    if (n <= s) {
        s = std::clamp(s - 0.5, -89.5, 89.0);
        n = std::clamp(n + 0.5, -89.0, 89.5);
    }
    const double h = std::max(n - s, 1e-6);
    const double w = std::max(b.longitude_span(), 1e-6);
    // With an aspect of 1.5, a box 20 degrees wide and 20 tall has a ratio of 1, so it is widened
    // to 30 degrees and its latitudes stay.
    if (a > w / h) {
        // Too tall for the frame: widen in longitude around the centre.
        const double width = std::min(a * h, 360.0);
        const double c = b.centre_longitude();
        // A frame (nearly) all the way round keeps its ends apart, so that it
        // reads as every longitude rather than as none.
        const double west = width >= 359.0 ? c - width / 2.0 : normalize_longitude(c - width / 2.0);
        // West can be the greater number here: a centre of -170 and a width of 40 give west 170
        // and east -150. Readers must go by the longitude span, not by east minus west.
        return GeographicBounds{west, c + width / 2.0, s, n};
    }
    // Too wide: grow in latitude around the middle, moving the other edge
    // when a pole limit is hit.
    const double height = w / a;
    // With an aspect of 1.5, a box 60 degrees wide from 20 to 40 north needs a height of 40, so it
    // grows to 10 to 50.
    const double m = std::clamp((s + n) / 2.0, -89.0, 89.0);
    double north = std::clamp(m + height / 2.0, -89.5, 89.5);
    double south = std::clamp(m - height / 2.0, -89.5, 89.5);
    // A clamped edge leaves the frame short, and the opposite edge makes up the difference. For 60
    // to 80 north with a needed height of 50, north stops at 89.5 and south moves from 45 to 39.5.
    // Comparing with == is exact here because std::clamp returns the limit itself.
    if (height > north - south) {
        if (south == -89.5) {
            north = std::clamp(-89.5 + height, -89.5, 89.5);
        } else if (north == 89.5) {
            south = std::clamp(89.5 - height, -89.5, 89.5);
        }
    }
    return GeographicBounds{b.west, b.east, south, north};
}

double product_frame_aspect(vorlant_render::presentation::ProductVisualMode mode, std::uint32_t width,
                            std::uint32_t height, const vorlant_render::request::ChromeScale& chrome,
                            const Environment& env) {
    return vorlant_render::render::map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
        mode, width, height, true, true, true, chrome, env);
}

// Fills in the chrome scale derived from the same environment, then defers to the overload above.
double product_frame_aspect(vorlant_render::presentation::ProductVisualMode mode, std::uint32_t width,
                            std::uint32_t height, const Environment& env) {
    return product_frame_aspect(mode, width, height, shared_context::static_chrome_scale(env), env);
}

// Follows the steps product_map_plan takes for a frame of the requested bounds: projection from
// those bounds first, then the reshaping. Keep the two in step, or the bounds reported here will
// differ from those drawn. It does not look at the frame source setting.
GeographicBounds product_frame_bounds(const std::optional<NativeGridProjection>& native, const GeographicBounds& b,
                                      vorlant_render::presentation::ProductVisualMode mode, std::uint32_t width,
                                      std::uint32_t height, const Environment& env) {
    const double aspect = product_frame_aspect(mode, width, height, env);
    const ProjectionSpec projection = presentation_projection_for_bounds(native, b, projection_presentation_variant(env));
    return presentation_frame_bounds_for_projection(b, projection, aspect);
}

GeographicBounds render_bounds_for_direct_field(const vorlant_core::SelectedField2D& field, const GeographicBounds& b,
                                                vorlant_render::presentation::ProductVisualMode mode,
                                                std::uint32_t width, std::uint32_t height, const Environment& env) {
    return product_frame_bounds(field.native_projection, b, mode, width, height, env);
}

// --- Product maps ------------------------------------------------------------------

FrameSource projected_frame_source(const std::optional<NativeGridProjection>& native, const Environment& env) {
    const FrameSource fallback = native && !is_geographic(native) ? FrameSource::NativeDomain : FrameSource::RequestedBounds;
    const auto text = env.get("VORLANT_PROJECTED_FRAME_SOURCE");
    if (!text) return fallback;
    const std::string key = vorlant_base::ascii_lowercase(vorlant_base::trim_white_space(*text));
    if (key.empty() || key == "auto") return fallback;
    // Dashes and underscores are kept here, unlike in the projection variant, so both spellings
    // are listed. A word outside this list, a misspelt one included, selects the requested bounds
    // even for a projected grid.
    for (const char* word : {"1", "on", "yes", "true", "native", "full-domain", "full_domain", "native-domain",
                             "native_domain"}) {
        if (key == word) return FrameSource::NativeDomain;
    }
    return FrameSource::RequestedBounds;
}

// Gathers the decisions needed to draw one map without projecting anything. In the native-domain
// branch `bounds` is only a fallback and no crop is set; in the other branch the points themselves
// are not read.
ProductMapPlan product_map_plan(std::span<const float> lats, std::span<const float> lons,
                                const std::optional<NativeGridProjection>& native, const GeographicBounds& bounds,
                                double target_aspect, const Environment& env) {
    ProductMapPlan plan;
    plan.frame_source = projected_frame_source(native, env);
    ProjectedMapOptions& o = plan.options;
    if (plan.frame_source == FrameSource::NativeDomain) {
        // Without a native projection the option stays unset, and
        // build_projected_map_with_projection then takes its other route to the inverse raster.
        if (native) o.projection = projection_spec_of_native(*native);
        plan.frame_bounds = grid_extent(lats, lons, bounds);
        const auto pad = number_setting(env, "VORLANT_PROJECTED_FRAME_PAD_FRACTION");
        // A missing, negative or non-finite setting falls back to 0.02, and one that is too large
        // is cut to 0.25: -1 gives 0.02, 0.4 gives 0.25.
        o.pad_fraction = std::clamp(pad && std::isfinite(*pad) && *pad >= 0.0 ? *pad : 0.02, 0.0, 0.25);
    } else {
        // The requested bounds must be used here, since the frame does not exist yet: its shape
        // depends on which projection comes out.
        const ProjectionSpec projection =
            presentation_projection_for_bounds(native, bounds, projection_presentation_variant(env));
        o.projection = projection;
        plan.frame_bounds = presentation_frame_bounds_for_projection(bounds, projection, target_aspect);
        o.crop_bounds = ordered(plan.frame_bounds);
        o.reference_latitude = reference_latitude_for_projection_variant(native, plan.frame_bounds);
        if (const auto pad = number_setting(env, "VORLANT_PRESENTATION_PAD_FRACTION")) {
            // Handled differently from the native-domain padding: a negative number or NaN becomes
            // 0, not the default. NaN needs its own test because std::clamp would pass it through.
            o.pad_fraction = std::isnan(*pad) ? 0.0 : std::clamp(*pad, 0.0, 0.25);
        } else if (is_near_global(plan.frame_bounds)) {
            o.pad_fraction = 0.06;
        } else if (latitude_span(plan.frame_bounds) < 45.0 && plan.frame_bounds.longitude_span() < 65.0) {
            o.pad_fraction = 0.025;
        } else {
            o.pad_fraction = 0.045;
        }
    }
    // Decided after both branches because it depends on the final frame, which may be larger than
    // the requested box.
    o.detail = detail_for(plan.frame_bounds);
    o.style = BasemapStyle::Filled;
    o.polygon_margin = 0.5;
    o.line_margin = 0.1;
    o.target_aspect = target_aspect;
    return plan;
}

// Uses the process-wide basemap and environment; the overload below takes both as arguments and
// does the work.
vorlant_base::Result<ProjectedMap, ProjectedMapError> build_projected_map_with_projection(
    std::span<const float> lats, std::span<const float> lons, const std::optional<NativeGridProjection>& native,
    const GeographicBounds& bounds, double target_aspect) {
    return build_projected_map_with_projection(lats, lons, native, bounds, target_aspect,
                                               vorlant_render::features::process_basemap(), Environment::process());
}

vorlant_base::Result<ProjectedMap, ProjectedMapError> build_projected_map_with_projection(
    std::span<const float> lats, std::span<const float> lons, const std::optional<NativeGridProjection>& native,
    const GeographicBounds& bounds, double target_aspect, const vorlant_render::features::BasemapCatalog& basemap,
    const Environment& env) {
    const ProductMapPlan plan = product_map_plan(lats, lons, native, bounds, target_aspect, env);
    auto map = VORLANT_TRY(
        vorlant_render::projected_map::build_projected_map_with_options(lats, lons, plan.options, basemap, env));
    // Decided by the frame drawn, as its padding and basemap detail are: a
    // box round the globe a plate carree frame grows to the whole globe is
    // near-global whatever its own latitudes.
    map.near_global_frame = is_near_global(plan.frame_bounds);
    // The field is sampled in the projection the map was drawn in: chosen
    // from the requested bounds, not from the frame's (a box over 300
    // degrees wide becomes a near-global frame, whose own projection is
    // Robinson, and a plate carrée map sampled as Robinson shows one value).
    map.inverse_raster = plan.options.projection
                             ? inverse_raster_in_projection(native, *plan.options.projection, plan.frame_bounds, lats,
                                                            lons, env)
                             : inverse_raster_projection_for_latlon_mesh(native, plan.frame_bounds, lats, lons, env);
    // The clip of a plate carrée map is the frame drawn, its padding
    // included (x and y are degrees from the centre longitude and of
    // latitude): clipped to the frame bounds alone, the padding stayed a
    // blank band inside the frame. A frame whose padding would show some
    // longitudes twice keeps the clip of its bounds.
    if (map.inverse_raster && map.inverse_raster->geographic_clip && map.inverse_raster->central_longitude &&
        std::holds_alternative<P::Geographic>(map.inverse_raster->projection.value) && map.x_max - map.x_min < 359.0) {
        auto& clip = *map.inverse_raster->geographic_clip;
        // For a centre of -95 and x running from -32 to 32, the clip becomes -127 to -63. Padding
        // can carry y beyond a pole, so the latitudes are held to 90 degrees.
        const double c = *map.inverse_raster->central_longitude;
        clip.west = c + map.x_min;
        clip.east = c + map.x_max;
        clip.south = std::max(-90.0, map.y_min);
        clip.north = std::min(90.0, map.y_max);
    }
    return map;
}

namespace {

// The box holding every point of a lattice around `start` that the
// projector puts inside `extent` (see frame_geographic_bounds); none when no
// lattice point, however wide, lands inside.
std::optional<GeographicBounds> lattice_cover(const vorlant_render::projection::ProjectionProjector& projector,
                                              const std::array<double, 4>& extent, const GeographicBounds& start) {
    // 97 nodes give 96 steps along an axis. The lattice keeps this size as the search area grows,
    // so each wider attempt is also coarser.
    constexpr int kNodes = 97;
    // The comparisons are written so that a NaN coordinate counts as outside.
    const auto inside = [&](double lat, double lon) {
        const auto [x, y] = projector.project(lat, lon);
        return x >= extent[0] && x <= extent[1] && y >= extent[2] && y <= extent[3];
    };
    const double s0 = std::min(start.south, start.north), n0 = std::max(start.south, start.north);
    const double span = start.longitude_span();
    const double w0 = normalize_longitude(start.west);
    const double c = start.centre_longitude();
    // The poles are tested on their own because meridians meet there: a frame that holds a pole
    // touches every longitude, which the lattice columns alone might not show.
    const bool north_pole = inside(90.0, c), south_pole = inside(-90.0, c);
    // The search margin starts at the larger span of the box, at least 2 degrees, and doubles with
    // each attempt. A box 25 tall and 58 wide starts with 58 degrees on each side, so its first
    // lattice is 174 degrees wide, with columns 1.8125 degrees apart. A box already round the
    // globe cannot grow in longitude, so that span is left out.
    double grow = std::max({n0 - s0, span >= 359.0 ? 0.0 : span, 2.0});
    for (int attempt = 0; attempt < 8; ++attempt, grow *= 2.0) {
        const double south = std::max(-90.0, s0 - grow), north = std::min(90.0, n0 + grow);
        const bool round = span >= 359.0 || span + 2.0 * grow >= 360.0;
        const double west = round ? -180.0 : w0 - grow;
        const double width = round ? 360.0 : span + 2.0 * grow;
        // A lattice round the globe has no column at +180: its first one is there.
        const int columns = round ? kNodes - 1 : kNodes;
        const double lat_step = (north - south) / (kNodes - 1);
        // Round the globe, 96 columns share 360 degrees at 3.75 each, and the step from the last
        // one leads back to the first. Otherwise the first and last columns lie on the two edges,
        // so there is one step fewer than columns.
        const double lon_step = width / (round ? columns : columns - 1);
        // The row range starts out empty, with its low end above its high end, so row_hi stays
        // negative when no lattice point lands in the frame.
        int row_lo = kNodes, row_hi = -1;
        std::vector<char> used(static_cast<std::size_t>(columns), 0);
        for (int r = 0; r < kNodes; ++r) {
            const double lat = south + lat_step * r;
            for (int k = 0; k < columns; ++k) {
                if (!inside(lat, west + lon_step * k)) continue;
                row_lo = std::min(row_lo, r);
                row_hi = std::max(row_hi, r);
                used[static_cast<std::size_t>(k)] = 1;
            }
        }
        if (row_hi < 0) {
            // Once the whole globe has been searched, a larger margin would only repeat the same
            // lattice, so the search ends here.
            if (round && south <= -90.0 && north >= 90.0) return std::nullopt;
            continue;
        }
        // A frame reaching the lattice's edge may reach beyond it.
        const bool open_south = row_lo == 0 && south > -90.0, open_north = row_hi == kNodes - 1 && north < 90.0;
        const bool open_sides = !round && (used.front() != 0 || used.back() != 0);
        if ((open_south || open_north || open_sides) && attempt + 1 < 8) continue;
        // A point of the frame lies in a lattice cell; when no corner of that
        // cell lands in the frame (at a corner of the frame), a corner of the
        // cell beside it does: two steps on every side reach every point.
        GeographicBounds out;
        out.south = south_pole ? -90.0 : std::max(-90.0, south + lat_step * (row_lo - 2));
        out.north = north_pole ? 90.0 : std::min(90.0, south + lat_step * (row_hi + 2));
        // Every meridian reaches the pole, so no narrower range of longitudes would hold the whole
        // frame.
        if (north_pole || south_pole) {
            out.west = -180.0;
            out.east = 180.0;
            return out;
        }
        if (!round) {
            // Both searches below stop inside the array, because a non-negative row_hi means at
            // least one column was marked.
            int first = 0, last = columns - 1;
            while (used[static_cast<std::size_t>(first)] == 0) ++first;
            while (used[static_cast<std::size_t>(last)] == 0) --last;
            out.west = west + lon_step * (first - 2);
            out.east = west + lon_step * (last + 2);
            return out;
        }
        // Round the globe: everything but the widest run of unused columns.
        int widest = 0, widest_end = -1;
        // The columns are walked twice so that a gap running across the seam at 180 degrees is
        // counted as one. If columns 10 to 20 of 96 are used, the gap of 75 at the end joins the
        // 10 at the start: widest is 85 and widest_end is 9.
        for (int k = 0, run = 0; k < 2 * columns; ++k) {
            run = used[static_cast<std::size_t>(k % columns)] != 0 ? 0 : run + 1;
            if (run > widest && run <= columns) {
                widest = run;
                widest_end = k % columns;
            }
        }
        // Two extra steps on each side would close such a gap to a single step at most, so the
        // whole circle is returned.
        if (widest <= 4) {
            out.west = -180.0;
            out.east = 180.0;
            return out;
        }
        // The used columns run from just after the gap round to just before it.
        const int first_used = (widest_end + 1) % columns;
        // With columns 10 to 20 used, west is column 8, or -150, and east is 14 steps further at
        // -97.5, which is column 22. East is counted on from west and may pass 180.
        out.west = west + lon_step * (first_used - 2);
        const int used_count = columns - widest;
        out.east = out.west + lon_step * (used_count + 3);
        return out;
    }
    return std::nullopt;
}

}  // namespace

// The geographic box that the drawn frame shows, corners and padding included, which can reach
// well beyond the crop on a curved projection. The frame is projected and then searched for with
// lattice_cover; if a step fails, the requested bounds are returned.
GeographicBounds frame_geographic_bounds(std::span<const float> lats, std::span<const float> lons,
                                         const std::optional<NativeGridProjection>& native,
                                         const GeographicBounds& bounds, double target_aspect, const Environment& env) {
    // A frame of the grid's own domain shows the grid, whatever its extent:
    // the plan (and its pass over every point for that extent) is not made.
    if (projected_frame_source(native, env) == FrameSource::NativeDomain) return bounds;
    const ProductMapPlan plan = product_map_plan(lats, lons, native, bounds, target_aspect, env);
    if (!plan.options.crop_bounds) return bounds;
    const GeographicBounds& crop = *plan.options.crop_bounds;
    const auto projector = vorlant_render::projected_map::resolved_projector(lats, lons, plan.options);
    if (!projector) return bounds;
    // The frame comes from the crop's outline alone: one point inside the
    // crop stands in for the grid.
    const float probe_lat[] = {static_cast<float>((crop.south + crop.north) / 2.0)};
    const float probe_lon[] = {static_cast<float>(crop.centre_longitude())};
    // The padding and aspect must be those of the plan, or the extent would not be that of the
    // frame the map is drawn with.
    const auto domain = vorlant_render::projected_map::project_domain(
        probe_lat, probe_lon, *projector, crop, plan.options.pad_fraction, plan.options.target_aspect);
    if (!domain) return bounds;
    return lattice_cover(*projector, domain->extent, crop).value_or(bounds);
}

// Estimates the covered share by testing 64 by 48 points spread over the frame, so results are
// multiples of 1/3072. Unusable input, such as too few points or a frame without area, counts as
// no coverage.
double frame_share_of_grid(const ProjectedMap& map, std::size_t nx, std::size_t ny) {
    constexpr std::size_t kColumns = 64, kRows = 48;
    // The sizes are divided by nx, not compared with nx * ny, because that product could overflow.
    if (nx < 2 || ny < 2 || map.x.size() / nx < ny || map.y.size() / nx < ny) return 0.0;
    const double x0 = map.x_min, y0 = map.y_min;
    const double sx = (map.x_max - map.x_min) / kColumns, sy = (map.y_max - map.y_min) / kRows;
    // Written as negations so that a NaN frame limit is caught too.
    if (!(sx > 0.0) || !(sy > 0.0)) return 0.0;
    // Lattice point (c, r) sits at the centre of its share of the frame.
    const auto px = [&](std::size_t c) { return x0 + (double(c) + 0.5) * sx; };
    const auto py = [&](std::size_t r) { return y0 + (double(r) + 0.5) * sy; };
    // A grid placed by its lattice tiles the parallelogram of its corners:
    // a lattice point is covered where its grid indices fall inside the
    // grid, without a pass over the grid's two million cells.
    if (map.lattice && map.lattice->nx == nx && map.lattice->ny == ny) {
        std::size_t n = 0;
        for (std::size_t r = 0; r < kRows; ++r) {
            for (std::size_t c = 0; c < kColumns; ++c) {
                const auto ij = map.lattice->indices(px(c), py(r));
                // The whole condition is a bool added to the count. Indices run from 0 to nx - 1
                // and ny - 1, the centres of the outermost points, with both ends included.
                n += ij && ij->first >= 0.0 && ij->first <= double(nx - 1) && ij->second >= 0.0 &&
                     ij->second <= double(ny - 1);
            }
        }
        return double(n) / double(kColumns * kRows);
    }
    using Marks = std::vector<char>;
    // Rows of cells are shared out in blocks of about 16384 cells: a grid 1799 points wide gets 9
    // rows a block. A block that covers no lattice point returns an empty list, so it allocates no
    // marks and is cheap to merge.
    const Marks covered = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, ny - 1, std::max<std::size_t>(1, 16384 / nx)), Marks{},
        [&](const tbb::blocked_range<std::size_t>& range, Marks marks) {
            // Every point's place in lattice steps, worked out once for the up
            // to four cells that read it: the steps are monotonic in x and y,
            // so a cell's lowest and highest are those of its lowest and
            // highest corners.
            const std::size_t first = range.begin() * nx, last = (range.end() + 1) * nx;
            std::vector<double> steps_x(last - first), steps_y(last - first);
            for (std::size_t k = first; k < last; ++k) {
                // The inverse of px and py: a point exactly on lattice column c gives the value c.
                steps_x[k - first] = (map.x[k] - x0) / sx - 0.5;
                steps_y[k - first] = (map.y[k] - y0) / sy - 0.5;
            }
            for (std::size_t j = range.begin(); j < range.end(); ++j) {
                for (std::size_t i = 0; i + 1 < nx; ++i) {
                    // The corners go round the cell in order, so triangles 0-1-2 and 0-2-3 split
                    // it along one diagonal without overlapping.
                    const std::size_t k[4] = {j * nx + i, j * nx + i + 1, (j + 1) * nx + i + 1, (j + 1) * nx + i};
                    double u[4], v[4];
                    for (int q = 0; q < 4; ++q) {
                        u[q] = steps_x[k[q] - first];
                        v[q] = steps_y[k[q] - first];
                    }
                    // The lattice columns and rows within the cell's box.
                    const double c_lo = std::ceil(std::min({u[0], u[1], u[2], u[3]}));
                    const double c_hi = std::floor(std::max({u[0], u[1], u[2], u[3]}));
                    if (!(c_lo <= c_hi)) continue;  // most cells: between two lattice columns
                    double x[4], y[4];
                    bool finite = true;
                    for (int q = 0; q < 4; ++q) {
                        x[q] = map.x[k[q]];
                        y[q] = map.y[k[q]];
                        // Needed besides the range test above: std::min and std::max can skip over
                        // a NaN depending on its place in the list, so a cell with a bad corner
                        // may still show a valid range.
                        finite = finite && std::isfinite(x[q]) && std::isfinite(y[q]);
                    }
                    if (!finite) continue;
                    const double r_lo = std::ceil(std::min({v[0], v[1], v[2], v[3]}));
                    const double r_hi = std::floor(std::max({v[0], v[1], v[2], v[3]}));
                    // Drops cells wholly off the frame. Without this the clamping below would pull
                    // them onto its edge.
                    if (c_hi < 0.0 || r_hi < 0.0 || c_lo > double(kColumns - 1) || r_lo > double(kRows - 1) ||
                        c_lo > c_hi || r_lo > r_hi) {
                        continue;
                    }
                    // A point is inside when it lies on the same side of all three edges. Either
                    // sign is accepted, since cells may run clockwise or anticlockwise, and zero
                    // counts so that points on a shared edge are not lost.
                    const auto in_triangle = [&](int a, int b, int c, double qx, double qy) {
                        const double d1 = (x[b] - x[a]) * (qy - y[a]) - (y[b] - y[a]) * (qx - x[a]);
                        const double d2 = (x[c] - x[b]) * (qy - y[b]) - (y[c] - y[b]) * (qx - x[b]);
                        const double d3 = (x[a] - x[c]) * (qy - y[c]) - (y[a] - y[c]) * (qx - x[c]);
                        return (d1 >= 0 && d2 >= 0 && d3 >= 0) || (d1 <= 0 && d2 <= 0 && d3 <= 0);
                    };
                    if (marks.empty()) marks.assign(kColumns * kRows, 0);
                    // The limits are clamped while still doubles, because converting a negative or
                    // too large double to std::size_t is undefined.
                    const auto c0 = static_cast<std::size_t>(std::max(c_lo, 0.0));
                    const auto c1 = static_cast<std::size_t>(std::min(c_hi, double(kColumns - 1)));
                    const auto r0 = static_cast<std::size_t>(std::max(r_lo, 0.0));
                    const auto r1 = static_cast<std::size_t>(std::min(r_hi, double(kRows - 1)));
                    for (std::size_t r = r0; r <= r1; ++r) {
                        for (std::size_t c = c0; c <= c1; ++c) {
                            char& mark = marks[r * kColumns + c];
                            // Marked points are skipped before the triangle tests; neighbouring
                            // and overlapping cells can reach the same point, which still counts
                            // once.
                            if (mark == 0 && (in_triangle(0, 1, 2, px(c), py(r)) || in_triangle(0, 2, 3, px(c), py(r)))) {
                                mark = 1;
                            }
                        }
                    }
                }
            }
            return marks;
        },
        [](Marks a, const Marks& b) {
            // An empty list stands for "nothing covered", so the other side is taken whole. If
            // only `b` is empty, the loop below does nothing.
            if (a.empty()) return b;
            for (std::size_t i = 0; i < b.size(); ++i) a[i] |= b[i];
            return a;
        });
    if (covered.empty()) return 0.0;
    std::size_t n = 0;
    for (const char m : covered) n += m != 0;
    return double(n) / double(kColumns * kRows);
}

// Gives the spacing in degrees for latitude/longitude grids and in kilometres for others, or when
// no usable step in degrees is found.
std::string grid_spacing_text(const vorlant_core::LatLonGrid& grid, const std::optional<NativeGridProjection>& native) {
    const std::size_t nx = grid.nx, ny = grid.ny;
    if (nx < 2 || ny < 2 || grid.lat.size() / nx < ny || grid.lon.size() / nx < ny) return "unknown";
    // Two significant digits are what a reader compares grids by.
    const auto two_digits = [](double v) {
        // The scale moves the second significant digit to the units place before rounding: 13.27
        // gives 13 and 0.1234 gives 0.12. The value must be positive for the logarithm, which both
        // callers below ensure.
        const double scale = std::pow(10.0, 1.0 - std::floor(std::log10(v)));
        return vorlant_base::shortest_text(std::round(v * scale) / scale);
    };
    if (is_geographic(native) || (!native && rectilinear_latlon_mesh_for_inverse(grid.lat, grid.lon))) {
        double step = kInfinity;
        const auto keep = [&](double d) {
            // Zero and non-finite steps are ignored, so repeated points cannot make the spacing
            // zero.
            if (std::isfinite(d) && d > 1e-9) step = std::min(step, d);
        };
        // The first, middle and last rows are sampled, so one row with unusable longitudes does
        // not decide the result.
        for (const std::size_t j : {std::size_t{0}, ny / 2, ny - 1}) {
            double d = std::abs(normalize_longitude(grid.lon[j * nx + 1]) - normalize_longitude(grid.lon[j * nx]));
            // Takes the short way round: 179.9 and -179.9 differ by 359.8, which becomes 0.2.
            keep(d > 180.0 ? 360.0 - d : d);
        }
        keep(std::abs(double(grid.lat[nx]) - double(grid.lat[0])));
        if (std::isfinite(step)) return two_digits(step) + " deg";
    }
    constexpr double kRad = 3.14159265358979323846 / 180.0;
    // Great-circle distance by the haversine formula on a sphere of radius 6371 km. The limit of 1
    // keeps rounding from pushing the argument outside the domain of asin for nearly opposite
    // points.
    const auto km = [&](std::size_t a, std::size_t b) {
        const double p1 = grid.lat[a] * kRad, p2 = grid.lat[b] * kRad;
        const double dl = (double(grid.lon[b]) - double(grid.lon[a])) * kRad;
        const double h = std::pow(std::sin((p2 - p1) / 2), 2) + std::cos(p1) * std::cos(p2) * std::pow(std::sin(dl / 2), 2);
        return 2.0 * 6371.0 * std::asin(std::min(1.0, std::sqrt(h)));
    };
    // A point near the middle of the grid, held back from the last row and column so that its
    // neighbours at k + 1 and k + nx exist.
    const std::size_t k = std::min(ny / 2, ny - 2) * nx + std::min(nx / 2, nx - 2);
    const double d = std::min(km(k, k + 1), km(k, k + nx));
    if (!std::isfinite(d) || d <= 0.0) return "unknown";
    return two_digits(d) + " km";
}

// None means the field covers enough of the frame; otherwise the text says why it does not. The
// spacing is worked out only when there is something to report.
std::optional<std::string> frame_coverage_blocker(const ProjectedMap& map, const vorlant_core::LatLonGrid& grid,
                                                  const std::optional<NativeGridProjection>& native) {
    const double share = frame_share_of_grid(map, grid.nx, grid.ny);
    if (share >= kMinimumFrameShare) return std::nullopt;
    // Rounds to a tenth of a per cent: a share of 0.0371 becomes 37 and then 3.7.
    return fmt::format("the field covers {} % of the map frame (grid spacing {})",
                       vorlant_base::shortest_text(std::round(share * 1000.0) / 10.0), grid_spacing_text(grid, native));
}

// Turns latitude/longitude pairs into x/y pairs in the same order, without dropping points outside
// the frame. The coordinates and plan must be those the map was built with, or the points will not
// line up with it.
vorlant_base::Result<std::vector<std::pair<double, double>>, ProjectedMapError> project_points_on_product_map(
    std::span<const std::pair<double, double>> points, std::span<const float> lats, std::span<const float> lons,
    const ProductMapPlan& plan) {
    const auto projector = VORLANT_TRY(vorlant_render::projected_map::resolved_projector(lats, lons, plan.options));
    std::vector<std::pair<double, double>> out;
    out.reserve(points.size());
    for (const auto& [lat, lon] : points) out.push_back(projector.project(lat, lon));
    return out;
}

std::optional<InverseRasterProjection> inverse_raster_projection_for_latlon_mesh(
    const std::optional<NativeGridProjection>& native, const GeographicBounds& bounds, std::span<const float> lats,
    std::span<const float> lons, const Environment& env) {
    // The projection is chosen as if the grid were geographic. The real native projection is still
    // passed on, so that a projected grid is turned away by the next function.
    const std::optional<NativeGridProjection> geographic = NativeGridProjection{NativeGridProjection::Geographic{}};
    return inverse_raster_in_projection(
        native, presentation_projection_for_bounds(geographic, bounds, projection_presentation_variant(env)), bounds,
        lats, lons, env);
}

std::optional<InverseRasterProjection> inverse_raster_in_projection(
    const std::optional<NativeGridProjection>& native, const ProjectionSpec& projection, const GeographicBounds& bounds,
    std::span<const float> lats, std::span<const float> lons, const Environment& env) {
    // Only a lattice of latitude rows and longitude columns can be sampled by
    // latitude and longitude. A grid that calls itself geographic is tested
    // too: a rotated or curvilinear mesh would be drawn in the wrong place.
    if (native && !is_geographic(native)) return std::nullopt;
    if (!rectilinear_latlon_mesh_for_inverse(lats, lons)) return std::nullopt;
    const std::optional<NativeGridProjection> geographic = NativeGridProjection{NativeGridProjection::Geographic{}};
    // No inverse raster is offered for these two projections, even over a regular mesh.
    if (std::holds_alternative<P::PolarStereographic>(projection.value) ||
        std::holds_alternative<P::UnsupportedTemplate>(projection.value)) {
        return std::nullopt;
    }
    InverseRasterProjection out{std::nullopt, std::nullopt, std::nullopt, projection};
    if (std::holds_alternative<P::Geographic>(projection.value)) {
        out.central_longitude = bounds.centre_longitude();
        const auto clip = env.get("VORLANT_INVERSE_RASTER_GEO_CLIP");
        // Clipping is on when the setting is absent; a value that does not read as true switches
        // it off.
        if (!clip || vorlant_base::env_truthy(*clip)) {
            out.geographic_clip = vorlant_render::request::GeographicClipBounds{
                bounds.west, bounds.east, std::min(bounds.south, bounds.north), std::max(bounds.south, bounds.north)};
        }
    }
    // From here the grid's projection is absent or geographic, so this gives the same latitude as
    // product_map_plan did for the same frame.
    out.reference_latitude = reference_latitude_for_projection_variant(geographic, bounds);
    return out;
}

// Decides from the coordinates alone whether the points form rows of constant latitude and columns
// of constant longitude. The row length comes from the first change of latitude, then a few rows
// and columns are sampled, so a large mesh is not read in full.
bool rectilinear_latlon_mesh_for_inverse(std::span<const float> lats, std::span<const float> lons) {
    const std::size_t n = lats.size();
    if (lons.size() != n || n <= 8) return false;
    std::size_t nx = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // Compared with the very first point and not the previous one, so a slow drift along a
        // tilted row adds up and ends the row early.
        if (std::abs(double(lats[i + 1]) - double(lats[0])) > 1e-4) {
            nx = i + 1;
            break;
        }
    }
    // nx stays 0 when the latitude never changes and is 1 when it changes at every point. Neither
    // is a mesh stored row by row, nor is one with a part row left over.
    if (nx < 2 || n % nx != 0 || n / nx < 2) return false;
    const std::size_t ny = n / nx;
    for (std::size_t r : {std::size_t{0}, ny / 2, ny - 1}) {
        const double first = lats[r * nx];
        for (std::size_t c : {nx / 2, nx - 1}) {
            // Negated so that a NaN latitude fails the test and the mesh is rejected.
            if (!(std::abs(double(lats[r * nx + c]) - first) <= 0.001)) return false;
        }
    }
    // Measures the short way round, so longitudes such as 180 and -180 count as equal in one
    // column.
    const auto lon_difference = [](double a, double b) {
        double d = std::abs(a - b);
        while (d > 180.0) d = std::abs(d - 360.0);
        return d;
    };
    for (std::size_t c : {std::size_t{0}, nx / 2, nx - 1}) {
        const double top = lons[c];
        for (std::size_t r : {ny / 2, ny - 1}) {
            if (!(lon_difference(lons[r * nx + c], top) <= 0.001)) return false;
        }
    }
    return true;
}

bool direct_field_has_periodic_geographic_axis(const vorlant_core::SelectedField2D& field) {
    return has_periodic_geographic_axis(field.grid, field.native_projection);
}

bool has_periodic_geographic_axis(const vorlant_core::LatLonGrid& g, const std::optional<NativeGridProjection>& native) {
    // A grid with a native projection is judged by its kind alone; only one without is tested by
    // its coordinates.
    if (native ? !is_geographic(native) : !rectilinear_latlon_mesh_for_inverse(g.lat, g.lon)) return false;
    // At least one full row of longitudes must be present before the rows are examined for going
    // round the globe.
    if (g.ny == 0 || g.lon.size() < g.nx) return false;
    return gridded::rows_go_round(g);
}

}  // namespace vorlant_products::direct

namespace vorlant_products::gridded {

// Builds one map for each distinct size, since the frame's aspect, and with it the bounds and
// extent, depends on width and height. An error for one size ends the whole call, and no partly
// filled context is returned.
vorlant_base::Result<shared_context::PreparedProjectedContext, vorlant_render::projected_map::ProjectedMapError>
build_projected_maps_for_sizes(const SurfaceFields& surface, const vorlant_render::projected_map::GeographicBounds& bounds,
                               std::span<const std::pair<std::uint32_t, std::uint32_t>> sizes) {
    shared_context::PreparedProjectedContext context;
    std::vector<float> lats, lons;
    for (const auto& [width, height] : sizes) {
        // Empty sizes and those already in the context are skipped, so a repeated size costs no
        // second build.
        if (width == 0 || height == 0 || context.find(width, height)) continue;
        // The coordinates are copied into float lists at the first usable size and reused for the
        // rest, so a call with nothing to build makes no copy.
        if (lats.empty()) {
            lats.assign(surface.lat.begin(), surface.lat.end());
            lons.assign(surface.lon.begin(), surface.lon.end());
        }
        const double aspect =
            direct::product_frame_aspect(vorlant_render::presentation::ProductVisualMode::FilledMeteorology, width, height);
        auto map = VORLANT_TRY(
            direct::build_projected_map_with_projection(lats, lons, surface.native_projection, bounds, aspect));
        context.insert(width, height, std::move(map));
    }
    return context;
}

}  // namespace vorlant_products::gridded
