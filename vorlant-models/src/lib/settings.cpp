/*
 * Keeps a base address for each data archive, taken from a built-in default or from an environment
 * variable that replaces it. defaults() fills the bases from the table, from_environment() starts
 * there and overrides the entries whose variable holds a valid address, and archive_settings()
 * keeps one such result for the whole process. The table, the bases array and the Archive
 * enumerators share one index, so their order must agree.
 */
#include "vorlant_core/network.hpp"
#include "vorlant_models/settings.hpp"

namespace vorlant_models {

namespace {

struct ArchiveRow {
    std::string_view variable;
    std::string_view default_base;
};

// Row i must describe the Archive enumerator with value i, because archive_environment_variable()
// casts the enumerator straight to an index.
constexpr ArchiveRow kArchives[kArchiveCount] = {
    {"VORLANT_NOMADS_BASE_URL", "https://nomads.ncep.noaa.gov"},
    {"VORLANT_HRRR_AWS_BASE_URL", "https://noaa-hrrr-bdp-pds.s3.amazonaws.com"},
    {"VORLANT_GOOGLE_STORAGE_BASE_URL", "https://storage.googleapis.com"},
    {"VORLANT_HRRR_AZURE_BASE_URL", "https://noaahrrr.blob.core.windows.net"},
    {"VORLANT_GFS_AWS_BASE_URL", "https://noaa-gfs-bdp-pds.s3.amazonaws.com"},
    {"VORLANT_NCEI_BASE_URL", "https://www.ncei.noaa.gov"},
    {"VORLANT_GEFS_AWS_BASE_URL", "https://noaa-gefs-pds.s3.amazonaws.com"},
    {"VORLANT_RAP_AWS_BASE_URL", "https://noaa-rap-pds.s3.amazonaws.com"},
    {"VORLANT_NAM_AWS_BASE_URL", "https://noaa-nam-pds.s3.amazonaws.com"},
    {"VORLANT_NBM_AWS_BASE_URL", "https://noaa-nbm-grib2-pds.s3.amazonaws.com"},
    {"VORLANT_RRFS_AWS_BASE_URL", "https://noaa-rrfs-pds.s3.amazonaws.com"},
    {"VORLANT_ECMWF_OPEN_DATA_BASE_URL", "https://data.ecmwf.int"},
    {"VORLANT_GDEX_BASE_URL", "https://thredds.gdex.ucar.edu"},
};

std::string_view without_trailing_slash(std::string_view text) {
    // Paths appended to a base begin with "/", so a slash kept here would be doubled in the URL.
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

}  // namespace

bool is_valid_base_url(std::string_view text) noexcept {
    text = without_trailing_slash(text);
    for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
        if (text.starts_with(scheme)) return vorlant_core::is_host_with_port(text.substr(scheme.size()));
    }
    return false;
}

bool is_valid_host(std::string_view text) noexcept { return vorlant_core::is_host_with_port(text); }

ArchiveSettings ArchiveSettings::defaults() {
    ArchiveSettings s;
    for (std::size_t i = 0; i < kArchiveCount; ++i) s.bases[i] = std::string(kArchives[i].default_base);
    s.nomads_host = std::string(vorlant_core::kDefaultNomadsHost);
    return s;
}

ArchiveSettings ArchiveSettings::from_environment(const vorlant_base::Environment& env) {
    ArchiveSettings s = defaults();
    for (std::size_t i = 0; i < kArchiveCount; ++i) {
        const auto value = env.get(kArchives[i].variable);
        // An unset or malformed value leaves the default base in place.
        if (value && is_valid_base_url(*value)) s.bases[i] = std::string(without_trailing_slash(*value));
    }
    const auto host = env.get(vorlant_core::kNomadsHostVariable);
    if (host && is_valid_host(*host)) s.nomads_host = *host;
    return s;
}

bool ArchiveSettings::is_nomads_url(std::string_view url) const {
    // An empty host has to be ruled out first: find("") succeeds at position 0, so every URL would
    // match.
    return !nomads_host.empty() && url.find(nomads_host) != std::string_view::npos;
}

const ArchiveSettings& archive_settings() {
    // Built on the first call and then kept, so later changes to the environment are not seen.
    static const ArchiveSettings settings = ArchiveSettings::from_environment();
    return settings;
}

std::string_view archive_environment_variable(Archive archive) {
    return kArchives[static_cast<std::size_t>(archive)].variable;
}

}  // namespace vorlant_models
