#pragma once
// The isobaric record of a model run and forecast hour, assembled from the
// fields the field loader (vorlant_io/field_loader.hpp) loads of its file:
// the levels that every core field shares, and one level-major volume per
// field. A local AIFS archive is read by the loader's archive source through
// the same wants.
//
// The quantities (the loader's model quantities, each level):
//   temperature (K, kept as degrees C), the wind (components, else speed and
//   direction) in the frame the record is asked for
//   height, else geopotential / 9.80665
//   moisture: specific humidity (converted by its kind), else dew point,
//     else relative humidity with the temperature of the same level
//   optional: vertical velocity, absolute vorticity, cloud water, cloud ice
//     (either number), rain, snow, graupel (either number)
// Levels match when less than 0.25 Pa apart.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_products/plans/crop.hpp"
#include "vorlant_products/plans/records.hpp"
#include "vorlant_products/plans/surface_decode.hpp"

namespace vorlant_products::gridded {

// False when VORLANT_PRESSURE_OPTIONAL_FIELDS, trimmed and lower-cased, is
// "0", "no", "off" or "false"; read at every call.
[[nodiscard]] bool pressure_optional_decode_enabled(
    const vorlant_base::Environment& env = vorlant_base::Environment::process());

// What a pressure record asks the field loader for, in one load: every
// isobaric level of temperature, the wind (its components in `frame`),
// height and geopotential, specific humidity, dew point and relative
// humidity, and with `optional` (the record loads them when
// pressure_optional_decode_enabled) the optional fields with their
// alternatives. Its file is fetched for these (fetch_patterns; a wind's both
// components are fetched in any frame).
[[nodiscard]] std::vector<vorlant_io::FieldWant> pressure_record_wants(vorlant_io::WindFrame frame, bool optional);

// The frame the pressure record's winds are asked in to pair with a
// surface record of the same hour and grid: along the grid's axes when the
// surface record's 10 m winds are, else east and north (the derived fields
// combine the two and take both in the surface's frame).
[[nodiscard]] vorlant_io::WindFrame pressure_wind_frame_of(const SurfaceFields& surface) noexcept;

// The pressure record of a fetched file at the run and hour of its request,
// with the grid shape it lies on (cut to the load's window), through the
// loader's decoded cache as `how` says. The winds come in `frame`; without
// one, in the frame the file states at its first level (every other level
// is asked in it). Every field lies on the one grid most of the record's
// messages lie on. from_cache is true when the loader served every field
// from its cache; cache_path is its cache directory of the file.
[[nodiscard]] Result<std::pair<CachedDecode<PressureFields>, GridShape>, ProductsError> load_pressure_record(
    const vorlant_io::ModelFile& file, const RecordLoad& how = {},
    std::optional<vorlant_io::WindFrame> frame = std::nullopt,
    const vorlant_base::Environment& env = vorlant_base::Environment::process());

// The same from bytes read by the caller (no cache), at the run and hour of
// `at`.
[[nodiscard]] Result<std::pair<PressureFields, GridShape>, ProductsError> decode_pressure(
    vorlant_core::ModelId model, std::span<const std::uint8_t> bytes, const vorlant_io::ReadAt& at,
    std::optional<vorlant_io::GridWindow> window = std::nullopt,
    std::optional<vorlant_io::WindFrame> frame = std::nullopt,
    const vorlant_base::Environment& env = vorlant_base::Environment::process());

// decode_pressure of GRIB2 bytes, whole, in the frame the file states.
[[nodiscard]] Result<std::pair<PressureFields, GridShape>, ProductsError> decode_pressure_with_shape(
    std::span<const std::uint8_t> bytes, const vorlant_io::ReadAt& at,
    const vorlant_base::Environment& env = vorlant_base::Environment::process());

// Whether a pressure record fits the surface grid: "pressure decode shape
// {}x{} did not match surface shape {}x{}" (only when the decoded shape is
// known), "pressure decode fields did not match the surface grid shape",
// "pressure decode optional field {} did not match the surface grid shape".
// `pressure_3d_pa` is not compared.
[[nodiscard]] Result<void, ProductsError> validate_pressure_decode_against_surface(
    const PressureFields& pressure, const std::optional<GridShape>& decoded_shape, std::uint64_t surface_nx,
    std::uint64_t surface_ny);

}  // namespace vorlant_products::gridded
