#pragma once
// The non-parcel thermodynamic indices of a sounding profile. Each gives an
// optional value: absent when it cannot be computed. Pressures hPa, heights m
// above the ground (the profile's sfc level), temperatures °C.

#include <optional>

#include "pellorin/profile.hpp"

namespace pellorin::params::indices {

// Lapse rate (°C/km, positive when it cools with height) between lower and
// upper: heights above ground in m when pressure_layer is false, pressures
// in hPa when true. The maps' rule, of virtual temperature
// (kelvane_math::thermo::lapse_rate_k_per_km), on the levels with a
// pressure, height, temperature and dewpoint.
[[nodiscard]] std::optional<double> lapse_rate(const profile::Profile& profile, bool pressure_layer, double lower,
                                               double upper);

// Largest minus smallest Bolton θe (K) of the lowest 3 km when the largest
// lies below the smallest, else 0.
[[nodiscard]] std::optional<double> thetae_diff(const profile::Profile& profile);

// Precipitable water (inches) from bottom (default the surface) to top
// (default 400 hPa, or the highest level with a temperature when lower).
[[nodiscard]] std::optional<double> precip_water(const profile::Profile& profile,
                                                 std::optional<double> bottom = std::nullopt,
                                                 std::optional<double> top = std::nullopt);

// Mean mixing ratio (g/kg) from bottom (default the surface) to top
// (default 100 hPa above it), sampled every 1 hPa.
[[nodiscard]] std::optional<double> mean_mixratio(const profile::Profile& profile,
                                                  std::optional<double> bottom = std::nullopt,
                                                  std::optional<double> top = std::nullopt);

// Pressure-weighted mean relative humidity (%) of the same samples.
[[nodiscard]] std::optional<double> mean_relh(const profile::Profile& profile,
                                              std::optional<double> bottom = std::nullopt,
                                              std::optional<double> top = std::nullopt);

// Convective temperature (°C): the temperature of the lowest level whose
// saturation mixing ratio falls to the lowest 100 hPa's mean mixing ratio,
// brought dry-adiabatically to the surface.
[[nodiscard]] std::optional<double> conv_t(const profile::Profile& profile);

// K index and total totals (°C).
[[nodiscard]] std::optional<double> k_index(const profile::Profile& profile);
[[nodiscard]] std::optional<double> t_totals(const profile::Profile& profile);

// Pressure (hPa) where the temperature (wetbulb false) or the wet-bulb
// temperature (true) reaches target (°C): the first level at it, else the
// first crossing from the bottom.
[[nodiscard]] std::optional<double> temp_lvl(const profile::Profile& profile, bool wetbulb, double target);

}  // namespace pellorin::params::indices
