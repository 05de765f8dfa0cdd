/*
 * Small output helpers that replace a file atomically, hash bytes with SHA-256 and check that a
 * path is valid UTF-8.
 */
#include "vorlant_products/plans/atomic_output.hpp"

#include "vorlant_base/text.hpp"
#include "vorlant_base/files.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"

namespace vorlant_products::publication {

using vorlant_base::fail;

Result<void, ProductsError> atomic_write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    VORLANT_TRY(vorlant_base::files::replace_file_atomically(path, bytes, {"artifact"}));
    return {};
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return vorlant_io::cache::sha256_hex(bytes); }

Result<void, ProductsError> json_path_text_ok(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // Advances by each character's decoded length. A length of 0 marks invalid bytes and must end
    // the loop, since pos would stop moving. An empty path passes.
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = 0;
        const std::size_t n = vorlant_base::decode_utf8(text, pos, c);
        if (n == 0) return fail(ProductsError::message("path contains invalid UTF-8 characters"));
        pos += n;
    }
    return {};
}

}  // namespace vorlant_products::publication
