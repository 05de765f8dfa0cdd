#pragma once
// The decoded field cache: every field extracted from fetched GRIB2 bytes is
// kept on disk beside its fetch entry, in a compact fixed-width layout, and
// served back when the same field of the same fetch request is asked for
// again, from the same bytes. The geometry is stored once per grid in a file
// named by the grid's 64-bit FNV-1a key, which the field files name.
//
// Both files are record files (record_file.hpp): the payload's digest, the
// SHA-256 of the fetched bytes the field was extracted from and the file's
// own place below the cache root head each of them, so that a flipped byte,
// another hour's file copied or linked into place, or a file left from bytes
// fetched before is never served. Payload of both files: integers
// little-endian and fixed-width, floats as IEEE-754 bit patterns, an
// enumeration as a u32 variant index followed by its fields, an optional
// value as a byte 0 or 1 followed by the value, a boolean as one byte, a text
// as a u64 byte count and UTF-8 bytes, a list as a u64 element count and the
// elements. Every count is checked against the bytes that remain before
// anything is allocated.
//
//   field file (record version 10): selector, units, values, grid key,
//                                  identity, other windows (each an
//                                  identity and values)
//   grid file (record version 4):  nx, ny, latitudes, longitudes, optional
//                                  native projection
//
// A load fails only when memory or descriptors run out: a damaged, foreign,
// older or unusable entry is moved aside (".corrupt-" with the reason) and
// the load misses. Only grids in the canonical form (finite coordinates,
// longitudes within -180..180 that never decrease along a row) are served,
// so only those are stored.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_core/grid.hpp"
#include "vorlant_io/fetch.hpp"
#include "vorlant_io/shared_grid_field.hpp"

namespace vorlant_io::cache {

namespace fs = std::filesystem;

struct CachedSelectedField {
    vorlant_core::SelectedField2D field;
    fs::path path;           // the field file
    bool cache_hit = false;  // true when loaded, false when just stored
};

// 10 (fields) since a local archive's precipitation keeps the window and
// the member or statistic read (a field of version 9 read there names none);
// 9 since an accumulation keeps the other windows its file holds
// (a field of version 8 has one window of an hour holding two, and an hour's
// amount could not be made from the other); 8 since a local archive's field
// read from an ensemble file keeps the member or statistic read (a field of
// version 7 read there names none); 7 since a field keeps what its message
// states it is (FieldIdentity), the chooser sets perturbed members and other
// events aside, and 4 (grids) since rotated latitude/longitude grids are
// geographic with their winds turned east and north as they are read
// (wind_assembly.hpp): a field of version 6 names no product and may hold
// such a message or a rotated grid's winds along its axes, a grid of
// version 3 its projection as one no map is drawn on. A file of another
// version is set aside and its field extracted again.
inline constexpr std::uint32_t kFieldFileFormat = 10;
inline constexpr std::uint32_t kGridFileFormat = 4;

// <artifact dir with f-form hour>/fields/<sanitised selector key>.bin
[[nodiscard]] fs::path field_cache_path(const fs::path& cache_root, const FetchRequest& request,
                                        const vorlant_core::FieldSelector& selector);
// <artifact dir with f-form hour>/fields/grids/<grid key>.bin
[[nodiscard]] fs::path grid_cache_path(const fs::path& cache_root, const FetchRequest& request,
                                       std::string_view grid_key);

// FNV-1a (64 bits) over nx and ny as u64 and every latitude, then every
// longitude, as its f32 bit pattern widened to u64; 16 lower-case hex digits.
[[nodiscard]] std::string grid_cache_key(const vorlant_core::LatLonGrid& grid);

// Whether a grid may be served from the cache (see the file comment).
[[nodiscard]] bool is_canonical_grid(const vorlant_core::LatLonGrid& grid) noexcept;

// `bytes_sha256` below is the SHA-256 of the fetched bytes the field comes
// from (fetched_bytes_sha256, record_file.hpp).

// Writes the grid file unless one of the same bytes is there, then the field
// file. A field whose grid is not canonical is not written (it could never
// be served); the result then names the path it would have had.
[[nodiscard]] Result<CachedSelectedField, IoError> store_cached_selected_field(
    const fs::path& cache_root, const FetchRequest& request, const vorlant_core::SelectedField2D& field,
    std::string_view bytes_sha256);

// A verified hit, or nothing; the error alternative reports only memory or
// descriptors running out.
[[nodiscard]] Result<std::optional<CachedSelectedField>, IoError> load_cached_selected_field(
    const fs::path& cache_root, const FetchRequest& request, const vorlant_core::FieldSelector& selector,
    std::string_view bytes_sha256);

// The grids met while the fields of one fetch request (and its bytes) are
// loaded or stored,
// so that fields sharing a grid read its file, or hash and check it, once.
// Start with an empty one per fetch request; not shared between threads.
struct SharedGrids {
    struct Entry {
        std::shared_ptr<const vorlant_core::LatLonGrid> grid;
        std::optional<vorlant_core::NativeGridProjection> projection;
        std::string key;         // the grid key (empty for a stored grid that is not canonical)
        bool canonical = false;  // is_canonical_grid
        bool read = false;       // read from its grid file (else met in a store)
        bool written = false;    // its grid file is known to exist
    };
    std::vector<Entry> entries;
};

// store_cached_selected_field for a field sharing its grid: the same files,
// byte for byte; the grid's key and checks are computed once per grid.
// Returns the field file's path.
[[nodiscard]] Result<fs::path, IoError> store_cached_shared_grid_field(const fs::path& cache_root,
                                                                       const FetchRequest& request,
                                                                       const SharedGridField& field,
                                                                       SharedGrids& grids,
                                                                       std::string_view bytes_sha256);

// load_cached_selected_field with the fields whose files name the same grid
// file sharing one grid, read and checked once; the same hits, misses and
// entries set aside. The values are read into the storage of `values_into`
// (a list a caller is done with: no fresh memory to touch).
[[nodiscard]] Result<std::optional<SharedGridField>, IoError> load_cached_shared_grid_field(
    const fs::path& cache_root, const FetchRequest& request, const vorlant_core::FieldSelector& selector,
    SharedGrids& grids, std::string_view bytes_sha256, std::vector<float> values_into = {});

}  // namespace vorlant_io::cache
