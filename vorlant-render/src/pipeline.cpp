#include "vorlant_render/pipeline.hpp"

#include <algorithm>
#include <chrono>

#include "vorlant_render/colormap.hpp"
#include "vorlant_render/units.hpp"


namespace vorlant_render {

namespace {

using Clock = std::chrono::steady_clock;
using E = VorlantRenderError;
using presentation::ProductVisualMode;
using presentation::StaticPlotStyle;
using request::Color;
using request::MapRenderRequest;

std::uint64_t elapsed_ms(Clock::time_point start, Clock::time_point end = Clock::now()) {
    if (end < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

std::size_t grid_cells(const request::LatLonGrid& g) { return g.nx * g.ny; }  // the field's constructor checked it

Result<void, E> check_canvas(const MapRenderRequest& r, std::uint32_t factor) {
    const auto pixels = request::drawn_canvas_pixels(r.width, r.height, factor);
    if (r.width == 0 || r.height == 0 || !pixels || *pixels > request::kMaxCanvasPixels) {
        return vorlant_base::fail(E::InvalidCanvasSize{r.width, r.height, factor, request::kMaxCanvasPixels});
    }
    return {};
}

// Contour and wind colours follow the effective visual mode; a panel keeps a
// coloured contour but greys a black one.
std::uint32_t contour_color(ProductVisualMode mode, Color own) {
    switch (mode) {
        case ProductVisualMode::FilledMeteorology: return own.to_u32();
        case ProductVisualMode::UpperAirAnalysis:
        case ProductVisualMode::OverlayAnalysis: return Color{30, 36, 44, 255}.to_u32();
        case ProductVisualMode::SevereDiagnostic: return Color{36, 38, 40, 255}.to_u32();
        case ProductVisualMode::PanelMember:
        case ProductVisualMode::ComparisonPanel:
            return own == Color{0, 0, 0, 255} ? Color{42, 48, 56, 255}.to_u32() : own.to_u32();
    }
    return own.to_u32();
}

std::uint32_t wind_color(ProductVisualMode mode, Color own) {
    switch (mode) {
        case ProductVisualMode::FilledMeteorology: return own.to_u32();
        case ProductVisualMode::UpperAirAnalysis:
        case ProductVisualMode::OverlayAnalysis: return Color{28, 34, 42, 255}.to_u32();
        case ProductVisualMode::SevereDiagnostic: return Color{34, 38, 42, 255}.to_u32();
        case ProductVisualMode::PanelMember:
        case ProductVisualMode::ComparisonPanel: return Color{44, 50, 58, 255}.to_u32();
    }
    return own.to_u32();
}

overlay::ProjectedPolygon convert_polygon(const request::ProjectedPolygonFill& p, RenderScratch& scratch) {
    overlay::ProjectedPolygon out;
    out.rings.reserve(p.rings.size());
    for (const auto& ring : p.rings) out.rings.push_back(scratch.fill_point_buffer(ring));
    out.color = p.color.to_u32();
    out.kind = p.kind;
    return out;
}

overlay::ProjectedPlaceLabelOverlay convert_label(const request::ProjectedPlaceLabel& l) {
    return overlay::ProjectedPlaceLabelOverlay{
        l.text,
        l.x,
        l.y,
        l.marker_radius,
        l.marker_fill.to_u32(),
        l.marker_stroke.to_u32(),
        l.marker_stroke_width,
        l.text_color.to_u32(),
        l.halo_color.to_u32(),
        l.halo_width,
        l.text_size,
        l.offset_x,
        l.offset_y,
        l.anchor,
        l.bold,
        l.emphasis,
    };
}

// The turn of a wind layer's components onto the map; none when the
// projected domain does not name its projection or the grid's projection
// cannot be built. It does not turn where the components already run along
// the map's axes (earth-relative on a plane whose north is up everywhere,
// grid-relative on the grid's own projection); it still knows where the
// points lie on the globe.
std::optional<overlay::WindTurn> wind_turn(const MapRenderRequest& r,
                                           const std::optional<projection::ProjectionSpec>& axes) {
    if (!r.projected_domain || !r.projected_domain->projection) return std::nullopt;
    const projection::ProjectionProjector& map = *r.projected_domain->projection;
    std::optional<projection::ProjectionProjector> grid;
    bool turns = true;
    if (axes) {
        // Only its angles are read, which neither the reference latitude
        // nor a geographic central longitude moves.
        auto built = axes->build_projector(0.0, 0.0, {}, {});
        if (!built) return std::nullopt;
        turns = !map.same_north(*built);
        if (turns) grid = std::move(*built);
    } else {
        turns = !map.north_is_up();
    }
    const auto& d = *r.projected_domain;
    return overlay::WindTurn{map, std::move(grid), d.xs(), d.ys(), r.field.grid.lat, r.field.grid.lon, turns};
}

// A projected field (values or RGBA colours) with more grid cells than the
// drawn canvas has pixels, which only the base fill reads (no contour, wind,
// inverse raster or data frame along the grid's edge wants its pixel
// positions): drawn from the request's own buffers.
bool is_dense_projected_field(const MapRenderRequest& r, std::uint32_t factor, bool blank,
                              const presentation::RenderPresentation& p) {
    if (blank || !r.projected_domain || r.inverse_raster || !r.contours.empty() || !r.wind_barbs.empty() ||
        !r.wind_streamlines.empty() || p.data_frame.value_or(false)) {
        return false;
    }
    const auto pixels = request::drawn_canvas_pixels(r.width, r.height, factor);
    const auto& g = r.field.grid;
    return pixels && g.nx >= 2 && g.ny >= 2 && (g.nx - 1) * (g.ny - 1) > *pixels;
}

}  // namespace

Result<void, VorlantRenderError> validate_request(const MapRenderRequest& r) {
    const std::size_t n = grid_cells(r.field.grid);
    if (r.rgba_grid) {
        const auto& g = *r.rgba_grid;
        if (g.grid.nx != r.field.grid.nx || g.grid.ny != r.field.grid.ny || g.rgba.size() != n) {
            return vorlant_base::fail(E::LayerShapeMismatch{"rgba_grid", n, g.rgba.size()});
        }
    }
    if (r.projected_domain) {
        const auto& d = *r.projected_domain;
        if (r.field.grid.nx < 2 || r.field.grid.ny < 2) return vorlant_base::fail(E::DegenerateProjectedGrid{});
        const std::size_t xs = d.xs().size();
        if (xs != d.ys().size()) return vorlant_base::fail(E::InvalidProjectedGrid{});
        // A located grid's domain holds no coordinates.
        if (xs != n && !(r.located_grid && xs == 0)) {
            return vorlant_base::fail(E::LayerShapeMismatch{"projected_domain", n, xs});
        }
    }
    if (r.located_grid) {
        const request::LocatedGrid& g = *r.located_grid;
        if (!r.projected_domain || !r.projected_domain->projection) return vorlant_base::fail(E::InvalidProjectedGrid{});
        if (g.nx() != r.field.grid.nx || g.ny() != r.field.grid.ny) {
            return vorlant_base::fail(E::OverlayGridMismatch{"located_grid"});
        }
        // What needs the position of every grid point cannot be drawn.
        if (!r.contours.empty()) return vorlant_base::fail(E::OverlayGridMismatch{"contour"});
        if (!r.wind_barbs.empty()) return vorlant_base::fail(E::OverlayGridMismatch{"wind_barb"});
        if (!r.wind_streamlines.empty()) return vorlant_base::fail(E::OverlayGridMismatch{"wind_streamline"});
        if (r.rgba_grid) return vorlant_base::fail(E::OverlayGridMismatch{"rgba_grid"});
        if (r.inverse_raster) return vorlant_base::fail(E::OverlayGridMismatch{"inverse_raster"});
    }
    for (const auto& c : r.contours) {
        const std::size_t count = c.grid_values().size();
        if (count != n) return vorlant_base::fail(E::LayerShapeMismatch{"contour", n, count});
    }
    for (const auto& b : r.wind_barbs) {
        if (b.us().size() != n) return vorlant_base::fail(E::LayerShapeMismatch{"wind_barb_u", n, b.us().size()});
        if (b.vs().size() != n) return vorlant_base::fail(E::LayerShapeMismatch{"wind_barb_v", n, b.vs().size()});
    }
    for (const auto& s : r.wind_streamlines) {
        if (s.us().size() != n) return vorlant_base::fail(E::LayerShapeMismatch{"wind_streamline_u", n, s.us().size()});
        if (s.vs().size() != n) return vorlant_base::fail(E::LayerShapeMismatch{"wind_streamline_v", n, s.vs().size()});
    }
    // A scale whose levels are in other units than the field would draw it
    // in colours its bar labels with other values (degC on a degF scale) or
    // in one colour (millimetres on a scale of inches).
    if (const std::string units = r.scale.units(); !units.empty() && !units::same_unit(units, r.field.units)) {
        return vorlant_base::fail(E::ScaleUnitMismatch{r.field.name, r.field.units, units});
    }
    return check_canvas(r, r.supersample);
}

colormap::LeveledColormap build_colormap(const request::ColorScale& scale,
                                         const colormap::LeveledColormapOptions& options) {
    const request::DiscreteColorScale d = scale.resolved_discrete();
    return colormap::LeveledColormap::from_palette_with_options(d.colors, d.levels, d.extend, d.mask_below, options);
}

Result<PreparedRender, VorlantRenderError> prepare_render(const MapRenderRequest& r, StaticPlotStyle style,
                                                          RenderScratch& scratch) {
    const auto start = Clock::now();
    VORLANT_TRY(validate_request(r));
    const std::uint64_t validate_ms = elapsed_ms(start);

    // Colours of the grid's points are drawn whatever the scale.
    const bool colored = r.rgba_grid || (r.located_grid && r.located_grid->colored());
    const bool blank = !colored && !r.colorbar && request::is_blank_contour_scale(r.scale);
    const ProductVisualMode mode = blank ? ProductVisualMode::OverlayAnalysis : r.visual_mode;

    // The style may raise the supersampling; the raised canvas must fit too.
    std::uint32_t factor = std::max<std::uint32_t>(r.supersample, 1);
    bool sharpen = r.supersample_sharpen;
    if (const auto forced = style.forced_supersampling()) {
        factor = std::max(factor, forced->min_factor);
        sharpen = forced->sharpen;
    }
    VORLANT_TRY(check_canvas(r, factor));

    PreparedRender out;
    render::RenderOpts& plan = out.plan;
    render::RenderStateTiming& t = out.timing;
    t.validate_ms = validate_ms;
    plan.presentation = presentation::RenderPresentation::for_mode_with_style(mode, style);

    if (blank) {
        plan.colormap = colormap::BLANK_FILL_COLORMAP();
    } else if (r.fill_colormap) {
        plan.colormap = *r.fill_colormap;
    } else {
        colormap::LeveledColormapOptions options{r.fill_density, r.fill_density_min_levels, r.palette_density,
                                                 r.bar_density, r.bar_density_min_levels};
        if (style.smooths_fills()) {
            options.fill_density = std::max<std::size_t>(options.fill_density, 16);
            options.fill_density_min_levels = std::min<std::size_t>(options.fill_density_min_levels, 5);
            options.palette_density = std::max<std::size_t>(options.palette_density, 16);
        }
        plan.colormap = build_colormap(r.scale, options);
    }

    const auto& grid = r.field.grid;
    auto phase = Clock::now();
    const bool dense = !r.located_grid && is_dense_projected_field(r, factor, blank, plan.presentation);
    if (r.located_grid) {
        // Nothing is copied: the fill reads the request's values (or the
        // grid's colours) where it samples them.
        plan.located = render::LocatedField{r.located_grid, r.field.values, *r.projected_domain->projection};
        plan.projected_extent = r.projected_domain->extent;
    } else if (dense) {
        plan.dense_field = render::DenseProjectedField{
            r.field.values, r.rgba_grid ? std::span<const Color>(r.rgba_grid->rgba) : std::span<const Color>{},
            r.projected_domain->xs(), r.projected_domain->ys(), grid.nx, grid.ny,
            r.projected_domain->shared_x, r.projected_domain->shared_y};
        plan.projected_extent = r.projected_domain->extent;
    } else if (!blank && r.projected_domain && !r.inverse_raster && !r.rgba_grid) {
        // Projected triangles read the request's values (float to double is
        // exact): no widened copy of the grid per map.
        plan.field_values = r.field.values;
    } else {
        out.values =
            blank ? scratch.fill_f64_constant(grid_cells(grid), 0.5) : scratch.fill_f64_from_f32(r.field.values);
    }
    t.data_buffer_ms = elapsed_ms(phase);

    phase = Clock::now();
    if (r.projected_domain && !dense && !r.located_grid) {
        // Read where the request holds them: the image pass only reads the
        // coordinates, and shared grids keep their identity for the
        // position cache.
        const auto& d = *r.projected_domain;
        plan.projected_grid = overlay::ProjectedGrid{d.xs(), d.ys(), grid.nx, grid.ny, d.shared_x, d.shared_y};
        plan.projected_extent = r.projected_domain->extent;
    }
    if (r.projected_domain) plan.closes_rows = r.projected_domain->closes_rows;
    t.projected_grid_ms = elapsed_ms(phase);

    // A projection that cannot be built only loses the inverse raster fill.
    if (r.inverse_raster) {
        const auto& inv = *r.inverse_raster;
        auto projector = inv.projection.build_projector(inv.reference_latitude, inv.central_longitude, grid.lat, grid.lon);
        if (projector) {
            plan.inverse_grid = overlay::InverseProjectedGrid{inv.geographic_clip, std::move(*projector),
                                                              scratch.fill_f64_from_f32(grid.lat),
                                                              scratch.fill_f64_from_f32(grid.lon)};
        }
    }

    if (r.rgba_grid && !dense) {
        std::vector<std::uint32_t> colors(r.rgba_grid->rgba.size());
        std::transform(r.rgba_grid->rgba.begin(), r.rgba_grid->rgba.end(), colors.begin(),
                       [](Color c) { return c.to_u32(); });
        plan.rgba_colors = std::move(colors);
    }

    phase = Clock::now();
    // Shared geometry is read where it is; only the request's own is copied.
    plan.shared_lines = r.shared_lines;
    plan.shared_base_polygons = r.shared_polygons;
    plan.lines.reserve(r.projected_lines.size());
    for (const auto& line : r.projected_lines) {
        plan.lines.push_back(
            overlay::ProjectedPolyline{scratch.fill_point_buffer(line.points), line.color.to_u32(), line.width, line.kind});
    }
    t.projected_lines_ms = elapsed_ms(phase);

    phase = Clock::now();
    plan.base_polygons.reserve(r.projected_polygons.size());
    for (const auto& p : r.projected_polygons) plan.base_polygons.push_back(convert_polygon(p, scratch));
    t.projected_polygons_ms = elapsed_ms(phase);
    plan.underlay_polygons.reserve(r.underlay_polygons.size());
    for (const auto& p : r.underlay_polygons) plan.underlay_polygons.push_back(convert_polygon(p, scratch));
    plan.place_labels.reserve(r.place_labels.size());
    for (const auto& l : r.place_labels) plan.place_labels.push_back(convert_label(l));
    plan.point_markers = r.point_markers;

    phase = Clock::now();
    plan.contours.reserve(r.contours.size());
    for (const auto& c : r.contours) {
        overlay::ContourOverlay o;
        o.major_every = c.style.major_every;
        if (c.shared_values) {
            o.shared_values = c.shared_values;
        } else {
            o.values = scratch.fill_f64_from_f32(c.values);
        }
        o.levels = scratch.fill_f64_from_f64(c.levels);
        o.major_width = c.style.major_width;
        o.ny = grid.ny;
        o.nx = grid.nx;
        o.color = contour_color(mode, c.style.color);
        o.width = c.style.width;
        o.labels = c.style.labels;
        o.show_extrema = c.style.show_extrema;
        o.dashed = c.style.pattern == request::ContourPattern::Dashed;
        o.closes_rows = r.projected_domain && r.projected_domain->closes_rows;
        plan.contours.push_back(std::move(o));
    }
    t.contour_prep_ms = elapsed_ms(phase);

    phase = Clock::now();
    plan.barbs.reserve(r.wind_barbs.size());
    for (const auto& b : r.wind_barbs) {
        plan.barbs.push_back(overlay::BarbOverlay{b.us(), b.vs(), grid.ny, grid.nx, b.style.stride_x, b.style.stride_y,
                                                  b.style.length_px, wind_color(mode, b.style.color), b.style.width,
                                                  b.scale, wind_turn(r, b.grid_axes)});
    }
    plan.streamlines.reserve(r.wind_streamlines.size());
    for (const auto& s : r.wind_streamlines) {
        plan.streamlines.push_back(overlay::StreamlineOverlay{
            s.us(), s.vs(), grid.ny, grid.nx, s.stride_x, s.stride_y,
            s.max_steps, s.step, s.min_speed, wind_color(mode, s.color), s.width, s.scale, wind_turn(r, s.grid_axes)});
    }
    t.barb_prep_ms = elapsed_ms(phase);

    plan.tick_step = r.tick_step;
    plan.title = r.title ? r.title : std::optional<std::string>(r.field.name);
    plan.subtitle_left = r.subtitle_left;
    plan.subtitle_center = r.subtitle_center;
    plan.subtitle_right = r.subtitle_right;
    plan.units_label = request::map_units_label(r);
    plan.domain_frame = r.domain_frame;
    plan.chrome_scale = r.chrome_scale;
    plan.width = r.width;
    plan.height = r.height;
    plan.background = r.background;
    plan.supersample = factor;
    plan.colorbar = r.colorbar;
    plan.continuous_colorbar = r.continuous_colorbar;
    plan.supersample_sharpen = sharpen;
    plan.nearest_sampling = r.nearest_sampling;
    t.state_prep_ms = elapsed_ms(start);
    return out;
}

}  // namespace vorlant_render
