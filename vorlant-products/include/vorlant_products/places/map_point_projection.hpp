#pragma once
// How the labels and marks of a map find their place on it.

#include <optional>
#include <utility>

#include "vorlant_core/grid.hpp"
#include "vorlant_render/projected_map.hpp"

namespace vorlant_products::custom_poi {

// How the labels and marks of a map are projected onto it: with the options
// a product map was built with (so that they land where that map draws, also
// for a geographic grid shown in a Lambert or Robinson presentation), or, with
// a native projection alone, as the map of the grid in that projection (none:
// the projection inferred from the grid). Either way the projector is set up
// from the grid's coordinates, as the map's own is.
struct MapPointProjection {
    std::optional<vorlant_core::NativeGridProjection> native_projection;
    std::optional<vorlant_render::projected_map::ProjectedMapOptions> map_options;

    MapPointProjection() = default;
    MapPointProjection(std::nullopt_t) {}
    MapPointProjection(std::optional<vorlant_core::NativeGridProjection> native) : native_projection(std::move(native)) {}
    MapPointProjection(const vorlant_core::NativeGridProjection& native) : native_projection(native) {}
    MapPointProjection(vorlant_render::projected_map::ProjectedMapOptions options) : map_options(std::move(options)) {}
};

}  // namespace vorlant_products::custom_poi
