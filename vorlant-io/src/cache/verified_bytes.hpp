#pragma once
// Cache files opened for reading and the digests a process has checked.
//
// A cache file is opened without following a symbolic link and without
// blocking (a FIFO or a device planted in the cache is refused at once, not
// waited on), and only a regular file is read.
//
// Hashing a file of hundreds of megabytes on every hit costs more than the
// rest of the hit; a process remembers the digest it has checked for each
// file, by the file's identity (device, inode, size, modification and change
// times), and hashes again only a file whose identity it has not seen with
// that digest. Any write to a file, any replacement of it and any change of
// its times gives it another identity (the change time cannot be set back),
// so a file changed on disk is always hashed again.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "vorlant_base/result.hpp"
#include "vorlant_io/fetched_bytes.hpp"

namespace vorlant_io::cache::detail {

// A file is remembered only when its last change lies at least this long
// before the load began: file systems stamp times at a coarse granularity (up
// to two seconds on some), and a file changed again within the same tick
// would keep its identity.
inline constexpr std::chrono::seconds kSettledAfter{2};

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    explicit FileIdentity(const struct stat& st)
        : device(st.st_dev), inode(st.st_ino), size(st.st_size), modified(st.st_mtim), changed(st.st_ctim) {}

    friend bool operator==(const FileIdentity& a, const FileIdentity& b) noexcept {
        const auto same = [](const timespec& x, const timespec& y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
        return a.device == b.device && a.inode == b.inode && a.size == b.size && same(a.modified, b.modified) &&
               same(a.changed, b.changed);
    }
};

enum class FollowLinks : bool { No, Yes };

// A regular file, open and read whole into memory of its own. The bytes are
// copied by positioned reads rather than mapped: another program may cut a
// cache file short in place, and a mapped page past the new end would end
// the process with SIGBUS wherever it is touched (in the digest check or in a
// decoder); a read notices the short file and fails instead, and a copy once
// made stays whole whatever happens to the file.
struct OpenedFile {
    int fd = -1;
    FetchedBytes bytes;
    // When opened; replaced by the file's identity after the read when it
    // changed meanwhile.
    std::optional<FileIdentity> identity;
    std::chrono::system_clock::time_point opened_at;

    OpenedFile() = default;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&&) = delete;
    ~OpenedFile();
};

// Opens and reads `path` whole: never through a symbolic link unless
// `follow` says so; anything but a regular file is refused with "Invalid
// argument"; a file that ends before the size it had when opened fails with
// cut_short_error().
[[nodiscard]] vorlant_base::Result<void, std::error_code> open_file(const std::filesystem::path& path, OpenedFile& out,
                                                                    FollowLinks follow = FollowLinks::No);
// The same file open with the same refusals but not read: `out` holds the
// descriptor and the file's identity (its size when opened), for a reader
// that takes the bytes through reads of its own.
[[nodiscard]] vorlant_base::Result<void, std::error_code> open_unmapped(const std::filesystem::path& path,
                                                                        OpenedFile& out,
                                                                        FollowLinks follow = FollowLinks::No);
// The second half of open_file: reads the file `open_unmapped` opened, as
// many bytes as it had then.
[[nodiscard]] vorlant_base::Result<void, std::error_code> read_opened(OpenedFile& file);

// "the file was cut short while it was read": a file that shrank between its
// open and the end of its read.
[[nodiscard]] std::error_code cut_short_error() noexcept;

// Failures that say nothing about a file (the process or the machine ran out
// of something).
[[nodiscard]] bool out_of_resources(const std::error_code& error) noexcept;

enum class DigestCheck { Remembered, Hashed, Mismatch };

// Whether `part` (bytes of the opened file, or all of them) has the SHA-256
// `expected`: remembered from an earlier check of the same unchanged file,
// or hashed now (and remembered when the file has settled).
[[nodiscard]] DigestCheck check_sha256(const OpenedFile& file, std::span<const std::uint8_t> part,
                                       std::string_view expected);

// Whether the whole opened file, whose digest `digest` was checked, was found
// at `path` to be the model file its fetch entry asks for: remembered with
// the digest, for as long as the file keeps its identity.
[[nodiscard]] bool content_confirmed(const OpenedFile& file, std::string_view digest,
                                     const std::filesystem::path& path);
// Remembers that verdict; only for a file whose digest is remembered (which
// it is once settled).
void remember_content(const OpenedFile& file, std::string_view digest, const std::filesystem::path& path);

// The SHA-256 of the whole opened file: remembered, or hashed now.
[[nodiscard]] std::string whole_sha256(const OpenedFile& file);

// How many times this process has hashed the bytes of a fetch-cache entry on
// a load.
[[nodiscard]] std::uint64_t fetch_digests_taken() noexcept;
// How many times a load has read an entry's message headers to see that its
// bytes are the model file asked for (remembered like the digest, with the
// entry's path).
[[nodiscard]] std::uint64_t fetch_content_checks() noexcept;

}  // namespace vorlant_io::cache::detail
