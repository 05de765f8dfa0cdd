#pragma once
// Record files: what every cache keeps that it made from fetched bytes (the
// decoded field and grid files, the decode caches of the plans). A record is
// tied to the bytes it came from and to its own place, and attested by the
// digest of its payload, so that a damaged record, a record made from other
// bytes (another hour's, a file fetched again) or another record of the same
// bytes copied or linked into its place is never served.
//
// File layout (integers little-endian, a text is a u64 byte count and its
// UTF-8 bytes):
//
//   u32   version of the record kind
//   u64   payload byte count
//   text  SHA-256 of the payload (64 lower-case hexadecimal digits)
//   text  SHA-256 of the source bytes (64 lower-case hexadecimal digits)
//   text  place: the record's path below the cache root, '/'-separated
//   u64   payload byte count again
//   ...   the payload
//
// A record file is opened without following a symbolic link and without
// blocking: anything but a regular file is refused at once. Checking the
// payload's digest costs one pass over it per process while the file stays
// unchanged (the digest checked is remembered by the file's identity).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorlant_base/files.hpp"
#include "vorlant_base/result.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"

namespace vorlant_io::cache {

// What a record is tied to. A record is never stored or served without the
// digest of its source: with none (the bytes could not be read) the caches
// are simply not used.
struct RecordSource {
    std::string bytes_sha256;  // of the fetched bytes it was made from
    std::string place;         // its path below the cache root, '/'-separated

    friend bool operator==(const RecordSource&, const RecordSource&) = default;
};

// The source of the record at `path` below `cache_root` made from bytes with
// the SHA-256 `bytes_sha256`.
[[nodiscard]] RecordSource record_source(const fs::path& cache_root, const fs::path& path, std::string bytes_sha256);

// The SHA-256 of the bytes a fetch delivered: the digest the fetch cache
// checked or took as it stored them, else taken now; for the local-archive
// sources (whose bytes stay in the archive file) the archive file's, hashed
// once per process while the file stays unchanged. Empty when the archive
// file cannot be read.
[[nodiscard]] std::string fetched_bytes_sha256(const CachedFetchResult& fetched);

// Why a record file is not served.
enum class RecordFault {
    Unreadable,     // not a regular file (a symbolic link, a FIFO, a directory ...) or not readable
    Undecodable,    // no record head: too short, a text or count the bytes cannot hold
    OtherVersion,   // a record of another version
    Attestation,    // the payload's length or digest does not match the head
    ForeignSource,  // made from other bytes, or another record's place
};

// A record file opened and read whole into memory of its own.
class RecordFile {
public:
    RecordFile(RecordFile&&) noexcept;
    RecordFile& operator=(RecordFile&&) noexcept;
    ~RecordFile();

    // The whole file.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept;
    // The payload (empty unless the head was read).
    [[nodiscard]] std::span<const std::uint8_t> payload() const noexcept { return payload_; }
    // Whether the payload has the digest its head records: remembered from an
    // earlier check of the same unchanged file in this process, or hashed now.
    [[nodiscard]] bool payload_attested() const;

private:
    friend struct RecordOpener;
    struct Opened;
    RecordFile();
    std::unique_ptr<Opened> opened_;
    std::span<const std::uint8_t> payload_;
    std::string payload_sha256_;
};

// What open_record found at a path.
struct RecordLook {
    bool present = false;              // false: nothing at the path (a plain miss)
    std::optional<RecordFault> fault;  // why it is not served, when it is not
    std::optional<RecordFile> file;    // the file, when it could be read (a fault may still be set)
};

// Opens the record at `path` and checks its head against `version` and
// `source` (a source without a digest finds nothing), in this order: a regular file (Unreadable), a record head
// (Undecodable), the version (OtherVersion), the two payload counts
// (Attestation), the source digest and place (ForeignSource). The payload's
// digest is left to payload_attested, so that a caller may read the payload
// meanwhile. The error is a failure that says nothing about the file (memory
// or descriptors running out) or a file cut short while it was read (another
// program changing it in place).
[[nodiscard]] vorlant_base::Result<RecordLook, std::error_code> open_record(const fs::path& path, std::uint32_t version,
                                                                            const RecordSource& source);

// Whether a record file of `version` and `source` is at `path` (its head
// alone is read): what a store that keeps existing files may keep.
[[nodiscard]] bool record_head_matches(const fs::path& path, std::uint32_t version, const RecordSource& source);

// The bytes a record of `source` holds before its payload.
[[nodiscard]] std::size_t record_head_size(const RecordSource& source) noexcept;

// Writes a record: `buffer` holds record_head_size(source) bytes of room and
// then the payload; the head is filled in and the file replaced atomically
// (replace_file_atomically, missing directories created). Nothing is written
// for a source without a digest.
[[nodiscard]] vorlant_base::Result<void, vorlant_base::files::FileError> write_record(const fs::path& path,
                                                                                     std::uint32_t version,
                                                                                     const RecordSource& source,
                                                                                     std::vector<std::uint8_t> buffer);

namespace detail {
// How many times this process has hashed a record's payload.
[[nodiscard]] std::uint64_t record_digests_taken() noexcept;
}  // namespace detail

}  // namespace vorlant_io::cache
