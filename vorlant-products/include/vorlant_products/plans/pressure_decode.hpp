#pragma once
// The isobaric bundle of a model run and forecast hour, decoded from GRIB2
// bytes into a PressureFields record: the levels that every core field
// shares, and one level-major volume per field. Each field's levels are
// unpacked in parallel on the shared data-parallel pool.
//
// GRIB2 identification (discipline 0, type of first fixed surface 100):
//   temperature 0/0 (K, stored as degrees C)   u wind 2/2   v wind 2/3
//   height 3/5, else geopotential 3/4 / 9.80665
//   moisture: specific humidity 1/0, else dew point 0/6, else relative
//     humidity 1/1 with the temperature of the same level
//   optional: vertical velocity 2/8, absolute vorticity 2/10, cloud water
//     1/22, cloud ice 1/82 or 1/23, rain 1/24, snow 1/25, graupel 1/32 or 1/74
// Levels match when less than 0.25 Pa apart.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_products/plans/crop.hpp"
#include "vorlant_products/plans/records.hpp"
#include "vorlant_products/plans/surface_decode.hpp"

namespace vorlant_products::gridded {

// One unpacked level of a field: the message's first fixed-surface value (Pa
// for isobaric surfaces) and its values in the normalised row order.
struct LevelValues {
    double level = 0;
    std::vector<double> values;
    friend bool operator==(const LevelValues&, const LevelValues&) = default;
};
// Sorted by level value, highest first; equal values keep file order.
using LevelCollection = std::vector<LevelValues>;

// Every isobaric message of the parameter that the chooser takes (one per
// level: a deterministic value, at any run and hour), unpacked in parallel;
// a local parameter number names no message here (ask for the quantity);
// the first unpack failure's text, or "missing GRIB records for
// discipline={} category={} number={} level_type=100" when there is none.
[[nodiscard]] Result<LevelCollection, ProductsError> collect_levels(std::span<const Grib2Message> messages,
                                                                    std::uint8_t discipline, std::uint8_t category,
                                                                    std::uint8_t number);
// The same with every level cut to `window` right after it is unpacked
// (`window` is in the normalised grid).
[[nodiscard]] Result<LevelCollection, ProductsError> collect_levels_cropped(std::span<const Grib2Message> messages,
                                                                            std::uint8_t discipline,
                                                                            std::uint8_t category, std::uint8_t number,
                                                                            const GridWindow& window);
// collect_levels of discipline 0; absent on any error.
[[nodiscard]] std::optional<LevelCollection> collect_optional_levels(std::span<const Grib2Message> messages,
                                                                     std::uint8_t category, std::uint8_t number);
// The first triple's collection, else the second's, else absent.
[[nodiscard]] std::optional<LevelCollection> collect_optional_levels_any(std::span<const Grib2Message> messages,
                                                                         vorlant_io::ParameterCode first,
                                                                         vorlant_io::ParameterCode second);

// The base collection's levels, in its order, that each of the others holds.
[[nodiscard]] std::vector<double> common_isobaric_levels(const LevelCollection& base,
                                                         std::span<const LevelCollection* const> others);

// Geopotential height (m): 3/5, else 3/4 / 9.80665; "missing pressure-level
// height/geopotential field".
[[nodiscard]] Result<LevelCollection, ProductsError> decode_height_levels(std::span<const Grib2Message> messages);

// Mixing ratio (kg/kg) per level from the first moisture source that can be
// collected; "missing temperature level {} for RH fallback", "missing
// pressure-level specific humidity/dewpoint/RH field for thermodynamics". A
// missing input point gives a missing result.
[[nodiscard]] Result<LevelCollection, ProductsError> decode_pressure_mixing_ratio_levels(
    std::span<const Grib2Message> messages, const LevelCollection& temperature);

// False when VORLANT_PRESSURE_OPTIONAL_FIELDS, trimmed and lower-cased, is
// "0", "no", "off" or "false"; read at every call.
[[nodiscard]] bool pressure_optional_decode_enabled(
    const vorlant_base::Environment& env = vorlant_base::Environment::process());

// The record and the grid shape of the isobaric messages, read at the run
// and hour of `at` (those of the fetch request): one message per field and
// level, chosen by vorlant-io's chooser, every one on the grid most of the
// isobaric messages lie on.
[[nodiscard]] Result<std::pair<PressureFields, GridShape>, ProductsError> decode_pressure_with_shape(
    std::span<const std::uint8_t> bytes, const vorlant_io::ReadAt& at,
    const vorlant_base::Environment& env = vorlant_base::Environment::process());

// The pressure record's winds in the frame of the surface record of the same
// hour and grid (SurfaceFields::native_projection), level by level, when the
// two records' messages stated different frames: the derived fields combine
// the 10 m winds and the winds aloft, and take both in the surface's frame.
// Nothing happens when the frames agree or the sizes do not fit the grid.
void winds_in_surface_frame(const SurfaceFields& surface, PressureFields& pressure);

// Whether a pressure record fits the surface grid: "pressure decode shape
// {}x{} did not match surface shape {}x{}" (only when the decoded shape is
// known), "pressure decode fields did not match the surface grid shape",
// "pressure decode optional field {} did not match the surface grid shape".
// `pressure_3d_pa` is not compared.
[[nodiscard]] Result<void, ProductsError> validate_pressure_decode_against_surface(
    const PressureFields& pressure, const std::optional<GridShape>& decoded_shape, std::uint64_t surface_nx,
    std::uint64_t surface_ny);

}  // namespace vorlant_products::gridded
