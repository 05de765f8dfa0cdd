/*
 * Keeps decoded fields on disk so a later load can take them from there: one record file per want,
 * with the coordinate grids in files of their own that wants refer to by key. load_cached_want
 * opens and checks the want's record, decodes it, and fetches each grid it names through
 * read_grid. store_cached_want writes the grids first and then the want, in the same order of
 * values that the load reads. Both share a CachedGrids, which spares repeated reads and writes of
 * one grid. A missing or unusable record is a miss, given as an empty result, while failures from
 * open_record and write_record are returned as IoError.
 */
#include "loaded_cache.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <bit>

#include "vorlant_base/compact.hpp"
#include "vorlant_base/fnv.hpp"
#include "vorlant_io/cache/compact_projection.hpp"
#include "vorlant_io/cache/record_file.hpp"

namespace vorlant_io::detail {

namespace {

namespace fs = std::filesystem;
using cache::RecordFault;
using cache::RecordSource;
using vorlant_base::fail;
using vorlant_core::FieldIdentity;
using vorlant_core::LatLonGrid;
using Encoder = vorlant_base::compact::Writer;
using Decoder = vorlant_base::compact::Reader;
using Bytes = std::vector<std::uint8_t>;

// The version of both record kinds: how a payload is laid out. What a
// field is made by is the rules digest inside, which changes with every
// change of the chooser's tables and with the loader's version.
constexpr std::uint32_t kLoadedRecordVersion = 3;

fs::path loaded_dir(const fs::path& root, const FetchRequest& request) { return loaded_cache_dir(root, request); }

// With an empty root this gives the part of the path below the cache root, which is what goes into
// the record's source; callers put place.root in front to reach the file.
fs::path grid_path(const fs::path& root, const FetchRequest& request, std::string_view key) {
    return loaded_dir(root, request) / "grids" / fmt::format("{}.bin", key);
}

// The exact, unsanitized name, stored inside the payload: a want key "K" with the layout "f32"
// gives "K.f32".
std::string want_name(const CachePlace& place, const FieldWant& want) {
    return fmt::format("{}.{}", want.key(), place.layout_name);
}

// Ties a record to the digest of the bytes it was made from and to its own place in the cache, so
// a record copied to another name does not match. generic_string writes forward slashes on all
// platforms.
RecordSource source_of(const CachePlace& place, const fs::path& relative) {
    return RecordSource{place.bytes_sha256, relative.generic_string()};
}

// The name of a grid's file: FNV-1a (64 bits) over nx and ny as u64 and every
// latitude, then every longitude, as its f32 bit pattern widened to u64; 16
// lower-case hexadecimal digits.
std::string grid_key(const LatLonGrid& grid) {
    vorlant_base::Fnv1a64 h;
    h.add_le(grid.nx, 8);
    h.add_le(grid.ny, 8);
    for (const auto* list : {&grid.lat, &grid.lon}) {
        for (float v : *list) {
            h.add_le(std::bit_cast<std::uint32_t>(v), 4);
            // The bit pattern went in as four low bytes; these zeros complete the little-endian
            // u64. Leaving them out would change the names of the grid files.
            h.add_four_zero_bytes();
        }
    }
    return fmt::format("{:016x}", h.value());
}

// A key read from a payload becomes a file name, so only the form grid_key writes is accepted: 16
// characters, padded with zeros, digits and a to f. Upper case, dots and slashes are refused.
bool is_grid_key(std::string_view key) {
    return key.size() == 16 &&
           std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

template <class T>
constexpr std::uint8_t kWidth = sizeof(T);

// --- Reading ----------------------------------------------------------------------

// A record file checked but for its payload's form: nothing at the path, a
// record to read, or a miss (the file set aside first, under the reason).
struct Opened {
    // Empty both when there was no file and when the file was set aside; callers treat the two
    // alike.
    std::optional<cache::RecordFile> file;
};
// Only a failure of open_record itself becomes an error. A fault in the record moves the file out
// of the way and reports a miss, so the caller can load the want afresh and store it again.
Result<Opened, IoError> open_checked(const fs::path& path, const RecordSource& source, std::string_view what) {
    auto look = cache::open_record(path, kLoadedRecordVersion, source);
    if (!look) {
        return fail(cache::cache_error(
            vorlant_base::files::FileError{vorlant_base::files::FileError::Action::Read, path, look.error()}));
    }
    if (!look->present) return Opened{};
    std::optional<RecordFault> fault = look->fault;
    // The payload is tested only when there is no earlier fault, since it is then that look->file
    // can be relied on to hold a record.
    if (!fault && !look->file->payload_attested()) fault = RecordFault::Attestation;
    if (!fault) return Opened{std::move(look->file)};
    const auto tag = [&]() -> std::string_view {
        switch (*fault) {
            case RecordFault::Unreadable: return "read_error";
            case RecordFault::Undecodable: return "decode_error";
            case RecordFault::Attestation: return "attestation_mismatch";
            case RecordFault::OtherVersion: return "schema_mismatch";
            case RecordFault::ForeignSource: return "source_mismatch";
        }
        // Reached only if the value is none of the enumerators above; it gives the lambda a result
        // on that path too.
        return "decode_error";
    }();
    const std::vector<fs::path> paths{path};
    // A want file with RecordFault::OtherVersion is set aside as "loaded_want_schema_mismatch".
    cache::quarantine_cache_paths(paths, fmt::format("loaded_{}_{}", what, tag));
    return Opened{};
}

// For faults found after open_checked has passed the file, while its payload is decoded. The tag
// is the whole reason here, with nothing added to it.
void set_aside(const fs::path& path, std::string_view tag) {
    const std::vector<fs::path> paths{path};
    cache::quarantine_cache_paths(paths, tag);
}

// The grid file of `key`, read once per load.
Result<std::shared_ptr<const LatLonGrid>, IoError> read_grid(const CachePlace& place, std::string_view key,
                                                             CachedGrids& grids) {
    for (const CachedGrids::Entry& e : grids.entries) {
        if (e.key == key && e.grid) return e.grid;
    }
    // The relative path must be built just as store_cached_want builds it, because it is part of
    // the source the record is checked against.
    const fs::path relative = grid_path({}, *place.request, key);
    const fs::path path = place.root / relative;
    Opened opened = VORLANT_TRY(open_checked(path, source_of(place, relative), "grid"));
    if (!opened.file) return std::shared_ptr<const LatLonGrid>();
    Decoder d(opened.file->payload());
    // Each value is read only if the one before it was, so a payload that ends early leaves lon
    // empty and a single test covers all four reads. LatLonGrid::make can still refuse what was
    // decoded.
    const auto nx = d.fixed<std::uint64_t>();
    const auto ny = nx ? d.fixed<std::uint64_t>() : std::nullopt;
    auto lat = ny ? d.list<float>() : std::nullopt;
    auto lon = lat ? d.list<float>() : std::nullopt;
    std::optional<LatLonGrid> grid;
    if (lon) {
        if (auto made = LatLonGrid::make(*nx, *ny, *std::move(lat), *std::move(lon))) grid = *std::move(made);
    }
    if (!grid) {
        set_aside(path, "loaded_grid_decode_error");
        return std::shared_ptr<const LatLonGrid>();
    }
    auto shared = std::make_shared<LatLonGrid>(*std::move(grid));
    // Marked as written because it has just been read from its file, so a store that meets this
    // same grid object does not write it again.
    grids.entries.push_back({std::string(key), shared, true});
    return shared;
}

// The note of a want's element listed twice: a presence byte, then the
// text.
bool read_duplicate(Decoder& d, std::optional<std::string>& out) {
    const auto present = d.boolean();
    if (!present) return false;
    if (*present) {
        out = d.text();
        if (!out) return false;
    }
    return true;
}

template <class T>
bool read_values(Decoder& d, std::vector<T>& out, RunDecoding* run) {
    // Only float values can start from a list taken from the run; for double the run is ignored. A
    // null run is allowed and decodes into the vector as passed.
    if constexpr (std::is_same_v<T, float>) {
        if (run != nullptr) out = run->take_list(0);
    }
    return d.list_into(out);
}

}  // namespace

// Whatever changes the stored values for the same want must show up here, or two layouts would
// share one file. Four-byte values with a window of x 10 to 20 and y 5 to 9 and no coordinates
// give "f32_x10-20_y5-9_values".
std::string layout_name(std::size_t bytes_per_value, const LoadOptions& options, std::span<const FieldWant> wants) {
    std::string out = fmt::format("f{}", 8 * bytes_per_value);
    if (options.window) {
        const GridWindow& w = *options.window;
        out += fmt::format("_x{}-{}_y{}-{}", w.x0, w.x1, w.y0, w.y1);
    }
    if (!options.coordinates) out += "_values";
    if (options.one_grid) {
        // FNV-1a over the wants' keys, sorted: the choice of the grid does
        // not depend on the order they were asked in.
        std::vector<std::string> keys;
        for (const FieldWant& w : wants) keys.push_back(w.key());
        std::sort(keys.begin(), keys.end());
        // A want asked for twice counts once, so repeating it does not change the name.
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        vorlant_base::Fnv1a64 h;
        for (const std::string& k : keys) {
            // The length goes before the text so that the keys "ab", "c" and "a", "bc" do not feed
            // the hash the same bytes.
            h.add_le(k.size(), 8);
            h.add_bytes(k);
        }
        out += fmt::format("_one_grid-{:016x}", h.value());
    }
    return out;
}

// The file name is sanitized and may differ from want_name, so load_cached_want compares the full
// name held in the payload as well.
fs::path loaded_want_path(const CachePlace& place, const FieldWant& want) {
    return loaded_dir(place.root, *place.request) / fmt::format("{}.bin", cache::sanitize_component(want_name(place, want)));
}

// Returns an empty optional on a miss. The reads below must follow the order of the writes in
// store_cached_want; a change to one needs the same change in the other and a new
// kLoadedRecordVersion, or older files would be misread.
template <class T>
Result<std::optional<CachedWant<T>>, IoError> load_cached_want(const CachePlace& place, const FieldWant& want,
                                                               CachedGrids& grids, RunDecoding* run) {
    using Out = std::optional<CachedWant<T>>;
    const fs::path path = loaded_want_path(place, want);
    // The same path without the root. The digest can stay empty in this temporary place because
    // loaded_want_path does not use it.
    const fs::path relative = loaded_want_path(CachePlace{{}, place.request, {}, place.layout_name}, want);
    Opened opened = VORLANT_TRY(open_checked(path, source_of(place, relative), "want"));
    if (!opened.file) return Out();
    Decoder d(opened.file->payload());
    // Made by other rules (another chooser table or loader version): loaded
    // again.
    const auto rules = d.text();
    // The rules come first in the payload, so a record made by other rules is set aside under its
    // own reason before the rest is decoded.
    if (!rules || *rules != rules_digest()) {
        set_aside(path, "loaded_want_rules_mismatch");
        return Out();
    }
    const auto name = d.text();
    const auto width = name ? d.fixed<std::uint8_t>() : std::nullopt;
    const auto refused = width ? d.boolean() : std::nullopt;
    if (!refused) {
        set_aside(path, "loaded_want_decode_error");
        return Out();
    }
    // Catches two names that sanitize to the same file, and values of another width than T, before
    // they are taken for this want's.
    if (*name != want_name(place, want) || *width != kWidth<T>) {
        set_aside(path, "loaded_want_name_mismatch");
        return Out();
    }
    CachedWant<T> out;
    const auto damaged = [&] {
        set_aside(path, "loaded_want_decode_error");
        return Out();
    };
    // A refusal is cached too: such a record holds the reason and the duplicate note but no
    // fields.
    if (*refused) {
        // The reason: a presence byte, then the text.
        const auto present = d.boolean();
        if (!present) return damaged();
        std::optional<std::string> why;
        if (*present) {
            why = d.text();
            if (!why) return damaged();
        }
        out.refused = RefusedWant{want, std::move(why)};
        if (!read_duplicate(d, out.duplicate)) return damaged();
        return Out(std::move(out));
    }
    const auto count = d.fixed<std::uint64_t>();
    // A field takes at least one byte, so a count above what remains cannot be true: 10 fields
    // with 9 bytes left is damage, found before the loop starts.
    if (!count || *count > d.remaining()) return damaged();
    for (std::uint64_t i = 0; i < *count; ++i) {
        BasicLoadedField<T> f;
        f.want = want;
        auto units = d.text();
        const auto moisture = units ? d.option<std::uint8_t>() : std::nullopt;
        const auto nx = moisture ? d.fixed<std::uint64_t>() : std::nullopt;
        const auto ny = nx ? d.fixed<std::uint64_t>() : std::nullopt;
        auto key = ny ? d.text() : std::nullopt;
        const auto has_projection = key ? d.boolean() : std::nullopt;
        // The outer optional tells whether the read worked, the inner one whether the field has a
        // moisture kind. Only 0 and 1 may reach the cast to MoistureKind below.
        if (!has_projection || (*moisture && **moisture > 1)) return damaged();
        if (*has_projection) {
            f.projection = cache::decode_native_projection(d);
            if (!f.projection) return damaged();
        }
        auto identity = cache::decode_field_identity(d);
        const auto points_key = identity ? d.fixed<std::uint64_t>() : std::nullopt;
        const auto level = points_key ? d.option<double>() : std::nullopt;
        if (!level || !read_values(d, f.values, run)) return damaged();
        const auto others = d.fixed<std::uint64_t>();
        if (!others || *others > d.remaining()) return damaged();
        for (std::uint64_t k = 0; k < *others; ++k) {
            HeldWindow<T> w;
            auto other_identity = cache::decode_field_identity(d);
            // The field itself may be stored without an identity, but another window must have
            // one, so an absent identity counts as damage here.
            if (!other_identity || !*other_identity || !d.list_into(w.values)) return damaged();
            w.identity = **other_identity;
            f.other_windows.push_back(std::move(w));
        }
        f.units = *std::move(units);
        if (*moisture) f.moisture = static_cast<vorlant_core::MoistureKind>(**moisture);
        f.identity = *std::move(identity);
        f.points_key = *points_key;
        f.level_pa = *level;
        // An empty key stands for a grid stored without coordinates. Only its nx and ny are
        // rebuilt, in a new object for this field that is not added to grids.
        if (key->empty()) {
            f.grid = std::make_shared<LatLonGrid>(LatLonGrid{{}, {}, static_cast<std::size_t>(*nx),
                                                                   static_cast<std::size_t>(*ny)});
        } else {
            if (!is_grid_key(*key)) return damaged();
            f.grid = VORLANT_TRY(read_grid(place, *key, grids));
            // Its grid gone or damaged: the want is loaded again, and stored
            // with its grid.
            if (!f.grid) return Out();
            // The want repeats the grid's size so that the two files can be checked against each
            // other.
            if (f.grid->nx != *nx || f.grid->ny != *ny) return damaged();
        }
        // A grid of 3 by 2 needs exactly 6 values in the field and in each of its other windows;
        // any other length is damage.
        const std::size_t points = static_cast<std::size_t>(*nx) * static_cast<std::size_t>(*ny);
        const bool fits = f.values.size() == points &&
                          std::all_of(f.other_windows.begin(), f.other_windows.end(),
                                      [&](const HeldWindow<T>& w) { return w.values.size() == points; });
        if (!fits) return damaged();
        out.fields.push_back(std::move(f));
    }
    if (!read_duplicate(d, out.duplicate)) return damaged();
    return Out(std::move(out));
}

// Each field must have a grid, since the pointer is followed without a test. A failed write ends
// the store at once with an error; grids written by then stay on disk, and the want file is not
// written.
template <class T>
Result<void, IoError> store_cached_want(const CachePlace& place, const FieldWant& want, const CachedWant<T>& cached,
                                        CachedGrids& grids) {
    // Nothing is kept that could not be tied to its bytes.
    if (place.bytes_sha256.empty()) return {};
    // The grids first: a want file never names a grid file not yet written.
    std::vector<std::string> keys;
    for (const BasicLoadedField<T>& f : cached.fields) {
        if (f.grid->lat.empty()) {
            // keys runs parallel to cached.fields and is read by index below, so a field without
            // coordinates still adds an entry, an empty one.
            keys.emplace_back();
            continue;
        }
        // Grids are matched by pointer, so fields sharing one grid object hash its coordinates
        // once. The entry holds the shared pointer, which keeps that address from being reused by
        // another grid.
        auto known = std::find_if(grids.entries.begin(), grids.entries.end(),
                                  [&](const CachedGrids::Entry& e) { return e.grid == f.grid; });
        if (known == grids.entries.end()) {
            grids.entries.push_back({grid_key(*f.grid), f.grid, false});
            // find_if gave end(), and push_back may have moved the entries, so the iterator is set
            // anew to the entry just added.
            known = grids.entries.end() - 1;
        }
        if (!known->written) {
            const fs::path relative = grid_path({}, *place.request, known->key);
            const RecordSource source = source_of(place, relative);
            // If the file there already has the right version and source in its head, it is kept
            // and not written again, which also serves an equal grid held by another object.
            if (!cache::record_head_matches(place.root / relative, kLoadedRecordVersion, source)) {
                // The buffer starts with room for the record's head, and the payload is encoded
                // after it, so one buffer goes to write_record.
                Encoder e{Bytes(cache::record_head_size(source))};
                // A point costs 8 bytes, a four-byte latitude and a four-byte longitude: 100
                // points need 800 beside the fixed part.
                e.reserve(cache::record_head_size(source) + 32 + 8 * f.grid->lat.size());
                e.fixed<std::uint64_t>(f.grid->nx);
                e.fixed<std::uint64_t>(f.grid->ny);
                e.list(f.grid->lat);
                e.list(f.grid->lon);
                auto written = cache::write_record(place.root / relative, kLoadedRecordVersion, source, std::move(e).take());
                if (!written) return fail(cache::cache_error(written.error()));
            }
            // Set only after a match or a finished write; a failed write returns earlier, so a
            // later store with the same grids tries again.
            known->written = true;
        }
        keys.push_back(known->key);
    }
    const fs::path relative = loaded_want_path(CachePlace{{}, place.request, {}, place.layout_name}, want);
    const RecordSource source = source_of(place, relative);
    // An estimate used only to reserve memory; it does not limit the payload. A float field of
    // 1000 values without other windows adds 256 + 4000 bytes.
    std::size_t size = cache::record_head_size(source) + 256;
    for (const BasicLoadedField<T>& f : cached.fields) {
        size += 256 + sizeof(T) * f.values.size();
        for (const HeldWindow<T>& w : f.other_windows) size += 128 + sizeof(T) * w.values.size();
    }
    Encoder e{Bytes(cache::record_head_size(source))};
    e.reserve(size);
    e.text(rules_digest());
    e.text(want_name(place, want));
    e.fixed<std::uint8_t>(kWidth<T>);
    e.boolean(cached.refused.has_value());
    // When a refusal is set, only its reason is written and the fields are left out, matching the
    // early return in load_cached_want.
    if (cached.refused) {
        e.boolean(cached.refused->why.has_value());
        if (cached.refused->why) e.text(*cached.refused->why);
    } else {
        e.fixed<std::uint64_t>(cached.fields.size());
        for (std::size_t i = 0; i < cached.fields.size(); ++i) {
            const BasicLoadedField<T>& f = cached.fields[i];
            e.text(f.units);
            std::optional<std::uint8_t> moisture;
            if (f.moisture) moisture = static_cast<std::uint8_t>(*f.moisture);
            e.option(moisture);
            e.fixed<std::uint64_t>(f.grid->nx);
            e.fixed<std::uint64_t>(f.grid->ny);
            e.text(keys[i]);
            e.boolean(f.projection.has_value());
            if (f.projection) cache::encode_native_projection(e, *f.projection);
            cache::encode_field_identity(e, f.identity);
            e.fixed<std::uint64_t>(f.points_key);
            e.option(f.level_pa);
            e.list(f.values);
            e.fixed<std::uint64_t>(f.other_windows.size());
            for (const HeldWindow<T>& w : f.other_windows) {
                cache::encode_field_identity(e, w.identity);
                e.list(w.values);
            }
        }
    }
    // Written last after both branches, where the load expects it for refused and loaded wants
    // alike.
    e.boolean(cached.duplicate.has_value());
    if (cached.duplicate) e.text(*cached.duplicate);
    auto written = cache::write_record(place.root / relative, kLoadedRecordVersion, source, std::move(e).take());
    if (!written) return fail(cache::cache_error(written.error()));
    return {};
}

// The template bodies are in this source file, so float and double are instantiated here for
// callers elsewhere; another value type would need its own lines.
template Result<std::optional<CachedWant<float>>, IoError> load_cached_want<float>(const CachePlace&,
                                                                                   const FieldWant&, CachedGrids&,
                                                                                   RunDecoding*);
template Result<std::optional<CachedWant<double>>, IoError> load_cached_want<double>(const CachePlace&,
                                                                                     const FieldWant&, CachedGrids&,
                                                                                     RunDecoding*);
template Result<void, IoError> store_cached_want<float>(const CachePlace&, const FieldWant&,
                                                        const CachedWant<float>&, CachedGrids&);
template Result<void, IoError> store_cached_want<double>(const CachePlace&, const FieldWant&,
                                                         const CachedWant<double>&, CachedGrids&);

}  // namespace vorlant_io::detail

namespace vorlant_io {

// Want files lie directly in this directory and grid files in "grids" below it. The forecast hour
// is part of the path, so wants of different hours do not share grid files.
std::filesystem::path loaded_cache_dir(const std::filesystem::path& cache_root, const FetchRequest& request) {
    return cache::artifact_cache_dir_with_forecast_component(
               cache_root, request, cache::forecast_hour_component(request.request.forecast_hour)) /
           "loaded";
}

}  // namespace vorlant_io
