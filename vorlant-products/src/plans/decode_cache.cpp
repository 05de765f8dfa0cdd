#include "vorlant_products/plans/decode_cache.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <tbb/task_group.h>

#include "vorlant_base/compact.hpp"
#include "vorlant_io/cache/atomic_file.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"

namespace vorlant_products::cache {

namespace fs = std::filesystem;
using vorlant_base::fail;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// A read-only view of a whole regular file. Opening never blocks (a FIFO
// planted in the cache is refused, not waited on).
class MappedFile {
public:
    static Result<MappedFile, ProductsError> open(const fs::path& path) {
        using vorlant_base::files::FileError;
        const auto failed = [&](std::error_code error) {
            return fail(ProductsError(FileError{FileError::Action::Read, path, error}));
        };
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return failed(last_error());
        MappedFile file;
        file.fd_ = fd;
        struct stat st{};
        if (::fstat(fd, &st) != 0) return failed(last_error());
        if (!S_ISREG(st.st_mode)) return failed(std::make_error_code(std::errc::invalid_argument));
        file.size_ = static_cast<std::size_t>(st.st_size);
        if (file.size_ > 0) {
            void* at = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (at == MAP_FAILED) return failed(last_error());
            file.data_ = static_cast<const std::uint8_t*>(at);
        }
        return file;
    }
    MappedFile(MappedFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile() {
        if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_, data_ ? size_ : 0}; }

private:
    MappedFile() = default;
    int fd_ = -1;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

struct Envelope {
    std::uint32_t schema_version = 0;
    std::uint64_t payload_len = 0;
    std::string_view digest;
    std::span<const std::uint8_t> payload;
};

// The envelope's fields, or nothing when the bytes are not one: fewer than
// 20 bytes, a digest text cut short or not UTF-8, a payload count that the
// remaining bytes cannot hold. Bytes after the payload are ignored.
std::optional<Envelope> parse_envelope(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 20) return std::nullopt;
    vorlant_base::compact::Reader in(bytes);
    Envelope e;
    e.schema_version = *in.fixed<std::uint32_t>();
    e.payload_len = *in.fixed<std::uint64_t>();
    const std::size_t digest_at = in.position() + 8;
    const auto digest = in.text();
    if (!digest) return std::nullopt;
    e.digest = std::string_view(reinterpret_cast<const char*>(bytes.data() + digest_at), digest->size());
    const auto count = in.fixed<std::uint64_t>();
    if (!count || *count > in.remaining()) return std::nullopt;
    e.payload = bytes.subspan(in.position(), static_cast<std::size_t>(*count));
    return e;
}

}  // namespace

namespace detail {

Result<bool, ProductsError> load_envelope(const fs::path& path,
                                          const std::function<bool(std::span<const std::uint8_t>)>& read) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    const MappedFile file = VORLANT_TRY(MappedFile::open(path));
    const std::span<const std::uint8_t> bytes = file.bytes();
    const auto miss = [&](std::string_view tag) {
        quarantine_cache_file(path, tag);
        return false;
    };

    const auto envelope = parse_envelope(bytes);
    if (!envelope) {
        // The older header-and-record form carries no digest; it is set aside
        // as a version this system no longer reads, everything else as
        // undecodable.
        if (bytes.size() >= 4 && read(bytes.subspan(4))) return miss("schema_mismatch");
        return miss("decode_error");
    }
    if (envelope->schema_version != kDecodeCacheSchemaVersion) return miss("schema_mismatch");
    if (envelope->payload_len != envelope->payload.size()) return miss("payload_attestation_mismatch");
    // The digest is taken while the record is read: the reader checks every
    // count against the bytes it has, so reading unverified bytes is safe,
    // and a record whose digest then fails is dropped.
    std::string digest;
    tbb::task_group hashing;
    hashing.run([&] { digest = vorlant_io::cache::sha256_hex(envelope->payload); });
    const bool readable = read(envelope->payload);
    hashing.wait();
    if (digest != envelope->digest) return miss("payload_attestation_mismatch");
    if (!readable) return miss("payload_decode_error");
    return true;
}

Result<void, ProductsError> store_envelope(const fs::path& path, std::vector<std::uint8_t> buffer) {
    const std::span<const std::uint8_t> payload = std::span<const std::uint8_t>(buffer).subspan(kEnvelopeHeadBytes);
    const std::string digest = vorlant_io::cache::sha256_hex(payload);
    vorlant_base::compact::Writer head;
    head.reserve(kEnvelopeHeadBytes);
    head.fixed(kDecodeCacheSchemaVersion);
    head.fixed<std::uint64_t>(payload.size());
    head.text(digest);
    head.fixed<std::uint64_t>(payload.size());
    const std::vector<std::uint8_t> head_bytes = std::move(head).take();
    std::memcpy(buffer.data(), head_bytes.data(), kEnvelopeHeadBytes);
    if (auto made = vorlant_io::cache::create_directories_private(path.parent_path()); !made) {
        return fail(ProductsError(made.error()));
    }
    if (auto written = vorlant_io::cache::replace_file_atomically(path, buffer); !written) {
        return fail(ProductsError(written.error()));
    }
    return {};
}

}  // namespace detail

void quarantine_cache_file(const fs::path& path, std::string_view reason_tag) {
    const fs::path paths[] = {path};
    vorlant_io::cache::quarantine_cache_paths(paths, reason_tag);
}

}  // namespace vorlant_products::cache
