#pragma once

// How many entries eight of the renderer's process-wide caches keep. A batch
// draws one grid and frame per domain and runs a domain or two at a time;
// the bounds keep the memory of an HRRR-size hour in check. Kept in one
// place so that the tests that must outnumber an entry count (to make every
// loop build its entry again) follow it when it changes. The other stores
// (frame edge cells, contour buckets, domain masks, spare coordinate arrays)
// keep their bounds beside their code.

#include <cstddef>

namespace vorlant_render::detail {

// Inverse raster tables: 20 bytes per pixel (31 MB for a 1400 x 1100 map).
inline constexpr std::size_t kSharedInverseTables = 4;
// Where the pixels of a frame land on the globe, the first stage of the
// inverse raster tables of the grids drawn on it: 16 bytes per pixel.
inline constexpr std::size_t kSharedPixelPlaces = 2;
// Pixel positions: about 75 MB each on an HRRR-size grid (its coordinates to
// compare against, unless a shared grid's own, and the positions).
inline constexpr std::size_t kSharedPositionEntries = 3;
// Fill visit tables: a few tens of megabytes each on an HRRR-size grid.
inline constexpr std::size_t kSharedVisitTables = 3;
// Highs and lows found on a smoothed field.
inline constexpr std::size_t kSharedExtremaEntries = 2;
// Base layers: a canvas each, one per domain and style.
inline constexpr std::size_t kSharedBaseLayers = 8;
// Frames whose basemap lines and fills are kept (each a few megabytes).
inline constexpr std::size_t kSharedBasemapFrames = 8;
// Sets of line strokes kept (a frame's basemap lines: a few megabytes).
inline constexpr std::size_t kSharedLineStrokes = 8;

}  // namespace vorlant_render::detail
