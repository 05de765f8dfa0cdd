#include "verified_bytes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "vorlant_io/cache/fetch_cache.hpp"

namespace vorlant_io::cache::detail {

namespace fs = std::filesystem;
using vorlant_base::fail;
using vorlant_base::Result;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::chrono::system_clock::time_point time_of(const timespec& t) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                        std::chrono::nanoseconds(t.tv_nsec)));
}

// The digests this process has checked, by the identity of the file and the
// part of it (offset and length) that was hashed; for a fetch-cache entry's
// bytes also the entry path at which they were found to be the model file the
// entry asks for. The path belongs to that verdict: an entry's path names its
// request (run, hour, product, ... or URL), while one file may lie in two
// entries (a hard link).
struct Checked {
    FileIdentity file;
    std::size_t offset = 0;
    std::size_t length = 0;
    std::string digest;
    std::optional<fs::path> content_at;
};

class VerifiedFiles {
public:
    [[nodiscard]] std::optional<std::string> digest_of(const FileIdentity& file, std::size_t offset,
                                                       std::size_t length) {
        const std::lock_guard lock(mutex_);
        const Checked* c = find(file, offset, length);
        if (c == nullptr) return std::nullopt;
        return c->digest;
    }
    [[nodiscard]] bool confirms_content(const FileIdentity& file, std::size_t length, std::string_view digest,
                                        const fs::path& path) {
        const std::lock_guard lock(mutex_);
        const Checked* c = find(file, 0, length);
        return c != nullptr && c->digest == digest && c->content_at == path;
    }
    void remember(Checked checked) {
        const std::lock_guard lock(mutex_);
        // A long-lived process that loads very many files starts over now and
        // then, hashing some of them once more.
        if (known_.size() >= kMostRemembered) known_.clear();
        const std::pair key{checked.file.device, checked.file.inode};
        known_.insert_or_assign(key, std::move(checked));
    }
    // Only for a file whose digest is remembered (which it is once settled).
    void remember_content(const FileIdentity& file, std::size_t length, std::string_view digest,
                          const fs::path& path) {
        const std::lock_guard lock(mutex_);
        Checked* c = find(file, 0, length);
        if (c != nullptr && c->digest == digest) c->content_at = path;
    }

private:
    Checked* find(const FileIdentity& file, std::size_t offset, std::size_t length) {
        const auto it = known_.find({file.device, file.inode});
        if (it == known_.end()) return nullptr;
        Checked& c = it->second;
        if (!(c.file == file) || c.offset != offset || c.length != length) return nullptr;
        return &c;
    }

    static constexpr std::size_t kMostRemembered = 16384;
    std::mutex mutex_;
    std::map<std::pair<dev_t, ino_t>, Checked> known_;
};

// Never destroyed: loads on other threads may still run while the process exits.
VerifiedFiles& verified_files() {
    static auto* const files = new VerifiedFiles;
    return *files;
}

// The most one positioned read asks for (Linux moves at most this much per call).
constexpr std::size_t kMostPerRead = 0x7ffff000;

class ReadErrorCategory final : public std::error_category {
public:
    [[nodiscard]] const char* name() const noexcept override { return "vorlant cache file"; }
    [[nodiscard]] std::string message(int) const override { return "the file was cut short while it was read"; }
};

// Where `part` lies in the file's bytes.
std::pair<std::size_t, std::size_t> place_of(const OpenedFile& file, std::span<const std::uint8_t> part) {
    if (part.empty()) return {0, 0};
    return {static_cast<std::size_t>(part.data() - file.bytes.data()), part.size()};
}

// Remembers the digest of `part` when the file has settled and is still the
// file that was read.
void remember_when_settled(const OpenedFile& file, std::span<const std::uint8_t> part, std::string digest) {
    const FileIdentity& id = *file.identity;
    const auto last_change = std::max(time_of(id.modified), time_of(id.changed));
    struct stat now{};
    if (last_change + kSettledAfter <= file.opened_at && ::fstat(file.fd, &now) == 0 && FileIdentity(now) == id) {
        const auto [offset, length] = place_of(file, part);
        verified_files().remember(Checked{id, offset, length, std::move(digest), std::nullopt});
    }
}

}  // namespace

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      bytes(std::move(other.bytes)),
      identity(std::move(other.identity)),
      opened_at(other.opened_at) {}

OpenedFile::~OpenedFile() {
    if (fd >= 0) ::close(fd);
}

const std::error_category& read_error_category() noexcept {
    static const ReadErrorCategory category;
    return category;
}

std::error_code cut_short_error() noexcept { return {1, read_error_category()}; }

bool out_of_resources(const std::error_code& error) noexcept {
    const int e = error.value();
    return error.category() == std::generic_category() && (e == ENOMEM || e == EMFILE || e == ENFILE || e == EAGAIN);
}

Result<void, std::error_code> open_unmapped(const fs::path& path, OpenedFile& out, FollowLinks follow) {
    out.opened_at = std::chrono::system_clock::now();
    const int no_follow = follow == FollowLinks::Yes ? 0 : O_NOFOLLOW;
    out.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | no_follow);
    if (out.fd < 0) return fail(last_error());
    struct stat st{};
    if (::fstat(out.fd, &st) != 0) return fail(last_error());
    if (!S_ISREG(st.st_mode)) return fail(std::make_error_code(std::errc::invalid_argument));
    out.identity.emplace(st);
    return {};
}

Result<void, std::error_code> read_opened(OpenedFile& file) {
    const auto length = static_cast<std::size_t>(file.identity->size);
    if (length == 0) return {};
    std::shared_ptr<std::uint8_t[]> block;
    try {
        block = std::make_shared_for_overwrite<std::uint8_t[]>(length);
    } catch (const std::bad_alloc&) {
        return fail(std::make_error_code(std::errc::not_enough_memory));
    }
    for (std::size_t done = 0; done < length;) {
        const ssize_t got = ::pread(file.fd, block.get() + done, std::min(length - done, kMostPerRead),
                                    static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (got == 0) return fail(cut_short_error());
        done += static_cast<std::size_t>(got);
    }
    // Written while it was read, the copy may hold parts of two contents: it
    // then takes the file's new identity, under which no digest is
    // remembered, so that its own bytes are hashed.
    struct stat after{};
    if (::fstat(file.fd, &after) == 0 && !(FileIdentity(after) == *file.identity)) file.identity.emplace(after);
    const std::span<const std::uint8_t> bytes{block.get(), length};
    file.bytes = FetchedBytes::view(std::move(block), bytes);
    return {};
}

Result<void, std::error_code> open_file(const fs::path& path, OpenedFile& out, FollowLinks follow) {
    VORLANT_TRY(open_unmapped(path, out, follow));
    return read_opened(out);
}

DigestCheck check_sha256(const OpenedFile& file, std::span<const std::uint8_t> part, std::string_view expected) {
    const auto [offset, length] = place_of(file, part);
    if (verified_files().digest_of(*file.identity, offset, length) == expected) return DigestCheck::Remembered;
    std::string digest = sha256_hex(part);
    if (digest != expected) return DigestCheck::Mismatch;
    remember_when_settled(file, part, std::move(digest));
    return DigestCheck::Hashed;
}

bool content_confirmed(const OpenedFile& file, std::string_view digest, const fs::path& path) {
    return verified_files().confirms_content(*file.identity, file.bytes.size(), digest, path);
}

void remember_content(const OpenedFile& file, std::string_view digest, const fs::path& path) {
    verified_files().remember_content(*file.identity, file.bytes.size(), digest, path);
}

std::string whole_sha256(const OpenedFile& file) {
    if (auto known = verified_files().digest_of(*file.identity, 0, file.bytes.size())) return *std::move(known);
    std::string digest = sha256_hex(file.bytes);
    remember_when_settled(file, file.bytes, digest);
    return digest;
}

}  // namespace vorlant_io::cache::detail
