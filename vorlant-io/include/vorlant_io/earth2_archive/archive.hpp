#pragma once
// The local AIFS archive reader as data acquisition and the gridded loaders
// see it: requests for the sources `aifs-inference` and `earth2-archive` are
// answered from NetCDF-4 or classic NetCDF files on local disk instead of
// downloads.
//
// Archive layout under a source's root ({model} is the model slug, cycle
// directory {model}/{YYYYMMDD}T{HH}Z):
//   {cycle}/lead{NNN}.nc                           canonical lead file
//   {cycle}/m{MM}/lead{NNN}.nc                     member directory file
//   {cycle}/m{MM}_lead{NNN}.nc                     member lead file
//   aifs_long_{YYYYMMDD}T{HH}0000Z_m{MM}_lead{NNNNN}.nc   at the root or in {cycle}
// Every path component is a number, the model slug or a fixed name: a
// request cannot name a path outside the root.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_core/moisture.hpp"
#include "vorlant_io/grib_decode.hpp"
#include "vorlant_io/fetch.hpp"
#include "vorlant_io/message_choice.hpp"

namespace vorlant_io::earth2_archive {

inline constexpr std::string_view kAifsInferenceArchiveVariable = "VORLANT_AIFS_INFERENCE_ARCHIVE";

// The root of a local source: VORLANT_EARTH2_ARCHIVE for earth2-archive;
// VORLANT_AIFS_INFERENCE_ARCHIVE, else VORLANT_EARTH2_ARCHIVE, for
// aifs-inference. A variable that is set counts even when empty.
[[nodiscard]] Result<std::filesystem::path, IoError> archive_root_for_source(
    vorlant_core::SourceId source, const vorlant_base::Environment& env = vorlant_base::Environment::process());

// root/{model}/{date}T{HH}Z/lead{NNN}.nc. The request's cycle must be valid
// (checked by archive_path_for_fetch before).
[[nodiscard]] std::filesystem::path canonical_archive_path(const std::filesystem::path& root,
                                                           const FetchRequest& request);

// The member a product names ("m03", "mem5", "ens/M07/"): the last
// '/'-separated piece, lower-cased, after the prefix member, mem or m, one to
// three digits.
[[nodiscard]] std::optional<std::uint16_t> parse_member_product(std::string_view product);

// The archive file that holds the request's run, cycle, lead hour and
// member: the first existing member form, then a long member file found by
// listing the root, else the member directory form; the canonical file when
// no member is asked. Refuses a request without a local source ("{model}
// local AIFS NetCDF reads require --source aifs-inference or --source
// earth2-archive"), with another source ("{model} is local-archive only;
// requested source {source}"), or whose cycle is not a real date and hour.
[[nodiscard]] Result<std::filesystem::path, IoError> archive_path_for_fetch(
    const FetchRequest& request, const vorlant_base::Environment& env = vorlant_base::Environment::process());

// The fetch answer of a local archive: url "file://{path}", no bytes (the
// file is read through its path), the source of the request; "archive file
// is missing: {path}" when it does not exist; the ensemble view checked
// against the file.
[[nodiscard]] Result<FetchResult, IoError> fetch_archive_bytes(
    const FetchRequest& request, const vorlant_base::Environment& env = vorlant_base::Environment::process());

// The probe answer of a local archive: whether the archive file exists.
[[nodiscard]] Result<ProbeResult, IoError> probe_archive(
    const FetchRequest& request, const vorlant_base::Environment& env = vorlant_base::Environment::process());

// The ensemble size a file declares: the first extent of "member" (or of a
// [member, ny, nx] surface variable), a "member" dimension, or a finite
// positive "ensemble_size" attribute below 2^53; none otherwise.
[[nodiscard]] Result<std::optional<std::uint64_t>, IoError> ensemble_member_count_for_path(
    const std::filesystem::path& path);

// A Member view must lie below the file's member count or, without one,
// follow from its file or directory name (m05/lead006.nc,
// m05_lead006.nc, run_..._m5_lead6.nc).
[[nodiscard]] Result<void, IoError> validate_ensemble_selector_for_path(const std::filesystem::path& path,
                                                                        Earth2EnsembleSelector selector);

// Whether bytes are a local archive file: the HDF5 signature or "CDF" with
// version byte 1, 2 or 5 at the start, and the texts "lat", "lon" and one of
// "t2m", "t1000", "member" anywhere.
[[nodiscard]] bool looks_like_earth2_archive(std::span<const std::uint8_t> bytes) noexcept;

// The isobaric levels (hPa) an archive holds its fields at, highest
// pressure first: the levels a pressure record reads.
inline constexpr std::uint16_t kEarth2PressureLevelsHpa[] = {1000, 925, 850, 700, 600, 500, 400,
                                                             300,  250, 200, 150, 100, 50};

// The window the archive's total precipitation at `lead_hour` sums over,
// the one the extraction reads: "tp06" the six hours ending at the lead,
// else "tp" from the run's start; none when the file has neither, cannot be
// opened, or holds "tp06" at a lead below 6 h.
[[nodiscard]] std::optional<AccumulationWindow> precipitation_window_from_bytes(std::span<const std::uint8_t> bytes,
                                                                                std::optional<std::string_view> path,
                                                                                std::uint32_t lead_hour);

}  // namespace vorlant_io::earth2_archive
