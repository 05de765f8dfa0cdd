#pragma once
// The drawing plan of one map: everything the image pass draws, converted
// from the request into double-precision working buffers and packed colours.
// Built from a request by the render preparation (pipeline.hpp), drawn, and
// then handed back to the thread's render scratch.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorlant_render/colormap.hpp"
#include "vorlant_render/overlay.hpp"
#include "vorlant_render/presentation.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_render::render {

// A projected field with more grid cells than its canvas has pixels, drawn
// from where the request holds it: values (or RGBA colours), projected x and
// y of every grid point (nx·ny each, row-major). Copying such a grid into
// working buffers and pixel positions cost more than drawing it. The spans
// borrow the request's buffers and are valid only while the request lives.
struct DenseProjectedField {
    std::span<const float> values;
    std::span<const color::Rgba> colors;  // when not empty, drawn instead of the values
    std::span<const double> x;
    std::span<const double> y;
    std::size_t nx = 0;
    std::size_t ny = 0;
    // The shared grid `x` and `y` read, when the request refers to one.
    std::shared_ptr<const std::vector<double>> shared_x = nullptr;
    std::shared_ptr<const std::vector<double>> shared_y = nullptr;
};

// A base field on a located grid (request::LocatedGrid): its values
// (borrowed from the request, valid while it lives; read unless the grid
// has colours) and the projection of the map's frame.
struct LocatedField {
    std::shared_ptr<const request::LocatedGrid> grid;
    std::span<const float> values;
    projection::ProjectionProjector projector;
};

struct RenderOpts {
    colormap::LeveledColormap colormap;
    std::optional<double> tick_step;
    // Projected coordinates at the frame's left, right, bottom and top edges;
    // absent for maps drawn in plain grid space.
    std::optional<std::array<double, 4>> projected_extent;
    std::optional<overlay::InverseProjectedGrid> inverse_grid;
    std::vector<overlay::ProjectedPolygon> base_polygons;
    // The request's shared geometry, drawn before `base_polygons` and `lines`.
    std::shared_ptr<const std::vector<overlay::ProjectedPolygon>> shared_base_polygons;
    std::shared_ptr<const std::vector<overlay::ProjectedPolyline>> shared_lines;
    std::vector<overlay::ProjectedPolygon> underlay_polygons;
    std::vector<overlay::ProjectedPlaceLabelOverlay> place_labels;
    std::vector<overlay::ProjectedPointMarker> point_markers;
    std::vector<overlay::ProjectedPolyline> lines;
    std::vector<overlay::ContourOverlay> contours;
    std::vector<overlay::BarbOverlay> barbs;
    std::vector<overlay::StreamlineOverlay> streamlines;
    std::optional<std::string> title;
    std::optional<std::string> subtitle_left;
    std::optional<std::string> subtitle_center;
    std::optional<std::string> subtitle_right;
    // The units the map names after its title (request::map_units_label).
    std::optional<std::string> units_label;
    std::optional<overlay::ProjectedGrid> projected_grid;
    // Instead of `projected_grid` and the value buffer, for dense fields.
    std::optional<DenseProjectedField> dense_field;
    // The request's own values of a projected scalar fill, read instead of
    // the widened value buffer (borrowed: valid while the request lives).
    std::span<const float> field_values;
    std::optional<std::vector<std::uint32_t>> rgba_colors;  // one per grid point, instead of the colour map
    // Instead of every other geometry of the base field.
    std::optional<LocatedField> located;
    presentation::RenderPresentation presentation;
    std::optional<request::DomainFrame> domain_frame;
    request::ChromeScale chrome_scale = request::ChromeScale::Auto{1200, 900, 1.0f, 3.0f};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    request::Color background;
    std::uint32_t supersample = 1;
    bool colorbar = true;
    bool continuous_colorbar = false;
    bool supersample_sharpen = true;
    bool nearest_sampling = false;
    // The grid's rows go once round the globe without repeating their first
    // column: the projected fill closes each row from its last column back
    // to its first.
    bool closes_rows = false;
};

// Whole milliseconds of the preparation phases of one render, in report
// order.
struct RenderStateTiming {
    std::uint64_t validate_ms = 0;
    std::uint64_t data_buffer_ms = 0;
    std::uint64_t projected_grid_ms = 0;
    std::uint64_t projected_lines_ms = 0;
    std::uint64_t projected_polygons_ms = 0;
    std::uint64_t contour_prep_ms = 0;
    std::uint64_t barb_prep_ms = 0;
    std::uint64_t state_prep_ms = 0;

    friend bool operator==(const RenderStateTiming&, const RenderStateTiming&) = default;
};

}  // namespace vorlant_render::render
