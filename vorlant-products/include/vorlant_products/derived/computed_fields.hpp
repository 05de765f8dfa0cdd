#pragma once
// The grids behind the ordinary (not heavy) derived recipes of one model
// hour, computed from the decoded surface and isobaric records through the
// calculation kernels: which calculations a recipe list needs, the shared 3-D
// intermediates built once, each needed kernel run once, units converted,
// every result kept in one record from which the render styles pick.
//
// The kernels are reached through one seam, DerivedKernels, whose members
// default to the real vorlant-calc operations; tests hand in their own to
// count calls. Inputs are borrowed from the records; only the results, the
// pressure volume and the height above ground are allocated.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorlant_calc/derived.hpp"
#include "vorlant_calc/severe.hpp"
#include "vorlant_products/derived/recipes.hpp"
#include "vorlant_products/plans/crop.hpp"
#include "vorlant_products/plans/records.hpp"

namespace vorlant_products::derived {

// One optional grid of nx * ny values per member, in the grid order of the
// surface record it was computed from; absent: not computed.
struct DerivedComputedFields {
    using Member = std::optional<std::vector<double>>;
    Member sbcape_jkg;                       // 0
    Member sbcin_jkg;                        // 1
    Member sblcl_m;                          // 2
    Member mlcape_jkg;                       // 3
    Member mlcin_jkg;                        // 4
    Member mucape_jkg;                       // 5
    Member mucin_jkg;                        // 6
    Member dcape_jkg;                        // 7
    Member theta_e_2m_k;                     // 8
    Member vpd_2m_hpa;                       // 9
    Member dewpoint_depression_2m_c;         // 10
    Member wetbulb_2m_c;                     // 11
    Member fire_weather_composite;           // 12
    Member apparent_temperature_2m_c;        // 13
    Member heat_index_2m_c;                  // 14
    Member wind_chill_2m_c;                  // 15
    Member surface_u10_ms;                   // 16, m/s as decoded
    Member surface_v10_ms;                   // 17
    Member lifted_index_c;                   // 18
    Member lapse_rate_700_500_cpkm;          // 19
    Member lapse_rate_0_3km_cpkm;            // 20
    Member shear_01km_kt;                    // 21
    Member shear_06km_kt;                    // 22
    Member srh_01km_m2s2;                    // 23
    Member srh_03km_m2s2;                    // 24
    Member ehi_01km;                         // 25
    Member ehi_03km;                         // 26
    Member stp_fixed;                        // 27
    Member scp_mu_03km_06km_proxy;           // 28
    Member temperature_advection_700mb_cph;  // 29, degrees C per hour
    Member temperature_advection_850mb_cph;  // 30

    // What the surface record's messages state they are: the product the
    // fields were computed from, which their titles name.
    std::optional<vorlant_core::FieldIdentity> identity;

    static constexpr std::size_t kMemberCount = 31;
    // The member at position i and its name.
    [[nodiscard]] Member& member(std::size_t i);
    [[nodiscard]] const Member& member(std::size_t i) const;
    [[nodiscard]] static std::string_view member_name(std::size_t i);

    friend bool operator==(const DerivedComputedFields&, const DerivedComputedFields&) = default;
};

// The kernels the computation calls; each defaults to the vorlant-calc
// operation of the same name.
struct DerivedKernels {
    using Grid = std::vector<double>;
    using CalcError = vorlant_calc::error::CalcError;
    template <class T>
    using R = vorlant_base::Result<T, CalcError>;
    using VolumeInputs = vorlant_calc::VolumeInputs;
    using SurfaceInputs = vorlant_calc::SurfaceInputs;
    using WindVolumeInputs = vorlant_calc::WindVolumeInputs;
    using Values = vorlant_calc::Values;

    std::function<R<vorlant_calc::severe::CapeCinOutputs>(std::size_t, std::size_t, const VolumeInputs&,
                                                          const SurfaceInputs&, std::string_view,
                                                          std::optional<double>)>
        compute_cape_cin = vorlant_calc::severe::compute_cape_cin;
    std::function<R<Grid>(std::size_t, std::size_t, const VolumeInputs&, const SurfaceInputs&)> compute_dcape =
        vorlant_calc::derived::compute_dcape;
    std::function<R<vorlant_calc::derived::SurfaceThermoState>(std::size_t, std::size_t, const SurfaceInputs&)>
        compute_surface_thermo_state = vorlant_calc::derived::compute_surface_thermo_state;
    std::function<R<Grid>(std::size_t, std::size_t, const SurfaceInputs&)> compute_2m_apparent_temperature =
        vorlant_calc::derived::compute_2m_apparent_temperature;
    std::function<R<Grid>(std::size_t, std::size_t, const VolumeInputs&, const SurfaceInputs&)>
        compute_lifted_index = vorlant_calc::derived::compute_lifted_index;
    std::function<R<Grid>(std::size_t, std::size_t, const VolumeInputs&, const SurfaceInputs&)>
        compute_lapse_rate_700_500 = vorlant_calc::derived::compute_lapse_rate_700_500;
    std::function<R<Grid>(std::size_t, std::size_t, const VolumeInputs&, const SurfaceInputs&)>
        compute_lapse_rate_0_3km = vorlant_calc::derived::compute_lapse_rate_0_3km;
    std::function<R<Grid>(const WindVolumeInputs&)> compute_shear_01km = vorlant_calc::derived::compute_shear_01km;
    std::function<R<Grid>(const WindVolumeInputs&)> compute_shear_06km = vorlant_calc::derived::compute_shear_06km;
    std::function<R<Grid>(const WindVolumeInputs&, Values)> compute_srh_01km_hemispheric =
        vorlant_calc::derived::compute_srh_01km_hemispheric;
    std::function<R<Grid>(const WindVolumeInputs&, Values)> compute_srh_03km_hemispheric =
        vorlant_calc::derived::compute_srh_03km_hemispheric;
    std::function<R<Grid>(std::size_t, std::size_t, Values, Values)> compute_ehi_01km =
        vorlant_calc::derived::compute_ehi_01km;
    std::function<R<Grid>(std::size_t, std::size_t, Values, Values)> compute_ehi_03km =
        vorlant_calc::derived::compute_ehi_03km;
    std::function<R<Grid>(const vorlant_calc::StpFixedInputs&)> compute_stp_fixed =
        vorlant_calc::severe::compute_stp_fixed;
    std::function<R<Grid>(const vorlant_calc::ScpEffectiveInputs&)> compute_scp_effective =
        vorlant_calc::severe::compute_scp_effective;
    std::function<R<Grid>(const vorlant_calc::AdvectionInputs&)> compute_temperature_advection_700mb =
        vorlant_calc::derived::compute_temperature_advection_700mb;
    std::function<R<Grid>(const vorlant_calc::AdvectionInputs&)> compute_temperature_advection_850mb =
        vorlant_calc::derived::compute_temperature_advection_850mb;
};

// The calculations a recipe list switches on.
struct DerivedCalculations {
    bool surface_based_parcel = false;
    bool mixed_layer_parcel = false;
    bool most_unstable_parcel = false;
    bool dcape = false;
    bool surface_state = false;
    bool lifted_index = false;
    bool lapse_rate_700_500 = false;
    bool lapse_rate_0_3km = false;
    bool shear_0_1km = false;
    bool shear_0_6km = false;
    bool srh_0_1km = false;
    bool srh_0_3km = false;
    bool ehi_0_1km = false;
    bool ehi_0_3km = false;
    bool stp_fixed = false;
    bool scp_proxy = false;
    bool advection_700mb = false;
    bool advection_850mb = false;

    [[nodiscard]] static DerivedCalculations for_recipes(std::span<const DerivedRecipe> recipes);
    friend bool operator==(const DerivedCalculations&, const DerivedCalculations&) = default;
};

// The fields of a recipe list (any order, repeats allowed; heavy recipes
// switch on nothing) from a surface and isobaric pair. Errors, in the order
// they can arise: "invalid grid shape: nx={}, ny={}"; "length mismatch for
// nz: expected 1, got 0" for a bundle without levels; the length errors of
// the height volume; "derived compute missing required dependency: {}"; a
// kernel's error unchanged; the grid spacing's errors; "missing {700|850} mb
// {temperature|u-wind|v-wind} slice in HRRR pressure bundle". No partial
// record is returned.
//
// Temperature advection uses the grid's mean spacing, with two corrections
// to what one mean spacing gives: on latitude/longitude grids (native
// projection geographic) each row's u is scaled by dx / dx_row, so that each
// row is differenced over its own spacing (a pole row, without spacing, is
// NaN); and the y derivative is taken northwards whatever the row order.
[[nodiscard]] Result<DerivedComputedFields, ProductsError> compute_derived_fields_generic(
    const gridded::SurfaceFields& surface, const gridded::PressureFields& pressure,
    std::span<const DerivedRecipe> recipes, const DerivedKernels& kernels = DerivedKernels{});

// The same with the calculations given (the recipes still choose which 2 m
// members are kept).
[[nodiscard]] Result<DerivedComputedFields, ProductsError> compute_derived_fields_with_calculations(
    const gridded::SurfaceFields& surface, const gridded::PressureFields& pressure,
    std::span<const DerivedRecipe> recipes, const DerivedCalculations& calculations,
    const DerivedKernels& kernels = DerivedKernels{});

// The 2 m fields of a list without recipes that need the isobaric bundle
// ("surface-only derived compute received a pressure-dependent recipe"
// otherwise, before anything else), from the surface record alone.
[[nodiscard]] Result<DerivedComputedFields, ProductsError> compute_surface_only_derived_fields(
    const gridded::SurfaceFields& surface, std::span<const DerivedRecipe> recipes,
    const DerivedKernels& kernels = DerivedKernels{});

// Every present member cut to the window of a grid with rows of nx values
// (a rectangle, or a run round the end of the rows).
[[nodiscard]] DerivedComputedFields crop_computed_fields(const DerivedComputedFields& fields, std::size_t nx,
                                                         const gridded::CropWindow& window);

// The 10 m v wind in knots as 32-bit floats, for the barbs of
// theta_e_2m_10m_winds; "derived field 'surface_v10_ms' was not computed for
// requested recipe 'theta_e_2m_10m_winds'" without it.
[[nodiscard]] Result<std::vector<float>, ProductsError> computed_surface_v10(const DerivedComputedFields& fields);

}  // namespace vorlant_products::derived
