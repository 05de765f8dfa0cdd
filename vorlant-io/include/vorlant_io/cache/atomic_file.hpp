#pragma once
// Files and directories as every cache and every published document of the
// system leaves them: a file is replaced in one rename, never seen half
// written; nothing created is writable by the group or by others, whatever
// the process's umask.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "vorlant_base/result.hpp"

namespace vorlant_io::cache {

// Creates `dir` and every missing ancestor, each new directory with the mode
// rwxr-xr-x less the umask. An existing directory (or a link to one) is left
// as it is; an existing file in the way fails with "Not a directory".
[[nodiscard]] vorlant_base::Result<void, std::error_code> create_directories_private(const std::filesystem::path& dir);

// Writes `bytes` to a hidden sibling ".{name}.tmp-{pid}-{unix ns}-{n}" (n
// counts the temporary files of this process, so two writers of one target
// never share a temporary file, which is created exclusively with the mode
// rw-r--r-- less the umask), flushes it to stable storage and renames it over
// the target. The parent directory is created first when missing. On any
// failure the temporary file is removed and the target is untouched. `name`
// is the target's final component, or `fallback_name` when it has none or it
// is not UTF-8.
[[nodiscard]] vorlant_base::Result<void, std::error_code> replace_file_atomically(
    const std::filesystem::path& target, std::span<const std::uint8_t> bytes, std::string_view fallback_name = "cache");

// The final component of a path as text, or `fallback` when there is none or
// it is not valid UTF-8.
[[nodiscard]] std::string file_name_or(const std::filesystem::path& path, std::string_view fallback);

}  // namespace vorlant_io::cache
