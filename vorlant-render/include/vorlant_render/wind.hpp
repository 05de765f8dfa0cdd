#pragma once
// Wind overlays and high/low markers. Barbs are drawn on a thinned grid,
// streamlines are traced through the bilinearly interpolated wind from seed
// points in both directions, and "H" and "L" mark the strongest highs and
// lows of a smoothed contour field. Wind values are used as given: every
// speed threshold is in the product's unit. On a projected map whose
// overlay carries a turn, each wind is turned from its own frame (east and
// north, or a projected grid's axes) to the map's north at its point;
// otherwise u runs along the canvas's x axis and v up. Nothing here fails: missing
// positions, non-finite winds and points outside the frame or the local mask
// simply draw nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorlant_render/frame_cells.hpp"
#include "vorlant_render/map_frame.hpp"
#include "vorlant_render/overlay.hpp"
#include "vorlant_render/painter.hpp"

namespace vorlant_render::render {

// False when the quad (corners in cyclic order) is torn across a projection
// seam: a side longer than 128 pixels and ten times the shorter pair.
[[nodiscard]] bool projected_quad_is_continuous(overlay::Point p0, overlay::Point p1, overlay::Point p2,
                                                overlay::Point p3) noexcept;

// Canvas position of fractional grid coordinates: plain grid mapping, or the
// bilinear interpolation of the projected positions of the enclosing cell
// (which must all exist and be continuous) plus the frame origin.
[[nodiscard]] std::optional<overlay::Point> grid_coord_to_canvas_pixel(std::size_t nx, std::size_t ny,
                                                                       const MapFrame& frame,
                                                                       const PixelPositions* positions, double gx,
                                                                       double gy);

// Traces one half of a streamline from (gx, gy) in `direction` (+1 or −1).
// On projected positions each step follows the wind as the map shows it
// (turned by the overlay's turn, whatever the grid's row order); without
// them u steps along the columns and v along the rows.
void draw_streamline_direction(Painter& painter, const MapFrame& frame, const overlay::StreamlineOverlay& overlay,
                               const PixelPositions* positions, const RgbaImage* local_mask, double gx, double gy,
                               int direction);

// Every streamline overlay: seeds every stride (starting half a stride in),
// each traced forward then backward.
void draw_streamlines(Painter& painter, const MapFrame& frame, std::span<const overlay::StreamlineOverlay> overlays,
                      const PixelPositions* positions, const RgbaImage* local_mask);

// One barb at canvas point (x, y): a calm dot below 2.5, else a staff toward
// where the wind comes from with pennants (50), full barbs (10) and a half
// barb (5) of the speed rounded to 5.
void draw_wind_barb(Painter& painter, std::uint32_t color, std::uint32_t width, double length_px, double x, double y,
                    double u, double v);
// The same with (u, v) turned clockwise onto the map by the angle whose
// sine and cosine are given (its north's angle at the point); the speed,
// and so the barbs, are those of (u, v). Nothing for a non-finite turn
// unless the wind is calm.
void draw_turned_wind_barb(Painter& painter, std::uint32_t color, std::uint32_t width, double length_px, double x,
                           double y, double u, double v, double turn_sin, double turn_cos);

// The same with (u, v) taken along the map's axes at the point
// (WindTurn::axes_at): a rotation's turn, or the direction of u·axes.u +
// v·axes.v, the speed that of (u, v). Nothing without axes unless the wind
// is calm.
void draw_wind_barb_on_axes(Painter& painter, std::uint32_t color, std::uint32_t width, double length_px, double x,
                            double y, double u, double v, const std::optional<overlay::WindAxes>& axes);

// Every barb overlay on its thinned grid, kept clear of the frame edges by
// the barb's reach. On a map that knows its geography a pole is drawn once,
// at its point nearest the central meridian (first the north, then the
// south), and a barb closer than a staff's length to one drawn before it is
// left out.
void draw_wind_barbs(Painter& painter, const MapFrame& frame, std::span<const overlay::BarbOverlay> overlays,
                     const PixelPositions* positions, const RgbaImage* local_mask);

// A high or low found on the smoothed field, at its canvas pixel.
struct ExtremumCandidate {
    double raw = 0;
    double smoothed = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;

    friend bool operator==(const ExtremumCandidate&, const ExtremumCandidate&) = default;
};

// The strongest candidates (by smoothed value), at most 3 on frames of
// 1.5 million pixels or more and 2 otherwise, each at least
// clamp(0.24·min(w, h), 170, 280) pixels from every one kept before it.
[[nodiscard]] std::vector<ExtremumCandidate> select_extrema_labels(std::vector<ExtremumCandidate> candidates,
                                                                   bool maxima, std::uint32_t frame_width,
                                                                   std::uint32_t frame_height);

// Three passes of an 11 × 11 mean of finite values over the points at least 5
// from every edge; the rest keep their values.
[[nodiscard]] std::vector<double> smooth_for_extrema(std::span<const double> values, std::size_t nx, std::size_t ny);

struct ExtremaCandidates {
    std::vector<ExtremumCandidate> maxima;  // in scan order
    std::vector<ExtremumCandidate> minima;
};

// The highs and lows of one contour overlay before selection: local extremes
// of the smoothed field in a window of clamp(ny/10, 10, 30) points, beyond
// the top 10 % (highs) or the bottom 20 % (lows) of the raw values, each
// with the highest (lowest) raw value within 5 points of it as its `raw`.
// An overlay below 20 × 20 points is too small to smooth: its highs and lows
// are the points above (below) their eight neighbours around which one of
// its levels closes a line, with their own raw values. Where its rows close
// round the globe (`closes_rows`), a row's ends are neighbours in either
// search, and no column is an edge.
// The search over the values is done once per field: the points found are
// kept for the last few fields of the process (compared bit for bit) and
// shared by every thread; only their placement on the frame is per map.
[[nodiscard]] ExtremaCandidates find_extrema_candidates(const overlay::ContourOverlay& overlay, const MapFrame& frame,
                                                        const PixelPositions* positions, const RgbaImage* local_mask);

// Searches a single-precision field of nx × ny points for highs and lows
// ahead of the maps that draw it as a contour overlay (as their own search
// does, so that they find it kept): a batch can run the search beside its
// first maps instead of making them wait for it. `closes_rows` as the
// overlays of the maps say. Nothing for fields below 20 × 20 points or with
// fewer values than points.
void prepare_extrema(std::span<const float> values, std::size_t nx, std::size_t ny, bool closes_rows = false);

// How many fields the process has searched for highs and lows.
[[nodiscard]] std::uint64_t extrema_searches() noexcept;

// "H" or "L" above the value, both with a white halo.
void draw_extrema_marker(Painter& painter, std::uint32_t text_step, std::string_view letter, std::int32_t x,
                         std::int32_t y, std::uint32_t color, double raw);

// The selected highs (blue "H") then lows (red "L") of every contour overlay
// with `show_extrema`, in list order.
void draw_contour_extrema(Painter& painter, const MapFrame& frame, std::uint32_t text_step,
                          std::span<const overlay::ContourOverlay> overlays, const PixelPositions* positions,
                          const RgbaImage* local_mask);

// The contour overlays with their labels and their highs and lows, as a map
// draws them: the markers are selected first and their boxes (letter, value
// and halo) taken, so that contour labels keep off them as they keep off
// each other; then the lines (the cells of `edge_cells` cut too, as
// draw_contour_overlays cuts them) and the labels, and the markers on top.
void draw_contours_and_extrema(Painter& painter, const MapFrame& frame, std::uint32_t text_step,
                               std::span<const overlay::ContourOverlay> overlays, const PixelPositions* positions,
                               const RgbaImage* local_mask, std::span<const FrameEdgeCell> edge_cells = {});

}  // namespace vorlant_render::render
