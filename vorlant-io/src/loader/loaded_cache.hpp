#pragma once
// The field loader's decoded cache (internal to vorlant-io; field_loader.hpp
// says what it keeps).
//
// Below the artifact directory of the file's fetch request (with the "f"
// form of the hour), loaded/ holds one record file per want and layout,
// named by them, and loaded/grids/ the coordinates of each grid once, named
// by the grid's key (an FNV-1a hash of its points). Both are record files
// (cache/record_file.hpp) tied to the SHA-256 of the file's bytes and to
// their own place. Payloads (the compact record form, vorlant_base/compact.hpp):
//
//   want file:  text  rules digest (rules_digest())
//               text  name (the want's key and the layout's)
//               u8    bytes per value (4 or 8)
//               bool  refused; then, when refused, the reason as an optional
//                     text; otherwise a u64 field count and per field:
//                       text units, option u8 moisture kind, u64 nx, u64 ny,
//                       text grid key (empty: no coordinates), option
//                       projection (compact_projection.hpp), option identity,
//                       u64 points key, option f64 isobaric level (Pa),
//                       list of values, u64 count of other
//                       windows and per window its identity and values
//               bool  duplicate noted; then, when noted, its text
//                     (MessageChoice::duplicate_text)
//   grid file:  u64 nx, u64 ny, list of f32 latitudes, list of f32 longitudes
//
// A file that is damaged, of another version or rules, or of other bytes or
// another place is never served: it is moved aside (".corrupt-" and the
// reason, quarantine_cache_paths: loaded_want_ or loaded_grid_ followed by
// read_error, decode_error, attestation_mismatch, schema_mismatch,
// source_mismatch, rules_mismatch, name_mismatch) and its want loaded and
// stored again.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorlant_io/field_loader.hpp"

namespace vorlant_io::detail {

// Where one file's wants are kept.
struct CachePlace {
    std::filesystem::path root;
    const FetchRequest* request = nullptr;
    std::string bytes_sha256;  // of the file's bytes
    // The value width and layout: "f32", "f64_x0-10_y5-20_values_one_grid-0123456789abcdef".
    std::string layout_name;
};

// The name of a layout: "f32" or "f64", then the window, "values" without
// coordinates, "one_grid" and the digest of the load's wants (each once):
// the grid a load on one grid takes is the one most of the messages of all
// its wants lie on, so its fields are those of that set of wants alone.
[[nodiscard]] std::string layout_name(std::size_t bytes_per_value, const LoadOptions& options,
                                      std::span<const FieldWant> wants);

// A want as the cache keeps it: its fields, or why it was refused, and
// the note of its element listed twice in the file.
template <class T>
struct CachedWant {
    std::vector<BasicLoadedField<T>> fields;
    std::optional<RefusedWant> refused;
    std::optional<std::string> duplicate;
};

// The grids of one file met while its wants are loaded or stored, so that
// fields on one grid read or write its file once. For one load.
struct CachedGrids {
    struct Entry {
        std::string key;
        std::shared_ptr<const vorlant_core::LatLonGrid> grid;
        bool written = false;
    };
    std::vector<Entry> entries;
};

[[nodiscard]] std::filesystem::path loaded_want_path(const CachePlace& place, const FieldWant& want);

// A verified hit, or nothing; the error reports only memory or descriptors
// running out. Values are read into lists of `run` when given.
template <class T>
[[nodiscard]] Result<std::optional<CachedWant<T>>, IoError> load_cached_want(const CachePlace& place,
                                                                            const FieldWant& want, CachedGrids& grids,
                                                                            RunDecoding* run);

template <class T>
[[nodiscard]] Result<void, IoError> store_cached_want(const CachePlace& place, const FieldWant& want,
                                                      const CachedWant<T>& cached, CachedGrids& grids);

}  // namespace vorlant_io::detail
