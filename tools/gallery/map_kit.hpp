#pragma once
// Real fields for the review gallery and the demo: fields of Debian's
// python-grib-doc GFS example (2.5 degrees, forecast hour 120) read through
// the extraction of the I/O layer and put on projected maps with basemap.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorlant_io/field_loader.hpp"
#include "vorlant_render/features.hpp"
#include "vorlant_render/layout.hpp"
#include "vorlant_render/projected_map.hpp"
#include "vorlant_render/projection.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_gallery {

namespace vr = vorlant_render;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;

inline constexpr const char* kGfsPath = "/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2";

inline std::vector<std::uint8_t> read_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A field of the GFS example, or none when the file is missing.
inline std::optional<vorlant_core::SelectedField2D> gfs_field(const FieldSelector& selector) {
    const auto bytes = read_bytes(kGfsPath);
    if (bytes.empty()) return std::nullopt;
    const vorlant_io::FieldWant want = vorlant_io::FieldWant::of(selector);
    auto r = vorlant_io::load_fields_from_bytes<float>(vorlant_core::ModelId::Gfs, bytes, std::nullopt,
                                                       std::span(&want, 1), vorlant_io::ReadAt::hour(120));
    if (!r || r->fields.empty()) return std::nullopt;
    return vorlant_io::selected_field(std::move(r->fields.front()));
}

// The surface-based CAPE of the GFS example, as the model decodes read it,
// under `label` (the selectors name no CAPE).
inline std::optional<vorlant_core::SelectedField2D> gfs_surface_cape(const FieldSelector& label) {
    const auto bytes = read_bytes(kGfsPath);
    if (bytes.empty()) return std::nullopt;
    const vorlant_io::FieldWant want = vorlant_io::FieldWant::of(vorlant_io::Read::SurfaceBasedCape);
    auto r = vorlant_io::load_fields_from_bytes<float>(vorlant_core::ModelId::Gfs, bytes, std::nullopt,
                                                       std::span(&want, 1), vorlant_io::ReadAt::hour(120));
    if (!r || r->fields.empty()) return std::nullopt;
    vorlant_io::LoadedField& f = r->fields.front();
    return vorlant_core::SelectedField2D{label,          f.units,       *f.grid, std::move(f.values),
                                         f.projection, f.identity, {}};
}

// The geographic box and projection of the maps.
struct MapView {
    double west = -128, east = -64, south = 22, north = 54;
    vr::projection::ProjectionSpec projection = vr::projection::ProjectionSpec::LambertConformal{33, 45, -97};
    // None: the middle of the field's latitudes, as place labels are
    // projected.
    std::optional<double> reference_latitude = 39;
};

// The field's points inside a box a little larger than the view, as a field
// of its own (rows and columns of the box).
inline vorlant_core::SelectedField2D crop(const vorlant_core::SelectedField2D& f, const MapView& v, double pad = 40) {
    const auto& g = f.grid;
    std::size_t i0 = g.nx, i1 = 0, j0 = g.ny, j1 = 0;
    for (std::size_t j = 0; j < g.ny; ++j) {
        for (std::size_t i = 0; i < g.nx; ++i) {
            const double la = g.lat[j * g.nx + i], lo = g.lon[j * g.nx + i];
            if (la >= v.south - pad && la <= v.north + pad && lo >= v.west - pad && lo <= v.east + pad) {
                i0 = std::min(i0, i), i1 = std::max(i1, i), j0 = std::min(j0, j), j1 = std::max(j1, j);
            }
        }
    }
    vorlant_core::SelectedField2D out = f;
    out.grid.lat.clear(), out.grid.lon.clear(), out.values.clear();
    for (std::size_t j = j0; j <= j1; ++j) {
        for (std::size_t i = i0; i <= i1; ++i) {
            out.grid.lat.push_back(g.lat[j * g.nx + i]);
            out.grid.lon.push_back(g.lon[j * g.nx + i]);
            out.values.push_back(f.values[j * g.nx + i]);
        }
    }
    out.grid.nx = i1 - i0 + 1;
    out.grid.ny = j1 - j0 + 1;
    return out;
}

// The field bilinearly interpolated onto a grid `factor` times finer (a
// 2.5-degree grid is too coarse for the smoothing windows of the high and
// low markers, which are sized in grid points).
inline vorlant_core::SelectedField2D refine(const vorlant_core::SelectedField2D& f, std::size_t factor) {
    const auto& g = f.grid;
    const std::size_t nx = (g.nx - 1) * factor + 1, ny = (g.ny - 1) * factor + 1;
    vorlant_core::SelectedField2D out = f;
    out.grid.nx = nx, out.grid.ny = ny;
    out.grid.lat.clear(), out.grid.lon.clear(), out.values.clear();
    const auto at = [&](const auto& a, std::size_t i, std::size_t j) { return double(a[j * g.nx + i]); };
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t i0 = std::min(i / factor, g.nx - 2), j0 = std::min(j / factor, g.ny - 2);
            const double tx = double(i) / double(factor) - double(i0), ty = double(j) / double(factor) - double(j0);
            const auto lerp = [&](const auto& a) {
                return (1 - ty) * ((1 - tx) * at(a, i0, j0) + tx * at(a, i0 + 1, j0)) +
                       ty * ((1 - tx) * at(a, i0, j0 + 1) + tx * at(a, i0 + 1, j0 + 1));
            };
            out.grid.lat.push_back(static_cast<float>(lerp(g.lat)));
            out.grid.lon.push_back(static_cast<float>(lerp(g.lon)));
            out.values.push_back(static_cast<float>(lerp(f.values)));
        }
    }
    return out;
}

// The field's values times `scale` plus `offset`, in `units` (which the map
// names after its title: the units of the values as scaled, not the file's).
inline vr::request::Field2D render_field(const vorlant_core::SelectedField2D& f, std::string name, std::string units,
                                        double scale = 1.0, double offset = 0.0) {
    std::vector<float> values = f.values;
    for (float& v : values) v = static_cast<float>(v * scale + offset);
    auto grid = vr::request::LatLonGrid::make(f.grid.nx, f.grid.ny, f.grid.lat, f.grid.lon).value();
    return vr::request::Field2D::make(std::move(name), std::move(units), std::move(grid), std::move(values)).value();
}

// Projects the request's grid onto a map of the view's box sized to the map
// frame's aspect, with the continental basemap, and draws the field by
// inverse raster, as the products draw latitude/longitude grids.
inline void project_request(vr::request::MapRenderRequest& r, const MapView& v,
                            vr::projected_map::BasemapStyle style = vr::projected_map::BasemapStyle::Filled,
                            vr::projected_map::BasemapDetail detail = vr::projected_map::BasemapDetail::Broad) {
    vr::projected_map::ProjectedMapOptions o;
    o.reference_latitude = v.reference_latitude;
    o.crop_bounds = vr::projected_map::GeographicBounds{v.west, v.east, v.south, v.north};
    o.projection = v.projection;
    o.target_aspect = vr::render::map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
        r.visual_mode, r.width, r.height, r.colorbar, true, r.domain_frame.has_value(), r.chrome_scale);
    o.polygon_margin = 0.1;
    o.line_margin = 0.1;
    o.detail = detail;
    o.style = style;
    auto map = vr::projected_map::build_projected_map_with_options(r.field.grid.lat, r.field.grid.lon, o);
    if (!map) {
        std::fprintf(stderr, "projected map: %s\n", map.error().message().c_str());
        return;
    }
    map->inverse_raster = vr::request::InverseRasterProjection{v.reference_latitude, std::nullopt, std::nullopt,
                                                               v.projection};
    vr::request::apply_projected_map(r, *map);
}

}  // namespace vorlant_gallery
