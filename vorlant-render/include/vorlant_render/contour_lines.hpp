#pragma once
// Line contours of overlay fields, drawn straight from the grid cell by cell:
// each cell is cut by each level, the crossings of its edges are joined into
// short segments, and the segments are stroked solid or dashed. A value equal
// to a level counts as above it, as in the filled bands and the colour fill:
// an edge crosses the level when exactly one of its ends is at or above it,
// so a line through a grid point on the level runs on unbroken and a flat
// area on the level draws nothing. Labels with the level's value are placed
// once a level is drawn, on its lines (the drawn segments joined through the
// grid edges they share), spread along them, kept apart by distance and by
// box collisions across all overlays of a map, and painted after every
// contour overlay with a white halo.
//
// The strokes are deliberately cell-local: no saddle resolution beyond the
// fixed pairing of crossings. The contour engine (vorlant_contour) serves
// filled bands and exported geometry instead.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorlant_render/frame_cells.hpp"
#include "vorlant_render/map_frame.hpp"
#include "vorlant_render/overlay.hpp"
#include "vorlant_render/painter.hpp"

namespace vorlant_render::render {

// The crossings of one cell at one level, in edge order e0 = p0→p1,
// e1 = p1→p2, e2 = p2→p3, e3 = p3→p0 (p0 the cell's lower-left grid point,
// counter-clockwise in grid space). Frame-local pixels. With every corner
// finite there are 0, 2 or 4; a cell with a missing corner may have 2.
struct CellCrossings {
    bool found = false;
    std::uint8_t count = 0;
    std::array<overlay::Point, 4> points{};
    std::array<std::uint8_t, 4> edges{};  // the edge (0 to 3) of each point
    std::size_t cell = 0;                  // k, the cell's lower-left grid index
};

struct ContourLabel {
    std::string text;
    std::int32_t x = 0;  // canvas position of the text's top-left
    std::int32_t y = 0;
    std::uint32_t color = 0;
    std::uint32_t halo_color = 0;
    std::int32_t halo_radius = 0;
    std::uint32_t size_step = 1;
    float scale = 1.0f;
    bool bold = false;
};

// An occupied label box, inclusive canvas pixels, already padded.
struct LabelBox {
    std::int32_t x0 = 0;
    std::int32_t x1 = 0;
    std::int32_t y0 = 0;
    std::int32_t y1 = 0;
};

// Shared by all contour overlays of one map.
class ContourLabelPlacer {
public:
    std::vector<LabelBox> boxes;
    std::vector<ContourLabel> pending;  // in placement order

    void push(ContourLabel label) { pending.push_back(std::move(label)); }
};

// A drawn segment of a level's line: cell k's crossings on its edges
// `edge_a` and `edge_b` (0 to 3, in the cell's edge order). A piece joins the
// piece of the neighbouring cell that crosses the same grid edge.
struct LinePiece {
    std::size_t cell = 0;
    std::uint8_t edge_a = 0;
    std::uint8_t edge_b = 0;
    overlay::Point a;  // frame-local
    overlay::Point b;
};

// One per overlay and level.
struct LevelLabelState {
    std::vector<overlay::Point> centres;  // frame-local, labelled so far
    std::size_t max_labels = 1;
    double min_distance_sq = 0;
    bool labels = false;
    // The segments drawn so far on a level that takes labels, in drawing
    // order (cells ascending); `place_contour_line_labels` joins them into
    // lines.
    std::vector<LinePiece> pieces;
    // Working lists of the joining, kept from level to level.
    std::vector<std::uint32_t> partner;
    std::vector<std::uint8_t> used;
};

// Labels per level and the squared minimum distance between labels of a
// level, from the frame size: 1 label below 430 000 pixels, else one per
// 430 000 up to 3; the distance max(w, h)/6.5 held to [120, 240].
[[nodiscard]] LevelLabelState level_label_state(const MapFrame& frame, const overlay::ContourOverlay& overlay);

// The crossings of cell k (lower-left grid index) at `level`. With projected
// positions, a cell whose corners do not all exist or that is torn across a
// projection seam has none.
[[nodiscard]] CellCrossings contour_cell_intersections(const MapFrame& frame, const overlay::ContourOverlay& overlay,
                                                       const PixelPositions* positions, std::size_t k, double level);

// Strokes the cell's segments (4 crossings: 0–1 and 2–3; 2: 0–1) and, on a
// level that takes labels, keeps each in the state's pieces. The masked form
// keeps only segments with a point at 0, ¼, ½, ¾ or 1 of their length inside
// the mask.
void draw_contour_segments_unmasked(Painter& painter, const MapFrame& frame, const overlay::ContourOverlay& overlay,
                                    std::size_t level_index, const CellCrossings& crossings, LevelLabelState& state);
void draw_contour_segments_masked(Painter& painter, const MapFrame& frame, const overlay::ContourOverlay& overlay,
                                  std::size_t level_index, const CellCrossings& crossings, LevelLabelState& state,
                                  const RgbaImage& local_mask);

// One solid or dashed segment, canvas pixels. Dashes are clamp(7·width, 7, 18)
// long with gaps of clamp(4·width, 4, 12), phased by the start point's
// position along the segment direction so that a line's pattern runs on from
// segment to segment. With `within`, only the pixels of that box are touched.
void draw_contour_stroke(Painter& painter, std::uint32_t color, std::uint32_t width, bool dashed, double x0,
                         double y0, double x1, double y1, const draw::PixelBox* within = nullptr);

// Adds a label centred on `centre` (frame-local, a point of a line of the
// level) to the placer, unless the level is a minor one, labels are off or
// the level is full, a label of the level is nearer than the minimum
// distance, the box comes within 2 pixels of the frame's left or top edge or
// 3 of its right or bottom edge, or its padded box meets a box already
// placed. True when placed.
bool maybe_place_contour_label(const MapFrame& frame, const overlay::ContourOverlay& overlay,
                               std::size_t level_index, LevelLabelState& state, ContourLabelPlacer& placer,
                               double level, overlay::Point centre);

// Labels the level from the state's pieces (in ascending cell order),
// joined into lines through the edges they share. A line takes labels when it is at least twice as long
// as the label is wide, so that a label never hides most of its line; the
// longest lines are tried first. Places are tried along each line from its
// middle outwards by halving (½, then ¼ and ¾, then the eighths ...), one
// round over all lines at a time, down to places a label's width apart, so
// that the labels of a level spread over its lines and along them. Clears
// the pieces.
void place_contour_line_labels(const MapFrame& frame, const overlay::ContourOverlay& overlay,
                               std::size_t level_index, LevelLabelState& state, ContourLabelPlacer& placer,
                               double level);

// How each level finds its cells: by default only the cells whose value
// range contains it (the same drawing, far fewer cells); `Full` visits every
// cell at every level.
enum class ContourWalk : std::uint8_t { Bucketed, Full };

// All contour overlays in list order, level by level; labels go to `placer`
// and are painted by `paint_contour_labels` after all overlays. With
// positions, the cells of `edge_cells` (the cells across the frame's edge
// and the rows' closing cells that the field fill draws, frame_edge_cells)
// are cut too, in cell order with the others, their pieces clipped to the
// frame: so the lines run on to the frame's edges and across the seam of a
// map round the pole wherever the fill does.
void draw_contour_overlays(Painter& painter, const MapFrame& frame, std::span<const overlay::ContourOverlay> overlays,
                           const PixelPositions* positions, const RgbaImage* local_mask, ContourLabelPlacer& placer,
                           ContourWalk walk = ContourWalk::Bucketed, std::span<const FrameEdgeCell> edge_cells = {});

// How many times the process has found the cells per level of a shared
// contour grid (each shared grid and level list once while it is among the
// last drawn).
[[nodiscard]] std::uint64_t contour_bucket_builds() noexcept;

// Each pending label: the halo colour at every offset within the halo
// radius, then the text.
void paint_contour_labels(Painter& painter, const ContourLabelPlacer& placer);

}  // namespace vorlant_render::render
