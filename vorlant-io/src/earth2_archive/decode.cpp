// The pressure-level volume of one archive file, as the pressure record
// takes it.

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "internal.hpp"
#include "vorlant_io/earth2_archive/archive.hpp"

namespace vorlant_io::earth2_archive {

namespace {

using detail::archive_error;
using vorlant_base::fail;

// A file the HDF5 reader cannot open (a classic NetCDF file) is read through
// the access layer by its path instead.
Result<Earth2DataFile, IoError> open_path(const std::filesystem::path& path) {
    auto h = open_hdf5_mmap(path);
    if (h) return Earth2DataFile{std::move(*h)};
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return fail(std::move(h.error()));
    auto nc = open_file({}, path.string());
    if (!nc) return fail(std::move(h.error()));
    return Earth2DataFile{std::move(*nc)};
}

Result<Earth2DataFile, IoError> open_bytes(std::span<const std::uint8_t> bytes) {
    return Earth2DataFile{VORLANT_TRY(open_file(bytes, std::nullopt))};
}

Result<Earth2PressureDecode, IoError> decode_pressure(const Earth2DataFile& file) {
    const Earth2Grid grid = VORLANT_TRY(Earth2Grid::from_data_file(file));
    return decode_pressure_from_file(file, grid);
}

}  // namespace

Result<Earth2PressureDecode, IoError> decode_pressure_from_path(const std::filesystem::path& path) {
    return decode_pressure(VORLANT_TRY(open_path(path)));
}

Result<Earth2PressureDecode, IoError> decode_pressure_from_bytes(std::span<const std::uint8_t> bytes) {
    return decode_pressure(VORLANT_TRY(open_bytes(bytes)));
}

Result<Earth2PressureDecode, IoError> decode_pressure_from_file(const Earth2DataFile& file, const Earth2Grid& grid) {
    Earth2PressureDecode out;
    // The complete levels first (lookups only), so that each volume is
    // reserved once at its final size.
    std::vector<std::uint16_t> complete;
    for (const std::uint16_t level : kEarth2PressureLevelsHpa) {
        bool all = true;
        for (const char c : {'t', 'q', 'u', 'v', 'z'}) all = all && has_variable(file, fmt::format("{}{}", c, level));
        if (all) complete.push_back(level);
    }
    const std::size_t points = grid.points();
    const auto has_w = [&](std::uint16_t level) { return has_variable(file, fmt::format("w{}", level)); };
    const bool omega_complete = std::all_of(complete.begin(), complete.end(), has_w);
    std::vector<double> omega;
    std::vector<double> scratch;
    for (const std::uint16_t level : complete) {
        // Each plane is read straight into its place in the volume. The
        // volumes are reserved at their final size only once the first level
        // has shown that the variables hold a grid's worth of values.
        if (out.levels_hpa.size() == 1) {
            for (auto* v : {&out.temperature_c, &out.q.kgkg, &out.u_ms, &out.v_ms, &out.gh_m, &omega}) {
                v->reserve(complete.size() * points);
            }
        }
        out.levels_hpa.push_back(level);
        const auto next = [&](std::vector<double>& volume, char letter) -> Result<std::span<double>, IoError> {
            volume.resize(volume.size() + points);
            const std::span<double> plane(volume.data() + volume.size() - points, points);
            VORLANT_TRY(detail::read_2d_into(file, grid, fmt::format("{}{}", letter, level), plane));
            return plane;
        };
        for (double& x : VORLANT_TRY(next(out.temperature_c, 't'))) x -= 273.15;
        VORLANT_TRY(next(out.q.kgkg, 'q'));
        VORLANT_TRY(next(out.u_ms, 'u'));
        VORLANT_TRY(next(out.v_ms, 'v'));
        for (double& x : VORLANT_TRY(next(out.gh_m, 'z'))) x *= kInverseGravity;
        // w is read wherever it exists (its errors end the decode), kept
        // only when every complete level has it.
        if (omega_complete) {
            VORLANT_TRY(next(omega, 'w'));
        } else if (has_w(level)) {
            scratch.clear();
            VORLANT_TRY(next(scratch, 'w'));
        }
    }
    if (out.levels_hpa.empty()) return fail(archive_error("no complete pressure levels found in Earth2 archive file"));
    const std::size_t count = out.temperature_c.size();
    if (count != out.levels_hpa.size() * grid.points() || out.q.kgkg.size() != count || out.u_ms.size() != count ||
        out.v_ms.size() != count || out.gh_m.size() != count) {
        return fail(archive_error("decoded pressure volume had inconsistent sizes"));
    }
    if (omega_complete && omega.size() == count) out.omega_pa_s = std::move(omega);
    out.nx = grid.nx;
    out.ny = grid.ny;
    return out;
}

}  // namespace vorlant_io::earth2_archive
