#pragma once
// Decode cache files: one decoded record per file, kept beside the fetched
// model file so that the next run reads it instead of decoding again, as long
// as it is the record of the same fetched bytes.
//
// A cache file is a record file of version 8 (vorlant_io/cache/record_file.hpp):
// the payload's SHA-256, the SHA-256 of the fetched bytes the record was
// decoded from and the file's place below the cache root head the payload
// (the record in the compact record form).
//
// A load fails only when memory or descriptors run out: a file that is not a
// record of version 8 whose length and digest match its payload, whose source
// and place are those asked for, and whose payload reads as the record is
// moved aside as "{name}.corrupt-{reason}-{pid}-{unix ns}" and the load
// misses, so that the caller decodes again. Reasons:
//
//   read_error                    not a regular file (a symbolic link, a
//                                 FIFO, a directory ...) or not readable
//   schema_mismatch               a record of another version, or one of the
//                                 older forms (version 1 or 2)
//   payload_attestation_mismatch  the length or digest does not match
//   source_mismatch               decoded from other bytes, or the record of
//                                 another place
//   payload_decode_error          a valid record whose payload is no record
//   decode_error                  anything else
//
// The payload type T provides, found by argument-dependent lookup,
//   std::vector<std::uint8_t> encode_payload(const T&, std::size_t head_room);
//   bool decode_payload(std::span<const std::uint8_t>, T&);
// (records.hpp does so for the surface and pressure records).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorlant_io/cache/record_file.hpp"
#include "vorlant_products/common/error.hpp"

namespace vorlant_products::cache {

using common::ProductsError;
using vorlant_base::Result;
using vorlant_io::cache::RecordSource;

// 4 since the decodes choose their messages by the one chooser
// (message_choice.hpp) and the windowed records keep their grid's key: a
// record of version 3 may hold a message it sets aside. 5 since the surface
// record keeps what its messages state they are (the product its maps are
// titled with), the chooser sets perturbed members aside, and the winds of
// a rotated latitude/longitude grid are turned east and north under a
// geographic projection (wind_assembly.hpp): a record of version 4 may hold
// a member, or such winds along the grid's axes. 6 since the windowed
// records keep the product each window was read as (a member, a mean ...),
// which their maps are titled with. 7 since the pressure record keeps the
// frame of its winds, each level turned into the first level's: a record of
// version 6 or before may hold levels in different frames and says in which
// frame none of them is. 8 since the records of a local AIFS archive hold a
// mixing ratio, converted from the archive's specific humidity, and its
// surface record says it holds member 0 of a file of members. 9 joins the
// two eights written apart (each a version 8 lacking the other's change):
// a record of 8 or before is decoded again.
inline constexpr std::uint32_t kDecodeCacheSchemaVersion = 9;

// A decode cache file and what the record in it is tied to.
struct DecodeCacheFile {
    std::filesystem::path path;
    RecordSource source;
};

// The decode cache file at `path` (below `cache_root`) of a fetched file,
// tied to the fetched bytes and to the path. The bytes' digest is taken only
// when the cache is used (else the source is left empty, and so it is when
// the digest cannot be taken: nothing is then read or stored): a fetch-cache
// hit or store has it already; a local archive is hashed once per process.
[[nodiscard]] DecodeCacheFile decode_cache_file(const std::filesystem::path& cache_root, std::filesystem::path path,
                                                const vorlant_io::cache::CachedFetchResult& fetched, bool use_cache);

namespace detail {
// Reads the file's payload through `read` when the record checks out; true
// for a hit. A file that fails a check is quarantined (false).
[[nodiscard]] Result<bool, ProductsError> load_envelope(
    const std::filesystem::path& path, const RecordSource& source,
    const std::function<bool(std::span<const std::uint8_t>)>& read);
// `buffer` holds record_head_size(source) bytes of room and then the
// payload; the head is filled in and the whole buffer written atomically.
[[nodiscard]] Result<void, ProductsError> store_envelope(const std::filesystem::path& path, const RecordSource& source,
                                                         std::vector<std::uint8_t> buffer);
}  // namespace detail

// A hit (the record of `source`), a miss (absent), or the error of memory or
// descriptors running out.
template <class T>
[[nodiscard]] Result<std::optional<T>, ProductsError> load_tamsel(const std::filesystem::path& path,
                                                                  const RecordSource& source) {
    T record;
    const bool hit = VORLANT_TRY(detail::load_envelope(path, source, [&](std::span<const std::uint8_t> payload) {
        T read;
        if (!decode_payload(payload, read)) return false;
        record = std::move(read);
        return true;
    }));
    if (!hit) return std::optional<T>();
    return std::optional<T>(std::move(record));
}

// Writes the record of `source` in a fresh file (creating missing
// directories); the error of directory creation or of the atomic write,
// naming the path.
template <class T>
[[nodiscard]] Result<void, ProductsError> store_tamsel(const std::filesystem::path& path, const T& record,
                                                       const RecordSource& source) {
    return detail::store_envelope(path, source,
                                  encode_payload(record, vorlant_io::cache::record_head_size(source)));
}

// Moves a file aside under its quarantine name in the same directory, or
// deletes it when it cannot be moved. Does nothing when nothing is there;
// never fails.
void quarantine_cache_file(const std::filesystem::path& path, std::string_view reason_tag);

}  // namespace vorlant_products::cache
