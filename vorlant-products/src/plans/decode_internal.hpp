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

// The load options of a record loaded as `how` says: the loader's cache
// when used, the window, every field on one grid, no coordinates (the
// record's points are its own to load).
[[nodiscard]] vorlant_io::LoadOptions record_options(const RecordLoad& how);

// The loads of one fetched file a record is assembled from, noting whether
// the loader served every one from its cache.
class CachedLoads {
public:
    CachedLoads(const vorlant_io::ModelFile& file, vorlant_io::LoadOptions options)
        : file_(file), options_(std::move(options)) {}
    [[nodiscard]] Result<vorlant_io::LoadedFile64, ProductsError> load(std::span<const vorlant_io::FieldWant> wants);
    [[nodiscard]] const vorlant_io::ModelFile& file() const noexcept { return file_; }
    [[nodiscard]] const vorlant_io::LoadOptions& options() const noexcept { return options_; }
    [[nodiscard]] bool all_cached() const noexcept { return all_cached_; }

private:
    const vorlant_io::ModelFile& file_;
    vorlant_io::LoadOptions options_;
    bool all_cached_ = true;
};

}  // namespace vorlant_products::gridded::detail
