#pragma once
// Files and directories as every cache, image and published document of the
// system leaves them: a file is replaced in one rename, never seen half
// written and never written through whatever stands at its path (a symbolic
// link planted there is replaced, not followed; a FIFO, socket, device node
// or directory there is refused and left as it is); nothing created is writable
// by the group or by others, whatever the process's umask, and a file
// replaced keeps the permissions it had. Every error names the path it
// concerns.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "vorlant_base/result.hpp"

namespace vorlant_base::files {

// An operating-system error of a file operation and the path it concerned.
struct FileError {
    enum class Action : std::uint8_t { Read, Write, CreateDirectory };
    Action action = Action::Write;
    std::filesystem::path path;
    std::error_code error;

    // "failed to read {path}: {error}", "failed to write {path}: {error}" or
    // "failed to create directory {path}: {error}", the error in the
    // operating system's words.
    [[nodiscard]] std::string message() const;

    friend bool operator==(const FileError&, const FileError&) = default;
};

// Creates `dir` and every missing ancestor, each new directory with the mode
// rwxr-xr-x less the umask. An existing directory (or a link to one) is left
// as it is; an existing file in the way fails with "Not a directory". The
// error names the directory that could not be made.
[[nodiscard]] Result<void, FileError> create_directories_private(const std::filesystem::path& dir);

// std::filesystem::create_directories (new directories rwxrwxrwx less the
// umask), the error naming the directory.
[[nodiscard]] Result<void, FileError> create_directories(const std::filesystem::path& dir);

struct ReplaceOptions {
    // The name of the temporary file when the target's final component is
    // missing or not UTF-8.
    std::string_view fallback_name = "cache";
    // Whether a missing parent directory is created (else the write fails).
    bool create_parent = true;
};

// A file written beside its target that takes the target's place when
// committed. It is a hidden sibling ".{name}.tmp-{pid}-{unix ns}-{n}" (n
// counts the temporary files of this process, so two writers of one target
// never share a temporary file); when that would not fit a directory entry
// (a target name longer than about 210 bytes), {name} is the beginning of
// the name and "~" with a hash of the whole of it. It is created
// exclusively with the permissions of the regular file it replaces, else
// rw-r--r-- less the umask. Committing flushes it to stable storage and
// renames it over the target: a regular file or a symbolic link at the
// target is replaced, never written through. Anything else there (a FIFO,
// a socket, a device node, a directory) is refused, when the file is
// created and again when it is committed, and kept: "failed to write
// {path}: it is a FIFO, not a regular file" (a socket, a character device,
// a block device), or the system's "Is a directory". A file dropped
// uncommitted, or whose write or commit failed, is removed and the target
// is untouched. Errors name the target (or the directory that could not be
// made).
//
// The first temporary this process writes into a directory sweeps the
// directory of the temporaries abandoned there by processes that are gone
// (sweep_abandoned_temporaries, written before this library was loaded).
class ReplacingFile {
public:
    [[nodiscard]] static Result<ReplacingFile, FileError> create(const std::filesystem::path& target,
                                                                 ReplaceOptions options = {});
    ReplacingFile(ReplacingFile&& other) noexcept;
    ReplacingFile& operator=(ReplacingFile&&) = delete;
    ~ReplacingFile();

    [[nodiscard]] Result<void, FileError> write(std::span<const std::uint8_t> bytes);
    [[nodiscard]] Result<void, FileError> commit() &&;

private:
    ReplacingFile(std::filesystem::path target, std::filesystem::path temporary, int fd) noexcept;
    [[nodiscard]] FileError failed(std::error_code error);
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
};

// `bytes` in place of the target, as a ReplacingFile written in one piece.
[[nodiscard]] Result<void, FileError> replace_file_atomically(const std::filesystem::path& target,
                                                             std::span<const std::uint8_t> bytes,
                                                             ReplaceOptions options = {});

// Removes from `dir` (not below it) the regular files named as temporaries
// of this library, ".{name}.tmp-{pid}-{time}[-{n}]", whose process no
// longer exists (another user's live process counts as existing, this
// process's own are never touched) and which were last written before
// `written_before_unix_ns`: what a killed process left behind. Returns how
// many were removed; a directory that cannot be read removes nothing.
std::size_t sweep_abandoned_temporaries(const std::filesystem::path& dir, std::uint64_t written_before_unix_ns);

// The final component of a path as text, or `fallback` when there is none or
// it is not valid UTF-8.
[[nodiscard]] std::string file_name_or(const std::filesystem::path& path, std::string_view fallback);

}  // namespace vorlant_base::files
