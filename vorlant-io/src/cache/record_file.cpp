/*
 * Writes and reads record files, each a head followed by a payload; the head holds a version, the
 * payload's length and digest, and the digest and place of the source it was made from.
 * write_record fills the head into room left at the front of the caller's buffer and replaces the
 * file in one step. open_record loads the file and compares the head with the expected source, but
 * leaves hashing the payload to payload_attested. record_head_matches answers from the head alone.
 * The writer, read_head and record_head_size must agree on one layout.
 */
#include "vorlant_io/cache/record_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "files.hpp"
#include "verified_bytes.hpp"
#include "vorlant_base/compact.hpp"

namespace vorlant_io::cache {

namespace {

using vorlant_base::fail;

// A SHA-256 digest is 32 bytes, written as 64 hex digits. record_head_size relies on this to know
// the head's size before the payload is hashed.
constexpr std::size_t kDigestLength = 64;
// Enough for every head this system writes: its texts are two digests and a
// path below the cache root.
constexpr std::size_t kMostHeadBytes = 64 * 1024;

// Relaxed order is enough, since no other data is published through this count.
std::atomic<std::uint64_t> g_record_digests_taken{0};

// The texts are views into the bytes given to read_head and must not outlive them. payload_at and
// payload_count stay 0 unless the whole file was asked for.
struct Head {
    std::uint32_t version = 0;
    std::uint64_t payload_len = 0;
    std::string_view payload_sha256;
    std::string_view bytes_sha256;
    std::string_view place;
    std::size_t payload_at = 0;
    std::uint64_t payload_count = 0;
};

// A text of the head, seen in place (not copied); nothing when the bytes
// cannot hold it or it is not UTF-8.
std::optional<std::string_view> head_text(std::span<const std::uint8_t> bytes, vorlant_base::compact::Reader& in) {
    // Taken before text() moves the reader, and stepping over the 8-byte length. For the first
    // text the reader stands at 4 + 8 = 12, so its characters start at 20.
    const std::size_t at = in.position() + 8;
    const auto text = in.text();
    if (!text) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data() + at), text->size());
}

// The head of a record: nothing when the bytes are not one. With
// `whole_file`, the payload count must also be there and the bytes must hold
// that many payload bytes.
std::optional<Head> read_head(std::span<const std::uint8_t> bytes, bool whole_file) {
    vorlant_base::compact::Reader in(bytes);
    Head h;
    const auto version = in.fixed<std::uint32_t>();
    // Each read is tried only if the one before it succeeded, so testing the last value covers the
    // whole chain.
    const auto payload_len = version ? in.fixed<std::uint64_t>() : std::nullopt;
    if (!payload_len) return std::nullopt;
    h.version = *version;
    h.payload_len = *payload_len;
    const auto payload_sha256 = head_text(bytes, in);
    const auto bytes_sha256 = payload_sha256 ? head_text(bytes, in) : std::nullopt;
    const auto place = bytes_sha256 ? head_text(bytes, in) : std::nullopt;
    if (!place) return std::nullopt;
    h.payload_sha256 = *payload_sha256;
    h.bytes_sha256 = *bytes_sha256;
    h.place = *place;
    if (!whole_file) return h;
    const auto count = in.fixed<std::uint64_t>();
    // The count is compared with what remains, not added to a position, so a huge value cannot
    // wrap around.
    if (!count || *count > in.remaining()) return std::nullopt;
    h.payload_count = *count;
    h.payload_at = in.position();
    return h;
}

// Needs a head read with whole_file, as payload_count is otherwise 0. The version is tested first,
// so a record of another version is reported as such whatever else differs.
std::optional<RecordFault> head_fault(const Head& h, std::uint32_t version, const RecordSource& source) {
    if (h.version != version) return RecordFault::OtherVersion;
    if (h.payload_len != h.payload_count) return RecordFault::Attestation;
    if (h.bytes_sha256 != source.bytes_sha256 || h.place != source.place) return RecordFault::ForeignSource;
    return std::nullopt;
}

}  // namespace

struct RecordFile::Opened {
    detail::OpenedFile file;
};

// Lets open_record, a free function, build a RecordFile and set its payload.
struct RecordOpener {
    static RecordFile make() { return RecordFile(); }
    static RecordFile::Opened& opened(RecordFile& f) { return *f.opened_; }
    static void set_payload(RecordFile& f, std::span<const std::uint8_t> payload, std::string_view digest) {
        f.payload_ = payload;
        f.payload_sha256_ = std::string(digest);
    }
};

// The special members are defined here because destroying the unique_ptr needs the complete Opened
// type.
RecordFile::RecordFile() : opened_(std::make_unique<Opened>()) {}
RecordFile::RecordFile(RecordFile&&) noexcept = default;
RecordFile& RecordFile::operator=(RecordFile&&) noexcept = default;
RecordFile::~RecordFile() = default;

// A moved-from RecordFile holds no Opened, so this must not be called on one.
std::span<const std::uint8_t> RecordFile::bytes() const noexcept { return opened_->file.bytes; }

// A digest remembered from an earlier check of the same file and part costs no hashing and is not
// counted; a fresh hash is counted whether it matches or not.
bool RecordFile::payload_attested() const {
    const detail::DigestCheck check = detail::check_sha256(opened_->file, payload_, payload_sha256_);
    if (check != detail::DigestCheck::Remembered) g_record_digests_taken.fetch_add(1, std::memory_order_relaxed);
    return check != detail::DigestCheck::Mismatch;
}

// For root /c and path /c/a/b the place is "a/b", so records stay valid when the whole cache
// moves. If no relative form exists, the path itself is used.
RecordSource record_source(const fs::path& cache_root, const fs::path& path, std::string bytes_sha256) {
    fs::path relative = path.lexically_relative(cache_root);
    if (relative.empty()) relative = path;
    return RecordSource{std::move(bytes_sha256), relative.generic_string()};
}

std::string fetched_bytes_sha256(const CachedFetchResult& fetched) {
    const FetchedBytes& bytes = fetched.result.bytes;
    if (!bytes.known_sha256().empty()) return bytes.known_sha256();
    if (!is_local_archive_source(fetched.result.source)) return sha256_hex(bytes);
    // The bytes stay in the archive file, which the user keeps (a link to it
    // is followed).
    detail::OpenedFile archive;
    // An empty digest stands for failure: open_record then reports no record, and write_record
    // writes none.
    if (!detail::open_file(fetched.bytes_path, archive, detail::FollowLinks::Yes)) return {};
    return detail::whole_sha256(archive);
}

vorlant_base::Result<RecordLook, std::error_code> open_record(const fs::path& path, std::uint32_t version,
                                                              const RecordSource& source) {
    struct stat st{};
    if (source.bytes_sha256.empty() || ::lstat(path.c_str(), &st) != 0) return RecordLook{};
    RecordLook look;
    look.present = true;
    RecordFile record = RecordOpener::make();
    detail::OpenedFile& file = RecordOpener::opened(record).file;
    if (auto opened = detail::open_file(path, file); !opened) {
        // A shortage of memory or descriptors, or a file cut short during the read, says nothing
        // lasting about the record, so it is returned as an error. Other failures, such as a
        // denied permission, become the Unreadable fault.
        if (detail::out_of_resources(opened.error()) || opened.error() == detail::cut_short_error()) {
            return fail(opened.error());
        }
        look.fault = RecordFault::Unreadable;
        return look;
    }
    const std::span<const std::uint8_t> bytes = file.bytes;
    const auto head = read_head(bytes, true);
    if (!head) {
        look.fault = RecordFault::Undecodable;
    } else {
        // The payload is set even when the head has a fault, so the caller must look at `fault`
        // before using it.
        look.fault = head_fault(*head, version, source);
        RecordOpener::set_payload(record, bytes.subspan(head->payload_at, static_cast<std::size_t>(head->payload_count)),
                                  head->payload_sha256);
    }
    // The move hands over only the pointer to Opened, so the payload span still points at the same
    // block.
    look.file.emplace(std::move(record));
    return look;
}

bool record_head_matches(const fs::path& path, std::uint32_t version, const RecordSource& source) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then turns away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    std::vector<std::uint8_t> head;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        head.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMostHeadBytes));
        std::size_t done = 0;
        while (done < head.size()) {
            const ssize_t n = ::pread(fd, head.data() + done, head.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            // On an error or early end, only the bytes that arrived are kept, and read_head
            // rejects them if the head is incomplete.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        head.resize(done);
    }
    ::close(fd);
    // The payload may lie beyond the bytes read, so the count is not checked here. A match says
    // nothing about the payload.
    const auto h = read_head(head, false);
    return h && h->version == version && h->bytes_sha256 == source.bytes_sha256 && h->place == source.place;
}

// With a 64-character source digest and a 10-character place this is 4 + 8 + 72 + 72 + 18 + 8 =
// 182.
std::size_t record_head_size(const RecordSource& source) noexcept {
    return 4 + 8 + (8 + kDigestLength) + (8 + source.bytes_sha256.size()) + (8 + source.place.size()) + 8;
}

// The buffer must start with record_head_size(source) spare bytes, followed by the payload; this
// avoids a second copy of the payload.
vorlant_base::Result<void, vorlant_base::files::FileError> write_record(const fs::path& path, std::uint32_t version,
                                                                       const RecordSource& source,
                                                                       std::vector<std::uint8_t> buffer) {
    if (source.bytes_sha256.empty()) return {};
    const std::size_t head_size = record_head_size(source);
    // A shorter buffer would make the subspan below run past its end. One of exactly this size
    // holds an empty payload.
    if (buffer.size() < head_size) {
        return fail(vorlant_base::files::FileError{vorlant_base::files::FileError::Action::Write, path,
                                                   std::make_error_code(std::errc::invalid_argument)});
    }
    const std::span<const std::uint8_t> payload = std::span<const std::uint8_t>(buffer).subspan(head_size);
    vorlant_base::compact::Writer head;
    head.reserve(head_size);
    head.fixed(version);
    head.fixed<std::uint64_t>(payload.size());
    head.text(sha256_hex(payload));
    head.text(source.bytes_sha256);
    head.text(source.place);
    // The same length as above, now standing directly before the payload; head_fault compares the
    // two.
    head.fixed<std::uint64_t>(payload.size());
    const std::vector<std::uint8_t> head_bytes = std::move(head).take();
    // Copies exactly head_size bytes, so a change to the fields above must also be made in
    // record_head_size.
    std::memcpy(buffer.data(), head_bytes.data(), head_size);
    return vorlant_base::files::replace_file_atomically(path, buffer);
}

namespace detail {

std::uint64_t record_digests_taken() noexcept { return g_record_digests_taken.load(std::memory_order_relaxed); }

}  // namespace detail

}  // namespace vorlant_io::cache
