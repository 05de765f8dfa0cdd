// The spine of the projected-map renders: the checks of the optional arrays,
// the projected surface, the main and overlay map requests, compositing, the
// PNG and the render metadata.

#include <fmt/format.h>

#include "vorlant_python/wrf_render/overlays.hpp"
#include "vorlant_python/wrf_render/render.hpp"
#include "vorlant_python/wrf_render/spec_json.hpp"
#include "vorlant_render/layout.hpp"
#include "vorlant_render/renderer.hpp"

namespace vorlant_python::wrf_render::render {

namespace {

namespace json = vorlant_base::json;
using projection::Array2Data;
using projection::Geometry;
using vorlant_render::request::Color;
using vorlant_render::request::ContourStyle;
using vorlant_render::request::DomainFrame;
using vorlant_render::request::Field2D;
using vorlant_render::request::LatLonGrid;
using vorlant_render::request::MapRenderRequest;
using vorlant_render::request::WindBarbStyle;

constexpr Color kBlack{0, 0, 0, 255};

const WindBarbStyle kDefaultBarbs{.stride_x = 8, .stride_y = 8, .length_px = 20.0, .color = kBlack, .width = 1};
const ContourStyle kDefaultContours{.color = kBlack,
                                    .width = 1,
                                    .labels = false,
                                    .show_extrema = false,
                                    .pattern = vorlant_render::request::ContourPattern::Solid,
                                    .major_every = {},
                                    .major_width = {}};

// The frame of a projected domain: inset 5, opaque black, 3 pixels wide,
// clipping the map, with the colour bar and the chrome following it.
constexpr DomainFrame kDomainFrame{5, kBlack, 3, true, true, true};

template <class T>
PyResult<T> renderer_result(vorlant_base::Result<T, vorlant_render::error::VorlantRenderError> r) {
    if (!r) return std::unexpected(to_runtime_error(r.error()));
    return std::move(*r);
}

PyResult<Field2D> make_field(std::string name, std::string units, LatLonGrid grid, const Array2Data& values) {
    return renderer_result(Field2D::make(std::move(name), std::move(units), std::move(grid), values.to_f32()));
}

// The settings both requests share; the projected domain is the surface's.
void set_canvas(MapRenderRequest& r, const spec::RenderSpec& spec, const Geometry& g,
                vorlant_render::request::ProjectedDomain domain) {
    r.width = g.width;
    r.height = g.height;
    if (spec.surface.domain_frame.value_or(true)) r.domain_frame = kDomainFrame;
    r.chrome_scale = projection::kChromeScale;
    r.supersample = 1;
    r.projected_domain = std::move(domain);
}

// The contour values lie on the request's own grid (their shape was checked
// against the field's), so they become a layer of the request as they are:
// no copy of the grid to carry them, and none to compare with the field's.
PyResult<void> add_contour_layer(MapRenderRequest& request, const spec::RenderSpec& spec, const Array2Data& contour) {
    if (!spec.contour) return std::unexpected(PyErrorValue::value_error("Contour field provided without contour spec"));
    const LatLonGrid& grid = request.field.grid;
    std::vector<float> values = contour.to_f32();
    if (values.size() != grid.nx * grid.ny) {
        return std::unexpected(to_runtime_error(vorlant_render::error::VorlantRenderError::InvalidGridShape{grid.nx, grid.ny}));
    }
    request.contours.push_back(vorlant_render::request::ContourLayer{
        std::move(values), spec.contour->levels, spec.contour->style.value_or(kDefaultContours)});
    return {};
}

PyResult<void> add_wind_barbs(MapRenderRequest& request, const LatLonGrid& grid, const spec::RenderSpec& spec,
                              const Array2Data& u, const Array2Data& v) {
    // The wind fields are labelled in knots whatever the field's units.
    const Field2D u_field = VORLANT_TRY(make_field(fmt::format("{} Wind U", spec.product_key), "kt", grid, u));
    const Field2D v_field = VORLANT_TRY(make_field(fmt::format("{} Wind V", spec.product_key), "kt", grid, v));
    auto added = request.add_wind_barbs(u_field, v_field, spec.wind_barbs.value_or(kDefaultBarbs));
    if (!added) return std::unexpected(to_runtime_error(added.error()));
    return {};
}

PyResult<MapRenderRequest> build_overlay_request(const spec::RenderSpec& spec, const LatLonGrid& grid,
                                                 const Array2Data& overlay, const Geometry& g,
                                                 const vorlant_render::request::ProjectedDomain& domain,
                                                 const spec::OverlaySpec& overlay_spec) {
    Field2D field = VORLANT_TRY(make_field(fmt::format("{} Overlay", spec.product_key), spec.field_units, grid, overlay));
    MapRenderRequest r = MapRenderRequest::for_palette_fill(std::move(field), vorlant_render::weather::WeatherPalette::Cape,
                                                            {}, vorlant_render::request::ExtendMode::Both);
    r.scale = spec::to_renderer_scale(overlay_spec.scale);
    r.tick_step.reset();
    r.title = r.subtitle_left = r.subtitle_center = r.subtitle_right = std::string();
    set_canvas(r, spec, g, domain);
    r.colorbar = false;
    r.visual_mode = overlay_spec.visual_mode.value_or(spec::ProductVisualMode::OverlayAnalysis);
    // The overlay's fill is never densified.
    r.fill_density_min_levels = 0;
    return r;
}

// The renderer's map frame of a request on its final canvas: [x0, x1) × [y0, y1).
struct CanvasRect {
    std::uint32_t x0, y0, x1, y1;
    friend bool operator==(const CanvasRect&, const CanvasRect&) = default;
};

CanvasRect map_frame_on_canvas(const MapRenderRequest& r) {
    const projection::PlotRect f = projection::drawn_map_frame(r.visual_mode, r.width, r.height, r.colorbar,
                                                               r.domain_frame.has_value(), r.supersample, r.chrome_scale);
    return {f.x, f.y, f.x + f.width, f.y + f.height};
}

// Makes every pixel outside the rectangle transparent.
void clear_outside(vorlant_render::RgbaImage& image, const CanvasRect& keep) {
    for (std::uint32_t y = 0; y < image.height(); ++y) {
        for (std::uint32_t x = 0; x < image.width(); ++x) {
            if (x < keep.x0 || x >= keep.x1 || y < keep.y0 || y >= keep.y1) image.set_pixel(x, y, {0, 0, 0, 0});
        }
    }
}

// Lays the overlay's frame over the main map's. The overlay is drawn with
// the main map's colour-bar setting, so that the renderer gives both images
// one map frame (a map without a bar gets a larger frame, and an overlay
// drawn in it would slide off the base field); when the two visual modes
// still lay out different frames (a panel mode against a full-page one), the
// overlay's extent is moved so that every point lands on the main map's
// pixel, and its own domain frame is left off. Everything of the overlay
// outside the main map's frame (its colour bar) is cleared after drawing.
void align_overlay(MapRenderRequest& overlay, const MapRenderRequest& main) {
    overlay.colorbar = main.colorbar;
    const CanvasRect m = map_frame_on_canvas(main);
    if (map_frame_on_canvas(overlay) == m || !overlay.projected_domain) return;
    overlay.domain_frame.reset();
    const CanvasRect o = map_frame_on_canvas(overlay);
    // Pixel of x in a frame [f0, f1) showing [e0, e1]: f0 + (x − e0) / (e1 − e0) · (f1 − f0 − 1);
    // y counts down from the top.
    auto& e = overlay.projected_domain->extent;
    const double kx = double(m.x1 - m.x0 - 1) / (e[1] - e[0]);
    const double ky = double(m.y1 - m.y0 - 1) / (e[3] - e[2]);
    const double x_min = e[0] + (double(o.x0) - double(m.x0)) / kx;
    const double y_min = e[2] + (double(m.y1) - double(o.y1)) / ky;
    e = {x_min, x_min + double(o.x1 - o.x0 - 1) / kx, y_min, y_min + double(o.y1 - o.y0 - 1) / ky};
}

void write_layers(json::Writer& w, const spec::RenderSpec& spec, const projection::ProjectedRenderArrays& arrays) {
    w.key("layers").begin_object();
    w.key("basemap_style").write(spec.surface.basemap_style.value_or(spec::BasemapStyle::None));
    w.key("contours").boolean(arrays.contour_field.has_value());
    w.key("overlay_fill").boolean(spec.overlay.has_value());
    w.key("wind_barbs").boolean(arrays.wind_u.has_value());
    w.end_object();
}

}  // namespace

PyResult<std::string> render_projected_map_text(const spec::RenderSpec& spec,
                                                const projection::ProjectedRenderArrays& arrays) {
    // The pairing of the optional arrays with the field and the render description.
    if (arrays.contour_field) VORLANT_TRY(projection::ensure_same_shape(arrays.field, *arrays.contour_field, "contour_field"));
    if (arrays.overlay_field) {
        VORLANT_TRY(projection::ensure_same_shape(arrays.field, *arrays.overlay_field, "overlay_field"));
        if (!spec.overlay) return std::unexpected(PyErrorValue::value_error("Overlay field provided without overlay spec"));
    }
    if (arrays.wind_u.has_value() != arrays.wind_v.has_value()) {
        return std::unexpected(
            PyErrorValue::value_error("wind_u and wind_v must both be provided or both be omitted"));
    }
    if (arrays.wind_u) {
        VORLANT_TRY(projection::ensure_same_shape(arrays.field, *arrays.wind_u, "wind_u"));
        VORLANT_TRY(projection::ensure_same_shape(arrays.field, *arrays.wind_v, "wind_v"));
    }

    const spec::ProjectedSurfaceSpec surface = spec.surface_spec();
    const Geometry g = VORLANT_TRY(projection::prepare_projected_surface(surface, arrays.lat, arrays.lon.values));
    // The requests refer to the projected points, shared read-only with the
    // grid projection kept for the next call; the metadata needs only the
    // extents and corners.
    const projection::ProjectedExtent& e = g.padded_extent;
    vorlant_render::request::ProjectedDomain domain{{}, {}, {e.x_min, e.x_max, e.y_min, e.y_max}, g.x, g.y};
    LatLonGrid grid = VORLANT_TRY(renderer_result(
        LatLonGrid::make(arrays.field.cols, arrays.field.rows, arrays.lat.to_f32(), arrays.lon.to_f32())));
    // The wind and overlay layers get their own copy of the grid; the base
    // field takes the grid itself when none of them will need it.
    const bool more_layers = arrays.wind_u || spec.overlay;
    Field2D base = VORLANT_TRY(
        make_field(spec.product_key, spec.field_units, more_layers ? LatLonGrid(grid) : std::move(grid), arrays.field));

    MapRenderRequest main = MapRenderRequest::for_palette_fill(
        std::move(base), vorlant_render::weather::WeatherPalette::Cape, {}, vorlant_render::request::ExtendMode::Both);
    main.scale = spec::to_renderer_scale(spec.scale);
    main.tick_step = spec.surface.tick_step;
    main.title = spec.surface.title;
    main.subtitle_left = spec.surface.subtitle_left;
    main.subtitle_center = spec.surface.subtitle_center;
    main.subtitle_right = spec.surface.subtitle_right;
    // Without an overlay the main request is the domain's last user.
    if (spec.overlay) set_canvas(main, spec, g, domain);
    else set_canvas(main, spec, g, std::move(domain));
    main.colorbar = g.colorbar;
    main.visual_mode = g.visual_mode;

    const spec::BasemapStyle style = spec.surface.basemap_style.value_or(spec::BasemapStyle::None);
    if (style != spec::BasemapStyle::None) {
        const bool white = style == spec::BasemapStyle::White;
        main.projected_polygons = projection::project_polygons(g.projector, g.padded_extent, white);
        main.projected_lines = projection::project_lines(g.projector, g.padded_extent, white);
    }
    if (arrays.contour_field && !spec.overlay) VORLANT_TRY(add_contour_layer(main, spec, *arrays.contour_field));
    if (arrays.wind_u) {
        VORLANT_TRY(add_wind_barbs(main, grid, spec, *arrays.wind_u, *arrays.wind_v));
        // Grid-relative winds run along the plane's axes, which the map
        // shows unturned; earth-relative ones are turned to the map's north
        // at every point by the renderer, as on every projected map.
        if (spec.wind_frame.value_or(spec::WindFrame::GridRelative) == spec::WindFrame::EarthRelative) {
            main.projected_domain->projection = g.projector.renderer_projector();
        }
    }

    const vorlant_render::OrdaneRenderer renderer;
    vorlant_render::RgbaImage image = VORLANT_TRY(renderer_result(renderer.render_image(main)));

    if (spec.overlay) {
        if (!arrays.overlay_field) {
            return std::unexpected(PyErrorValue::value_error("Overlay spec provided without overlay field array"));
        }
        MapRenderRequest overlay =
            VORLANT_TRY(build_overlay_request(spec, grid, *arrays.overlay_field, g, domain, *spec.overlay));
        if (arrays.contour_field) VORLANT_TRY(add_contour_layer(overlay, spec, *arrays.contour_field));
        align_overlay(overlay, main);
        vorlant_render::RgbaImage top = VORLANT_TRY(renderer_result(renderer.render_image(overlay)));
        clear_outside(top, map_frame_on_canvas(main));
        strip_overlay_background(top);
        alpha_composite(image, top);
    }

    VORLANT_TRY(write_png(spec.output_path, image));

    json::Writer w;
    w.begin_object();
    w.key("kind").string("projected_map_render");
    w.key("schema_version").u64(1);
    w.key("output_path").string(spec.output_path);
    projection::write_geometry_members(w, surface, g, arrays.lat.rows, arrays.lat.cols);
    write_layers(w, spec, arrays);
    w.end_object();
    return std::move(w).take();
}

}  // namespace vorlant_python::wrf_render::render
