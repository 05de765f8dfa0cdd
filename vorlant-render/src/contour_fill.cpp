/*
 * Turns a scalar field on a projected grid into drawable geometry: coloured polygons for the
 * pieces of cells between levels, plus optional isoline segments. Coordinates and values are
 * copied into an engine grid, the colour scale is resolved into level bins and a colormap with one
 * colour per band, and the contour engine then extracts bands and isolines from that one scalar
 * field. Both results pass the same seam test, which is indexed by cell of the possibly widened
 * grid, so its flags must come from the coordinates the engine was given. Failures return as error
 * values, and stage times are collected along the way.
 */
#include "vorlant_render/contour_fill.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "vorlant_contour/engine.hpp"
#include "vorlant_render/colormap.hpp"

namespace vorlant_render::contour_fill {

namespace {

using Clock = std::chrono::steady_clock;
using error::VorlantRenderError;
using vorlant_base::fail;
namespace vc = vorlant_contour;
using vc::levels::LevelBound;

// Whole milliseconds, rounded down: 1.9 ms counts as 1 and a shorter stage than 1 ms as 0, so the
// stages can add up to less than the total.
std::uint64_t ms_since(Clock::time_point start) {
    const auto end = Clock::now();
    // A negative duration would wrap to a huge number in the unsigned cast below.
    if (end < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

VorlantRenderError topology(const vc::error::ContourError& e) {
    return VorlantRenderError::ContourTopology{e.message()};
}

vc::levels::ExtendMode engine_extend(request::ExtendMode m) {
    switch (m) {
        case request::ExtendMode::Neither: return vc::levels::ExtendMode::Neither;
        case request::ExtendMode::Min: return vc::levels::ExtendMode::Min;
        case request::ExtendMode::Max: return vc::levels::ExtendMode::Max;
        case request::ExtendMode::Both: return vc::levels::ExtendMode::Both;
    }
    // Reached for a value outside the cases above, which then extends neither end.
    return vc::levels::ExtendMode::Neither;
}

// Gives a bin its packed colour, or 0 where the map has none. Bins with two finite bounds are
// looked up in the map by value; open bins take the under or over colour directly.
std::uint32_t bin_color(const vc::levels::LevelBin& bin, const colormap::LeveledColormap& map) {
    using K = LevelBound::Kind;
    const auto packed = [](std::optional<color::Rgba> c) { return c ? c->to_u32() : 0u; };
    if (bin.lower.kind == K::Value && bin.upper.kind == K::Value) {
        const double l = bin.lower.value;
        const double u = bin.upper.value;
        // The midpoint keeps the lookup off the band edges, where two bands meet: a bin from 10 to
        // 20 asks for 15. A bin without width asks for its own value.
        return packed(map.color_for_value(u > l ? (l + u) / 2.0 : l));
    }
    if (bin.lower.kind == K::Value && bin.upper.kind == K::PositiveInfinity) {
        if (map.over_color) return map.over_color->to_u32();
        // Without an over colour the open top bin continues the colour of the highest band; the
        // open bottom bin below does the same with the lowest.
        return map.colors.empty() ? 0u : map.colors.back().to_u32();
    }
    if (bin.lower.kind == K::NegativeInfinity) {
        if (map.under_color) return map.under_color->to_u32();
        return map.colors.empty() ? 0u : map.colors.front().to_u32();
    }
    return 0;
}

// One bin per band between the scale's levels, each in the colour of the
// densified map at the band's middle (the colour the band is drawn with;
// a masked band, which is not drawn, in the colour the raster fill's bar
// shows for it), with the map's under and over colours and the scale's mask.
colormap::LeveledColormap band_colormap(const colormap::LeveledColormap& dense,
                                        const request::DiscreteColorScale& scale) {
    colormap::LeveledColormap out;
    out.mask_below = scale.mask_below;
    out.levels = scale.levels;
    out.bar_levels = scale.levels;
    // One level or none encloses no band. The result then has the levels and the mask but no band
    // colours, and its under and over colours stay at their defaults.
    if (dense.colors.empty() || scale.levels.size() < 2) return out;
    for (std::size_t i = 0; i + 1 < scale.levels.size(); ++i) {
        const double l = scale.levels[i];
        const double u = scale.levels[i + 1];
        // Levels 0, 10, 20 sample the dense map at 5 and 15. A missing colour is stored as
        // transparent rather than skipped, since skipping it would shift the colours of all later
        // bands.
        out.colors.push_back(dense.scale_color(u > l ? (l + u) / 2.0 : l).value_or(color::Rgba{0, 0, 0, 0}));
    }
    out.bar_colors = out.colors;
    out.under_color = dense.under_color;
    out.over_color = dense.over_color;
    return out;
}

// A bin is masked when its whole range lies at or below the mask, judged by its upper bound: with
// a mask of 5 the bin 0 to 5 goes, while 0 to 10 stays although part of it is below.
bool masked_out(const vc::levels::LevelBin& bin, std::optional<double> mask) {
    if (!mask) return false;
    if (bin.upper.kind == LevelBound::Kind::NegativeInfinity) return true;
    return bin.upper.kind == LevelBound::Kind::Value && bin.upper.value <= *mask;
}

}  // namespace

// Flags the cells that are far wider than usual for their own row, comparing each with the row's
// median so that gradual changes of spacing between rows do not matter. The result has nx - 1
// flags per cell row, row after row; it is empty when the grid has no cells or the coordinates are
// too few.
std::vector<char> seam_cells(std::span<const double> xs, std::span<const double> ys, std::size_t nx,
                             std::size_t ny) {
    // Dividing the sizes avoids an overflow of nx * ny; nx is already known to be nonzero here.
    if (nx < 2 || ny < 2 || xs.size() / nx < ny || ys.size() / nx < ny) return {};
    const std::size_t columns = nx - 1;
    std::vector<char> out(columns * (ny - 1), 0);
    std::vector<double> span(columns), sorted;
    for (std::size_t j = 0; j + 1 < ny; ++j) {
        // The longer of a cell's two sides along the row.
        for (std::size_t i = 0; i < columns; ++i) {
            const std::size_t k = j * nx + i;
            const double lower = std::hypot(xs[k + 1] - xs[k], ys[k + 1] - ys[k]);
            const double upper = std::hypot(xs[k + nx + 1] - xs[k + nx], ys[k + nx + 1] - ys[k + nx]);
            // NaN marks a cell with a non-finite side. It stays out of the median, and its
            // comparison with the limit below is false, so it is not flagged.
            span[i] = std::isfinite(lower) && std::isfinite(upper) ? std::max(lower, upper) : NAN;
        }
        sorted.clear();
        for (const double v : span) {
            if (std::isfinite(v)) sorted.push_back(v);
        }
        if (sorted.empty()) continue;
        const auto middle = sorted.begin() + std::ptrdiff_t(sorted.size() / 2);
        // This reorders its input, hence the copy: `span` must stay in column order for the flags.
        // With an even count the upper of the two middle values is taken, index 2 of 4.
        std::nth_element(sorted.begin(), middle, sorted.end());
        const double typical = *middle;
        // A median of zero, as in a row collapsed to a point, would put every cell of nonzero
        // width over the limit, so such a row gets no flags.
        if (!(typical > 0.0)) continue;
        for (std::size_t i = 0; i < columns; ++i) out[j * columns + i] = span[i] > kSeamSpanFactor * typical;
    }
    return out;
}

overlay::PointBuffer ring_to_points(std::span<const vc::geometry::Point2> ring) {
    overlay::PointBuffer out;
    out.reserve(ring.size());
    for (const auto& p : ring) {
        // Skipped points leave their neighbours joined directly, so the result can be shorter than
        // the ring.
        if (std::isfinite(p.x) && std::isfinite(p.y)) out.emplace_back(p.x, p.y);
    }
    return out;
}

vorlant_base::Result<std::pair<ProjectedContourGeometry, ProjectedContourGeometryTiming>, VorlantRenderError>
build_projected_contour_geometry_profile(const request::Field2D& field, const request::ProjectedDomain& domain,
                                         const request::ColorScale& scale, std::span<const double> isoline_levels,
                                         request::Color isoline_color, std::uint32_t isoline_width) {
    const auto total_start = Clock::now();
    ProjectedContourGeometryTiming timing;
    const std::size_t nx = field.grid.nx;
    const std::size_t ny = field.grid.ny;
    const std::size_t n = nx * ny;
    const std::span<const double> xs = domain.xs(), ys = domain.ys();
    // The loops below index both coordinate arrays by grid point, so their sizes must match before
    // anything is read.
    if (xs.size() != n) {
        return fail(VorlantRenderError::LayerShapeMismatch{"projected_contour_fill_x", n, xs.size()});
    }
    if (ys.size() != n) {
        return fail(VorlantRenderError::LayerShapeMismatch{"projected_contour_fill_y", n, ys.size()});
    }

    auto t = Clock::now();
    // Rows that go once round the globe are closed: their first column
    // follows their last, so that the cells between the two are drawn too.
    const bool close = domain.closes_rows && nx >= 2 && ny >= 1;
    const std::size_t wide = close ? nx + 1 : nx;
    std::vector<double> closed_x, closed_y;
    std::vector<double> values;
    if (close) {
        closed_x.reserve(wide * ny);
        closed_y.reserve(wide * ny);
        values.reserve(wide * ny);
        for (std::size_t j = 0; j < ny; ++j) {
            for (std::size_t i = 0; i < wide; ++i) {
                // The modulo brings the extra column back to the first: with nx = 4 the columns
                // read 0, 1, 2, 3, 0.
                const std::size_t k = j * nx + i % nx;
                closed_x.push_back(xs[k]);
                closed_y.push_back(ys[k]);
                values.push_back(field.values[k]);
            }
        }
    } else {
        values.assign(field.values.begin(), field.values.end());
    }
    // These views point into the closed copies or the domain, not into `points`, so they remain
    // usable for the seam test after `points` has been moved into the grid.
    const std::span<const double> gx = close ? std::span<const double>(closed_x) : xs;
    const std::span<const double> gy = close ? std::span<const double>(closed_y) : ys;
    std::vector<vc::geometry::Point2> points(gx.size());
    for (std::size_t k = 0; k < gx.size(); ++k) points[k] = {gx[k], gy[k]};
    auto grid = vc::grid::ProjectedGrid::make(wide, ny, std::move(points));
    timing.grid_ms = ms_since(t);
    if (!grid) return fail(topology(grid.error()));

    t = Clock::now();
    // The grid and the values are moved from here on; later steps read them through `scalar`.
    auto scalar = vc::field::ScalarField2D::make(std::move(*grid), std::move(values));
    timing.field_ms = ms_since(t);
    if (!scalar) return fail(topology(scalar.error()));

    const request::DiscreteColorScale discrete = scale.resolved_discrete();
    colormap::LeveledColormapOptions options;
    options.fill_density = 8;
    options.fill_density_min_levels = 5;
    options.palette_density = 8;
    options.bar_density = 1;
    options.bar_density_min_levels = colormap::LeveledColormapOptions::kNever;
    const auto map = colormap::LeveledColormap::from_palette_with_options(discrete.colors, discrete.levels,
                                                                          discrete.extend, discrete.mask_below, options);
    // Built from the same levels and extension as the colour map, so that each finite bin falls on
    // one of the map's bands.
    auto bins = vc::levels::LevelBins::with_extend(discrete.levels, engine_extend(discrete.extend));
    if (!bins) return fail(topology(bins.error()));
    auto bands_map = std::make_shared<const colormap::LeveledColormap>(band_colormap(map, discrete));

    // A cell across the map's seam (its corners on both sides of the
    // meridian opposite the map's centre) would be drawn as a polygon or
    // line across the whole map, in the colour of a place far outside it.
    const std::vector<char> seam = seam_cells(gx, gy, wide, ny);
    const auto across_seam = [&](std::size_t column, std::size_t row) {
        // The flags have one column fewer than the widened grid has points, hence the stride. No
        // flags at all means that nothing is filtered.
        return !seam.empty() && seam[row * (wide - 1) + column] != 0;
    };

    const vc::engine::ContourEngine engine;
    t = Clock::now();
    const vc::topology::FlatFillTopology bands = engine.extract_filled_bands_flat(*scalar, *bins);
    timing.fill_topology_ms = ms_since(t);

    t = Clock::now();
    ProjectedContourGeometry geometry;
    geometry.colormap = bands_map;
    // Colour and mask are settled once per bin, indexed as `cell.bin`, and the parallel passes
    // below merely read them.
    std::vector<std::uint32_t> colors(bands.bins.size());
    std::vector<char> dropped(bands.bins.size());
    for (std::size_t b = 0; b < bands.bins.size(); ++b) {
        colors[b] = bin_color(bands.bins[b], *bands_map);
        dropped[b] = masked_out(bands.bins[b], discrete.mask_below);
    }
    // The kept polygons of each part are counted first, so that every part
    // then converts straight into its own stretch of the output, side by
    // side on the shared pool, in the engine's order (the drawing order).
    const auto finite_points = [](std::span<const vc::geometry::Point2> ring) {
        // Counts this ring's points; it hides the grid size `n` of the enclosing function.
        std::size_t n = 0;
        for (const auto& p : ring) n += std::isfinite(p.x) && std::isfinite(p.y);
        return n;
    };
    // Both parallel passes ask this, and they must get the same answer: a polygon kept in the
    // second but not counted in the first would be written into the next part's stretch.
    const auto kept = [&](const vc::topology::FlatBandPolygons& part, std::size_t k) {
        const vc::topology::BandCell& cell = part.cells[k];
        // Fewer than three finite points enclose no area.
        return !dropped[cell.bin] && !across_seam(cell.column, cell.row) && finite_points(part.ring(k)) > 2;
    };
    std::vector<std::size_t> first(bands.parts.size() + 1, 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, bands.parts.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t q = r.begin(); q != r.end(); ++q) {
                              std::size_t n = 0;
                              for (std::size_t k = 0; k < bands.parts[q].size(); ++k) n += kept(bands.parts[q], k);
                              // Each part writes its own slot, so the workers need no lock. The
                              // shift by one leaves first[0] at zero for the running sum.
                              first[q + 1] = n;
                          }
                      });
    // Turns counts into start positions: parts keeping 3, 0 and 2 polygons give 0, 3, 3, 5, so the
    // third part fills slots 3 and 4 and the last entry is the total.
    for (std::size_t q = 0; q < bands.parts.size(); ++q) first[q + 1] += first[q];
    // Sized before the second pass, because the workers write into existing elements and must not
    // grow the vector.
    geometry.fills.resize(first.back());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, bands.parts.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t q = r.begin(); q != r.end(); ++q) {
                              const vc::topology::FlatBandPolygons& part = bands.parts[q];
                              std::size_t out = first[q];
                              for (std::size_t k = 0; k < part.size(); ++k) {
                                  if (!kept(part, k)) continue;
                                  overlay::ProjectedPolygon& p = geometry.fills[out++];
                                  p.rings.resize(1);
                                  p.rings[0] = ring_to_points(part.ring(k));
                                  p.color = colors[part.cells[k].bin];
                                  p.kind = 3;
                              }
                          }
                      });
    timing.fill_polygons_ms = ms_since(t);

    if (!isoline_levels.empty()) {
        t = Clock::now();
        auto levels = vc::levels::ContourLevels::make({isoline_levels.begin(), isoline_levels.end()});
        // Rejected isoline levels fail the whole call, and the finished fills are discarded with
        // it.
        if (!levels) return fail(topology(levels.error()));
        const auto layers = engine.extract_isolines(*scalar, levels->values());
        timing.isolines_ms = ms_since(t);

        t = Clock::now();
        const std::uint32_t color = isoline_color.to_u32();
        // A requested width of 0 is drawn as 1.
        const std::uint32_t width = std::max<std::uint32_t>(isoline_width, 1);
        for (const auto& layer : layers) {
            for (const auto& s : layer.segments) {
                if (across_seam(s.column, s.row)) continue;
                // Each segment becomes a separate two-point line in the engine's order; segments
                // of neighbouring cells are not joined.
                geometry.isolines.push_back({{{s.start.x, s.start.y}, {s.end.x, s.end.y}}, color, width, 5});
            }
        }
        timing.isoline_polylines_ms = ms_since(t);
    }
    // Also covers steps without a timer of their own, such as building the colour map and the seam
    // flags.
    timing.total_ms = ms_since(total_start);
    return std::pair{std::move(geometry), timing};
}

}  // namespace vorlant_render::contour_fill
