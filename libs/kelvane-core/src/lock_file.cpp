#include "kelvane_core/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace kelvane_core::files {

namespace fs = std::filesystem;
using vorlant_base::fail;

namespace {

// A release between opening and locking makes the locked file a former one;
// the attempt then starts again, a bounded number of times.
constexpr int kReopenLimit = 64;
constexpr std::size_t kTextLimit = 4096;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

NotTaken failed(std::error_code error) { return NotTaken{NotTaken::Reason::Failed, error}; }

std::string read_text(int fd) {
    std::string text;
    char buffer[512];
    while (text.size() < kTextLimit) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

bool write_text(int fd, std::string_view text) {
    if (::ftruncate(fd, 0) != 0) return false;
    off_t at = 0;
    while (!text.empty()) {
        const ssize_t n = ::pwrite(fd, text.data(), text.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    return true;
}

// A descriptor closed at the end of its scope unless handed on.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// Opens the lock file for writing, creating it (rw-r--r-- less the umask:
// nothing created is writable by others); another user's file is opened for
// reading, which is all a kernel lock needs. Never follows a symlink,
// never blocks on a FIFO. -1 with errno set on failure; `writable` false
// with EACCES then means a file that exists but may not be read.
int open_lock(const fs::path& path, bool& writable) {
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (;;) {
        writable = true;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
        if (fd < 0 && errno == EINTR) continue;
        if (fd >= 0 || errno != EACCES) return fd;
        writable = false;
        fd = ::open(path.c_str(), O_RDONLY | kFlags);
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0 && errno == ENOENT) {
            // Missing, and not ours to create: the directory refuses.
            writable = true;
            errno = EACCES;
        }
        return fd;
    }
}

}  // namespace

std::chrono::system_clock::time_point modification_time(const struct ::timespec& stamp) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
}

vorlant_base::Result<LockFile, NotTaken> LockFile::try_take(const fs::path& path, std::string_view owner_line,
                                                            const HeldByOlderVersion& held_by_older) {
    for (int attempt = 0; attempt < kReopenLimit; ++attempt) {
        bool writable = true;
        Descriptor fd{open_lock(path, writable)};
        if (fd.fd < 0) {
            // A symlink (O_NOFOLLOW), a directory, a file nobody may read.
            if (errno == ELOOP || errno == EISDIR || errno == ENXIO || (errno == EACCES && !writable))
                return fail(NotTaken{NotTaken::Reason::Unusable, last_error()});
            return fail(failed(last_error()));
        }
        struct stat mine {};
        if (::fstat(fd.fd, &mine) != 0) return fail(failed(last_error()));
        if (!S_ISREG(mine.st_mode))
            return fail(NotTaken{NotTaken::Reason::Unusable, std::make_error_code(std::errc::invalid_argument)});
        int locked = 0;
        while ((locked = ::flock(fd.fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            if (errno == EWOULDBLOCK) return fail(NotTaken{NotTaken::Reason::Held, {}});
            return fail(failed(last_error()));
        }
        // The lock is ours only while the path still names the file locked:
        // its holder may have removed it between the opening and the lock.
        struct stat at_path {};
        if (::lstat(path.c_str(), &at_path) != 0 || !same_file(mine, at_path)) continue;
        // As it is now, under the lock: its creator may have written meanwhile.
        if (::fstat(fd.fd, &mine) != 0) return fail(failed(last_error()));
        if (mine.st_size > 0 && held_by_older) {
            const std::string text = read_text(fd.fd);
            if (held_by_older(UnlockedLockFile{text, modification_time(mine.st_mtim)}))
                return fail(NotTaken{NotTaken::Reason::Held, {}});
        }
        // A failed write keeps the file; the kernel lock goes with the descriptor.
        if (writable && !owner_line.empty() && !write_text(fd.fd, owner_line)) return fail(failed(last_error()));
        return LockFile(path, fd.release());
    }
    return fail(NotTaken{NotTaken::Reason::Held, {}});
}

LockFile::LockFile(LockFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LockFile::~LockFile() { release(); }

void LockFile::release() noexcept {
    if (fd_ < 0) return;
    // Removed while the lock is still held, so that a taker who opened the
    // file meanwhile finds it gone from the path and starts again. A file
    // that is no longer ours at the path (a process of an older version put
    // its own there) stays.
    struct stat mine {};
    struct stat at_path {};
    if (::fstat(fd_, &mine) == 0 && ::lstat(path_.c_str(), &at_path) == 0 && same_file(mine, at_path))
        ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

void LockFile::touch() const noexcept {
    if (fd_ >= 0) ::futimens(fd_, nullptr);
}

bool remove_unusable_lock_path(const fs::path& path, std::chrono::nanoseconds older_than) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    bool removed = false;
    int locked = 0;
    while ((locked = ::flock(dir_fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat st {};
    if (locked == 0 && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        const auto modified = modification_time(st.st_mtim);
        const auto now = std::chrono::system_clock::now();
        if (modified <= now && now - modified > older_than)
            removed = ::unlink(path.c_str()) == 0 || (errno == EISDIR && ::rmdir(path.c_str()) == 0);
    }
    ::close(dir_fd);
    return removed;
}

}  // namespace kelvane_core::files
