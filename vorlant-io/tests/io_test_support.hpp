#pragma once
// Shared by the data-acquisition tests: requests, byte helpers, the files a
// cache directory holds, and archive settings that point every source at a
// loopback server.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback.hpp"
#include "vorlant_io/fetch.hpp"

namespace vorlant_io_test {

namespace fs = std::filesystem;
using kelvane_test::FixtureServer;
using kelvane_test::TempDir;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using vorlant_io::FetchRequest;

inline FetchRequest request_for(ModelId model, std::string date, std::uint8_t hour, std::uint16_t forecast_hour,
                                std::string product, std::vector<std::string> patterns = {},
                                std::optional<SourceId> source = std::nullopt) {
    return FetchRequest{{model, {std::move(date), hour}, forecast_hour, std::move(product)},
                        std::move(patterns),
                        std::nullopt,
                        source};
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// File names below a directory, recursively, relative to it, sorted.
inline std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every archive's base address on the server.
inline vorlant_models::ArchiveSettings loopback_archives(const FixtureServer& server) {
    vorlant_models::ArchiveSettings settings = vorlant_models::ArchiveSettings::defaults();
    for (std::string& base : settings.bases) base = server.url("");
    return settings;
}

// Writes `bytes` where the server (serving `root`) answers `url`.
inline void serve_at(const fs::path& root, const FixtureServer& server, std::string_view url, std::string_view bytes) {
    const std::string base = server.url("");
    const fs::path path = root / std::string(url.substr(base.size() + 1));
    fs::create_directories(path.parent_path());
    kelvane_test::write_file(path, bytes);
}

// The path part of a URL on the server.
inline std::string path_of(const FixtureServer& server, std::string_view url) {
    return std::string(url.substr(server.url("").size()));
}

}  // namespace vorlant_io_test
