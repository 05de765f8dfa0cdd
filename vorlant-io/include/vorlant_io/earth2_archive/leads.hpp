#pragma once
// Lead hours of a local AIFS archive, found by listing its directories: the
// leads a cycle directory holds, the flat member file names at the root, and
// the default lead hour of a run (the earliest lead of the latest cycle found
// for the date or the day before). Nothing is opened or read; listings that
// fail and names that do not fit are skipped.
//
// Archive layout read here, under the root named by VORLANT_EARTH2_ARCHIVE:
//   {model}/{YYYYMMDD}T{HH}Z/lead{NNN}.nc            (cycle directories)
//   {prefix_}{YYYYMMDD}T{HH}0000Z_m{M}_lead{N}.nc     (flat member files, aifs only)

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_core/ids.hpp"
#include "vorlant_io/error.hpp"

namespace vorlant_io::earth2_archive {

inline constexpr std::string_view kEarth2ArchiveVariable = "VORLANT_EARTH2_ARCHIVE";

// A flat member file name, e.g. run_20250101T060000Z_m3_lead6.nc.
struct Earth2FlatMemberFile {
    vorlant_core::CycleSpec cycle;
    std::uint16_t member = 0;
    std::uint16_t lead_hour = 0;
    friend bool operator==(const Earth2FlatMemberFile&, const Earth2FlatMemberFile&) = default;
};

[[nodiscard]] std::optional<Earth2FlatMemberFile> parse_flat_member_file_name(std::string_view name);

// The lead hours of the regular files of a directory named lead{NNN}.nc or
// …_lead{NNN}.nc (at least three digits), ascending, each once.
[[nodiscard]] std::vector<std::uint16_t> available_leads_in_dir(const std::filesystem::path& dir);

// The smallest lead of the latest cycle of `model` under the archive root
// whose date is `date_yyyymmdd` or the day before (and whose hour is
// `cycle_hour` when given); none when nothing is found. Fails only when the
// root variable is unset: "VORLANT_EARTH2_ARCHIVE is not set".
[[nodiscard]] Result<std::optional<std::uint16_t>, IoError> default_forecast_hour_for_archive(
    vorlant_core::ModelId model, std::string_view date_yyyymmdd, std::optional<std::uint8_t> cycle_hour,
    const vorlant_base::Environment& env = vorlant_base::Environment::process());

}  // namespace vorlant_io::earth2_archive
