#pragma once
// The bridge from a model column to a sounding page: validation, the
// sounding profile, the page parameters and three entraining-CAPE summaries,
// and the finished page with its summary overlay.
//
// Column units: pressure hPa, height m above mean sea level, temperature
// and dewpoint °C, wind m/s (knots inside the profile), omega Pa/s.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lofton/ecape.hpp"
#include "pellorin/profile.hpp"
#include "pellorin/render/compositor.hpp"
#include "vorlant_base/result.hpp"
#include "vorlant_render/image.hpp"
#include "vorlant_sounding/error.hpp"

namespace vorlant_sounding::bridge {

using error::SoundingBridgeError;
using pellorin::render::compositor::EcapeParcelSummary;
template <class T>
using BridgeResult = vorlant_base::Result<T, SoundingBridgeError>;

struct SoundingMetadata {
    std::string station_id;
    std::string valid_time;
    std::optional<double> latitude_deg;
    std::optional<double> longitude_deg;
    std::optional<double> elevation_m;
    std::optional<std::string> sample_method;
    std::optional<double> box_radius_lat_deg;
    std::optional<double> box_radius_lon_deg;
};

struct SoundingColumn {
    std::vector<double> pressure_hpa;
    std::vector<double> height_m_msl;
    std::vector<double> temperature_c;
    std::vector<double> dewpoint_c;
    std::vector<double> u_ms;
    std::vector<double> v_ms;
    std::vector<double> omega_pa_s;  // empty: none
    SoundingMetadata metadata;

    // The checks in their order; the first failure is returned.
    [[nodiscard]] BridgeResult<void> validate() const;
    // Validation, winds to knots, and the sounding profile.
    [[nodiscard]] BridgeResult<pellorin::profile::Profile> to_pellorin_profile() const;
};

// Element checks, each an InvalidData for its field at the first offence.
[[nodiscard]] BridgeResult<void> validate_finite(std::string_view field, std::span<const double> values);
// Pressures never rise, and no two levels share one (within 1e-6 hPa).
[[nodiscard]] BridgeResult<void> validate_monotonic_non_increasing(std::span<const double> values);
// Heights never fall, and no two levels share one (within 1e-6 m).
[[nodiscard]] BridgeResult<void> validate_monotonic_non_decreasing(std::span<const double> values);
// Every value within [lowest, highest]: what the atmosphere can hold in the
// unit the field is given in, which the refusal names.
[[nodiscard]] BridgeResult<void> validate_within(std::string_view field, std::span<const double> values, double lowest,
                                                 double highest, std::string_view unit);
// No value is -99.9, the missing-value code of sounding data: refused as a
// missing value is.
[[nodiscard]] BridgeResult<void> validate_no_missing_code(std::string_view field, std::span<const double> values);
[[nodiscard]] BridgeResult<void> validate_dewpoint_not_above_temperature(std::span<const double> temperature,
                                                                         std::span<const double> dewpoint);
// Each layer as thick as the hypsometric equation puts it between its
// pressures (hPa) at its virtual temperatures (°C, dewpoints °C), within half
// of that and 100 m: heights (m) in another unit are refused.
[[nodiscard]] BridgeResult<void> validate_hydrostatic(std::span<const double> pressure_hpa,
                                                      std::span<const double> height_m,
                                                      std::span<const double> temperature_c,
                                                      std::span<const double> dewpoint_c);

// The levels handed to the entraining-CAPE calculation: Pa, m, K, K, m/s, m/s.
struct EcapeProfileInputs {
    std::vector<double> pressure_pa, height_m, temperature_k, dewpoint_k, u_ms, v_ms;
    double base_height_m = 0.0;
    // The storm of the inflow: the supercell mover of the station's latitude
    // (kelvane_math::composite::supercell_storm), the left mover in the south.
    bool left_mover = false;
};

[[nodiscard]] EcapeProfileInputs ecape_inputs(const pellorin::profile::Profile& profile);

// One parcel's summary: lofton's undiluted lift of the parcel the page's own
// lift started from (CAPE, CIN, layer energies, LFC and EL), and the ECAPE
// and NCAPE of the lift whose CAPE the page shows beside them: the analytic
// ECAPE of the page's own CAPE, LFC and EL (never above that CAPE; 0 with
// NCAPE 0 where the page finds no CAPE), or, where the page's lift has no
// CAPE number, that of the undiluted lift. NaN when the start state is not
// finite.
[[nodiscard]] EcapeParcelSummary verified_ecape_parcel(const EcapeProfileInputs& inputs, std::uint8_t parcel_type,
                                                       const pellorin::params::cape::ParcelResult& parcel);

// The three summaries (surface-based, mixed-layer, most-unstable) of the
// page's three parcels from one loaded sounding, lifted side by side; equal
// to verified_ecape_parcel of each.
struct EcapeSummaries {
    EcapeParcelSummary sb, ml, mu;
};
[[nodiscard]] EcapeSummaries ecape_summaries(const EcapeProfileInputs& inputs,
                                             const pellorin::render::compositor::ComputedParams& params);

// The positive buoyancy area (J/kg) of a lifted trace from its first point
// to `depth_m` above it.
[[nodiscard]] double positive_buoyancy_to_depth(const lofton::EcapeParcelResult& run, double depth_m);

struct NativeSounding {
    pellorin::render::compositor::ComputedParams params;
    SoundingMetadata metadata;
    pellorin::profile::Profile profile;
    EcapeParcelSummary sb_ecape;
    EcapeParcelSummary ml_ecape;
    EcapeParcelSummary mu_ecape;

    [[nodiscard]] static BridgeResult<NativeSounding> from_column(const SoundingColumn& column);

    // The finished page (first pass and summary overlay) as PNG bytes; when
    // the overlay fails, the first pass alone. Never fails.
    [[nodiscard]] std::vector<std::uint8_t> render_full_png() const;
};

// How render_full_png finishes a page: the first pass drawn by `first_pass`
// goes to `overlay` as pixels and is encoded; when the overlay reports an
// error or throws, the first pass is drawn again and encoded alone.
[[nodiscard]] std::vector<std::uint8_t> finish_page(
    const std::function<std::vector<std::uint8_t>()>& first_pass,
    const std::function<BridgeResult<void>(vorlant_render::RgbaImage&)>& overlay);

}  // namespace vorlant_sounding::bridge
