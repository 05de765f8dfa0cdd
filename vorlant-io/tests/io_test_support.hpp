#pragma once
// Shared by the data-acquisition tests: requests, byte helpers, the files a
// cache directory holds, and archive settings that point every source at a
// loopback server.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "grib_builder.hpp"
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

// A model file as the fetch takes it for a request's run and forecast hour:
// one GRIB2 message per length given (75, or 80 and more, octets), each a
// field of that run valid at that hour (forecast time `valid_hour`, else the
// request's), without grid or data, padded to its length by a local-use
// section.
inline std::string model_file_for(const FetchRequest& r, std::initializer_list<std::size_t> lengths = {100},
                                  std::optional<std::uint32_t> valid_hour = std::nullopt) {
    namespace g = tarnwell_test;
    const auto& cycle = r.request.cycle;
    const auto number = [&](std::size_t from, std::size_t count) {
        return static_cast<std::uint32_t>(std::stoul(cycle.date_yyyymmdd.substr(from, count)));
    };
    std::string out;
    for (const std::size_t length : lengths) {
        g::Octets product = g::product(0, 34);
        g::set8(product, 18, 1);  // hours
        g::set32(product, 19, valid_hour.value_or(r.request.forecast_hour));
        const g::Octets identification = g::identification(number(0, 4), number(4, 2), number(6, 2), cycle.hour_utc);
        const g::Octets m = length == 75 ? g::message({identification, product})
                                         : g::message({identification, g::section(2, length - 75), product});
        out.append(m.begin(), m.end());
    }
    return out;
}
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
