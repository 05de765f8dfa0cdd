#pragma once
// The surface bundle of a model run and forecast hour, decoded from the
// fetched GRIB2 bytes (or a local AIFS archive file) into a SurfaceFields
// record, through the decode cache; and the building blocks of that decode:
// unpacking a message in the one row order of decoded grids. Messages are
// chosen by vorlant-io's one chooser (message_choice.hpp) at the run and hour
// read, and every field of the record lies on the grid the chooser gives
// fields combined point by point; a quantity whose messages are all set
// aside is missing, and the text says why.
//
// Row order: vorlant-io's normaliser (rows scanned in -i reversed, rows
// stored south to north flipped so that the first row is northernmost,
// longitudes above 180 less 360, full-circle rows of latitude/longitude
// grids starting at their westernmost point; rows of projected grids are
// never rotated). Projection: vorlant_io::native_projection of the grid.
//
// Errors are ProductsError: the GRIB2 decoder's, the archive reader's, the
// domain layer's or the decode cache's error unchanged, or one of the texts
// below.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "vorlant_core/moisture.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_io/message_choice.hpp"
#include "vorlant_products/plans/records.hpp"

namespace vorlant_io {
struct FetchRequest;
}

namespace vorlant_products::gridded {

using tarnwell::grib2::parser::Grib2Message;

// Whether two level values match: |a - b| < 0.25.
[[nodiscard]] bool levels_match(double a, double b) noexcept;

// The grid of a surface decode.
struct SurfaceGrid {
    std::vector<double> lat;
    std::vector<double> lon;
    std::uint64_t nx = 0;
    std::uint64_t ny = 0;
    std::optional<vorlant_core::NativeGridProjection> native_projection;
};

// The water-vapour mixing ratio (kg/kg) of a specific humidity (kg/kg):
// the one conversion (vorlant_core/moisture.hpp), how every record and the
// point series take a model's specific humidity.
using vorlant_core::mixing_ratio_from_specific_humidity;

// How a record is loaded: through the field loader's decoded cache below
// `cache_root` when `use_cache` (none, or not used: the cache is neither
// read nor written), every field cut to `window` of the normalised grid
// when one is given.
struct RecordLoad {
    std::optional<std::filesystem::path> cache_root;
    std::optional<vorlant_io::GridWindow> window;
    bool use_cache = true;
};

// The surface record of a fetched file, assembled from the fields the
// field loader loads of it (field_loader.hpp) at the run and hour of its
// request: surface pressure, terrain (height, else geopotential / g; zeros
// flagged missing when neither), 2 m temperature, the 2 m mixing ratio (of
// a specific humidity by its type, else of the dew point with the surface
// pressure, else of the relative humidity with the temperature), the 10 m
// wind in the frame the file states it (speed and direction give east and
// north; a rotated grid's components are turned east and north) and the
// model's own CAPEs and boundary layer height when it has them; every field
// on the one grid most of them lie on, the points at full precision. A
// local AIFS archive is read by the loader's archive source through the
// same wants. from_cache is true when the loader served every field from its
// cache; cache_path is the loader's cache directory of the file below the
// cache root (used or not).
// What a surface record asks the field loader for, in one load: surface
// pressure, terrain (height, else geopotential), 2 m temperature and
// moisture (specific humidity, else dew point, else relative humidity), the
// 10 m wind in the frame the file states, the parcels' native CAPE and the
// boundary layer height. Its file is fetched for these (fetch_patterns).
[[nodiscard]] std::span<const vorlant_io::FieldWant> surface_record_wants();

[[nodiscard]] Result<CachedDecode<SurfaceFields>, ProductsError> load_surface_record(const vorlant_io::ModelFile& file,
                                                                                   const RecordLoad& how = {});

// The whole grid the surface record of a fetched file lies on (surface
// pressure's, on the one grid the record's fields choose together), with
// its projection, as the field loader places it: where a load cut to a
// window of the record finds the window. Nothing when the file holds no
// surface pressure the record could read.
[[nodiscard]] Result<std::optional<SurfaceGrid>, ProductsError> surface_record_grid(const vorlant_io::ModelFile& file);

// The same from bytes read by the caller (no cache), at the run and hour of
// `at`.
[[nodiscard]] Result<SurfaceFields, ProductsError> decode_surface(vorlant_core::ModelId model,
                                                                  std::span<const std::uint8_t> bytes,
                                                                  const vorlant_io::ReadAt& at,
                                                                  std::optional<vorlant_io::GridWindow> window = {});

// <fetch cache dir of the request with the f{hour:03} component>/decoded/{name}.bin,
// separating runs, hours, products, sources, pattern sets and ensemble views
// as the fetch cache does (every component sanitised there).
[[nodiscard]] std::filesystem::path decode_cache_path(const std::filesystem::path& cache_root,
                                                      const vorlant_io::FetchRequest& request, std::string_view name);

// The decode-cache size estimate a record may have to be stored.
inline constexpr std::uint64_t kDecodeCacheStoreLimitBytes = 536'870'912;

}  // namespace vorlant_products::gridded
