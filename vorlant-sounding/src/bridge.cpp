// The column bridge: validation, the profile, page parameters and the
// entraining-CAPE summaries; the finished page.

#include "vorlant_sounding/bridge.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kelvane_math/composite.hpp"
#include "kelvane_math/thermo.hpp"
#include "vorlant_base/float_text.hpp"
#include "vorlant_render/image.hpp"
#include "vorlant_sounding/native_table.hpp"

namespace vorlant_sounding::error {

std::string SoundingBridgeError::message() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, TooFewValues>) {
                return fmt::format("field `{}` needs at least {} values, got {}", e.field, e.needed, e.actual);
            } else if constexpr (std::is_same_v<T, LengthMismatch>) {
                return fmt::format("field `{}` length mismatch: expected {}, got {}", e.field, e.expected, e.actual);
            } else if constexpr (std::is_same_v<T, InvalidData>) {
                return fmt::format("field `{}` contains invalid data: {}", e.field, e.message);
            } else if constexpr (std::is_same_v<T, Profile>) {
                return e.error.message();
            } else {
                return e.text;
            }
        },
        value);
}

}  // namespace vorlant_sounding::error

namespace vorlant_sounding::bridge {

namespace {

using vorlant_base::fail;
using vorlant_base::shortest_text;
using Error = SoundingBridgeError;

constexpr double kMsToKnots = 1.9438444924406046;
constexpr double kKnotsToMs = 0.5144444444444445;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The missing-value code of radiosonde and model sounding texts: a dewpoint
// of -99.9 °C is no measurement, and drawn as one it put a dry layer where
// nothing was known.
constexpr double kMissingCode = -99.9;

lofton::EcapeParcelOptions options_for(std::uint8_t parcel_type, std::optional<double> entrainment,
                                       std::optional<lofton::ParcelStartState> start, bool left_mover) {
    lofton::EcapeParcelOptions o;
    o.start_state = start;
    o.mixed_layer_depth_pa = 10000.0;
    o.inflow_bottom_m = 0.0;
    o.inflow_top_m = 1000.0;
    o.entrainment_rate = entrainment;
    o.pseudoadiabatic = true;
    o.parcel_type = parcel_type;
    o.storm_motion_type = left_mover ? lofton::StormMotionType::LeftMoving : lofton::StormMotionType::RightMoving;
    return o;
}

// The summary of one parcel from lofton's undiluted lift of the page's own
// parcel (its CAPE, CIN, layer energies and levels, which the page shows
// only where its own lift has no number) and the ECAPE and NCAPE that go
// beside the page's CAPE. Those come from the same lift as the CAPE they
// stand beside: the analytic ECAPE of the page's lift (its CAPE, its LFC and
// EL, the NCAPE between them), never above that CAPE, 0 with NCAPE 0 where
// it finds no CAPE. Where the page's lift has no CAPE number at all (the LCL
// above the profile) the row shows lofton's CAPE, and the ECAPE and NCAPE of
// that undiluted lift stand beside it.
EcapeParcelSummary summarize(lofton::EcapeSounding& sounding, const EcapeProfileInputs& in,
                             const lofton::EcapeParcelOptions& options, const lofton::EcapeParcelResult& undiluted,
                             const pellorin::params::cape::ParcelResult& page_parcel) {
    EcapeParcelSummary s;
    const double base = in.base_height_m;
    const double cape = page_parcel.cape;
    if (!std::isfinite(cape)) {
        s.ecape = undiluted.ecape_jkg;
        s.ncape = undiluted.ncape_jkg;
    } else if (cape > 0.0) {
        // A parcel still rising at the top of the profile has its EL there;
        // one whose LFC search found no level is free from its LCL.
        const double lfc_agl = std::isfinite(page_parcel.lfc_hght) ? page_parcel.lfc_hght : page_parcel.lcl_hght;
        const double el_agl = std::isfinite(page_parcel.el_hght) ? page_parcel.el_hght : in.height_m.back() - base;
        const auto at = [&](double agl) { return std::isfinite(agl) ? std::optional<double>(base + agl) : std::nullopt; };
        const lofton::EcapeNcapeTerms t = sounding.terms(cape, at(lfc_agl), at(el_agl), options);
        s.ecape = t.ecape_jkg;
        s.ncape = t.ncape_jkg;
    } else {
        s.ecape = 0.0;
        s.ncape = 0.0;
    }
    s.cape = undiluted.cape_jkg;
    s.cin = undiluted.cin_jkg;
    s.cape_3km = positive_buoyancy_to_depth(undiluted, 3000.0);
    s.cape_6km = positive_buoyancy_to_depth(undiluted, 6000.0);
    s.lfc_agl = undiluted.lfc_m ? *undiluted.lfc_m - base : kNaN;
    s.el_agl = undiluted.el_m ? *undiluted.el_m - base : kNaN;
    return s;
}

}  // namespace

BridgeResult<void> validate_finite(std::string_view field, std::span<const double> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) {
            return fail(Error::InvalidData{field, fmt::format("index {} must be finite, got {}", i, shortest_text(values[i]))});
        }
    }
    return {};
}

BridgeResult<void> validate_monotonic_non_increasing(std::span<const double> p) {
    for (std::size_t k = 1; k < p.size(); ++k) {
        if (p[k] > p[k - 1] + 1e-6) {
            return fail(Error::InvalidData{
                "pressure_hpa", fmt::format("values must be monotonic non-increasing, but index {} rose from {} to {}",
                                            k, shortest_text(p[k - 1]), shortest_text(p[k]))});
        }
        // Two levels at one pressure have no layer between them: the lifts
        // and the winds read in ln p would divide by zero there, and the
        // profile's sort would quietly keep one of them.
        if (p[k] > p[k - 1] - 1e-6) {
            return fail(Error::InvalidData{
                "pressure_hpa", fmt::format("values must fall from level to level, but index {} repeats {} of index {}",
                                            k, shortest_text(p[k - 1]), k - 1)});
        }
    }
    return {};
}

BridgeResult<void> validate_monotonic_non_decreasing(std::span<const double> h) {
    for (std::size_t k = 1; k < h.size(); ++k) {
        if (h[k] + 1e-6 < h[k - 1]) {
            return fail(Error::InvalidData{
                "height_m_msl", fmt::format("values must be monotonic non-decreasing, but index {} fell from {} to {}",
                                            k, shortest_text(h[k - 1]), shortest_text(h[k]))});
        }
        // Two levels at one height, as at one pressure: no layer between
        // them, and the entraining parcels refused the column without a word.
        if (h[k] < h[k - 1] + 1e-6) {
            return fail(Error::InvalidData{
                "height_m_msl", fmt::format("values must rise from level to level, but index {} repeats {} of index {}",
                                            k, shortest_text(h[k - 1]), k - 1)});
        }
    }
    return {};
}

BridgeResult<void> validate_within(std::string_view field, std::span<const double> values, double lowest,
                                   double highest, std::string_view unit) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!(values[i] >= lowest && values[i] <= highest)) {
            return fail(Error::InvalidData{
                field, fmt::format("index {} holds {}, outside {} to {} ({} expected)", i, shortest_text(values[i]),
                                   shortest_text(lowest), shortest_text(highest), unit)});
        }
    }
    return {};
}

BridgeResult<void> validate_no_missing_code(std::string_view field, std::span<const double> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::fabs(values[i] - kMissingCode) < 1e-9) {
            return fail(Error::InvalidData{
                field, fmt::format("index {} holds -99.9, the missing-value code of sounding data (leave the level "
                                   "out, as any missing value)",
                                   i)});
        }
    }
    return {};
}

BridgeResult<void> validate_dewpoint_not_above_temperature(std::span<const double> t, std::span<const double> td) {
    for (std::size_t i = 0; i < std::min(t.size(), td.size()); ++i) {
        if (td[i] > t[i] + 1e-6) {
            return fail(Error::InvalidData{"dewpoint_c", fmt::format("index {} has dewpoint {} C above temperature {} C",
                                                                     i, shortest_text(td[i]), shortest_text(t[i]))});
        }
    }
    return {};
}

// Heights in other units (feet, decametres, km) hold values the height
// bounds pass, yet no air column is that thick or that thin, and the page
// would take its lapse rates, helicity and shear over other depths. Each
// layer's thickness is the hypsometric one (Rd/g times the layer's mean
// virtual temperature times ln(p0/p1)) within half of it and 100 m: wide
// enough for a model's surface under its first level and the thick layers
// of the stratosphere, narrow enough for the factor of any other unit (3.28
// for feet).
BridgeResult<void> validate_hydrostatic(std::span<const double> p, std::span<const double> z,
                                        std::span<const double> t, std::span<const double> td) {
    namespace thermo = kelvane_math::thermo;
    const auto tv = [&](std::size_t k) {
        return thermo::lapse_rate_virtual_temperature_c(p[k], t[k], td[k]) + thermo::kCelsiusOffset;
    };
    for (std::size_t k = 1; k < p.size(); ++k) {
        const double expected = thermo::hypsometric_thickness_m(p[k - 1], p[k], tv(k - 1), tv(k));
        const double given = z[k] - z[k - 1];
        if (!(std::fabs(given - expected) <= 100.0 + 0.5 * expected)) {
            const auto tenths = [](double x) { return shortest_text(std::round(x * 10.0) / 10.0); };
            return fail(Error::InvalidData{
                "height_m_msl",
                fmt::format("index {} lies {} m above index {}, where its pressures and temperatures put {} m (m above "
                            "mean sea level expected)",
                            k, tenths(given), k - 1, tenths(expected))});
        }
    }
    return {};
}

BridgeResult<void> SoundingColumn::validate() const {
    const std::size_t n = pressure_hpa.size();
    if (n < 2) return fail(Error::TooFewValues{"pressure_hpa", 2, n});
    const std::pair<std::string_view, const std::vector<double>*> lists[] = {
        {"height_m_msl", &height_m_msl}, {"temperature_c", &temperature_c}, {"dewpoint_c", &dewpoint_c},
        {"u_ms", &u_ms},                 {"v_ms", &v_ms},                   {"omega_pa_s", &omega_pa_s}};
    for (const auto& [name, values] : lists) {
        if (values == &omega_pa_s && values->empty()) continue;
        if (values->size() != n) return fail(Error::LengthMismatch{name, n, values->size()});
    }
    VORLANT_TRY(validate_finite("pressure_hpa", pressure_hpa));
    for (const auto& [name, values] : lists) VORLANT_TRY(validate_finite(name, *values));
    // Values the atmosphere cannot hold are a column in other units (kelvin
    // for degrees Celsius, Pa for hPa, knots beyond any jet), which the page
    // would draw as its numbers ("PWAT -126.40 in"): refused, naming the
    // unit expected. The bounds lie beyond the records: the highest surface
    // pressure 1084 hPa, the hottest air 57 °C, the coldest near the
    // mesopause -140 °C, the fastest jet under 120 m/s.
    VORLANT_TRY(validate_within("pressure_hpa", pressure_hpa, 0.01, 1100.0, "hPa"));
    VORLANT_TRY(validate_within("height_m_msl", height_m_msl, -2000.0, 100000.0, "m above mean sea level"));
    VORLANT_TRY(validate_within("temperature_c", temperature_c, -150.0, 80.0, "degrees Celsius"));
    VORLANT_TRY(validate_within("dewpoint_c", dewpoint_c, -150.0, 80.0, "degrees Celsius"));
    VORLANT_TRY(validate_no_missing_code("dewpoint_c", dewpoint_c));
    VORLANT_TRY(validate_within("u_ms", u_ms, -200.0, 200.0, "m/s"));
    VORLANT_TRY(validate_within("v_ms", v_ms, -200.0, 200.0, "m/s"));
    VORLANT_TRY(validate_within("omega_pa_s", omega_pa_s, -100.0, 100.0, "Pa/s"));
    VORLANT_TRY(validate_monotonic_non_increasing(pressure_hpa));
    VORLANT_TRY(validate_monotonic_non_decreasing(height_m_msl));
    VORLANT_TRY(validate_dewpoint_not_above_temperature(temperature_c, dewpoint_c));
    VORLANT_TRY(validate_hydrostatic(pressure_hpa, height_m_msl, temperature_c, dewpoint_c));
    // The latitude chooses the hemisphere's storm
    // (kelvane_math::composite::supercell_storm): a longitude in its place
    // would show a southern storm over Oklahoma.
    if (const auto lat = metadata.latitude_deg; lat && !(*lat >= -90.0 && *lat <= 90.0)) {
        return fail(Error::InvalidData{
            "latitude_deg", fmt::format("{} lies outside -90 to 90 (degrees north expected)", shortest_text(*lat))});
    }
    return {};
}

BridgeResult<pellorin::profile::Profile> SoundingColumn::to_pellorin_profile() const {
    VORLANT_TRY(validate());
    std::vector<double> u(u_ms.size()), v(v_ms.size());
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = u_ms[i] * kMsToKnots;
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = v_ms[i] * kMsToKnots;
    pellorin::profile::StationInfo station{metadata.station_id, metadata.valid_time,
                                           metadata.latitude_deg.value_or(kNaN), metadata.longitude_deg.value_or(kNaN),
                                           metadata.elevation_m.value_or(kNaN)};
    auto profile = pellorin::profile::Profile::from_uv(pressure_hpa, height_m_msl, temperature_c, dewpoint_c, u, v,
                                                       omega_pa_s, std::move(station));
    if (!profile) return fail(Error::Profile{std::move(profile).error()});
    return std::move(*profile);
}

EcapeProfileInputs ecape_inputs(const pellorin::profile::Profile& p) {
    EcapeProfileInputs in;
    in.left_mover = kelvane_math::composite::supercell_storm(p.station.lat).left_mover;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const double pa = p.pres[i] * 100.0, z = p.hght[i], tk = p.tmpc[i] + 273.15, tdk = p.dwpc[i] + 273.15;
        const double u = p.u[i] * kKnotsToMs, v = p.v[i] * kKnotsToMs;
        if (!(std::isfinite(pa) && pa > 0.0) || !std::isfinite(z) || !(std::isfinite(tk) && tk > 0.0) ||
            !(std::isfinite(tdk) && tdk > 0.0) || !std::isfinite(u) || !std::isfinite(v)) {
            continue;
        }
        if (in.pressure_pa.empty()) in.base_height_m = z;
        in.pressure_pa.push_back(pa);
        in.height_m.push_back(z);
        in.temperature_k.push_back(tk);
        in.dewpoint_k.push_back(tdk);
        in.u_ms.push_back(u);
        in.v_ms.push_back(v);
    }
    return in;
}

double positive_buoyancy_to_depth(const lofton::EcapeParcelResult& run, double depth_m) {
    const std::vector<double>& z = run.parcel_profile.height_m;
    const std::vector<double>& b = run.parcel_profile.buoyancy_ms2;
    if (z.size() < 2 || b.size() != z.size()) return run.cape_jkg == 0.0 ? 0.0 : kNaN;
    const double top = z[0] + depth_m;
    double sum = 0.0;
    for (std::size_t k = 1; k < z.size(); ++k) {
        if (!std::isfinite(z[k - 1]) || !std::isfinite(z[k]) || z[k - 1] >= top || z[k] <= z[k - 1] ||
            !std::isfinite(b[k - 1]) || !std::isfinite(b[k])) {
            continue;
        }
        const double dz = std::min(z[k], top) - z[k - 1];
        const double f = std::clamp(dz / (z[k] - z[k - 1]), 0.0, 1.0);
        const double b0 = b[k - 1];
        const double bt = b0 + f * (b[k] - b0);
        if (dz <= 0.0 || (b0 <= 0.0 && bt <= 0.0)) continue;
        if (b0 >= 0.0 && bt >= 0.0) {
            sum += dz * (b0 + bt) / 2.0;
        } else if (b0 < 0.0 && bt > 0.0) {
            const double g = std::clamp(-b0 / (bt - b0), 0.0, 1.0);
            sum += std::max(bt, 0.0) * 0.5 * dz * (1.0 - g);
        } else if (b0 > 0.0 && bt < 0.0) {
            const double g = std::clamp(b0 / (b0 - bt), 0.0, 1.0);
            sum += std::max(b0, 0.0) * 0.5 * dz * g;
        }
    }
    return sum;
}

std::optional<lofton::ParcelStartState> start_state_of(const pellorin::params::cape::ParcelResult& parcel) {
    const lofton::ParcelStartState start{parcel.start_pres * 100.0, parcel.start_tmpc + 273.15,
                                         parcel.start_dwpc + 273.15};
    if (!(std::isfinite(start.pressure_pa) && start.pressure_pa > 0.0 && std::isfinite(start.temperature_k) &&
          start.temperature_k > 0.0 && std::isfinite(start.dewpoint_k) && start.dewpoint_k > 0.0)) {
        return std::nullopt;
    }
    return start;
}

EcapeParcelSummary verified_ecape_parcel(const EcapeProfileInputs& in, std::uint8_t parcel_type,
                                         const pellorin::params::cape::ParcelResult& parcel) {
    const std::optional<lofton::ParcelStartState> start = start_state_of(parcel);
    if (!start) return {};
    auto sounding = lofton::EcapeSounding::make(in.height_m, in.pressure_pa, in.temperature_k, in.dewpoint_k, in.u_ms,
                                                in.v_ms);
    if (!sounding) return {};
    const lofton::EcapeParcelOptions options = options_for(parcel_type, 0.0, start, in.left_mover);
    const auto undiluted = sounding->parcel(options, true);
    if (!undiluted) return {};
    return summarize(*sounding, in, options, *undiluted, parcel);
}

EcapeSummaries ecape_summaries(const EcapeProfileInputs& in, const pellorin::render::compositor::ComputedParams& params) {
    EcapeSummaries out;
    if (in.pressure_pa.size() < 3) return out;
    auto sounding = lofton::EcapeSounding::make(in.height_m, in.pressure_pa, in.temperature_k, in.dewpoint_k, in.u_ms,
                                                in.v_ms);
    if (!sounding) return out;
    // Surface-based, mixed-layer, most-unstable, each the page's own parcel,
    // lifted undiluted side by side. A parcel the page could not define
    // keeps a summary of NaN.
    constexpr std::uint8_t kTypes[] = {0, 2, 1};
    const pellorin::params::cape::ParcelResult* parcels[] = {&params.sb_parcel, &params.ml_parcel, &params.mu_parcel};
    EcapeParcelSummary* slots[] = {&out.sb, &out.ml, &out.mu};
    std::vector<lofton::EcapeParcelOptions> options;
    std::vector<std::size_t> filled;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::optional<lofton::ParcelStartState> start = start_state_of(*parcels[i]);
        if (!start) continue;
        options.push_back(options_for(kTypes[i], 0.0, start, in.left_mover));
        filled.push_back(i);
    }
    std::vector<lofton::Result<lofton::EcapeParcelResult, lofton::EcapeError>> results(
        options.size(), std::unexpected(lofton::EcapeError::EmptyInput));
    sounding->parcels(options, results, true);
    for (std::size_t i = 0; i < filled.size(); ++i) {
        if (results[i]) *slots[filled[i]] = summarize(*sounding, in, options[i], *results[i], *parcels[filled[i]]);
    }
    return out;
}

BridgeResult<NativeSounding> NativeSounding::from_column(const SoundingColumn& column) {
    auto profile = column.to_pellorin_profile();
    if (!profile) return fail(std::move(profile).error());
    NativeSounding s;
    s.params = pellorin::render::compositor::compute_all_params(*profile);
    s.metadata = column.metadata;
    const EcapeSummaries ecape = ecape_summaries(ecape_inputs(*profile), s.params);
    s.profile = std::move(*profile);
    s.sb_ecape = ecape.sb;
    s.ml_ecape = ecape.ml;
    s.mu_ecape = ecape.mu;
    return s;
}

std::vector<std::uint8_t> finish_page(const std::function<std::vector<std::uint8_t>()>& first_pass,
                                      const std::function<BridgeResult<void>(vorlant_render::RgbaImage&)>& overlay) {
    namespace compositor = pellorin::render::compositor;
    const auto as_image = [&] {
        vorlant_render::RgbaImage page(compositor::kPageWidth, compositor::kPageHeight);
        page.bytes() = first_pass();
        return page;
    };
    vorlant_render::RgbaImage page = as_image();
    try {
        if (overlay(page)) {
            if (auto png = native_table::encode_png(page)) return std::move(*png);
        }
    } catch (const std::exception&) {
        // the first pass alone, below
    }
    const vorlant_render::RgbaImage first = as_image();
    if (auto png = native_table::encode_png(first)) return std::move(*png);
    return {};
}

std::vector<std::uint8_t> NativeSounding::render_full_png() const {
    namespace compositor = pellorin::render::compositor;
    // The first pass's pixels go straight to the overlay (no encode and
    // decode in between); they are encoded alone only when it fails.
    return finish_page([&] { return compositor::render_full_sounding_rgba(profile, params); },
                       [&](vorlant_render::RgbaImage& page) -> BridgeResult<void> {
                           native_table::draw_overlay(page, profile, params, sb_ecape, ml_ecape, mu_ecape, metadata);
                           return {};
                       });
}

}  // namespace vorlant_sounding::bridge
