// The derived fields of one model hour from the decoded surface and isobaric
// records.

#include "vorlant_products/derived/computed_fields.hpp"
#include "vorlant_io/wind_assembly.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include <tbb/task_group.h>

#include <fmt/format.h>

#include "vorlant_products/common/units.hpp"
#include "vorlant_products/derived/grid_spacing.hpp"
#include "vorlant_products/derived/level_slice.hpp"
#include "vorlant_products/plans/crop.hpp"
#include "vorlant_products/plans/height_agl.hpp"
#include "vorlant_products/plans/presentation.hpp"

namespace vorlant_products::derived {

namespace {

using gridded::PressureFields;
using gridded::SurfaceFields;
using vorlant_base::fail;
using vorlant_calc::error::CalcError;
using Grid = std::vector<double>;
using R = DerivedRecipe;
using Member = DerivedComputedFields::Member;

constexpr double kSecondsPerHour = 3600.0;

constexpr std::array<Member DerivedComputedFields::*, DerivedComputedFields::kMemberCount> kMembers = {
    &DerivedComputedFields::sbcape_jkg,
    &DerivedComputedFields::sbcin_jkg,
    &DerivedComputedFields::sblcl_m,
    &DerivedComputedFields::mlcape_jkg,
    &DerivedComputedFields::mlcin_jkg,
    &DerivedComputedFields::mucape_jkg,
    &DerivedComputedFields::mucin_jkg,
    &DerivedComputedFields::dcape_jkg,
    &DerivedComputedFields::theta_e_2m_k,
    &DerivedComputedFields::vpd_2m_hpa,
    &DerivedComputedFields::dewpoint_depression_2m_c,
    &DerivedComputedFields::wetbulb_2m_c,
    &DerivedComputedFields::fire_weather_composite,
    &DerivedComputedFields::apparent_temperature_2m_c,
    &DerivedComputedFields::heat_index_2m_c,
    &DerivedComputedFields::wind_chill_2m_c,
    &DerivedComputedFields::surface_u10_ms,
    &DerivedComputedFields::surface_v10_ms,
    &DerivedComputedFields::lifted_index_c,
    &DerivedComputedFields::lapse_rate_700_500_cpkm,
    &DerivedComputedFields::lapse_rate_0_3km_cpkm,
    &DerivedComputedFields::shear_01km_kt,
    &DerivedComputedFields::shear_06km_kt,
    &DerivedComputedFields::srh_01km_m2s2,
    &DerivedComputedFields::srh_03km_m2s2,
    &DerivedComputedFields::ehi_01km,
    &DerivedComputedFields::ehi_03km,
    &DerivedComputedFields::stp_fixed,
    &DerivedComputedFields::scp_mu_03km_06km_proxy,
    &DerivedComputedFields::temperature_advection_700mb_cph,
    &DerivedComputedFields::temperature_advection_850mb_cph,
};

constexpr std::array<std::string_view, DerivedComputedFields::kMemberCount> kMemberNames = {
    "sbcape_jkg",
    "sbcin_jkg",
    "sblcl_m",
    "mlcape_jkg",
    "mlcin_jkg",
    "mucape_jkg",
    "mucin_jkg",
    "dcape_jkg",
    "theta_e_2m_k",
    "vpd_2m_hpa",
    "dewpoint_depression_2m_c",
    "wetbulb_2m_c",
    "fire_weather_composite",
    "apparent_temperature_2m_c",
    "heat_index_2m_c",
    "wind_chill_2m_c",
    "surface_u10_ms",
    "surface_v10_ms",
    "lifted_index_c",
    "lapse_rate_700_500_cpkm",
    "lapse_rate_0_3km_cpkm",
    "shear_01km_kt",
    "shear_06km_kt",
    "srh_01km_m2s2",
    "srh_03km_m2s2",
    "ehi_01km",
    "ehi_03km",
    "stp_fixed",
    "scp_mu_03km_06km_proxy",
    "temperature_advection_700mb_cph",
    "temperature_advection_850mb_cph",
};

ProductsError missing_dependency(std::string_view name) {
    return ProductsError::message(fmt::format("derived compute missing required dependency: {}", name));
}

Grid scaled(const Grid& values, double factor) {
    Grid out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] * factor;
    return out;
}

Grid scaled(Grid&& values, double factor) {
    for (double& v : values) v *= factor;
    return std::move(values);
}

bool contains(std::span<const DerivedRecipe> recipes, DerivedRecipe r) {
    for (DerivedRecipe x : recipes) {
        if (x == r) return true;
    }
    return false;
}

vorlant_calc::SurfaceInputs surface_inputs(const SurfaceFields& s) {
    return {s.psfc_pa, s.t2_k, s.q2_kgkg, s.u10_ms, s.v10_ms};
}

// Runs the steps at the same time on the shared pool and waits for all of
// them; the error of each step, by index.
std::vector<std::optional<ProductsError>> run_side_by_side(
    const std::vector<std::function<Result<void, ProductsError>()>>& steps) {
    std::vector<std::optional<ProductsError>> errors(steps.size());
    if (steps.size() == 1) {
        if (auto r = steps.front()(); !r) errors.front() = r.error();
        return errors;
    }
    tbb::task_group group;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        group.run([&steps, &errors, i] {
            if (auto r = steps[i](); !r) errors[i] = r.error();
        });
    }
    // An exception of a step reaches the caller here, as it would have from
    // a call made in turn.
    group.wait();
    return errors;
}

// Calculation 5: the near-surface state, and the members of the 2 m recipes
// present in the list.
Result<void, ProductsError> surface_state(const SurfaceFields& surface, std::size_t nx, std::size_t ny,
                                          std::span<const DerivedRecipe> recipes, const DerivedKernels& kernels,
                                          DerivedComputedFields& out) {
    auto state = VORLANT_TRY(kernels.compute_surface_thermo_state(nx, ny, surface_inputs(surface)));
    if (contains(recipes, R::ThetaE2m10mWinds)) {
        out.theta_e_2m_k = std::move(state.theta_e_k);
        out.surface_u10_ms = surface.u10_ms;
        out.surface_v10_ms = surface.v10_ms;
    }
    if (contains(recipes, R::Vpd2m)) out.vpd_2m_hpa = std::move(state.vapor_pressure_deficit_hpa);
    if (contains(recipes, R::DewpointDepression2m)) {
        out.dewpoint_depression_2m_c = std::move(state.dewpoint_depression_c);
    }
    if (contains(recipes, R::Wetbulb2m)) out.wetbulb_2m_c = std::move(state.wet_bulb_c);
    if (contains(recipes, R::FireWeatherComposite)) out.fire_weather_composite = std::move(state.fire_weather_index);
    if (contains(recipes, R::ApparentTemperature2m)) {
        out.apparent_temperature_2m_c =
            VORLANT_TRY(kernels.compute_2m_apparent_temperature(nx, ny, surface_inputs(surface)));
    }
    if (contains(recipes, R::HeatIndex2m)) out.heat_index_2m_c = std::move(state.heat_index_c);
    if (contains(recipes, R::WindChill2m)) out.wind_chill_2m_c = std::move(state.wind_chill_c);
    return {};
}

// The mean latitude of a row's finite points (NaN for a row without one).
double row_mean_latitude(std::span<const double> lat, std::size_t nx, std::size_t row) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t x = 0; x < nx; ++x) {
        const double v = lat[row * nx + x];
        if (std::isfinite(v)) {
            sum += v;
            ++count;
        }
    }
    return count ? sum / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
}

struct AdvectionGeometry {
    double dx = 0.0;
    double dy = 0.0;  // signed: negative when the rows run north to south
    // Latitude/longitude grids: dx / dx_row for each row, NaN for a row
    // without spacing; empty for projected grids.
    std::vector<double> row_u_factor;
    // The columns the rows go round the globe in (AdvectionInputs::period_x).
    std::size_t period_x = 0;
};

Result<AdvectionGeometry, ProductsError> advection_geometry(const SurfaceFields& surface) {
    const auto [dx, dy] = VORLANT_TRY(estimate_grid_spacing_m(surface));
    AdvectionGeometry g{dx, dy, {}};
    const std::size_t nx = surface.nx, ny = surface.ny;
    // The kernel differences along increasing row index. Decoded grids run
    // north to south, so a positive dy would turn the y term around (warm
    // advection drawn as cold in meridional flow); the derivative is taken
    // northwards instead.
    if (row_mean_latitude(surface.lat, nx, 0) > row_mean_latitude(surface.lat, nx, ny - 1)) g.dy = -dy;
    const bool geographic = surface.native_projection &&
                            std::holds_alternative<vorlant_core::NativeGridProjection::Geographic>(
                                surface.native_projection->value);
    if (geographic) {
        // One mean dx is off by the cosine of the latitude on such grids
        // (x1.6 at the equator of a global grid); the x term is linear in u,
        // so scaling u differences each row over its own spacing.
        const auto rows = row_spacings_m(surface.lat, surface.lon, nx, ny);
        g.row_u_factor.resize(ny);
        for (std::size_t y = 0; y < ny; ++y) {
            g.row_u_factor[y] = rows[y] ? dx / *rows[y] : std::numeric_limits<double>::quiet_NaN();
        }
        // Rows round the globe have no edge: their seam is differenced as
        // any other column, where the step across it is the rows' own.
        if (const std::size_t period = gridded::record_row_period(surface);
            period != 0 && surface.lon.size() >= period) {
            const double step = std::remainder(surface.lon[1] - surface.lon[0], 360.0);
            const double across = std::remainder(surface.lon[0] - surface.lon[period - 1], 360.0);
            if (std::fabs(across - step) <= 1e-3 * std::fabs(step)) g.period_x = period;
        }
    }
    return g;
}

// Calculation 17 at one level.
Result<Grid, ProductsError> advection_at(const SurfaceFields& surface, const PressureFields& pressure,
                                         const AdvectionGeometry& g, double level_hpa, std::string_view level_word,
                                         const std::function<vorlant_base::Result<Grid, CalcError>(
                                             const vorlant_calc::AdvectionInputs&)>& kernel) {
    const std::size_t nx = surface.nx, ny = surface.ny, plane = nx * ny;
    const auto slice = [&](const std::vector<double>& volume, std::string_view what) -> Result<Grid, ProductsError> {
        auto s = pressure_level_slice_or_interp(pressure, volume, plane, level_hpa);
        if (!s) {
            return fail(ProductsError::message(
                fmt::format("missing {} mb {} slice in HRRR pressure bundle", level_word, what)));
        }
        return std::move(*s);
    };
    const Grid t = VORLANT_TRY(slice(pressure.temperature_c_3d, "temperature"));
    Grid u = VORLANT_TRY(slice(pressure.u_ms_3d, "u-wind"));
    Grid v = VORLANT_TRY(slice(pressure.v_ms_3d, "v-wind"));
    // The derivatives run along the grid's axes: so must the wind (a
    // geographic grid's axes are its own rows and columns, which on a rotated
    // grid are not east and north).
    direct::winds_along_grid_axes(surface.native_projection, surface.lat, surface.lon, u, v);
    if (!g.row_u_factor.empty()) vorlant_io::winds_along_curvilinear_axes<double>(nx, ny, surface.lat, surface.lon, u, v);
    if (!g.row_u_factor.empty()) {
        for (std::size_t y = 0; y < ny; ++y) {
            const double f = g.row_u_factor[y];
            for (std::size_t x = 0; x < nx; ++x) u[y * nx + x] *= f;
        }
    }
    Grid per_second = VORLANT_TRY(kernel({t, u, v, nx, ny, g.dx, g.dy, g.period_x}));
    return scaled(std::move(per_second), kSecondsPerHour);
}

}  // namespace

DerivedComputedFields::Member& DerivedComputedFields::member(std::size_t i) { return this->*kMembers.at(i); }
const DerivedComputedFields::Member& DerivedComputedFields::member(std::size_t i) const {
    return this->*kMembers.at(i);
}
std::string_view DerivedComputedFields::member_name(std::size_t i) { return kMemberNames.at(i); }

DerivedCalculations DerivedCalculations::for_recipes(std::span<const DerivedRecipe> recipes) {
    DerivedCalculations c;
    for (DerivedRecipe r : recipes) {
        if (r.is_surface_2m()) {
            c.surface_state = true;
            continue;
        }
        switch (r) {
            case R::Sbcape:
            case R::Sbcin:
            case R::Sblcl: c.surface_based_parcel = true; break;
            case R::Mlcape:
            case R::Mlcin: c.mixed_layer_parcel = true; break;
            case R::Mucape:
            case R::Mucin: c.most_unstable_parcel = true; break;
            case R::Dcape: c.dcape = true; break;
            case R::LiftedIndex: c.lifted_index = true; break;
            case R::LapseRate700500: c.lapse_rate_700_500 = true; break;
            case R::LapseRate03km: c.lapse_rate_0_3km = true; break;
            case R::BulkShear01km: c.shear_0_1km = true; break;
            case R::BulkShear06km: c.shear_0_6km = true; break;
            case R::Srh01km: c.srh_0_1km = true; break;
            case R::Srh03km: c.srh_0_3km = true; break;
            case R::Ehi01km: c.surface_based_parcel = c.srh_0_1km = c.ehi_0_1km = true; break;
            case R::Ehi03km: c.surface_based_parcel = c.srh_0_3km = c.ehi_0_3km = true; break;
            case R::StpFixed: c.surface_based_parcel = c.srh_0_1km = c.shear_0_6km = c.stp_fixed = true; break;
            case R::ScpMu03km06kmProxy:
                c.most_unstable_parcel = c.srh_0_3km = c.shear_0_6km = c.scp_proxy = true;
                break;
            case R::TemperatureAdvection700mb: c.advection_700mb = true; break;
            case R::TemperatureAdvection850mb: c.advection_850mb = true; break;
            default: break;  // the heavy family is computed elsewhere
        }
    }
    return c;
}

Result<DerivedComputedFields, ProductsError> compute_derived_fields_generic(const SurfaceFields& surface,
                                                                           const PressureFields& pressure,
                                                                           std::span<const DerivedRecipe> recipes,
                                                                           const DerivedKernels& kernels) {
    return compute_derived_fields_with_calculations(surface, pressure, recipes,
                                                    DerivedCalculations::for_recipes(recipes), kernels);
}

Result<DerivedComputedFields, ProductsError> compute_derived_fields_with_calculations(
    const SurfaceFields& surface, const PressureFields& pressure, std::span<const DerivedRecipe> recipes,
    const DerivedCalculations& c, const DerivedKernels& kernels) {
    const std::size_t nx = surface.nx, ny = surface.ny;
    if (nx == 0 || ny == 0) return fail(ProductsError(vorlant_core::VorlantError::InvalidGridShape{nx, ny}));
    const std::size_t n = nx * ny;

    const bool thermo = c.surface_based_parcel || c.mixed_layer_parcel || c.most_unstable_parcel || c.dcape ||
                        c.lifted_index || c.lapse_rate_700_500 || c.lapse_rate_0_3km;
    const bool wind = c.shear_0_1km || c.shear_0_6km || c.srh_0_1km || c.srh_0_3km;

    // The three intermediates, each built once and only when read.
    std::optional<std::size_t> nz;  // the volume shape's level count
    if (thermo || wind) {
        if (pressure.levels_hpa.empty()) return fail(ProductsError(CalcError::LengthMismatch{"nz", 1, 0}));
        nz = pressure.levels_hpa.size();
    }
    std::optional<Grid> pressure_volume;
    if (thermo) {
        // (Two statements: a conditional of a const lvalue and a temporary
        // would copy the broadcast volume once more.)
        if (pressure.pressure_3d_pa) {
            pressure_volume = *pressure.pressure_3d_pa;
        } else {
            pressure_volume = gridded::broadcast_levels_pa(pressure.levels_hpa, n);
        }
    }
    std::optional<Grid> height_agl;
    if (nz) {
        // The derived fields measure height above the decoded orography
        // (zeros when the file had none).
        height_agl = VORLANT_TRY(gridded::height_agl_over_terrain(pressure.gh_m_3d, surface.orography_m, n, *nz));
    }

    const auto thermo_inputs = [&]() -> Result<vorlant_calc::VolumeInputs, ProductsError> {
        if (!pressure_volume) return fail(missing_dependency("pressure volume for derived thermodynamics"));
        if (!height_agl) return fail(missing_dependency("height_agl for derived thermodynamics"));
        if (!nz) return fail(missing_dependency("volume shape for derived thermodynamics"));
        return vorlant_calc::VolumeInputs{*pressure_volume,  pressure.temperature_c_3d, pressure.qvapor_kgkg_3d,
                                          *height_agl,       pressure.u_ms_3d,          pressure.v_ms_3d,
                                          *nz};
    };
    // The wind columns stand on the surface as the thermodynamic ones do:
    // they need the level pressures (one per level, unless the payload has a
    // 3-D pressure) to leave out the levels below the ground.
    std::vector<double> levels_pa;
    if (wind && !pressure.pressure_3d_pa) {
        for (double level : pressure.levels_hpa) levels_pa.push_back(level * 100.0);
    }
    const auto wind_inputs = [&]() -> Result<vorlant_calc::WindVolumeInputs, ProductsError> {
        if (!nz) return fail(missing_dependency("volume shape for wind diagnostics"));
        if (!height_agl) return fail(missing_dependency("height_agl for wind diagnostics"));
        const std::span<const double> wind_pressure =
            pressure.pressure_3d_pa ? std::span<const double>(*pressure.pressure_3d_pa) : levels_pa;
        return vorlant_calc::WindVolumeInputs{pressure.u_ms_3d, pressure.v_ms_3d, *height_agl, wind_pressure,
                                              surface.psfc_pa,  surface.u10_ms,   surface.v10_ms, nx,
                                              ny,               *nz};
    };
    const vorlant_calc::SurfaceInputs sfc = surface_inputs(surface);

    DerivedComputedFields out;
    out.identity = surface.identity;
    std::optional<vorlant_calc::severe::CapeCinOutputs> surface_parcel;
    std::optional<Grid> most_unstable_cape;
    std::optional<Grid> shear_06km_ms, srh_01km, srh_03km;

    // Calculations 1 to 12 and 17 read only the inputs and each writes its
    // own results, so they run side by side on the shared pool: several
    // kernels walk their columns on one thread, and next to the ones that
    // spread over the pool their times no longer add up. Their errors are
    // reported in calculation order, as if they had run one after another.
    // The three parcels share one task (each spreads over the pool), which
    // keeps their order.
    using Step = std::function<Result<void, ProductsError>()>;
    std::vector<Step> steps;
    if (c.surface_based_parcel || c.mixed_layer_parcel || c.most_unstable_parcel) {  // 1 to 3
        steps.emplace_back([&]() -> Result<void, ProductsError> {
            const auto volume = VORLANT_TRY(thermo_inputs());
            if (c.surface_based_parcel) {
                surface_parcel = VORLANT_TRY(kernels.compute_cape_cin(nx, ny, volume, sfc, "sb", std::nullopt));
            }
            if (c.mixed_layer_parcel) {
                auto ml = VORLANT_TRY(kernels.compute_cape_cin(nx, ny, volume, sfc, "ml", std::nullopt));
                out.mlcape_jkg = std::move(ml.cape_jkg);
                out.mlcin_jkg = std::move(ml.cin_jkg);
            }
            if (c.most_unstable_parcel) {
                auto mu = VORLANT_TRY(kernels.compute_cape_cin(nx, ny, volume, sfc, "mu", std::nullopt));
                most_unstable_cape = std::move(mu.cape_jkg);
                out.mucin_jkg = std::move(mu.cin_jkg);
            }
            return {};
        });
    }
    if (c.dcape) {  // 4
        steps.emplace_back([&]() -> Result<void, ProductsError> {
            const auto volume = VORLANT_TRY(thermo_inputs());
            out.dcape_jkg = VORLANT_TRY(kernels.compute_dcape(nx, ny, volume, sfc));
            return {};
        });
    }
    if (c.surface_state) {  // 5
        steps.emplace_back([&] { return surface_state(surface, nx, ny, recipes, kernels, out); });
    }
    if (c.lifted_index) {  // 6
        steps.emplace_back([&]() -> Result<void, ProductsError> {
            const auto volume = VORLANT_TRY(thermo_inputs());
            out.lifted_index_c = VORLANT_TRY(kernels.compute_lifted_index(nx, ny, volume, sfc));
            return {};
        });
    }
    if (c.lapse_rate_700_500) {  // 7
        steps.emplace_back([&]() -> Result<void, ProductsError> {
            const auto volume = VORLANT_TRY(thermo_inputs());
            out.lapse_rate_700_500_cpkm = VORLANT_TRY(kernels.compute_lapse_rate_700_500(nx, ny, volume, sfc));
            return {};
        });
    }
    if (c.lapse_rate_0_3km) {  // 8
        steps.emplace_back([&]() -> Result<void, ProductsError> {
            const auto volume = VORLANT_TRY(thermo_inputs());
            out.lapse_rate_0_3km_cpkm = VORLANT_TRY(kernels.compute_lapse_rate_0_3km(nx, ny, volume, sfc));
            return {};
        });
    }
    if (c.shear_0_1km) {  // 9
        steps.emplace_back([&]() -> Result<void, ProductsError> {
            const auto w = VORLANT_TRY(wind_inputs());
            out.shear_01km_kt = scaled(VORLANT_TRY(kernels.compute_shear_01km(w)), common::kKnotsPerMs);
            return {};
        });
    }
    if (c.shear_0_6km) {  // 10
        steps.emplace_back([&]() -> Result<void, ProductsError> {
            const auto w = VORLANT_TRY(wind_inputs());
            shear_06km_ms = VORLANT_TRY(kernels.compute_shear_06km(w));
            out.shear_06km_kt = scaled(*shear_06km_ms, common::kKnotsPerMs);
            return {};
        });
    }
    if (c.srh_0_1km) {  // 11
        steps.emplace_back([&]() -> Result<void, ProductsError> {
            const auto w = VORLANT_TRY(wind_inputs());
            srh_01km = VORLANT_TRY(kernels.compute_srh_01km_hemispheric(w, surface.lat));
            return {};
        });
    }
    if (c.srh_0_3km) {  // 12
        steps.emplace_back([&]() -> Result<void, ProductsError> {
            const auto w = VORLANT_TRY(wind_inputs());
            srh_03km = VORLANT_TRY(kernels.compute_srh_03km_hemispheric(w, surface.lat));
            return {};
        });
    }
    // 17 runs with the others, but its error comes after the composites'.
    const std::size_t advection_step = steps.size();
    if (c.advection_700mb || c.advection_850mb) {
        steps.emplace_back([&]() -> Result<void, ProductsError> {
            const AdvectionGeometry g = VORLANT_TRY(advection_geometry(surface));
            if (c.advection_700mb) {
                out.temperature_advection_700mb_cph = VORLANT_TRY(
                    advection_at(surface, pressure, g, 700.0, "700", kernels.compute_temperature_advection_700mb));
            }
            if (c.advection_850mb) {
                out.temperature_advection_850mb_cph = VORLANT_TRY(
                    advection_at(surface, pressure, g, 850.0, "850", kernels.compute_temperature_advection_850mb));
            }
            return {};
        });
    }
    const std::vector<std::optional<ProductsError>> errors = run_side_by_side(steps);
    for (std::size_t i = 0; i < advection_step; ++i) {
        if (errors[i]) return fail(*errors[i]);
    }

    if (c.ehi_0_1km) {  // 13
        if (!surface_parcel) return fail(missing_dependency("surface-based CAPE/CIN outputs for EHI 0-1 km"));
        if (!srh_01km) return fail(missing_dependency("0-1 km SRH for EHI 0-1 km"));
        out.ehi_01km = VORLANT_TRY(kernels.compute_ehi_01km(nx, ny, surface_parcel->cape_jkg, *srh_01km));
    }
    if (c.ehi_0_3km) {  // 14
        if (!surface_parcel) return fail(missing_dependency("surface-based CAPE/CIN outputs for EHI 0-3 km"));
        if (!srh_03km) return fail(missing_dependency("0-3 km SRH for EHI 0-3 km"));
        out.ehi_03km = VORLANT_TRY(kernels.compute_ehi_03km(nx, ny, surface_parcel->cape_jkg, *srh_03km));
    }
    if (c.stp_fixed) {  // 15
        if (!surface_parcel) return fail(missing_dependency("surface-based CAPE/CIN outputs for STP fixed"));
        if (!srh_01km) return fail(missing_dependency("0-1 km SRH for STP fixed"));
        if (!shear_06km_ms) return fail(missing_dependency("0-6 km shear for STP fixed"));
        out.stp_fixed = VORLANT_TRY(kernels.compute_stp_fixed(
            {surface_parcel->cape_jkg, surface_parcel->lcl_m, *srh_01km, *shear_06km_ms, nx, ny}));
    }
    if (c.scp_proxy) {  // 16
        if (!most_unstable_cape) return fail(missing_dependency("most-unstable CAPE/CIN outputs for SCP proxy"));
        if (!srh_03km) return fail(missing_dependency("0-3 km SRH for SCP proxy"));
        if (!shear_06km_ms) return fail(missing_dependency("0-6 km shear for SCP proxy"));
        out.scp_mu_03km_06km_proxy =
            VORLANT_TRY(kernels.compute_scp_effective({*most_unstable_cape, *srh_03km, *shear_06km_ms, nx, ny}));
    }
    // The parcel results and helicity layers were held for the composites;
    // their members are the same values, handed over rather than copied.
    if (surface_parcel) {
        out.sbcape_jkg = std::move(surface_parcel->cape_jkg);
        out.sbcin_jkg = std::move(surface_parcel->cin_jkg);
        out.sblcl_m = std::move(surface_parcel->lcl_m);
    }
    if (most_unstable_cape) out.mucape_jkg = std::move(most_unstable_cape);
    if (srh_01km) out.srh_01km_m2s2 = std::move(srh_01km);
    if (srh_03km) out.srh_03km_m2s2 = std::move(srh_03km);

    if (advection_step < errors.size() && errors[advection_step]) return fail(*errors[advection_step]);
    return out;
}

Result<DerivedComputedFields, ProductsError> compute_surface_only_derived_fields(
    const SurfaceFields& surface, std::span<const DerivedRecipe> recipes, const DerivedKernels& kernels) {
    if (derived_compute_recipes_need_pressure(recipes)) {
        return fail(ProductsError::message("surface-only derived compute received a pressure-dependent recipe"));
    }
    const std::size_t nx = surface.nx, ny = surface.ny;
    if (nx == 0 || ny == 0) return fail(ProductsError(vorlant_core::VorlantError::InvalidGridShape{nx, ny}));
    DerivedComputedFields out;
    out.identity = surface.identity;
    if (DerivedCalculations::for_recipes(recipes).surface_state) {
        VORLANT_TRY(surface_state(surface, nx, ny, recipes, kernels, out));
    }
    return out;
}

DerivedComputedFields crop_computed_fields(const DerivedComputedFields& fields, std::size_t nx,
                                           const gridded::CropWindow& window) {
    DerivedComputedFields out;
    out.identity = fields.identity;
    for (std::size_t i = 0; i < DerivedComputedFields::kMemberCount; ++i) {
        const Member& m = fields.member(i);
        if (!m) continue;
        // A rectangle cuts a short member where it ends; a run round the end
        // of the rows needs whole rows.
        if (const auto* rect = std::get_if<gridded::GridWindow>(&window)) {
            out.member(i) = gridded::crop_2d_values(*m, nx, *rect);
        } else {
            out.member(i) = gridded::crop_window_values(*m, nx, window).value_or(std::vector<double>{});
        }
    }
    return out;
}

Result<std::vector<float>, ProductsError> computed_surface_v10(const DerivedComputedFields& fields) {
    if (!fields.surface_v10_ms) {
        return fail(ProductsError::message(
            "derived field 'surface_v10_ms' was not computed for requested recipe 'theta_e_2m_10m_winds'"));
    }
    std::vector<float> out;
    out.reserve(fields.surface_v10_ms->size());
    for (double v : *fields.surface_v10_ms) out.push_back(static_cast<float>(v * common::kKnotsPerMs));
    return out;
}

}  // namespace vorlant_products::derived
