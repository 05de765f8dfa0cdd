#pragma once
// An optional byte cache of the download client: one file per key, named by
// the key's 64-bit FNV-1a hash, below a directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane_core::download::cache {

class DiskCache {
public:
    explicit DiskCache(std::filesystem::path root) : root_(std::move(root)) {}

    // The cached bytes of a key, or nothing when its file cannot be read.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
    // Stores the bytes; a failure is reported on standard error only.
    void put(std::string_view key, const std::vector<std::uint8_t>& bytes) const;
    // <root>/<first two hex digits>/<16 hex digits>.grib2
    [[nodiscard]] std::filesystem::path cache_path(std::string_view key) const;

    // "<url>|ranges:<start>-<end>,<start>-<end>..." in the order given.
    [[nodiscard]] static std::string cache_key_ranges(std::string_view url,
                                                      const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);

    [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

private:
    std::filesystem::path root_;
};

[[nodiscard]] std::uint64_t fnv1a64(std::string_view bytes) noexcept;

}  // namespace kelvane_core::download::cache
