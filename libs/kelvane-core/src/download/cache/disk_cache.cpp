/*
 * Keeps downloaded bytes on disk, one file per hashed key. Reads and writes derive the path from
 * the key in the same way, so no index is needed. A failed read counts as a miss and a failed
 * write is only reported on stderr, so a caller can go on without the cache.
 */
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "../stderr.hpp"
#include "kelvane_core/download/cache.hpp"
#include "vorlant_base/fnv.hpp"

namespace kelvane_core::download::cache {

namespace fs = std::filesystem;

std::uint64_t fnv1a64(std::string_view bytes) noexcept {
    vorlant_base::Fnv1a64 h;
    h.add_bytes(bytes);
    return h.value();
}

fs::path DiskCache::cache_path(std::string_view key) const {
    // Zero-padding keeps the directory prefix two digits even for small hashes: 0xa1 lands in
    // "00/00000000000000a1.grib2".
    const std::string hex = fmt::format("{:016x}", fnv1a64(key));
    return root_ / hex.substr(0, 2) / (hex + ".grib2");
}

std::optional<std::vector<std::uint8_t>> DiskCache::get(std::string_view key) const {
    std::ifstream in(cache_path(key), std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file does not set bad, so an empty file is a hit with no bytes.
    if (in.bad()) return std::nullopt;
    return bytes;
}

void DiskCache::put(std::string_view key, const std::vector<std::uint8_t>& bytes) const {
    const fs::path path = cache_path(key);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        detail::write_stderr(fmt::format("corvane cache: failed to create dir \"{}\": {}\n",
                                         path.parent_path().string(), ec.message()));
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushed before the check below, as the destructor would swallow a late write error.
    if (out) out.flush();
    if (!out) {
        const std::error_code why(errno, std::generic_category());
        detail::write_stderr(fmt::format("corvane cache: failed to write \"{}\": {}\n", path.string(), why.message()));
    }
}

std::string DiskCache::cache_key_ranges(std::string_view url,
                                        const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
    std::string key = fmt::format("{}|ranges:", url);
    // List order stays in the key because bodies are joined in that order: (0,9),(20,29) ends it
    // with "0-9,20-29".
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0) key.push_back(',');
        key += fmt::format("{}-{}", ranges[i].first, ranges[i].second);
    }
    return key;
}

}  // namespace kelvane_core::download::cache
