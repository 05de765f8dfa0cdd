#include "vorlant_base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorlant_base/fnv.hpp"
#include "vorlant_base/text.hpp"

namespace vorlant_base::files {

namespace fs = std::filesystem;

namespace {

// The umask can only take bits away from these.
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;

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

// When this library was loaded: the temporaries of a process that is gone
// and that were last written before it are abandoned.
const std::uint64_t g_loaded_unix_ns = unix_nanos();

// The longest file name a directory takes (NAME_MAX of POSIX systems).
constexpr std::size_t kNameMax = NAME_MAX;

// The name part of a temporary: the target's name, or, when the whole
// temporary name would not fit a directory entry, as much of it as fits (cut
// on a character boundary) and "~" with the FNV-1a hash of the whole name,
// so that two long names sharing a beginning still differ.
std::string temporary_stem(std::string name, std::size_t suffix_len) {
    if (1 + name.size() + suffix_len <= kNameMax) return name;
    Fnv1a64 h;
    h.add_bytes(name);
    const std::string tag = fmt::format("~{:016x}", h.value());
    const std::size_t room = kNameMax - 1 - suffix_len - tag.size();
    std::size_t keep = 0;
    for (std::size_t pos = 0; pos < name.size();) {
        char32_t c = 0;
        const std::size_t n = decode_utf8(name, pos, c);
        if (n == 0 || pos + n > room) break;
        pos += n;
        keep = pos;
    }
    name.resize(keep);
    return name + tag;
}

// The process id of a temporary's name ".{stem}.tmp-{pid}-{time}" or
// ".{stem}.tmp-{pid}-{time}-{n}" (written by this library and its earlier
// versions); absent for any other name.
std::optional<pid_t> temporary_owner(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') return std::nullopt;
    const std::size_t tag = name.rfind(".tmp-");
    if (tag == std::string_view::npos || tag == 0) return std::nullopt;
    std::string_view rest = name.substr(tag + 5);
    std::uint64_t numbers[3] = {0, 0, 0};
    std::size_t count = 0;
    while (!rest.empty() && count < 3) {
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), numbers[count]);
        if (ec != std::errc() || end == rest.data()) return std::nullopt;
        ++count;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        if (rest.empty()) break;
        if (rest.front() != '-') return std::nullopt;
        rest.remove_prefix(1);
        if (rest.empty()) return std::nullopt;
    }
    if (!rest.empty() || count < 2 || numbers[0] == 0 || numbers[0] > static_cast<std::uint64_t>(INT_MAX)) {
        return std::nullopt;
    }
    return static_cast<pid_t>(numbers[0]);
}

// Whether no process of that id exists (one that exists under another user
// counts as alive).
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The directories this process has already swept; the first temporary it
// writes into a directory sweeps that directory.
bool first_visit(const fs::path& dir) {
    static std::mutex m;
    static std::set<std::string> seen;
    try {
        const std::lock_guard lock(m);
        if (seen.size() >= 4096) seen.clear();  // a bound; a directory swept twice costs one listing
        return seen.insert(dir.empty() ? std::string(".") : dir.native()).second;
    } catch (...) {
        return false;
    }
}

// What stands at a target that is neither a regular file nor a link, in the
// words of a refusal to write there.
class NotRegularCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "vorlant_base::files::not_regular"; }
    std::string message(int type) const override {
        switch (static_cast<mode_t>(type)) {
            case S_IFIFO: return "it is a FIFO, not a regular file";
            case S_IFSOCK: return "it is a socket, not a regular file";
            case S_IFCHR: return "it is a character device, not a regular file";
            case S_IFBLK: return "it is a block device, not a regular file";
            default: return "it is not a regular file";
        }
    }
};

const NotRegularCategory g_not_regular;

// Why nothing may be written at `target`: the rename that puts a new file in
// place replaces whatever entry stands there, and a FIFO, a socket or a
// device node someone named as an output is not ours to replace (as root,
// renaming over /dev/full replaces the machine's device). A directory is
// refused with the system's own words, as the rename would refuse it. A
// link is replaced, never followed, so it is no reason; nor is a target
// that is not there. `existing` receives what lstat found.
std::optional<std::error_code> refusal_of_target(const fs::path& target, struct stat& existing) {
    if (::lstat(target.c_str(), &existing) != 0) {
        existing = {};
        return std::nullopt;
    }
    const mode_t type = existing.st_mode & S_IFMT;
    if (type == S_IFREG || type == S_IFLNK) return std::nullopt;
    if (type == S_IFDIR) return std::make_error_code(std::errc::is_a_directory);
    return std::error_code(static_cast<int>(type), g_not_regular);
}

}  // namespace

std::size_t sweep_abandoned_temporaries(const fs::path& dir, std::uint64_t written_before_unix_ns) {
    const fs::path where = dir.empty() ? fs::path(".") : dir;
    DIR* d = ::opendir(where.c_str());
    if (d == nullptr) return 0;
    const pid_t self = ::getpid();
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(d)) {
        const std::string_view name(entry->d_name);
        const auto owner = temporary_owner(name);
        if (!owner || *owner == self || !process_gone(*owner)) continue;
        struct stat st{};
        if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto written = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        if (written < 0 || static_cast<std::uint64_t>(written) >= written_before_unix_ns) continue;
        if (::unlinkat(::dirfd(d), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

std::string FileError::message() const {
    std::string_view what = "write";
    if (action == Action::Read) what = "read";
    if (action == Action::CreateDirectory) what = "create directory";
    return fmt::format("failed to {} {}: {}", what, path.string(), error.message());
}

std::string file_name_or(const fs::path& path, std::string_view fallback) {
    std::string name = path.filename().string();
    for (std::size_t pos = 0; pos < name.size();) {
        char32_t c = 0;
        const std::size_t n = decode_utf8(name, pos, c);
        if (n == 0) return std::string(fallback);
        pos += n;
    }
    return name.empty() ? std::string(fallback) : name;
}

Result<void, FileError> create_directories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(FileError{FileError::Action::CreateDirectory, dir, ec});
    return {};
}

Result<void, FileError> create_directories_private(const fs::path& dir) {
    if (dir.empty() || names_directory(dir)) return {};
    // The missing tail of the path, created from the top down.
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty() && !names_directory(p); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), kDirectoryMode) == 0) continue;
        // Another process may have made it meanwhile.
        if (errno == EEXIST && names_directory(*it)) continue;
        const std::error_code error =
            errno == EEXIST ? std::make_error_code(std::errc::not_a_directory) : last_error();
        return fail(FileError{FileError::Action::CreateDirectory, *it, error});
    }
    return {};
}

ReplacingFile::ReplacingFile(fs::path target, fs::path temporary, int fd) noexcept
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::move(other.temporary_)), fd_(std::exchange(other.fd_, -1)) {}

ReplacingFile::~ReplacingFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(temporary_.c_str());
}

FileError ReplacingFile::failed(std::error_code error) {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temporary_.c_str());
        fd_ = -1;
    }
    return FileError{FileError::Action::Write, target_, error};
}

Result<ReplacingFile, FileError> ReplacingFile::create(const fs::path& target, ReplaceOptions options) {
    const fs::path parent = target.parent_path();
    if (options.create_parent) VORLANT_TRY(create_directories_private(parent));
    struct stat existing{};
    if (const auto refused = refusal_of_target(target, existing)) {
        return fail(FileError{FileError::Action::Write, target, *refused});
    }
    if (first_visit(parent)) (void)sweep_abandoned_temporaries(parent, g_loaded_unix_ns);
    const std::uint64_t n = g_temporary_counter.fetch_add(1, std::memory_order_relaxed);
    const std::string suffix = fmt::format(".tmp-{}-{}-{}", ::getpid(), unix_nanos(), n);
    fs::path temporary =
        parent / ("." + temporary_stem(file_name_or(target, options.fallback_name), suffix.size()) + suffix);
    // A file replaced keeps its permissions (a private 0600 file stays
    // private); a new one, or one in place of a link, gets rw-r--r-- less
    // the umask.
    const bool replaces_file = S_ISREG(existing.st_mode);
    const mode_t mode = replaces_file ? (existing.st_mode & 0777) : kFileMode;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(FileError{FileError::Action::Write, target, last_error()});
    ReplacingFile file(target, std::move(temporary), fd);
    if (replaces_file && ::fchmod(fd, mode) != 0) return fail(file.failed(last_error()));
    return file;
}

Result<void, FileError> ReplacingFile::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return fail(FileError{FileError::Action::Write, target_, std::make_error_code(std::errc::bad_file_descriptor)});
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(failed(last_error()));
        }
        if (n == 0) return fail(failed(std::make_error_code(std::errc::io_error)));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void, FileError> ReplacingFile::commit() && {
    if (fd_ < 0) return fail(FileError{FileError::Action::Write, target_, std::make_error_code(std::errc::bad_file_descriptor)});
    while (::fsync(fd_) != 0) {
        if (errno != EINTR) return fail(failed(last_error()));
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) {
        const auto error = last_error();
        ::unlink(temporary_.c_str());
        return fail(FileError{FileError::Action::Write, target_, error});
    }
    // The rename replaces the target in one step: a reader sees the old file
    // or the new one, and a failed rename leaves the old one in place. A
    // symbolic link at the target is itself replaced: what it points to is
    // never touched. What stands at the target is looked at again, as it may
    // have changed while the file was written.
    struct stat existing{};
    if (const auto refused = refusal_of_target(target_, existing)) {
        ::unlink(temporary_.c_str());
        return fail(FileError{FileError::Action::Write, target_, *refused});
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const auto error = last_error();
        ::unlink(temporary_.c_str());
        return fail(FileError{FileError::Action::Write, target_, error});
    }
    return {};
}

Result<void, FileError> replace_file_atomically(const fs::path& target, std::span<const std::uint8_t> bytes,
                                                ReplaceOptions options) {
    ReplacingFile file = VORLANT_TRY(ReplacingFile::create(target, options));
    VORLANT_TRY(file.write(bytes));
    return std::move(file).commit();
}

}  // namespace vorlant_base::files
