#pragma once
// Leaving files behind: caches, images, run manifests and reports are written
// so that a reader (or a crash) never sees half a file and nothing standing
// at the path (a symbolic link planted there) is written through; content is
// named by its SHA-256 digest.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "vorlant_base/json.hpp"
#include "vorlant_products/common/error.hpp"

namespace vorlant_products::publication {

using common::ProductsError;
using vorlant_base::Result;

// Puts `bytes` (possibly none) at `path`: the parent directories are created
// when missing, the bytes go to a hidden sibling ".{name}.tmp-{pid}-{unix
// ns}-{n}" created exclusively (n counts this process's temporary files),
// are flushed to stable storage and renamed over the target in one step
// (vorlant_base/files.hpp); a FIFO, socket, device node or directory at
// the path is refused before anything is written ("failed to write {path}:
// it is a FIFO, not a regular file"). On failure the temporary file is
// removed and an existing target is kept; the error is the operating system's, with the
// path ("failed to write {path}: {error}"). New files and directories are
// never writable by group or others.
[[nodiscard]] Result<void, ProductsError> atomic_write_bytes(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> bytes);

// JSON of a value through its codec (vorlant_base::json::Codec), pretty with
// two-space indentation, keys in declared order, no final newline, written
// with atomic_write_bytes. A type whose serialisation can fail (a path that
// is not UTF-8) provides `json_serialisable(const T&)`, found by
// argument-dependent lookup; its error is returned before anything is
// written.
template <class T>
[[nodiscard]] Result<void, ProductsError> atomic_write_json(const std::filesystem::path& path, const T& value);

// SHA-256 (FIPS 180-4) as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The refusal of a path that JSON cannot carry: "path contains invalid UTF-8
// characters" unless the path's text is valid UTF-8.
[[nodiscard]] Result<void, ProductsError> json_path_text_ok(const std::filesystem::path& path);

template <class T>
Result<void, ProductsError> json_serialisable(const T&) {
    return {};
}

template <class T>
Result<void, ProductsError> atomic_write_json(const std::filesystem::path& path, const T& value) {
    VORLANT_TRY(json_serialisable(value));
    vorlant_base::json::Writer writer(vorlant_base::json::Style::Pretty);
    writer.write(value);
    const std::string& text = writer.text();
    return atomic_write_bytes(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace vorlant_products::publication
