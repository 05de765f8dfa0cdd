#pragma once
// What the surface, pressure and cropped decodes share. Parsing, the grid
// orders and unpacking into the normalised order (cut to a window) are
// vorlant-io's (grib_decode.hpp), the choice of messages too
// (message_choice.hpp).

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "kelvane_math/thermo.hpp"
#include "tarnwell/grib2/parser.hpp"
#include "vorlant_io/grib_decode.hpp"
#include "vorlant_io/message_choice.hpp"
#include "vorlant_io/wind_assembly.hpp"
#include "vorlant_io/earth2_archive/archive.hpp"
#include "vorlant_products/plans/crop.hpp"
#include "vorlant_products/plans/pressure_decode.hpp"
#include "vorlant_products/plans/surface_decode.hpp"

namespace vorlant_products::gridded::detail {

// The state of one decode call: the orders of its grids, and the window
// every field is cut to when it has one.
using DecodeContext = vorlant_io::GribDecoding;
using vorlant_io::GridOrder;
using vorlant_io::Same;

// --- The decodes' moisture formulas -----------------------------------------------
// Written with the value first in max/min, so that a missing (NaN) input
// stays missing. Inline: they run for every point of a volume.

// r = 0.622 e / (p - e) (epsilon = Rd/Rv to three figures), e kept between 0
// and p - 1 hPa, at least 1e-10.
inline double mixing_ratio_from_vapour_pressure(double e_hpa, double p_hpa) noexcept {
    const double e = std::min(std::max(e_hpa, 0.0), std::max(p_hpa - 1.0, 0.0));
    return std::max(0.622 * e / std::max(p_hpa - e, 1e-6), 1e-10);
}

// Of a dew point in K at a pressure in Pa.
inline double mixing_from_dew_point(double td_k, double p_pa) noexcept {
    return mixing_ratio_from_vapour_pressure(kelvane_math::thermo::bolton_vapor_pressure_hpa(td_k - 273.15),
                                             p_pa / 100.0);
}

// Of a relative humidity in %, supersaturation capped at 150 %, with the
// temperature in C and the pressure in Pa.
inline double mixing_from_relative(double rh, double t_celsius, double p_pa) noexcept {
    const double f = std::min(std::max(rh / 100.0, 0.0), 1.5);
    return mixing_ratio_from_vapour_pressure(kelvane_math::thermo::bolton_vapor_pressure_hpa(t_celsius) * f,
                                             p_pa / 100.0);
}

// "grid window x {}..{}, y {}..{} does not fit the {}x{} grid" unless the
// window lies inside an nx x ny grid.
[[nodiscard]] Result<void, ProductsError> check_window(const GridWindow& window, std::size_t nx, std::size_t ny);

// The pressure record and shape decoded from GRIB2 messages at the run and
// hour of `at` (levels cut to the context's window when it has one).
[[nodiscard]] Result<std::pair<PressureFields, GridShape>, ProductsError> decode_pressure_messages(
    std::span<const Grib2Message> messages, const vorlant_io::ReadAt& at, DecodeContext& ctx,
    const vorlant_base::Environment& env);

// The surface and pressure decodes' winds read from `wind` (wind_assembly.hpp)
// at the points `lat`, `lon`, and the frame they end in: the frame the file's
// own components are in. Speed and direction give east and north; on a
// Lambert or polar stereographic grid whose flags say its vectors run along
// its axes they are turned onto the axes, as the components of that grid
// are, so that the 10 m winds and the winds aloft (the derived fields take
// both in the surface's frame) agree when one is read as components and the
// other as speed and direction.
vorlant_core::NativeGridProjection finish_decoded_wind(const vorlant_io::WindMessages& wind, std::span<const double> lat,
                                                       std::span<const double> lon, std::span<double> u,
                                                       std::span<double> v);

// The frame finish_decoded_wind leaves the winds of `wind` in, and whether
// it turns them at all (it reads the points' coordinates only then).
[[nodiscard]] vorlant_core::NativeGridProjection decoded_wind_frame(const vorlant_io::WindMessages& wind);
[[nodiscard]] bool decoded_wind_turns(const vorlant_io::WindMessages& wind);

// Winds in `from` (a grid's projection and the frame its winds are in) into
// the same grid's frame along its axes (`to_grid_axes`) or east and north,
// in place at the points `lat`, `lon`; nothing when they are in it already
// or the projection's axes are east and north. A point whose turn is not
// known becomes NaN.
void winds_into_frame(const vorlant_core::NativeGridProjection& from, bool to_grid_axes, std::span<const double> lat,
                      std::span<const double> lon, std::span<double> u, std::span<double> v);

// Stores a fresh decode when its size estimate is within the limit (records
// beyond it are returned without being cached). A failed store keeps the
// decode: one warning line goes to standard error and the caller carries on.
void store_decode(const cache::DecodeCacheFile& file, const PressureFields& record);

// The size estimates that decide whether a record is stored: 8 bytes per
// value of the eight surface lists (counted as lat's length each) and of
// each present native list; 8 bytes per value of the levels, the five
// required volumes (counted as the temperature volume's length each) and the
// present optional volumes.
[[nodiscard]] std::uint64_t surface_store_estimate(const SurfaceFields& record) noexcept;
[[nodiscard]] std::uint64_t pressure_store_estimate(const PressureFields& record) noexcept;

}  // namespace vorlant_products::gridded::detail
