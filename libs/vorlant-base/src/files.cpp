#include "vorlant_base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

}  // namespace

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
    const std::uint64_t n = g_temporary_counter.fetch_add(1, std::memory_order_relaxed);
    fs::path temporary = parent / fmt::format(".{}.tmp-{}-{}-{}", file_name_or(target, options.fallback_name),
                                              ::getpid(), unix_nanos(), n);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0) return fail(FileError{FileError::Action::Write, target, last_error()});
    return ReplacingFile(target, std::move(temporary), fd);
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
    // never touched.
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
