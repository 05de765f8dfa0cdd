/*
 * Decodes the surface fields of one model file, or of GRIB bytes in memory, into a single
 * SurfaceFields record. Both entry points wrap their input in a SurfaceSource and hand it to
 * assemble_surface, which loads the wanted fields together, asks for the grid's points and then
 * fills the record, falling back to other fields for terrain and moisture. Everything shares one
 * ordered list of wants: its positions are used as indexes and its first entry, surface pressure,
 * identifies the grid whose coordinates are taken. The detail functions turn a RecordLoad into
 * loader options and track whether the loads came from the cache.
 */
#include "vorlant_products/plans/surface_decode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "decode_internal.hpp"
#include "vorlant_io/wind_assembly.hpp"
#include "vorlant_base/memory.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_io/earth2_archive/archive.hpp"
#include "vorlant_io/grib_decode.hpp"
#include "vorlant_products/plans/presentation.hpp"

namespace vorlant_products::gridded {

namespace fs = std::filesystem;
using vorlant_base::fail;
using Values = std::vector<double>;

// The tolerance is strict: 500.0 matches 500.2 but not 500.25. A NaN on either side matches
// nothing.
bool levels_match(double a, double b) noexcept { return std::fabs(a - b) < 0.25; }

namespace {

using kelvane_math::thermo::kInverseGravity;
using vorlant_io::FieldWant;
using vorlant_io::Read;
using vorlant_io::ReadAt;
using vorlant_io::LoadedField64;
using vorlant_io::LoadedFile64;

// The wants of a surface record, in one load so that every field lies on
// the grid they choose together: what every point combines (terrain and
// moisture with their alternatives), then what the record carries when the
// file has it.
const std::vector<FieldWant>& surface_wants() {
    // The order is a contract. assemble_surface picks wants by index, such as 10 for surface
    // geopotential, 11 for dew point and 12 for relative humidity, and the grid points are asked
    // for by the first entry. Add new wants at the end. The list is built on first use and lives
    // until the program ends, so references and spans to it stay valid.
    static const std::vector<FieldWant> wants = {
        FieldWant::of(Read::SurfacePressure),
        FieldWant::of(Read::TerrainHeight),
        FieldWant::of(Read::Temperature2m),
        FieldWant::of(Read::SpecificHumidity2m),
        FieldWant::of(Read::UWind10m, FieldWant::Each::One, vorlant_io::WindFrame::Stated),
        FieldWant::of(Read::VWind10m, FieldWant::Each::One, vorlant_io::WindFrame::Stated),
        FieldWant::of(Read::SurfaceBasedCape),
        FieldWant::of(Read::MixedLayerCape),
        FieldWant::of(Read::MostUnstableCape),
        FieldWant::of(Read::BoundaryLayerHeight),
        FieldWant::of(Read::SurfaceGeopotential),
        FieldWant::of(Read::DewPoint2m),
        FieldWant::of(Read::RelativeHumidity2m),
    };
    return wants;
}

// Loads wants of the record's file (the fields, or the 64-bit points of
// surface pressure's grid), every field on the grid the record's wants
// choose.
class SurfaceSource {
public:
    virtual ~SurfaceSource() = default;
    virtual Result<LoadedFile64, ProductsError> load(std::span<const FieldWant> wants) = 0;
    // An empty optional means that no coordinates could be derived, which is distinct from a
    // failed load; assemble_surface turns it into an error of its own.
    virtual Result<std::optional<vorlant_io::GridPoints64>, ProductsError> points() = 0;
};

// Sends field loads through CachedLoads, which remembers cache misses. The points are read
// directly and so do not count towards all_cached.
class FileSource final : public SurfaceSource {
public:
    FileSource(const vorlant_io::ModelFile& file, const RecordLoad& how) : loads_(file, detail::record_options(how)) {}
    Result<LoadedFile64, ProductsError> load(std::span<const FieldWant> wants) override { return loads_.load(wants); }
    // Passes the same wants and options as the field load, so that the grid chosen for the
    // coordinates is the one the values lie on.
    Result<std::optional<vorlant_io::GridPoints64>, ProductsError> points() override {
        return VORLANT_TRY(
            vorlant_io::load_grid_points64(loads_.file(), surface_wants(), surface_wants().front(), loads_.options()));
    }
    [[nodiscard]] bool all_cached() const noexcept { return loads_.all_cached(); }

private:
    detail::CachedLoads loads_;
};

// Borrows the bytes through a span, so the buffer must outlive the source. No cache root is passed
// to the options, which leaves the grid window as the one setting that varies.
class BytesSource final : public SurfaceSource {
public:
    BytesSource(vorlant_core::ModelId model, std::span<const std::uint8_t> bytes, const ReadAt& at,
                std::optional<vorlant_io::GridWindow> window)
        : model_(model), bytes_(bytes), at_(at), options_(detail::record_options(RecordLoad{std::nullopt, window})) {}
    Result<LoadedFile64, ProductsError> load(std::span<const FieldWant> wants) override {
        return VORLANT_TRY(
            vorlant_io::load_fields_from_bytes<double>(model_, bytes_, std::nullopt, wants, at_, std::nullopt, options_));
    }
    Result<std::optional<vorlant_io::GridPoints64>, ProductsError> points() override {
        return VORLANT_TRY(vorlant_io::load_grid_points64_from_bytes(model_, bytes_, std::nullopt, surface_wants(),
                                                                     surface_wants().front(), at_, options_));
    }

private:
    vorlant_core::ModelId model_;
    std::span<const std::uint8_t> bytes_;
    ReadAt at_;
    vorlant_io::LoadOptions options_;
};

// "missing GRIB message for requested candidates: {field}", with why its
// message was set aside when one was.
ProductsError missing_field(std::string_view field, const LoadedFile64& loaded, const FieldWant& want) {
    if (const std::string* why = loaded.why_refused(want)) {
        return ProductsError::message(
            fmt::format("missing GRIB message for requested candidates: {}; one was set aside: {}", field, *why));
    }
    return ProductsError::message(fmt::format("missing GRIB message for requested candidates: {}", field));
}

// The values of a want loaded, or nothing.
std::optional<Values> values_of(LoadedFile64& loaded, const FieldWant& want) {
    LoadedField64* f = loaded.find(want);
    if (f == nullptr) return std::nullopt;
    // Moves the values out, so a want can be taken once; a second call for it would find the field
    // with its vector already emptied.
    return std::move(f->values);
}

// Surface pressure, the grid's points, 2 m temperature, both 10 m winds and one form of moisture
// are required, and the first one lacking ends the decode with an error. Missing terrain is
// flagged, and the CAPE and boundary layer fields may be absent.
Result<SurfaceFields, ProductsError> assemble_surface(SurfaceSource& source) {
    const std::vector<FieldWant>& wants = surface_wants();
    const FieldWant& psfc_want = wants[0];
    const FieldWant& terrain_want = wants[1];
    const FieldWant& t2_want = wants[2];
    const FieldWant& q2_want = wants[3];
    const FieldWant& u10_want = wants[4];
    const FieldWant& v10_want = wants[5];
    // Must stay alive to the end of the function: the field pointers found below point into it,
    // and it also supplies the reasons for missing fields.
    LoadedFile64 loaded = VORLANT_TRY(source.load(wants));
    LoadedField64* psfc = loaded.find(psfc_want);
    if (psfc == nullptr) return fail(missing_field("surface pressure", loaded, psfc_want));
    SurfaceFields r;
    {
        // The coordinates need their own call because record_options turns them off for the field
        // load.
        std::optional<vorlant_io::GridPoints64> points = VORLANT_TRY(source.points());
        if (!points) return fail(ProductsError::message("grid coordinates could not be derived for surface_pressure"));
        r.lat = std::move(points->lat);
        r.lon = std::move(points->lon);
        r.nx = points->nx;
        r.ny = points->ny;
    }
    r.psfc_pa = std::move(psfc->values);
    // Terrain height is preferred, and surface geopotential is used when it is absent.
    if (auto terrain = values_of(loaded, terrain_want)) {
        r.orography_m = *std::move(terrain);
        r.orography_missing = false;
    } else if (auto geopotential = values_of(loaded, wants[10])) {
        r.orography_m = *std::move(geopotential);
        // Dividing by gravity turns geopotential into metres: 9810 m²/s² becomes about 1000 m.
        for (double& x : r.orography_m) x *= kInverseGravity;
        r.orography_missing = false;
    } else {
        // Zeros keep the vector as long as the grid, so that point-by-point code can still index
        // it. The flag tells this placeholder apart from real terrain at sea level.
        r.orography_m.assign(static_cast<std::size_t>(r.nx * r.ny), 0.0);
        r.orography_missing = true;
    }
    LoadedField64* t2 = loaded.find(t2_want);
    if (t2 == nullptr) return fail(missing_field("2 m temperature", loaded, t2_want));
    // The record's identity is taken from the 2 m temperature, not from surface pressure, though
    // pressure supplies the grid.
    r.identity = t2->identity;
    r.t2_k = std::move(t2->values);
    // Moisture is tried as specific humidity, then dew point, then relative humidity, and ends as
    // a mixing ratio in kg/kg whichever is found. The two fallbacks read pressure, and the last
    // also temperature, from the record, so those must already have been moved into it.
    if (LoadedField64* q = loaded.find(q2_want)) {
        // Converted once, by the kind the loader says the values are.
        auto mixing = vorlant_io::mixing_ratio_of(std::move(*q));
        if (!mixing) return fail(ProductsError::message("2 m specific humidity was loaded without its moisture kind"));
        r.q2_kgkg = std::move(mixing->kgkg);
    } else if (auto td = values_of(loaded, wants[11])) {
        // The shorter length bounds the loop, so neither input is read past its end.
        const std::size_t n = std::min(td->size(), r.psfc_pa.size());
        r.q2_kgkg.resize(n);
        for (std::size_t i = 0; i < n; ++i) r.q2_kgkg[i] = detail::mixing_from_dew_point((*td)[i], r.psfc_pa[i]);
    } else if (auto rh = values_of(loaded, wants[12])) {
        const std::size_t n = std::min({rh->size(), r.psfc_pa.size(), r.t2_k.size()});
        r.q2_kgkg.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The helper is given degrees Celsius while the record holds kelvin: 293.15 K goes in
            // as 20.
            r.q2_kgkg[i] = detail::mixing_from_relative((*rh)[i], r.t2_k[i] - 273.15, r.psfc_pa[i]);
        }
    } else {
        return fail(ProductsError::message("missing 2m specific humidity/dewpoint/RH field for surface thermodynamics"));
    }
    LoadedField64* u10 = loaded.find(u10_want);
    if (u10 == nullptr) return fail(missing_field("10 m u wind", loaded, u10_want));
    LoadedField64* v10 = loaded.find(v10_want);
    if (v10 == nullptr) return fail(missing_field("10 m v wind", loaded, v10_want));
    // The grid is surface pressure's; the frame of the winds is the wind's
    // own to say. An archive states no projection: its grid is geographic,
    // its winds east and north.
    r.native_projection = u10->projection.value_or(
        vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::Geographic{}});
    r.u10_ms = std::move(u10->values);
    r.v10_ms = std::move(v10->values);
    // The model's own diagnostics are optional; an absent one leaves its member empty and the
    // decode still succeeds.
    r.native_sbcape_jkg = values_of(loaded, wants[6]);
    r.native_mlcape_jkg = values_of(loaded, wants[7]);
    r.native_mucape_jkg = values_of(loaded, wants[8]);
    r.native_pblh_m = values_of(loaded, wants[9]);
    r.duplicates = std::move(loaded.duplicates);
    return r;
}

}  // namespace

std::span<const vorlant_io::FieldWant> surface_record_wants() { return surface_wants(); }

Result<CachedDecode<SurfaceFields>, ProductsError> load_surface_record(const vorlant_io::ModelFile& file,
                                                                       const RecordLoad& how) {
    FileSource source(file, how);
    SurfaceFields record = VORLANT_TRY(assemble_surface(source));
    // The request is dereferenced whenever a cache root is given, so the file must carry one in
    // that case. Without a root the path stays empty.
    fs::path where = how.cache_root ? vorlant_io::loaded_cache_dir(*how.cache_root, *file.request) : fs::path();
    // A cache hit needs a root, caching switched on and no load that missed. With a root but
    // use_cache off, the path is still reported while the flag is false.
    return CachedDecode<SurfaceFields>{std::move(record), std::move(where),
                                       how.cache_root && how.use_cache && source.all_cached()};
}

// Finds the grid without assembling a record. It uses the same wants as the record, with no cache
// and no window, so the result is the whole grid that an unwindowed record lies on. An empty
// result means underivable coordinates, not an error.
Result<std::optional<SurfaceGrid>, ProductsError> surface_record_grid(const vorlant_io::ModelFile& file) {
    const vorlant_io::LoadOptions options = detail::record_options(RecordLoad{std::nullopt, std::nullopt, false});
    std::optional<vorlant_io::GridPoints64> points =
        VORLANT_TRY(vorlant_io::load_grid_points64(file, surface_wants(), surface_wants().front(), options));
    if (!points) return std::optional<SurfaceGrid>();
    return std::optional<SurfaceGrid>(SurfaceGrid{std::move(points->lat), std::move(points->lon), points->nx,
                                                  points->ny, std::move(points->projection)});
}

// The source lives just for this call, so the bytes need to remain valid only until it returns.
Result<SurfaceFields, ProductsError> decode_surface(vorlant_core::ModelId model, std::span<const std::uint8_t> bytes,
                                                    const ReadAt& at, std::optional<vorlant_io::GridWindow> window) {
    BytesSource source(model, bytes, at, window);
    return assemble_surface(source);
}

namespace detail {

vorlant_io::LoadOptions record_options(const RecordLoad& how) {
    vorlant_io::LoadOptions options;
    // With caching off the root is left out of the options, even though the caller may have
    // supplied one.
    if (how.use_cache) options.cache_root = how.cache_root;
    options.window = how.window;
    // The coordinates are fetched separately, through points() or surface_record_grid.
    options.coordinates = false;
    // Pressure, moisture and temperature are combined index by index, which is meaningful only if
    // they share one grid.
    options.one_grid = true;
    return options;
}

Result<vorlant_io::LoadedFile64, ProductsError> CachedLoads::load(std::span<const vorlant_io::FieldWant> wants) {
    vorlant_io::LoadedFile64 out = VORLANT_TRY(vorlant_io::load_fields<double>(file_, wants, options_));
    // Once a load has missed, the flag stays false: misses of 0, 2 and 0 over three loads leave it
    // false.
    all_cached_ = all_cached_ && out.cache_misses == 0;
    return out;
}

}  // namespace detail

// The name becomes the file's stem, so "surface" gives a path ending in decoded/surface.bin below
// the directory for the request's forecast hour.
fs::path decode_cache_path(const fs::path& cache_root, const vorlant_io::FetchRequest& request, std::string_view name) {
    return vorlant_io::cache::artifact_cache_dir_with_forecast_component(
               cache_root, request, vorlant_io::cache::forecast_hour_component(request.request.forecast_hour)) /
           "decoded" / fmt::format("{}.bin", name);
}

}  // namespace vorlant_products::gridded
