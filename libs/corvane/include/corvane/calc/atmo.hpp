#pragma once
// Point formulas of the near-surface atmosphere.

namespace corvane::calc::atmo {

// Apparent temperature (°C) of a temperature (°C), relative humidity (%) and
// wind speed (m/s): the heat index from 80 °F, the wind chill at 50 °F or
// below in more than 3 mph of wind, otherwise the temperature itself.
[[nodiscard]] double apparent_temperature(double t_c, double rh_pct, double wind_ms);

}  // namespace corvane::calc::atmo
