#include <cstdlib>

#include "vorlant_models/settings.hpp"

namespace vorlant_models {

namespace {

struct ArchiveRow {
    std::string_view variable;
    std::string_view default_base;
};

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

constexpr std::string_view kDefaultNomadsHost = "nomads.ncep.noaa.gov";

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool is_port(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value > 0 && value <= 65535;
}

// A host name or IPv4 address, or a bracketed IPv6 address, with an optional port.
bool is_authority(std::string_view text) {
    std::string_view host = text;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : text.substr(1, close - 1)) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                            c == ':' || c == '.';
            if (!ok) return false;
        }
        rest = text.substr(close + 1);
        if (rest.empty()) return true;
        return rest.front() == ':' && is_port(rest.substr(1));
    }
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        if (!is_port(text.substr(colon + 1))) return false;
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    for (char c : host) {
        if (!is_host_char(c)) return false;
    }
    return true;
}

std::string_view without_trailing_slash(std::string_view text) {
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

}  // namespace

bool is_valid_base_url(std::string_view text) noexcept {
    text = without_trailing_slash(text);
    for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
        if (text.starts_with(scheme)) return is_authority(text.substr(scheme.size()));
    }
    return false;
}

bool is_valid_host(std::string_view text) noexcept { return is_authority(text); }

ArchiveSettings ArchiveSettings::defaults() {
    ArchiveSettings s;
    for (std::size_t i = 0; i < kArchiveCount; ++i) s.bases[i] = std::string(kArchives[i].default_base);
    s.nomads_host = std::string(kDefaultNomadsHost);
    return s;
}

ArchiveSettings ArchiveSettings::from_environment() {
    ArchiveSettings s = defaults();
    for (std::size_t i = 0; i < kArchiveCount; ++i) {
        const char* value = std::getenv(std::string(kArchives[i].variable).c_str());
        if (value != nullptr && is_valid_base_url(value)) s.bases[i] = std::string(without_trailing_slash(value));
    }
    const char* host = std::getenv(std::string(kNomadsHostVariable).c_str());
    if (host != nullptr && is_valid_host(host)) s.nomads_host = host;
    return s;
}

bool ArchiveSettings::is_nomads_url(std::string_view url) const {
    return !nomads_host.empty() && url.find(nomads_host) != std::string_view::npos;
}

const ArchiveSettings& archive_settings() {
    static const ArchiveSettings settings = ArchiveSettings::from_environment();
    return settings;
}

std::string_view archive_environment_variable(Archive archive) {
    return kArchives[static_cast<std::size_t>(archive)].variable;
}

}  // namespace vorlant_models
