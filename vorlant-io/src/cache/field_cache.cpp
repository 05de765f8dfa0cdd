/*
 * Keeps selected fields on disk as two kinds of record: a field file with the values, and a grid
 * file with the coordinates, which fields on the same grid share. The field file names its grid by
 * a hash of the grid's size and coordinates, so a store writes the grid first and a load reads the
 * field first. Both records carry the digest of the source bytes and their own place in the cache,
 * and a load checks these before it decodes the payload. A damaged or unsuitable file is moved
 * aside and reported as a miss, while a failure to open a record is returned as an error. The
 * shared-grid functions do the same work with a memo, SharedGrids, that saves checking, hashing
 * and reading one grid again for each field.
 */
#include "vorlant_io/cache/field_cache.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "vorlant_base/compact.hpp"
#include "vorlant_base/fnv.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_io/cache/atomic_file.hpp"
#include "vorlant_io/cache/compact_projection.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_io/cache/record_file.hpp"

namespace vorlant_io::cache {

namespace {

using vorlant_base::fail;
using vorlant_core::CanonicalField;
using vorlant_core::FieldIdentity;
using vorlant_core::FieldProduct;
using vorlant_core::FieldSelector;
using vorlant_core::LatLonGrid;
using vorlant_core::NativeGridProjection;
using vorlant_core::OtherWindow;
using vorlant_core::ProbabilitySelection;
using vorlant_core::SelectedField2D;
using vorlant_core::VerticalSelector;
using Bytes = std::vector<std::uint8_t>;

using Encoder = vorlant_base::compact::Writer;
using Decoder = vorlant_base::compact::Reader;

// The kind decides how many numbers follow: an isobaric level is the kind and one 16-bit value, a
// height layer is the kind and two, and the kinds under `default` are the kind alone. decode_level
// has to make the same choice, or what follows in the payload is read from the wrong place.
void encode_level(Encoder& e, const VerticalSelector& level) {
    e.fixed<std::uint32_t>(level.kind);
    switch (level.kind) {
        case VerticalSelector::HeightAboveGroundMeters:
        case VerticalSelector::HybridLevel:
        case VerticalSelector::IsobaricHpa: e.fixed<std::uint16_t>(level.value); break;
        case VerticalSelector::HeightAboveGroundLayerMeters:
            e.fixed<std::uint16_t>(level.value);
            e.fixed<std::uint16_t>(level.value2);
            break;
        default: break;
    }
}

// Percentile and probability data are written only for their own product kinds. The order is field
// index, level, product kind, product data, and decode_selector reads it back in that order.
void encode_selector(Encoder& e, const FieldSelector& s) {
    e.fixed<std::uint32_t>(s.field.index());
    encode_level(e, s.vertical);
    e.fixed<std::uint32_t>(s.product.kind);
    if (s.product.kind == FieldProduct::Percentile) e.fixed<std::uint8_t>(s.product.percentile);
    if (s.product.kind == FieldProduct::Probability) {
        e.option(s.product.probability.probability_type);
        e.option(s.product.probability.lower_limit_milli);
        e.option(s.product.probability.upper_limit_milli);
    }
}

// The payloads are written after `head_room` bytes left for the record head.
Bytes encode_field(const FieldSelector& selector, std::string_view units, const std::vector<float>& values,
                   std::string_view grid_key, const std::optional<FieldIdentity>& identity,
                   std::span<const OtherWindow> other_windows, std::size_t head_room) {
    Encoder e{Bytes(head_room)};
    // The size is an estimate that spares reallocations while the lists are appended: 1000 values
    // with two-letter units reserve head_room + 128 + 2 + 4000 bytes. The 128 is slack for the
    // selector, grid key, identity and counts; a low estimate costs time, not data.
    std::size_t size = head_room + 128 + units.size() + 4 * values.size();
    for (const OtherWindow& w : other_windows) size += 128 + 4 * w.values.size();
    e.reserve(size);
    encode_selector(e, selector);
    e.text(units);
    e.list(values);
    e.text(grid_key);
    encode_field_identity(e, identity);
    // The count goes ahead of the windows because decode_other_windows sizes its list from it.
    e.fixed<std::uint64_t>(other_windows.size());
    for (const OtherWindow& w : other_windows) {
        encode_field_identity(e, w.identity);
        e.list(w.values);
    }
    return std::move(e).take();
}

Bytes encode_grid(const LatLonGrid& grid, const std::optional<NativeGridProjection>& projection,
                  std::size_t head_room) {
    Encoder e{Bytes(head_room)};
    // Eight bytes a point cover one four-byte latitude and one four-byte longitude.
    e.reserve(head_room + 64 + 8 * grid.lat.size());
    e.fixed<std::uint64_t>(grid.nx);
    e.fixed<std::uint64_t>(grid.ny);
    e.list(grid.lat);
    e.list(grid.lon);
    // The flag is written even without a projection, so that the reader can tell an absent
    // projection from a payload that ends too early.
    e.boolean(projection.has_value());
    if (projection) encode_native_projection(e, *projection);
    return std::move(e).take();
}

std::optional<VerticalSelector> decode_level(Decoder& d) {
    const auto kind = d.fixed<std::uint32_t>();
    // The check comes before the cast, so a number from a damaged file never becomes a kind. It
    // takes NominalTop as the highest kind: one added after it would be written by encode_level
    // but refused here.
    if (!kind || *kind > VerticalSelector::NominalTop) return std::nullopt;
    VerticalSelector level{static_cast<VerticalSelector::Kind>(*kind), 0, 0};
    switch (level.kind) {
        case VerticalSelector::HeightAboveGroundMeters:
        case VerticalSelector::HybridLevel:
        case VerticalSelector::IsobaricHpa: {
            const auto v = d.fixed<std::uint16_t>();
            if (!v) return std::nullopt;
            level.value = *v;
            break;
        }
        case VerticalSelector::HeightAboveGroundLayerMeters: {
            const auto bottom = d.fixed<std::uint16_t>();
            // The second read runs only if the first succeeded, so testing `top` covers both.
            const auto top = bottom ? d.fixed<std::uint16_t>() : std::nullopt;
            if (!top) return std::nullopt;
            level.value = *bottom;
            level.value2 = *top;
            break;
        }
        default: break;
    }
    return level;
}

std::optional<CanonicalField> decode_field_index(Decoder& d) {
    const auto index = d.fixed<std::uint32_t>();
    if (!index) return std::nullopt;
    return CanonicalField::from_index(*index);
}

// Each read depends on the one before it, so a failure passes down the chain and the test of
// `kind` also covers `field` and `level`.
std::optional<FieldSelector> decode_selector(Decoder& d) {
    const auto field = decode_field_index(d);
    const auto level = field ? decode_level(d) : std::nullopt;
    const auto kind = level ? d.fixed<std::uint32_t>() : std::nullopt;
    // As with the level kinds, the highest accepted value is a named kind; a product kind added
    // after Probability would be refused.
    if (!kind || *kind > FieldProduct::Probability) return std::nullopt;
    FieldProduct product = FieldProduct::make(static_cast<FieldProduct::Kind>(*kind));
    if (product.kind == FieldProduct::Percentile) {
        const auto p = d.fixed<std::uint8_t>();
        if (!p) return std::nullopt;
        product.percentile = *p;
    } else if (product.kind == FieldProduct::Probability) {
        // The reads return an optional within an optional: the outer one is empty when the bytes
        // cannot be read, the inner one when no limit or type was stored. A missing lower limit is
        // therefore valid, and the chain goes on to the upper one.
        const auto type = d.option<std::uint8_t>();
        const auto lower = type ? d.option<std::int64_t>() : std::nullopt;
        const auto upper = lower ? d.option<std::int64_t>() : std::nullopt;
        if (!upper) return std::nullopt;
        product.probability = ProbabilitySelection{*type, *lower, *upper};
    }
    return FieldSelector{*field, *level, product};
}

// The decoded payload of a field file. It holds only the key of its grid; the coordinates must be
// read from the grid file before the value count can be checked.
struct FieldFile {
    FieldSelector selector;
    std::string units;
    std::vector<float> values;
    std::string grid_key;
    std::optional<FieldIdentity> identity;
    std::vector<OtherWindow> other_windows;
};

// The other windows of a field file, each with its identity.
std::optional<std::vector<OtherWindow>> decode_other_windows(Decoder& d) {
    const auto count = d.fixed<std::uint64_t>();
    // Each window takes at least a byte: a count past the bytes is damage.
    if (!count || *count > d.remaining()) return std::nullopt;
    // The list is allocated in one step, which is why the count is tested first: a count of a
    // billion with 200 bytes left is refused before memory is asked for.
    std::vector<OtherWindow> out(*count);
    for (OtherWindow& w : out) {
        const auto identity = decode_field_identity(d);
        // A window must have an identity. The first test catches bytes that cannot be read, the
        // second an identity stored as absent, which is allowed for the main field but not here.
        if (!identity || !*identity || !d.list_into(w.values)) return std::nullopt;
        w.identity = **identity;
    }
    return out;
}

// The payload of a field file. `into` is the storage the values are read
// into (an empty list: fresh).
std::optional<FieldFile> decode_field_payload(std::span<const std::uint8_t> bytes, std::vector<float> into = {}) {
    Decoder d(bytes);
    const auto selector = decode_selector(d);
    auto units = selector ? d.text() : std::nullopt;
    const bool values = units && d.list_into(into);
    auto key = values ? d.text() : std::nullopt;
    auto identity = key ? decode_field_identity(d) : std::nullopt;
    auto others = identity ? decode_other_windows(d) : std::nullopt;
    if (!others) return std::nullopt;
    // `*identity` is itself an optional and may be empty: a field stored without an identity is
    // still a valid field.
    return FieldFile{*selector, *std::move(units), std::move(into), *std::move(key), *identity, *std::move(others)};
}

// The payload as read. Nothing has yet compared the lengths of `lat` and `lon` with `nx` and `ny`;
// grid_of and is_canonical_grid come after.
struct GridFile {
    std::uint64_t nx = 0;
    std::uint64_t ny = 0;
    std::vector<float> lat;
    std::vector<float> lon;
    std::optional<NativeGridProjection> projection;
};

// The payload of a grid file.
std::optional<GridFile> decode_grid_payload(std::span<const std::uint8_t> bytes) {
    Decoder d(bytes);
    const auto nx = d.fixed<std::uint64_t>();
    const auto ny = nx ? d.fixed<std::uint64_t>() : std::nullopt;
    auto lat = ny ? d.list<float>() : std::nullopt;
    auto lon = lat ? d.list<float>() : std::nullopt;
    const auto present = lon ? d.boolean() : std::nullopt;
    if (!present) return std::nullopt;
    GridFile g{*nx, *ny, *std::move(lat), *std::move(lon), std::nullopt};
    // A projection that was announced but cannot be read makes the whole payload bad, so it is not
    // mistaken for a grid without one.
    if (*present) {
        g.projection = decode_native_projection(d);
        if (!g.projection) return std::nullopt;
    }
    return g;
}

// The same quantity at the same level with the same product, comparing only
// what each variant carries.
bool same_selector(const FieldSelector& a, const FieldSelector& b) {
    if (a.field != b.field || a.vertical.kind != b.vertical.kind || a.product.kind != b.product.kind) return false;
    // The kinds are equal by now, so switching on `a` serves both sides. A layer compares its
    // second value and then falls through to the first; kinds without a number skip both, so
    // whatever those members hold does not matter.
    switch (a.vertical.kind) {
        case VerticalSelector::HeightAboveGroundLayerMeters:
            if (a.vertical.value2 != b.vertical.value2) return false;
            [[fallthrough]];
        case VerticalSelector::HeightAboveGroundMeters:
        case VerticalSelector::HybridLevel:
        case VerticalSelector::IsobaricHpa:
            if (a.vertical.value != b.vertical.value) return false;
            break;
        default: break;
    }
    if (a.product.kind == FieldProduct::Percentile) return a.product.percentile == b.product.percentile;
    if (a.product.kind == FieldProduct::Probability) return a.product.probability == b.product.probability;
    return true;
}

// The form is what grid_cache_key produces: 16 lower-case hex digits. The key becomes part of a
// path in grid_cache_path, and this form has no separators or dots that could lead to another
// directory.
bool is_grid_key(std::string_view key) {
    return key.size() == 16 &&
           std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<LatLonGrid> grid_of(std::uint64_t nx, std::uint64_t ny, std::vector<float> lat, std::vector<float> lon) {
    // The file holds 64-bit sizes. Where size_t has 32 bits, 2^32 + 1 would turn into 1 in the
    // casts below, so such sizes are refused first.
    if (nx > std::numeric_limits<std::size_t>::max() || ny > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    auto grid = LatLonGrid::make(static_cast<std::size_t>(nx), static_cast<std::size_t>(ny), std::move(lat),
                                 std::move(lon));
    if (!grid) return std::nullopt;
    return *std::move(grid);
}

// A field has one value for each grid point, and the number of latitudes is the number of points.
// Other windows lie on the same grid and follow the same rule.
bool values_fit(const LatLonGrid& grid, std::size_t count) { return count == grid.lat.size(); }
bool others_fit(const LatLonGrid& grid, std::span<const OtherWindow> others) {
    return std::all_of(others.begin(), others.end(), [&](const OtherWindow& w) { return values_fit(grid, w.values.size()); });
}

fs::path fields_dir(const fs::path& cache_root, const FetchRequest& request) {
    return artifact_cache_dir_with_forecast_component(cache_root, request,
                                                      forecast_hour_component(request.request.forecast_hour)) /
           "fields";
}

}  // namespace

// The name comes from the selector's key after it is made fit for a file name. A load does not
// rely on the name alone: read_field compares the selector stored inside as well.
fs::path field_cache_path(const fs::path& cache_root, const FetchRequest& request, const FieldSelector& selector) {
    return fields_dir(cache_root, request) / (sanitize_component(selector.key()) + ".bin");
}

// Grid files lie in a directory below the fields of the same request, so fields of that request
// share them and other requests keep their own.
fs::path grid_cache_path(const fs::path& cache_root, const FetchRequest& request, std::string_view grid_key) {
    return fields_dir(cache_root, request) / "grids" / (std::string(grid_key) + ".bin");
}

// The hash takes the bits of each coordinate, so 0.0 and -0.0 give different keys. A 2 by 2 grid
// feeds 16 bytes of sizes and 8 times 8 bytes of coordinates, 80 in all. Field files on disk hold
// these keys, and a change to the bytes or their order gives the same grid another file name.
std::string grid_cache_key(const LatLonGrid& grid) {
    // Each coordinate is its four pattern bytes and four zero bytes.
    vorlant_base::Fnv1a64 h;
    h.add_le(grid.nx, 8);
    h.add_le(grid.ny, 8);
    for (const auto* list : {&grid.lat, &grid.lon}) {
        for (float v : *list) {
            h.add_le(std::bit_cast<std::uint32_t>(v), 4);
            h.add_four_zero_bytes();
        }
    }
    // Padding to 16 digits matters for small hash values, since is_grid_key refuses a shorter key.
    return fmt::format("{:016x}", h.value());
}

// Tells whether a grid may be kept: its lists match its sizes, its coordinates are finite, and in
// each row the longitudes lie from -180 to 180 and never fall. A row that goes from 179 to -179 is
// refused, as is one numbered 0 to 359; equal neighbours pass. Latitudes need only be finite.
bool is_canonical_grid(const LatLonGrid& grid) noexcept {
    // Division and remainder replace `nx * ny`, which could overflow. For 3 by 2, six points give
    // 2 with remainder 0, while seven also give 2 but leave 1 and are refused. The zero tests must
    // come first because of the division.
    if (grid.nx == 0 || grid.ny == 0 || grid.lat.size() != grid.lon.size() || grid.lat.size() / grid.nx != grid.ny ||
        grid.lat.size() % grid.nx != 0) {
        return false;
    }
    for (std::size_t r = 0; r < grid.ny; ++r) {
        const float* lat = grid.lat.data() + r * grid.nx;
        const float* lon = grid.lon.data() + r * grid.nx;
        for (std::size_t i = 0; i < grid.nx; ++i) {
            if (!std::isfinite(lat[i]) || !std::isfinite(lon[i]) || lon[i] < -180.0f || lon[i] > 180.0f) return false;
            // The first point of a row has no neighbour before it; rows are not compared with each
            // other.
            if (i > 0 && lon[i] < lon[i - 1]) return false;
        }
    }
    return true;
}

namespace {

// The record versions of the two files.
constexpr std::uint32_t kFieldRecordVersion = kFieldFileFormat;
constexpr std::uint32_t kGridRecordVersion = kGridFileFormat;

// A record's place is its path below the cache root.
RecordSource field_source(const FetchRequest& request, const FieldSelector& selector, std::string_view bytes_sha256) {
    // The empty root leaves the cache's own location out of the place, and generic_string uses
    // forward slashes on any platform, so the text does not depend on where the cache lies.
    return RecordSource{std::string(bytes_sha256), field_cache_path({}, request, selector).generic_string()};
}
RecordSource grid_source(const FetchRequest& request, std::string_view key, std::string_view bytes_sha256) {
    return RecordSource{std::string(bytes_sha256), grid_cache_path({}, request, key).generic_string()};
}

// Writes the grid file unless one of the same source is there (once written
// it is never rewritten), then the field file naming it.
Result<void, IoError> write_field_files(const fs::path& cache_root, const FetchRequest& request, std::string_view key,
                                        const FieldSelector& selector, std::string_view units,
                                        const LatLonGrid& grid, const std::vector<float>& values,
                                        const std::optional<NativeGridProjection>& projection,
                                        const std::optional<FieldIdentity>& identity,
                                        std::span<const OtherWindow> other_windows, bool grid_known_written,
                                        std::string_view bytes_sha256) {
    // Nothing is kept that could not be tied to its bytes.
    if (bytes_sha256.empty()) return {};
    const fs::path path = field_cache_path(cache_root, request, selector);
    const fs::path grid_path = grid_cache_path(cache_root, request, key);
    if (auto made = create_directories_private(path.parent_path()); !made) return fail(cache_error(made.error()));
    // The grid file is complete before a field file names it.
    const RecordSource grid_of_source = grid_source(request, key, bytes_sha256);
    // Only the head of an existing grid file is compared, which spares encoding and writing the
    // coordinates for each further field. A caller that has already stored this grid passes
    // `grid_known_written` and skips even that look.
    if (!grid_known_written && !record_head_matches(grid_path, kGridRecordVersion, grid_of_source)) {
        auto written = write_record(grid_path, kGridRecordVersion, grid_of_source,
                                    encode_grid(grid, projection, record_head_size(grid_of_source)));
        if (!written) return fail(cache_error(written.error()));
    }
    const RecordSource field_of_source = field_source(request, selector, bytes_sha256);
    auto written = write_record(path, kFieldRecordVersion, field_of_source,
                                encode_field(selector, units, values, key, identity, other_windows, record_head_size(field_of_source)));
    if (!written) return fail(cache_error(written.error()));
    return {};
}

// The reason tag of a record fault, for the field file or its grid file.
std::string_view field_tag(RecordFault fault) {
    switch (fault) {
        case RecordFault::Unreadable: return "selected_field_read_error";
        case RecordFault::Undecodable: return "selected_field_decode_error";
        case RecordFault::OtherVersion: return "selected_field_schema_mismatch";
        case RecordFault::Attestation: return "selected_field_attestation_mismatch";
        case RecordFault::ForeignSource: return "selected_field_source_mismatch";
    }
    return "selected_field_decode_error";
}
// Unlike the field file, a grid file of another version shares the tag of one that cannot be
// decoded.
std::string_view grid_tag(RecordFault fault) {
    switch (fault) {
        case RecordFault::Unreadable: return "selected_field_grid_read_error";
        case RecordFault::Undecodable:
        case RecordFault::OtherVersion: return "selected_field_grid_decode_error";
        case RecordFault::Attestation: return "selected_field_grid_attestation_mismatch";
        case RecordFault::ForeignSource: return "selected_field_grid_source_mismatch";
    }
    return "selected_field_grid_decode_error";
}

// Opens a record and checks all of it but its payload's decoding: nothing
// at the path (absent), or the record, or the fault that sets it aside.
// Running out of memory or descriptors fails the load.
struct CheckedRecord {
    std::optional<RecordFile> file;
    std::optional<RecordFault> fault;
};
Result<std::optional<CheckedRecord>, IoError> checked_record(const fs::path& path, std::uint32_t version,
                                                             const RecordSource& source) {
    auto look = open_record(path, version, source);
    if (!look) return fail(cache_error(vorlant_base::files::FileError{vorlant_base::files::FileError::Action::Read, path,
                                                                      look.error()}));
    if (!look->present) return std::optional<CheckedRecord>();
    // The payload is checked only when opening found no fault, as `file` is used without a test
    // here. A record of another version or source is thus reported as that, whatever the state of
    // its payload.
    if (!look->fault && !look->file->payload_attested()) look->fault = RecordFault::Attestation;
    if (look->fault) return std::optional<CheckedRecord>(CheckedRecord{std::nullopt, look->fault});
    return std::optional<CheckedRecord>(CheckedRecord{std::move(look->file), std::nullopt});
}

// The field file of `selector`, checked: nothing (and the file set aside
// when it is damaged, foreign or of an older form) on a miss.
Result<std::optional<FieldFile>, IoError> read_field(const fs::path& path, const FetchRequest& request,
                                                    const FieldSelector& selector, std::string_view bytes_sha256,
                                                    std::vector<float> into = {}) {
    // Moves only the field file. The grid file has not been looked at yet, and other fields may
    // still use it.
    const auto miss = [&](std::string_view tag) {
        const std::vector<fs::path> paths{path};
        quarantine_cache_paths(paths, tag);
        return std::optional<FieldFile>();
    };
    auto record = VORLANT_TRY(checked_record(path, kFieldRecordVersion, field_source(request, selector, bytes_sha256)));
    // An absent file is a plain miss with nothing to move aside.
    if (!record) return std::optional<FieldFile>();
    if (record->fault) return miss(field_tag(*record->fault));
    // `into` is given up to the decoder, so a caller's storage comes back only inside a decoded
    // field; on a miss it is freed.
    auto current = decode_field_payload(record->file->payload(), std::move(into));
    if (!current) return miss("selected_field_decode_error");
    // Different selectors could come to the same file name, and then the stored selector shows
    // that the values are not the ones asked for.
    if (!same_selector(current->selector, selector)) return miss("selected_field_selector_mismatch");
    // Only a key in the form the store writes may name a file.
    if (!is_grid_key(current->grid_key)) return miss("selected_field_grid_read_error");
    return std::optional<FieldFile>(std::move(current));
}

struct ReadGrid {
    LatLonGrid grid;
    std::optional<NativeGridProjection> projection;
};

// The grid file named by `key`, checked and decoded; the reason to set it
// (and the field naming it) aside otherwise.
Result<Result<ReadGrid, std::string_view>, IoError> read_grid(const fs::path& grid_path, const FetchRequest& request,
                                                              std::string_view key, std::string_view bytes_sha256) {
    using Out = Result<ReadGrid, std::string_view>;
    auto record = VORLANT_TRY(checked_record(grid_path, kGridRecordVersion, grid_source(request, key, bytes_sha256)));
    // Unlike an absent field file, an absent grid file is a fault, because a field file names it
    // and is of no use without it.
    if (!record) return Out(fail(std::string_view("selected_field_grid_read_error")));
    if (record->fault) return Out(fail(grid_tag(*record->fault)));
    auto grid_file = decode_grid_payload(record->file->payload());
    if (!grid_file) return Out(fail(std::string_view("selected_field_grid_decode_error")));
    auto grid = grid_of(grid_file->nx, grid_file->ny, std::move(grid_file->lat), std::move(grid_file->lon));
    if (!grid) return Out(fail(std::string_view("selected_field_grid_invalid")));
    return Out(ReadGrid{*std::move(grid), grid_file->projection});
}

// Moves the field and its grid together. Other fields that name this grid then find it absent,
// miss in their turn, and are moved aside too.
void set_aside(const fs::path& path, const fs::path& grid_path, std::string_view tag) {
    const std::vector<fs::path> paths{path, grid_path};
    quarantine_cache_paths(paths, tag);
}

}  // namespace

Result<CachedSelectedField, IoError> store_cached_selected_field(const fs::path& cache_root,
                                                                 const FetchRequest& request,
                                                                 const SelectedField2D& field,
                                                                 std::string_view bytes_sha256) {
    const fs::path path = field_cache_path(cache_root, request, field.selector);
    // What a load would refuse is not written, so that it is not read,
    // refused and moved aside again and again.
    if (!is_canonical_grid(field.grid) || !values_fit(field.grid, field.values.size())) {
        return CachedSelectedField{field, path, false};
    }
    const std::string key = grid_cache_key(field.grid);
    // No memo is at hand here, so `false` has write_field_files look at the grid file's head each
    // time.
    VORLANT_TRY(write_field_files(cache_root, request, key, field.selector, field.units, field.grid, field.values,
                                  field.native_projection, field.identity, field.other_windows, false, bytes_sha256));
    // The last member is false for a field that came from the caller and true for one read from
    // the cache, as in load_cached_selected_field.
    return CachedSelectedField{field, path, false};
}

Result<std::optional<CachedSelectedField>, IoError> load_cached_selected_field(const fs::path& cache_root,
                                                                               const FetchRequest& request,
                                                                               const FieldSelector& selector,
                                                                               std::string_view bytes_sha256) {
    const fs::path path = field_cache_path(cache_root, request, selector);
    auto read = VORLANT_TRY(read_field(path, request, selector, bytes_sha256));
    if (!read) return std::nullopt;
    FieldFile& current = *read;
    const fs::path grid_path = grid_cache_path(cache_root, request, current.grid_key);
    auto grid = VORLANT_TRY(read_grid(grid_path, request, current.grid_key, bytes_sha256));
    if (!grid) {
        set_aside(path, grid_path, grid.error());
        return std::nullopt;
    }
    const auto miss = [&](std::string_view tag) {
        set_aside(path, grid_path, tag);
        return std::nullopt;
    };
    // The files are decoded separately, so each can be whole and still not belong with the other.
    // A grid of 6 points with a field of 5 values is set aside here, and so is one whose other
    // windows have a different count.
    if (!values_fit(grid->grid, current.values.size()) || !others_fit(grid->grid, current.other_windows)) {
        return miss("selected_field_invalid");
    }
    if (!is_canonical_grid(grid->grid)) return miss("selected_field_grid_noncanonical");
    SelectedField2D field{current.selector,  std::move(current.units), std::move(grid->grid),
                          std::move(current.values), grid->projection,         current.identity,
                          std::move(current.other_windows)};
    return CachedSelectedField{std::move(field), path, true};
}

// Stores a field as store_cached_selected_field does, but checks and hashes each grid object once
// for the memo. Memo entries record neither request nor digest, so one SharedGrids must serve the
// fields of a single request and a single set of source bytes.
Result<fs::path, IoError> store_cached_shared_grid_field(const fs::path& cache_root, const FetchRequest& request,
                                                         const SharedGridField& field, SharedGrids& grids,
                                                         std::string_view bytes_sha256) {
    const fs::path path = field_cache_path(cache_root, request, field.selector);
    // Grids are matched by pointer, which costs nothing beside comparing coordinates. The entry
    // keeps its own share of the grid, so the address cannot be reused while the memo lives. An
    // equal grid at another address gets its own entry, with the same key. Entries made by a load
    // are left out.
    auto entry = std::find_if(grids.entries.begin(), grids.entries.end(), [&](const SharedGrids::Entry& e) {
        return !e.read && e.grid == field.grid;
    });
    if (entry == grids.entries.end()) {
        // A grid that is not canonical is remembered too, so that its next field is turned away
        // without walking the coordinates again; it gets no key.
        SharedGrids::Entry made{field.grid, field.native_projection, {}, is_canonical_grid(*field.grid), false, false};
        if (made.canonical) made.key = grid_cache_key(*field.grid);
        grids.entries.push_back(std::move(made));
        // push_back may move the entries, which makes the old iterator invalid, so it is taken
        // anew.
        entry = grids.entries.end() - 1;
    }
    // What a load would refuse is not written (see store_cached_selected_field).
    if (!entry->canonical || !values_fit(*field.grid, field.values.size())) return path;
    VORLANT_TRY(write_field_files(cache_root, request, entry->key, field.selector, field.units, *field.grid,
                                  field.values, field.native_projection, field.identity, field.other_windows,
                                  entry->written, bytes_sha256));
    // Reached only when the write returned no error; after a failure the next field on this grid
    // tries the grid file again.
    entry->written = true;
    return path;
}

// Loads a field as load_cached_selected_field does, but reads each grid file once for the memo and
// hands out shares of the same grid. `values_into` lends its storage to the values, so a caller
// can reuse one buffer from field to field.
Result<std::optional<SharedGridField>, IoError> load_cached_shared_grid_field(const fs::path& cache_root,
                                                                              const FetchRequest& request,
                                                                              const FieldSelector& selector,
                                                                              SharedGrids& grids,
                                                                              std::string_view bytes_sha256,
                                                                              std::vector<float> values_into) {
    const fs::path path = field_cache_path(cache_root, request, selector);
    auto read = VORLANT_TRY(read_field(path, request, selector, bytes_sha256, std::move(values_into)));
    if (!read) return std::nullopt;
    FieldFile& current = *read;
    const fs::path grid_path = grid_cache_path(cache_root, request, current.grid_key);
    // Here the key from the field file is what is known, so entries are matched by key, and only
    // those that came from a grid file count.
    auto entry = std::find_if(grids.entries.begin(), grids.entries.end(), [&](const SharedGrids::Entry& e) {
        return e.read && e.key == current.grid_key;
    });
    if (entry == grids.entries.end()) {
        auto grid = VORLANT_TRY(read_grid(grid_path, request, current.grid_key, bytes_sha256));
        if (!grid) {
            set_aside(path, grid_path, grid.error());
            return std::nullopt;
        }
        // The verdict is stored with the entry, so the walk over the coordinates is done once. The
        // entry is added even when it is false; the test further down then removes it through
        // `miss`.
        const bool canonical = is_canonical_grid(grid->grid);
        grids.entries.push_back(SharedGrids::Entry{std::make_shared<const LatLonGrid>(std::move(grid->grid)),
                                                   grid->projection, current.grid_key, canonical, true, true});
        entry = grids.entries.end() - 1;
    }
    const auto miss = [&](std::string_view tag) {
        set_aside(path, grid_path, tag);
        // The grid file is gone: the fields after this one read it again
        // (and miss) as they would without the memo.
        grids.entries.erase(entry);
        return std::nullopt;
    };
    // Tested even when the grid came from the memo, since the counts are those of this field.
    if (!values_fit(*entry->grid, current.values.size()) || !others_fit(*entry->grid, current.other_windows)) {
        return miss("selected_field_invalid");
    }
    if (!entry->canonical) return miss("selected_field_grid_noncanonical");
    // The grid pointer and the projection are copied, not moved, because the entry must still
    // serve the next fields.
    return SharedGridField{current.selector, std::move(current.units), entry->grid, std::move(current.values),
                           entry->projection, current.identity, std::move(current.other_windows)};
}

}  // namespace vorlant_io::cache
