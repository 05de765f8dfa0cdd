#pragma once
// Decode cache files: one decoded record per file, kept beside the fetched
// model file so that the next run reads it instead of decoding again.
//
// File layout (integers little-endian), the version-3 envelope:
//
//   offset   size  content
//   0        4     u32 schema version, 3
//   4        8     u64 payload byte count
//   12       8     u64 length of the digest text (64)
//   20       64    SHA-256 of the payload, lower-case hexadecimal
//   84       8     u64 payload byte count again
//   92       m     the payload: the record in the compact record form
//
// A load never fails on content: a file that is not a version-3 envelope
// whose length and digest match its payload and whose payload reads as the
// record is moved aside as "{name}.corrupt-{reason}-{pid}-{unix ns}" and the
// load misses, so that the caller decodes again. Reasons:
//
//   schema_mismatch               an envelope of another version (version 2
//                                 records lack the grid-relative winds flag
//                                 of the projection), or a file in the older
//                                 header-and-record form
//   payload_attestation_mismatch  the length or digest does not match
//   payload_decode_error          a valid envelope whose payload is no record
//   decode_error                  anything else (a bare record included)
//
// Older forms without a digest are never served: a damaged or planted file
// would otherwise become grid data.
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

#include "vorlant_products/common/error.hpp"

namespace vorlant_products::cache {

using common::ProductsError;
using vorlant_base::Result;

inline constexpr std::uint32_t kDecodeCacheSchemaVersion = 3;
// Bytes before the payload in a file written by this system.
inline constexpr std::size_t kEnvelopeHeadBytes = 4 + 8 + 8 + 64 + 8;

namespace detail {
// Reads the file's payload through `read` when the envelope checks out;
// true for a hit. A file that fails a check is quarantined (false).
[[nodiscard]] Result<bool, ProductsError> load_envelope(
    const std::filesystem::path& path, const std::function<bool(std::span<const std::uint8_t>)>& read);
// `buffer` holds kEnvelopeHeadBytes of room and then the payload; the head is
// filled in and the whole buffer written atomically.
[[nodiscard]] Result<void, ProductsError> store_envelope(const std::filesystem::path& path,
                                                         std::vector<std::uint8_t> buffer);
}  // namespace detail

// A hit (the record), a miss (absent), or the error of reading a file that
// exists.
template <class T>
[[nodiscard]] Result<std::optional<T>, ProductsError> load_tamsel(const std::filesystem::path& path) {
    T record;
    const bool hit = VORLANT_TRY(detail::load_envelope(path, [&](std::span<const std::uint8_t> payload) {
        T read;
        if (!decode_payload(payload, read)) return false;
        record = std::move(read);
        return true;
    }));
    if (!hit) return std::optional<T>();
    return std::optional<T>(std::move(record));
}

// Writes the record in a fresh envelope (creating missing directories);
// the error of directory creation or of the atomic write.
template <class T>
[[nodiscard]] Result<void, ProductsError> store_tamsel(const std::filesystem::path& path, const T& record) {
    return detail::store_envelope(path, encode_payload(record, kEnvelopeHeadBytes));
}

// Moves a file aside under its quarantine name in the same directory, or
// deletes it when it cannot be moved. Does nothing when nothing is there;
// never fails.
void quarantine_cache_file(const std::filesystem::path& path, std::string_view reason_tag);

}  // namespace vorlant_products::cache
