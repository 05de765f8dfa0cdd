// Stand-in for the local AIFS archive reader: the request checks are the
// reader's, the rest answers "unavailable". The archive reader replaces this
// file when it is built.

#include "vorlant_io/earth2_archive/archive.hpp"

#include <algorithm>
#include <string_view>

namespace vorlant_io::earth2_archive {

namespace {

using vorlant_base::fail;

IoError archive_error(std::string text) { return IoError::Earth2Archive{std::move(text)}; }

Result<void, IoError> check_local_source(const FetchRequest& request) {
    const auto model = request.request.model;
    if (!request.source_override) {
        return fail(archive_error(fmt::format(
            "{} local AIFS NetCDF reads require --source aifs-inference or --source earth2-archive", model)));
    }
    if (!is_local_archive_source(request.source_override)) {
        return fail(
            archive_error(fmt::format("{} is local-archive only; requested source {}", model, *request.source_override)));
    }
    return {};
}

bool contains(std::span<const std::uint8_t> bytes, std::string_view text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end(), [](std::uint8_t b, char c) {
               return b == static_cast<std::uint8_t>(c);
           }) != bytes.end();
}

}  // namespace

Result<std::filesystem::path, IoError> archive_path_for_fetch(const FetchRequest& request) {
    VORLANT_TRY(check_local_source(request));
    // No archive roots or layouts are known until the archive reader exists.
    return fail(archive_error(fmt::format("no archive path candidates could be built for {}", request.request.model)));
}

Result<FetchResult, IoError> fetch_archive_bytes(const FetchRequest& request) {
    const std::filesystem::path path = VORLANT_TRY(archive_path_for_fetch(request));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return fail(archive_error(fmt::format("archive file is missing: {}", path.string())));
    }
    return FetchResult{"file://" + path.string(), {}, *request.source_override};
}

Result<ProbeResult, IoError> probe_archive(const FetchRequest& request) {
    const std::filesystem::path path = VORLANT_TRY(archive_path_for_fetch(request));
    std::error_code ec;
    return ProbeResult{*request.source_override, "file://" + path.string(), std::nullopt,
                       std::filesystem::is_regular_file(path, ec)};
}

bool looks_like_earth2_archive(std::span<const std::uint8_t> bytes) noexcept {
    static constexpr std::uint8_t kHdf5[] = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A};
    const bool hdf5 = bytes.size() >= sizeof kHdf5 && std::equal(std::begin(kHdf5), std::end(kHdf5), bytes.begin());
    const bool netcdf = bytes.size() >= 4 && bytes[0] == 'C' && bytes[1] == 'D' && bytes[2] == 'F' &&
                        (bytes[3] == 1 || bytes[3] == 2 || bytes[3] == 5);
    if (!hdf5 && !netcdf) return false;
    return contains(bytes, "lat") && contains(bytes, "lon") &&
           (contains(bytes, "t2m") || contains(bytes, "t1000") || contains(bytes, "member"));
}

Result<PartialExtraction, IoError> extract_fields_partial_from_bytes_with_selector(
    std::span<const std::uint8_t>, std::optional<std::string_view> path, const std::vector<vorlant_core::FieldSelector>&,
    Earth2EnsembleSelector) {
    return fail(archive_error(fmt::format("local AIFS archive reading is unavailable in this build ({})",
                                          path ? std::string(*path) : std::string("archive bytes"))));
}

Result<Earth2SurfaceDecode, IoError> decode_surface_from_bytes(std::span<const std::uint8_t>) {
    return fail(archive_error("local AIFS archive reading is unavailable in this build (archive bytes)"));
}

Result<Earth2SurfaceDecode, IoError> decode_surface_from_path(const std::filesystem::path& path) {
    return fail(archive_error(fmt::format("local AIFS archive reading is unavailable in this build ({})", path.string())));
}

Result<Earth2PressureDecode, IoError> decode_pressure_from_bytes(std::span<const std::uint8_t>) {
    return fail(archive_error("local AIFS archive reading is unavailable in this build (archive bytes)"));
}

Result<Earth2PressureDecode, IoError> decode_pressure_from_path(const std::filesystem::path& path) {
    return fail(archive_error(fmt::format("local AIFS archive reading is unavailable in this build ({})", path.string())));
}

}  // namespace vorlant_io::earth2_archive
