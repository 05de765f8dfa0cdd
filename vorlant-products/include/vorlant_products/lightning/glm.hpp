#pragma once
// GLM Level 2 flash files: every flash of a directory of LCFA files with
// absolute times, and the bounds filter of map overlays.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_products/satellite/netcdf.hpp"
#include "vorlant_render/projection.hpp"
#include "vorlant_products/satellite/records.hpp"

namespace vorlant_products::lightning {

using satellite::UtcTime;
using satellite::netcdf::SatelliteError;
using satellite::netcdf::SatResult;

struct GlmFlash {
    double lat = 0.0;
    double lon = 0.0;  // (-180, 180]
    std::optional<double> energy_j;
    std::optional<double> area_m2;
    UtcTime time_utc{};
    std::string source_file;
};

struct CollectedGlmFlashes {
    std::vector<GlmFlash> flashes;  // files in path order, flashes in file order
    std::size_t n_files = 0;
    std::optional<UtcTime> first;
    std::optional<UtcTime> last;
};

// VORLANT_GLM_DIR, KZB_GLM_DIR, {USERPROFILE or HOME}/flashyard/data/glm, glm.
[[nodiscard]] std::filesystem::path default_glm_data_dir(
    const vorlant_base::Environment& env = vorlant_base::Environment::process());

// What every LCFA file must hold, in reading order (flash_energy and
// flash_area are read when present). A file that lacks any of them ends the
// collection with one error naming the file and all it lacks.
inline constexpr std::array<std::string_view, 3> kRequiredGlmVariables = {
    "flash_lat", "flash_lon", "flash_frame_time_offset_of_first_event"};

[[nodiscard]] SatResult<CollectedGlmFlashes> collect_glm_flashes(const std::filesystem::path& directory);
[[nodiscard]] inline SatResult<CollectedGlmFlashes> collect_glm_lightning_flashes(const std::filesystem::path& directory) {
    return collect_glm_flashes(directory);
}

// add_offset + scale_factor * v with values within 0.5 of _FillValue as NaN
// (`_Unsigned` honoured); "variable not found: {}" when absent.
[[nodiscard]] SatResult<std::vector<double>> read_scaled_f64(const std::filesystem::path& file, const std::string& name);
// As read_scaled_f64, padded with NaN to n; a missing variable is n NaNs.
[[nodiscard]] SatResult<std::vector<double>> read_optional_f64(const std::filesystem::path& file,
                                                               const std::string& name, std::size_t n);

// The flashes inside the bounds (inclusive, longitudes on the eastward arc
// from west to east), in their order.
[[nodiscard]] std::vector<GlmFlash> keep_flashes_in_bounds(std::vector<GlmFlash> flashes, double west, double east,
                                                           double south, double north);

// One lightning dot of a map: its projected position (metres), colour by
// age, size in pixels by flash area; marker style 2, drawn.
struct LightningPointOverlay {
    double x = 0.0;
    double y = 0.0;
    std::array<std::uint8_t, 4> color{};
    std::uint32_t size = 0;
    std::uint8_t style = 2;
    bool visible = true;
    friend bool operator==(const LightningPointOverlay&, const LightningPointOverlay&) = default;
};

// The dots of the flashes, oldest first (the newest drawn last), ages
// taken from `reference` and coloured up to `max_age_min`, placed by the
// projector of the map they are drawn on (a Lambert conformal parameter set
// converts to one).
[[nodiscard]] std::vector<LightningPointOverlay> lightning_point_overlays(
    const std::vector<GlmFlash>& flashes, UtcTime reference,
    const vorlant_render::projection::ProjectionProjector& projector, double max_age_min);

}  // namespace vorlant_products::lightning
