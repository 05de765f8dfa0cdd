/*
 * Replaces a file's contents by filling a temporary file beside the target and renaming it over
 * the target. Missing parent directories are made first; the temporary is then created under a
 * name of its own, written, synced and closed, and the rename comes last. Failures come back as
 * error codes, and a failure once the temporary exists also unlinks it.
 */
#include "vorlant_io/cache/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorlant_base/text.hpp"

namespace vorlant_io::cache {

namespace fs = std::filesystem;
using vorlant_base::fail;
using vorlant_base::Result;

namespace {

// The umask can only take bits away from these.
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;

// Tells apart temporaries that one process names within the same clock tick; only the uniqueness
// of the number matters, so relaxed order is enough.
std::atomic<std::uint64_t> g_temporary_counter{0};

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::uint64_t unix_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

bool names_directory(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void, std::error_code> write_and_sync(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked, so each round resumes at `done`: if 4 of 10
        // bytes were taken, the next call offers 6 from offset 4.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (n == 0) return fail(std::make_error_code(std::errc::io_error));
        done += static_cast<std::size_t>(n);
    }
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return fail(last_error());
    }
    return {};
}

}  // namespace

std::string file_name_or(const fs::path& path, std::string_view fallback) {
    std::string name = path.filename().string();
    for (std::size_t pos = 0; pos < name.size();) {
        char32_t c = 0;
        const std::size_t n = vorlant_base::decode_utf8(name, pos, c);
        if (n == 0) return std::string(fallback);
        pos += n;
    }
    return name.empty() ? std::string(fallback) : name;
}

Result<void, std::error_code> create_directories_private(const fs::path& dir) {
    if (dir.empty() || names_directory(dir)) return {};
    // The missing tail of the path, created from the top down.
    std::vector<fs::path> missing;
    // For a/b/c where only a exists this collects a/b/c, then a/b; the reverse walk below makes
    // a/b first, since mkdir creates one level only.
    for (fs::path p = dir; !p.empty() && !names_directory(p); p = p.parent_path()) {
        missing.push_back(p);
        // The root is its own parent, so without this the walk could go on for ever.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), kDirectoryMode) == 0) continue;
        // Another process may have made it meanwhile.
        if (errno == EEXIST && names_directory(*it)) continue;
        if (errno == EEXIST) return fail(std::make_error_code(std::errc::not_a_directory));
        return fail(last_error());
    }
    return {};
}

Result<void, std::error_code> replace_file_atomically(const fs::path& target, std::span<const std::uint8_t> bytes,
                                                      std::string_view fallback_name) {
    const fs::path parent = target.parent_path();
    if (auto made = create_directories_private(parent); !made) return made;
    const std::uint64_t n = g_temporary_counter.fetch_add(1, std::memory_order_relaxed);
    // The temporary shares the target's directory because rename does not work across file
    // systems.
    const fs::path temporary = parent / fmt::format(".{}.tmp-{}-{}-{}", file_name_or(target, fallback_name),
                                                    ::getpid(), unix_nanos(), n);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0) return fail(last_error());
    auto written = write_and_sync(fd, bytes);
    // close runs even after a failed write, whose error is kept; a close error counts only when
    // the write succeeded.
    if (::close(fd) != 0 && written) written = fail(last_error());
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    // The rename replaces the target in one step: a reader sees the old file
    // or the new one, and a failed rename leaves the old one in place.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        // Saved first, as unlink may overwrite errno.
        const auto error = last_error();
        ::unlink(temporary.c_str());
        return fail(error);
    }
    return {};
}

}  // namespace vorlant_io::cache
