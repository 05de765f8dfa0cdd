#pragma once
// Where the public archives live. Every remote URL the catalogue builds is the
// base address of one archive (scheme and host) followed by a path that the
// catalogue fixes; the bases, and the NOMADS host name that decides which URLs
// are paced and probed as NOMADS URLs, are settings so that tests, mirrors and
// the download client can point them elsewhere.
//
// Environment variables (read once per process by archive_settings(); a value
// that is unset or does not parse keeps the default):
//
//   VORLANT_NOMADS_BASE_URL           https://nomads.ncep.noaa.gov
//   VORLANT_HRRR_AWS_BASE_URL         https://noaa-hrrr-bdp-pds.s3.amazonaws.com
//   VORLANT_GOOGLE_STORAGE_BASE_URL   https://storage.googleapis.com
//   VORLANT_HRRR_AZURE_BASE_URL       https://noaahrrr.blob.core.windows.net
//   VORLANT_GFS_AWS_BASE_URL          https://noaa-gfs-bdp-pds.s3.amazonaws.com
//   VORLANT_NCEI_BASE_URL             https://www.ncei.noaa.gov
//   VORLANT_GEFS_AWS_BASE_URL         https://noaa-gefs-pds.s3.amazonaws.com
//   VORLANT_RAP_AWS_BASE_URL          https://noaa-rap-pds.s3.amazonaws.com
//   VORLANT_NAM_AWS_BASE_URL          https://noaa-nam-pds.s3.amazonaws.com
//   VORLANT_NBM_AWS_BASE_URL          https://noaa-nbm-grib2-pds.s3.amazonaws.com
//   VORLANT_RRFS_AWS_BASE_URL         https://noaa-rrfs-pds.s3.amazonaws.com
//   VORLANT_ECMWF_OPEN_DATA_BASE_URL  https://data.ecmwf.int
//   VORLANT_GDEX_BASE_URL             https://thredds.gdex.ucar.edu
//   VORLANT_NOMADS_HOST               nomads.ncep.noaa.gov
//
// A base URL is "http://" or "https://" followed by a host (name, IPv4
// address or bracketed IPv6 address) and an optional ":port"; one trailing
// "/" is dropped. The NOMADS host is a host name with an optional ":port".
// Setting VORLANT_NOMADS_BASE_URL alone does not move the NOMADS host: a test
// server that should be treated as NOMADS sets both.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorlant_base/env.hpp"
#include "vorlant_core/network.hpp"

namespace vorlant_models {

enum class Archive : std::uint8_t {
    Nomads,              // NOAA operational server: source `nomads` of every model that has it
    HrrrObjectStore,     // `aws` of hrrr, hrrr-ak
    GoogleCloudStorage,  // `google` of hrrr, hrrr-ak, gfs (the bucket is in the path)
    HrrrAzure,           // `azure` of hrrr, hrrr-ak
    GfsObjectStore,      // `aws` of gfs, gdas
    Ncei,                // `ncei` of gfs
    GefsObjectStore,     // `aws` of gefs
    RapObjectStore,      // `aws` of rap
    NamObjectStore,      // `aws` of nam
    NbmObjectStore,      // `aws` of nbm
    RrfsObjectStore,     // `aws` of rrfs-a, rrfs-public, refs, rrfs-firewx
    EcmwfOpenData,       // `ecmwf` of ecmwf-open-data, aifs
    GdexFileServer,      // `gdex` of wrf
};
inline constexpr std::size_t kArchiveCount = 13;

struct ArchiveSettings {
    std::array<std::string, kArchiveCount> bases;
    std::string nomads_host;

    // The public archives.
    [[nodiscard]] static ArchiveSettings defaults();
    // The defaults with every environment variable above that parses applied.
    [[nodiscard]] static ArchiveSettings from_environment(
        const vorlant_base::Environment& env = vorlant_base::Environment::process());

    [[nodiscard]] const std::string& base(Archive archive) const {
        return bases[static_cast<std::size_t>(archive)];
    }
    // A URL is a NOMADS URL when its text contains the NOMADS host anywhere.
    [[nodiscard]] bool is_nomads_url(std::string_view url) const;
};

// The process-wide settings, read from the environment on first use.
[[nodiscard]] const ArchiveSettings& archive_settings();

// The environment variable that overrides the archive's base address.
[[nodiscard]] std::string_view archive_environment_variable(Archive archive);
using vorlant_core::kNomadsHostVariable;

// Whether a text is accepted as a base URL or as the NOMADS host.
[[nodiscard]] bool is_valid_base_url(std::string_view text) noexcept;
[[nodiscard]] bool is_valid_host(std::string_view text) noexcept;

}  // namespace vorlant_models
