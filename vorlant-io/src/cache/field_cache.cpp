#include "vorlant_io/cache/field_cache.hpp"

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

namespace vorlant_io::cache {

namespace {

using vorlant_base::fail;
using vorlant_core::CanonicalField;
using vorlant_core::FieldProduct;
using vorlant_core::FieldSelector;
using vorlant_core::LatLonGrid;
using vorlant_core::NativeGridProjection;
using vorlant_core::ProbabilitySelection;
using vorlant_core::SelectedField2D;
using vorlant_core::VerticalSelector;
using Bytes = std::vector<std::uint8_t>;

using Encoder = vorlant_base::compact::Writer;
using Decoder = vorlant_base::compact::Reader;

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

Bytes encode_field(const FieldSelector& selector, std::string_view units, const std::vector<float>& values,
                   std::string_view grid_key) {
    Encoder e;
    e.reserve(64 + units.size() + 4 * values.size());
    e.fixed(kFieldFileFormat);
    encode_selector(e, selector);
    e.text(units);
    e.list(values);
    e.text(grid_key);
    return std::move(e).take();
}

Bytes encode_grid(const LatLonGrid& grid, const std::optional<NativeGridProjection>& projection) {
    Encoder e;
    e.reserve(64 + 8 * grid.lat.size());
    e.fixed(kGridFileFormat);
    e.fixed<std::uint64_t>(grid.nx);
    e.fixed<std::uint64_t>(grid.ny);
    e.list(grid.lat);
    e.list(grid.lon);
    e.boolean(projection.has_value());
    if (projection) encode_native_projection(e, *projection);
    return std::move(e).take();
}

std::optional<VerticalSelector> decode_level(Decoder& d) {
    const auto kind = d.fixed<std::uint32_t>();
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

std::optional<FieldSelector> decode_selector(Decoder& d) {
    const auto field = decode_field_index(d);
    const auto level = field ? decode_level(d) : std::nullopt;
    const auto kind = level ? d.fixed<std::uint32_t>() : std::nullopt;
    if (!kind || *kind > FieldProduct::Probability) return std::nullopt;
    FieldProduct product = FieldProduct::make(static_cast<FieldProduct::Kind>(*kind));
    if (product.kind == FieldProduct::Percentile) {
        const auto p = d.fixed<std::uint8_t>();
        if (!p) return std::nullopt;
        product.percentile = *p;
    } else if (product.kind == FieldProduct::Probability) {
        const auto type = d.option<std::uint8_t>();
        const auto lower = type ? d.option<std::int64_t>() : std::nullopt;
        const auto upper = lower ? d.option<std::int64_t>() : std::nullopt;
        if (!upper) return std::nullopt;
        product.probability = ProbabilitySelection{*type, *lower, *upper};
    }
    return FieldSelector{*field, *level, product};
}

struct FieldFile {
    std::uint32_t format = 0;
    FieldSelector selector;
    std::string units;
    std::vector<float> values;
    std::string grid_key;
};

// `into` is the storage the values are read into (an empty list: fresh).
std::optional<FieldFile> decode_field_file(std::span<const std::uint8_t> bytes, std::vector<float> into = {}) {
    Decoder d(bytes);
    const auto format = d.fixed<std::uint32_t>();
    const auto selector = format ? decode_selector(d) : std::nullopt;
    auto units = selector ? d.text() : std::nullopt;
    const bool values = units && d.list_into(into);
    auto key = values ? d.text() : std::nullopt;
    if (!key) return std::nullopt;
    return FieldFile{*format, *selector, *std::move(units), std::move(into), *std::move(key)};
}

struct LegacyFieldFile {
    CanonicalField field;
    VerticalSelector level;
    std::string units;
    std::uint64_t nx = 0;
    std::uint64_t ny = 0;
    std::vector<float> lat;
    std::vector<float> lon;
    std::vector<float> values;
};

std::optional<LegacyFieldFile> decode_legacy_field_file(std::span<const std::uint8_t> bytes) {
    Decoder d(bytes);
    const auto field = decode_field_index(d);
    const auto level = field ? decode_level(d) : std::nullopt;
    auto units = level ? d.text() : std::nullopt;
    const auto nx = units ? d.fixed<std::uint64_t>() : std::nullopt;
    const auto ny = nx ? d.fixed<std::uint64_t>() : std::nullopt;
    auto lat = ny ? d.list<float>() : std::nullopt;
    auto lon = lat ? d.list<float>() : std::nullopt;
    auto values = lon ? d.list<float>() : std::nullopt;
    if (!values) return std::nullopt;
    return LegacyFieldFile{*field, *level, *std::move(units), *nx, *ny, *std::move(lat), *std::move(lon),
                           *std::move(values)};
}

struct GridFile {
    std::uint32_t format = 0;
    std::uint64_t nx = 0;
    std::uint64_t ny = 0;
    std::vector<float> lat;
    std::vector<float> lon;
    std::optional<NativeGridProjection> projection;
};

// The current layout when `with_projection`, else format 1.
std::optional<GridFile> decode_grid_file(std::span<const std::uint8_t> bytes, bool with_projection) {
    Decoder d(bytes);
    const auto format = d.fixed<std::uint32_t>();
    const auto nx = format ? d.fixed<std::uint64_t>() : std::nullopt;
    const auto ny = nx ? d.fixed<std::uint64_t>() : std::nullopt;
    auto lat = ny ? d.list<float>() : std::nullopt;
    auto lon = lat ? d.list<float>() : std::nullopt;
    if (!lon) return std::nullopt;
    GridFile g{*format, *nx, *ny, *std::move(lat), *std::move(lon), std::nullopt};
    if (with_projection) {
        const auto present = d.boolean();
        if (!present) return std::nullopt;
        if (*present) {
            g.projection = decode_native_projection(d);
            if (!g.projection) return std::nullopt;
        }
    }
    return g;
}

// The same quantity at the same level with the same product, comparing only
// what each variant carries.
bool same_selector(const FieldSelector& a, const FieldSelector& b) {
    if (a.field != b.field || a.vertical.kind != b.vertical.kind || a.product.kind != b.product.kind) return false;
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

bool is_grid_key(std::string_view key) {
    return key.size() == 16 &&
           std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<LatLonGrid> grid_of(std::uint64_t nx, std::uint64_t ny, std::vector<float> lat, std::vector<float> lon) {
    if (nx > std::numeric_limits<std::size_t>::max() || ny > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    auto grid = LatLonGrid::make(static_cast<std::size_t>(nx), static_cast<std::size_t>(ny), std::move(lat),
                                 std::move(lon));
    if (!grid) return std::nullopt;
    return *std::move(grid);
}

bool values_fit(const LatLonGrid& grid, std::size_t count) { return count == grid.lat.size(); }

fs::path fields_dir(const fs::path& cache_root, const FetchRequest& request) {
    return artifact_cache_dir_with_forecast_component(cache_root, request,
                                                      forecast_hour_component(request.request.forecast_hour)) /
           "fields";
}

}  // namespace

fs::path field_cache_path(const fs::path& cache_root, const FetchRequest& request, const FieldSelector& selector) {
    return fields_dir(cache_root, request) / (sanitize_component(selector.key()) + ".bin");
}

fs::path grid_cache_path(const fs::path& cache_root, const FetchRequest& request, std::string_view grid_key) {
    return fields_dir(cache_root, request) / "grids" / (std::string(grid_key) + ".bin");
}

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
    return fmt::format("{:016x}", h.value());
}

bool is_canonical_grid(const LatLonGrid& grid) noexcept {
    if (grid.nx == 0 || grid.ny == 0 || grid.lat.size() != grid.lon.size() || grid.lat.size() / grid.nx != grid.ny ||
        grid.lat.size() % grid.nx != 0) {
        return false;
    }
    for (std::size_t r = 0; r < grid.ny; ++r) {
        const float* lat = grid.lat.data() + r * grid.nx;
        const float* lon = grid.lon.data() + r * grid.nx;
        for (std::size_t i = 0; i < grid.nx; ++i) {
            if (!std::isfinite(lat[i]) || !std::isfinite(lon[i]) || lon[i] < -180.0f || lon[i] > 180.0f) return false;
            if (i > 0 && lon[i] < lon[i - 1]) return false;
        }
    }
    return true;
}

namespace {

// Writes the grid file unless it exists (once written it is never
// rewritten), then the field file naming it.
Result<void, IoError> write_field_files(const fs::path& path, const fs::path& grid_path, std::string_view key,
                                        const FieldSelector& selector, std::string_view units,
                                        const LatLonGrid& grid, const std::vector<float>& values,
                                        const std::optional<NativeGridProjection>& projection, bool grid_known_written) {
    if (auto made = create_directories_private(path.parent_path()); !made) return fail(cache_error(made.error()));
    std::error_code ec;
    // The grid file is complete before a field file names it.
    if (!grid_known_written && !fs::exists(grid_path, ec)) {
        VORLANT_TRY(atomic_write_bytes(grid_path, encode_grid(grid, projection)));
    }
    VORLANT_TRY(atomic_write_bytes(path, encode_field(selector, units, values, key)));
    return {};
}

// What a field file read back holds, before its grid is attached.
struct ReadField {
    std::optional<FieldFile> current;
    std::optional<SelectedField2D> legacy;  // a whole field of the older layout
};

// The field file of `selector`, checked; nothing (and the file set aside
// when it is damaged or foreign) on a miss.
std::optional<ReadField> read_field(const fs::path& path, const FieldSelector& selector,
                                   std::vector<float> into = {}) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    const auto miss = [&](std::string_view tag) {
        const std::vector<fs::path> paths{path};
        quarantine_cache_paths(paths, tag);
        return std::nullopt;
    };
    const auto bytes = map_whole_file(path);
    if (!bytes) return miss("selected_field_read_error");

    auto current = decode_field_file(*bytes, std::move(into));
    if (!current || current->format != kFieldFileFormat) {
        auto legacy = decode_legacy_field_file(*bytes);
        if (!legacy) return miss("selected_field_decode_error");
        auto grid = grid_of(legacy->nx, legacy->ny, std::move(legacy->lat), std::move(legacy->lon));
        if (!grid || !values_fit(*grid, legacy->values.size())) return miss("legacy_selected_field_invalid");
        if (legacy->field != selector.field || !same_selector(FieldSelector{legacy->field, legacy->level, {}},
                                                              FieldSelector{selector.field, selector.vertical, {}}) ||
            selector.product.kind != FieldProduct::Default) {
            return miss("legacy_selected_field_selector_mismatch");
        }
        if (!is_canonical_grid(*grid)) return miss("legacy_selected_field_grid_noncanonical");
        return ReadField{std::nullopt,
                         SelectedField2D{FieldSelector{legacy->field, legacy->level, FieldProduct{}},
                                         std::move(legacy->units), *std::move(grid), std::move(legacy->values),
                                         std::nullopt}};
    }
    if (!same_selector(current->selector, selector)) return miss("selected_field_selector_mismatch");
    // Only a key in the form the store writes may name a file.
    if (!is_grid_key(current->grid_key)) return miss("selected_field_grid_read_error");
    return ReadField{std::move(current), std::nullopt};
}

struct ReadGrid {
    LatLonGrid grid;
    std::optional<NativeGridProjection> projection;
};

// The grid file at `grid_path`, decoded; the reason to set it (and the
// field naming it) aside otherwise.
Result<ReadGrid, std::string_view> read_grid(const fs::path& grid_path) {
    const auto grid_bytes = map_whole_file(grid_path);
    if (!grid_bytes) return fail(std::string_view("selected_field_grid_read_error"));
    auto grid_file = decode_grid_file(*grid_bytes, true);
    if (!grid_file || grid_file->format != kGridFileFormat) {
        grid_file = decode_grid_file(*grid_bytes, false);
        if (!grid_file || grid_file->format != kLegacyGridFileFormat) {
            return fail(std::string_view("selected_field_grid_decode_error"));
        }
        grid_file->projection.reset();
    }
    auto grid = grid_of(grid_file->nx, grid_file->ny, std::move(grid_file->lat), std::move(grid_file->lon));
    if (!grid) return fail(std::string_view("selected_field_grid_invalid"));
    return ReadGrid{*std::move(grid), grid_file->projection};
}

void set_aside(const fs::path& path, const fs::path& grid_path, std::string_view tag) {
    const std::vector<fs::path> paths{path, grid_path};
    quarantine_cache_paths(paths, tag);
}

}  // namespace

Result<CachedSelectedField, IoError> store_cached_selected_field(const fs::path& cache_root,
                                                                 const FetchRequest& request,
                                                                 const SelectedField2D& field) {
    const fs::path path = field_cache_path(cache_root, request, field.selector);
    // What a load would refuse is not written, so that it is not read,
    // refused and moved aside again and again.
    if (!is_canonical_grid(field.grid) || !values_fit(field.grid, field.values.size())) {
        return CachedSelectedField{field, path, false};
    }
    const std::string key = grid_cache_key(field.grid);
    VORLANT_TRY(write_field_files(path, grid_cache_path(cache_root, request, key), key, field.selector, field.units,
                                  field.grid, field.values, field.native_projection, false));
    return CachedSelectedField{field, path, false};
}

Result<std::optional<CachedSelectedField>, IoError> load_cached_selected_field(const fs::path& cache_root,
                                                                               const FetchRequest& request,
                                                                               const FieldSelector& selector) {
    const fs::path path = field_cache_path(cache_root, request, selector);
    auto read = read_field(path, selector);
    if (!read) return std::nullopt;
    if (read->legacy) return CachedSelectedField{*std::move(read->legacy), path, true};
    FieldFile& current = *read->current;
    const fs::path grid_path = grid_cache_path(cache_root, request, current.grid_key);
    auto grid = read_grid(grid_path);
    if (!grid) {
        set_aside(path, grid_path, grid.error());
        return std::nullopt;
    }
    const auto miss = [&](std::string_view tag) {
        set_aside(path, grid_path, tag);
        return std::nullopt;
    };
    if (!values_fit(grid->grid, current.values.size())) return miss("selected_field_invalid");
    if (!is_canonical_grid(grid->grid)) return miss("selected_field_grid_noncanonical");
    SelectedField2D field{current.selector, std::move(current.units), std::move(grid->grid), std::move(current.values),
                          grid->projection};
    return CachedSelectedField{std::move(field), path, true};
}

Result<fs::path, IoError> store_cached_shared_grid_field(const fs::path& cache_root, const FetchRequest& request,
                                                         const SharedGridField& field, SharedGrids& grids) {
    const fs::path path = field_cache_path(cache_root, request, field.selector);
    auto entry = std::find_if(grids.entries.begin(), grids.entries.end(), [&](const SharedGrids::Entry& e) {
        return !e.read && e.grid == field.grid;
    });
    if (entry == grids.entries.end()) {
        SharedGrids::Entry made{field.grid, field.native_projection, {}, is_canonical_grid(*field.grid), false, false};
        if (made.canonical) made.key = grid_cache_key(*field.grid);
        grids.entries.push_back(std::move(made));
        entry = grids.entries.end() - 1;
    }
    // What a load would refuse is not written (see store_cached_selected_field).
    if (!entry->canonical || !values_fit(*field.grid, field.values.size())) return path;
    VORLANT_TRY(write_field_files(path, grid_cache_path(cache_root, request, entry->key), entry->key, field.selector,
                                  field.units, *field.grid, field.values, field.native_projection, entry->written));
    entry->written = true;
    return path;
}

Result<std::optional<SharedGridField>, IoError> load_cached_shared_grid_field(const fs::path& cache_root,
                                                                              const FetchRequest& request,
                                                                              const FieldSelector& selector,
                                                                              SharedGrids& grids,
                                                                              std::vector<float> values_into) {
    const fs::path path = field_cache_path(cache_root, request, selector);
    auto read = read_field(path, selector, std::move(values_into));
    if (!read) return std::nullopt;
    if (read->legacy) {
        SelectedField2D& f = *read->legacy;
        return SharedGridField{std::move(f.selector), std::move(f.units),
                               std::make_shared<const LatLonGrid>(std::move(f.grid)), std::move(f.values),
                               std::move(f.native_projection)};
    }
    FieldFile& current = *read->current;
    const fs::path grid_path = grid_cache_path(cache_root, request, current.grid_key);
    auto entry = std::find_if(grids.entries.begin(), grids.entries.end(), [&](const SharedGrids::Entry& e) {
        return e.read && e.key == current.grid_key;
    });
    if (entry == grids.entries.end()) {
        auto grid = read_grid(grid_path);
        if (!grid) {
            set_aside(path, grid_path, grid.error());
            return std::nullopt;
        }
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
    if (!values_fit(*entry->grid, current.values.size())) return miss("selected_field_invalid");
    if (!entry->canonical) return miss("selected_field_grid_noncanonical");
    return SharedGridField{current.selector, std::move(current.units), entry->grid, std::move(current.values),
                           entry->projection};
}

}  // namespace vorlant_io::cache
