// The heavy ECAPE fields of a domain and their maps.

#include "vorlant_products/derived/heavy_ecape.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include <tbb/task_group.h>

#include <fmt/format.h>

#include "vorlant_calc/ecape.hpp"
#include "vorlant_calc/severe.hpp"
#include "vorlant_products/common/map_jobs.hpp"
#include "vorlant_products/common/settings.hpp"
#include "vorlant_products/derived/recipe_render.hpp"
#include "vorlant_products/derived/render_style.hpp"
#include "vorlant_products/places/custom_poi.hpp"
#include "vorlant_products/places/place_labels.hpp"
#include "vorlant_products/plans/presentation.hpp"
#include "vorlant_render/features.hpp"
#include "vorlant_render/layout.hpp"

namespace vorlant_products {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since start, cut down rather than rounded, so 1.9 ms reads as 1. A negative
// difference gives 0, because the cast to an unsigned type would turn it into a huge number.
std::uint64_t elapsed_ms(Clock::time_point start) {
    const auto d = Clock::now() - start;
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

namespace heavy {

// The limit is read from the environment at each call. An unset variable, text that does not parse
// and the value 0 all give the default, so 0 does not mean "no limit"; only the caller's
// allow_large_heavy_domain flag lifts the limit.
std::uint64_t heavy_domain_cell_limit(const vorlant_base::Environment& env) {
    const std::optional<std::string> text = env.get("VORLANT_MAX_HEAVY_CELLS");
    if (!text) return kDefaultMaxHeavyCells;
    const std::optional<std::uint64_t> v = common::parse_unsigned_setting(*text);
    return v && *v > 0 ? *v : kDefaultMaxHeavyCells;
}

// Works out which part of the grid the map needs, refuses it if it is too large, and only then
// copies it. The result carries a crop only when one was made; with crop_kind Full the caller goes
// on with its own uncropped fields.
Result<GuardedHeavyDomain, ProductsError> crop_and_guard_heavy_domain(const gridded::SurfaceFields& surface,
                                                                      const gridded::PressureFields& pressure,
                                                                      const vorlant_render::projected_map::ProjectedMap& map,
                                                                      std::string_view domain_slug,
                                                                      std::size_t pad_cells,
                                                                      bool allow_large_heavy_domain,
                                                                      const vorlant_base::Environment& env) {
    const auto start = Clock::now();
    const gridded::ProjectedExtent extent{map.x_min, map.x_max, map.y_min, map.y_max};
    // Only the window is worked out here, no field is copied. The answer is one of four cases:
    // outside the map, a plain window, a window that goes round the end of the rows, or otherwise
    // the full grid.
    const auto hit = VORLANT_TRY(
        gridded::classify_projected_grid_intersection(surface.nx, surface.ny, map.x, map.y, extent, pad_cells,
                                                      gridded::record_rows_go_round(surface, map.closes_rows)));
    GuardedHeavyDomain g;
    g.full_cells = surface.nx * surface.ny;
    g.pressure_levels = pressure.levels_hpa.size();
    // A map that misses the grid is an error, not a run with no cells, so the code below can count
    // on a window or the full grid.
    if (std::holds_alternative<gridded::ProjectedGridIntersection::Outside>(hit.value)) {
        return vorlant_base::fail(ProductsError::message("requested projected crop produced an empty heavy-compute domain"));
    }
    if (const auto* w = std::get_if<gridded::GridWindow>(&hit.value)) {
        // The width is widened to 64 bits before the multiplication, so the product is formed in
        // 64 bits too.
        g.cropped_cells = static_cast<std::uint64_t>(w->width()) * w->height();
        g.crop_kind = derived::HeavyCropKind::Crop;
    } else if (const auto* wrap = std::get_if<gridded::WrappingWindow>(&hit.value)) {
        // The width of a window that runs over the row end depends on the row length, hence the nx
        // that the plain window does not need.
        g.cropped_cells = static_cast<std::uint64_t>(wrap->width(surface.nx)) * wrap->height();
        g.crop_kind = derived::HeavyCropKind::Crop;
    } else {
        g.cropped_cells = g.full_cells;
        g.crop_kind = derived::HeavyCropKind::Full;
    }
    // The limit bounds work and memory; it is tested before any copy is made.
    if (!allow_large_heavy_domain && g.cropped_cells > heavy_domain_cell_limit(env)) {
        // Exactly the limit still passes: with a limit of 1000 cells, 1000 are computed and 1001
        // are refused. Levels appear in the message but do not count towards the limit.
        return vorlant_base::fail(ProductsError::message(fmt::format(
            "Refusing heavy ECAPE/severe compute on {} cells × {} levels for domain {}. Use a smaller region or "
            "pass --allow-large-heavy-domain.",
            g.cropped_cells, g.pressure_levels, domain_slug)));
    }
    if (g.crop_kind == derived::HeavyCropKind::Crop) {
        // The extent and padding are the ones the window was classified with, so the cells tested
        // against the limit and the cells copied are meant to be the same. Change the arguments of
        // both calls together.
        g.cropped = VORLANT_TRY(
            gridded::crop_heavy_domain_for_projected_extent(surface, pressure, map.x, map.y, extent, pad_cells,
                                                            map.closes_rows));
        // When no crop comes back the kind returns to Full, so that crop_kind agrees with the
        // empty cropped member, which is what the renderer tests.
        if (!g.cropped) g.crop_kind = derived::HeavyCropKind::Full;
    }
    // Covers the classification and the limit test as well as the copy.
    g.crop_ms = elapsed_ms(start);
    return g;
}

}  // namespace heavy

namespace ecape {

// Cell-by-cell ratio, as long as the shorter input. Cells start as NaN and are filled only where
// both values are finite and CAPE is at least 100 J/kg, which keeps division by zero and ratios
// blown up by tiny CAPE off the map. ECAPE 1500 over CAPE 2000 gives 0.75; over CAPE 99 it gives
// NaN.
std::vector<double> ecape_cape_ratio(std::span<const double> ecape, std::span<const double> cape) {
    const std::size_t n = std::min(ecape.size(), cape.size());
    std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isfinite(ecape[i]) && std::isfinite(cape[i]) && cape[i] >= 100.0) out[i] = ecape[i] / cape[i];
    }
    return out;
}

// Computes every heavy panel at once: the ECAPE triplet, wind diagnostics and mixed-layer parcel
// come first, then the composite indices and ratios are built from them. The panels are found
// later by product, so their order here carries no meaning for the renderer. The first failing
// step ends the whole call.
Result<std::vector<shared_context::WeatherPanelField>, ProductsError> compute_ecape_map_fields_with_prepared_volume(
    const gridded::SurfaceFields& s, const gridded::PressureFields& p, const gridded::PreparedHeavyVolume& volume) {
    using vorlant_calc::error::CalcError;
    using W = vorlant_render::request::WeatherProduct;
    const auto [nx, ny, nz] = volume.shape;
    const std::size_t n2 = nx * ny, n3 = n2 * nz;
    // Pressure is either a full 3D field or one value per level; the calculators below take both
    // through the same span. It views memory owned by volume, so nothing is copied.
    const std::span<const double> pressure =
        volume.pressure_3d_pa ? std::span<const double>(*volume.pressure_3d_pa) : volume.pressure_levels_pa;
    const vorlant_calc::VolumeInputs columns{pressure,        p.temperature_c_3d, p.qvapor_kgkg_3d,
                                             volume.height_agl_m, p.u_ms_3d,       p.v_ms_3d, nz};
    const vorlant_calc::SurfaceInputs surface{s.psfc_pa, s.t2_k, s.q2_kgkg, s.u10_ms, s.v10_ms};
    // The supercell storm of each hemisphere, as on the light maps: the
    // right mover, its mirror south of the equator.
    vorlant_calc::ecape::EcapeTripletOptions options;
    options.storm_motion_type = "right_moving";
    // The latitudes let the calculation choose the storm's side of the equator cell by cell.
    options.lat_deg = s.lat;
    const auto mismatch = [](std::string_view field, std::size_t expected, std::size_t actual) {
        return vorlant_base::fail(ProductsError(CalcError(CalcError::LengthMismatch{field, expected, actual})));
    };
    // The wind columns leave out the levels below the ground as the
    // triplet's columns do, with the 10 m wind as their lowest wind.
    const vorlant_calc::WindVolumeInputs wind_inputs{p.u_ms_3d, p.v_ms_3d, volume.height_agl_m, pressure,
                                                     s.psfc_pa, s.u10_ms,  s.v10_ms,            nx,
                                                     ny,        nz};
    using Triplet = decltype(vorlant_calc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(
        nx, ny, columns, surface, options));
    using Wind = decltype(vorlant_calc::severe::compute_wind_diagnostics_bundle(wind_inputs, s.lat));
    using Parcel = decltype(vorlant_calc::severe::compute_cape_cin(nx, ny, columns, surface, "ml"));
    // The results are filled in by tasks, so each has its own empty slot to begin with. No two
    // tasks write the same slot, and therefore no lock is needed.
    std::optional<Triplet> triplet_result;
    std::optional<Wind> wind_result;
    std::optional<Parcel> parcel_result;
    // Tested before any task starts, because the wind bundle is only run on volumes of the full nx
    // * ny * nz size. The errors for a wrong size are returned further down.
    const bool volumes_match = p.u_ms_3d.size() == n3 && p.v_ms_3d.size() == n3 && volume.height_agl_m.size() == n3;
    if (volumes_match) {
        // The wind bundle and the mixed-layer parcel (only its LCL is used)
        // need nothing of the triplet: they run beside it and fill the pool
        // where its columns run out. Results are read in the order below.
        tbb::task_group group;
        // The tasks capture local variables by reference, so this function must not return before
        // group.wait(). That is why no early return stands between here and the wait.
        group.run(
            [&] { wind_result.emplace(vorlant_calc::severe::compute_wind_diagnostics_bundle(wind_inputs, s.lat)); });
        group.run([&] { parcel_result.emplace(vorlant_calc::severe::compute_cape_cin(nx, ny, columns, surface, "ml")); });
        // The triplet runs on the calling thread, which would otherwise only wait for the two
        // tasks.
        triplet_result.emplace(
            vorlant_calc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(nx, ny, columns, surface, options));
        // The wind and parcel slots may be read only after this point.
        group.wait();
    } else {
        // With a volume of the wrong size only the triplet runs. Its own error, if it has one, is
        // then reported ahead of the size mismatch below.
        triplet_result.emplace(
            vorlant_calc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(nx, ny, columns, surface, options));
    }
    // Errors are looked at in a fixed order: triplet, u, v, height, wind, indices, parcel. The
    // error returned therefore does not depend on which task finished first.
    const auto triplet = VORLANT_TRY(std::move(*triplet_result));
    if (p.u_ms_3d.size() != n3) return mismatch("u_3d_ms", n3, p.u_ms_3d.size());
    if (p.v_ms_3d.size() != n3) return mismatch("v_3d_ms", n3, p.v_ms_3d.size());
    if (volume.height_agl_m.size() != n3) return mismatch("height_agl_3d_m", n3, volume.height_agl_m.size());
    // The slot is certain to hold a result here: it is left empty only when one of the three sizes
    // is wrong, and each of those has just returned.
    const auto wind = VORLANT_TRY(std::move(*wind_result));
    const auto& sb = triplet.surface_based;
    const auto& ml = triplet.mixed_layer;
    const auto& mu = triplet.most_unstable;
    // The SCP pairs the most-unstable ECAPE with 0-3 km helicity and 0-6 km shear; the 0-1 km EHI
    // pairs the surface-based ECAPE with 0-1 km helicity.
    auto [scp, ehi01] = VORLANT_TRY(vorlant_calc::severe::compute_scp_ehi(vorlant_calc::ScpEhiInputs{
        mu.ecape_jkg, wind.srh_0_3km_m2s2, wind.shear_0_6km_ms, sb.ecape_jkg, wind.srh_0_1km_m2s2, nx, ny}));
    // The loop below indexes both arrays up to n2 without further tests, so their sizes are
    // settled first.
    if (sb.ecape_jkg.size() != n2) return mismatch("cape_jkg", n2, sb.ecape_jkg.size());
    if (wind.srh_0_3km_m2s2.size() != n2) return mismatch("srh", n2, wind.srh_0_3km_m2s2.size());
    std::vector<double> ehi03(n2);
    // The 0-3 km EHI is formed here, as the call above gives only the 0-1 km one. An ECAPE of 2000
    // J/kg and a helicity of 200 m2/s2 give 400000 / 160000 = 2.5. A NaN in either input stays
    // NaN.
    for (std::size_t i = 0; i < n2; ++i) ehi03[i] = sb.ecape_jkg[i] * wind.srh_0_3km_m2s2[i] / 160000.0;
    // Only the ordinary mixed-layer parcel's LCL is used.
    const auto ml_parcel = VORLANT_TRY(std::move(*parcel_result));
    // ECAPE and CIN come from the triplet's mixed layer, while the LCL comes from the ordinary
    // parcel. All the inputs are on the same nx by ny grid.
    auto stp = VORLANT_TRY(vorlant_calc::severe::compute_stp_effective(vorlant_calc::StpEffectiveInputs{
        ml.ecape_jkg, ml.cin_jkg, ml_parcel.lcl_m, wind.srh_0_1km_m2s2, wind.shear_0_6km_ms, nx, ny}));

    std::vector<shared_context::WeatherPanelField> panels;
    // Thirteen panels are always added and up to three more when native CAPE is present.
    panels.reserve(16);
    // Takes the values by value: arrays still owned by the const triplet are copied in, while the
    // local index arrays are moved and must not be read after their call.
    const auto add = [&](W product, std::string_view unit, std::vector<double> values) {
        shared_context::WeatherPanelField f;
        f.product = product;
        f.units = std::string(unit);
        f.values = std::move(values);
        panels.push_back(std::move(f));
    };
    add(W::Sbecape, "J/kg", sb.ecape_jkg);
    add(W::Mlecape, "J/kg", ml.ecape_jkg);
    add(W::Muecape, "J/kg", mu.ecape_jkg);
    add(W::SbEcapeDerivedCapeRatio, "ratio", ecape_cape_ratio(sb.ecape_jkg, sb.cape_jkg));
    add(W::MlEcapeDerivedCapeRatio, "ratio", ecape_cape_ratio(ml.ecape_jkg, ml.cape_jkg));
    add(W::MuEcapeDerivedCapeRatio, "ratio", ecape_cape_ratio(mu.ecape_jkg, mu.cape_jkg));
    add(W::Sbncape, "J/kg", sb.ncape_jkg);
    add(W::Sbecin, "J/kg", sb.cin_jkg);
    add(W::Mlecin, "J/kg", ml.cin_jkg);
    add(W::EcapeScpExp, "dimensionless", std::move(scp));
    add(W::EcapeEhi01KmExp, "dimensionless", std::move(ehi01));
    add(W::EcapeEhi03KmExp, "dimensionless", std::move(ehi03));
    add(W::EcapeStpExp, "dimensionless", std::move(stp));
    // Native CAPE is optional in the surface fields. Without it the panel is left out instead of
    // being filled with NaN, and the renderer reports the recipe as blocked.
    if (s.native_sbcape_jkg) add(W::SbEcapeNativeCapeRatio, "ratio", ecape_cape_ratio(sb.ecape_jkg, *s.native_sbcape_jkg));
    if (s.native_mlcape_jkg) add(W::MlEcapeNativeCapeRatio, "ratio", ecape_cape_ratio(ml.ecape_jkg, *s.native_mlcape_jkg));
    if (s.native_mucape_jkg) add(W::MuEcapeNativeCapeRatio, "ratio", ecape_cape_ratio(mu.ecape_jkg, *s.native_mucape_jkg));
    return panels;
}

}  // namespace ecape

namespace derived {

// The map and the point projection both take their aspect from here, so that overlay points land
// where the map draws them.
double derived_map_aspect(std::uint32_t width, std::uint32_t height) {
    return direct::product_frame_aspect(vorlant_render::presentation::ProductVisualMode::FilledMeteorology, width,
                                        height);
}

// Builds the map for the given grid, which may be a crop, but always with the bounds of the
// requested domain. The padding cells of a crop therefore do not widen the picture.
Result<vorlant_render::projected_map::ProjectedMap, ProductsError> derived_projected_map(
    const DerivedBatchRequest& request, const vorlant_core::LatLonGrid& grid,
    const std::optional<vorlant_core::NativeGridProjection>& projection) {
    const vorlant_render::projected_map::GeographicBounds bounds{request.domain.west(), request.domain.east(),
                                                                 request.domain.south(), request.domain.north()};
    auto map = direct::build_projected_map_with_projection(grid.lat, grid.lon, projection, bounds,
                                                           derived_map_aspect(request.output_width, request.output_height),
                                                           vorlant_render::features::process_basemap(),
                                                           request.environment());
    if (!map) return vorlant_base::fail(ProductsError::message(map.error().message()));
    return std::move(*map);
}

// Projection for placing points of interest and place labels. Its bounds, aspect and environment
// must stay the same as in derived_projected_map, or the points shift against the map.
custom_poi::MapPointProjection derived_point_projection(const DerivedBatchRequest& request,
                                                        const vorlant_core::LatLonGrid& grid,
                                                        const std::optional<vorlant_core::NativeGridProjection>& projection) {
    // With neither overlay requested nothing will be placed, so the map plan is not worked out and
    // an empty projection is returned.
    if (!request.custom_poi && !request.place_labels) return {};
    const vorlant_render::projected_map::GeographicBounds bounds{request.domain.west(), request.domain.east(),
                                                                 request.domain.south(), request.domain.north()};
    return custom_poi::MapPointProjection(
        direct::product_map_plan(grid.lat, grid.lon, projection, bounds,
                                 derived_map_aspect(request.output_width, request.output_height), request.environment())
            .options);
}

// Adds the requested overlays to r in place, points of interest first and place labels second. A
// failure in the first returns before the labels are tried; with neither requested r is left as it
// is.
Result<void, ProductsError> apply_derived_overlays(vorlant_render::request::MapRenderRequest& r,
                                                   const DerivedBatchRequest& request,
                                                   const vorlant_core::LatLonGrid& grid,
                                                   const custom_poi::MapPointProjection& points) {
    if (request.custom_poi) {
        auto done = custom_poi::apply_custom_poi_overlay(r, *request.custom_poi, request.domain.bounds, grid.lat,
                                                         grid.lon, points);
        if (!done) return vorlant_base::fail(ProductsError::message(done.error().message()));
    }
    if (request.place_labels) {
        auto done = apply_place_label_overlay_with_density_styling(r, *request.place_labels, request.domain, grid.lat,
                                                                   grid.lon, points);
        if (!done) return vorlant_base::fail(ProductsError::message(done.error().message()));
    }
    return {};
}

namespace {

// Why a heavy recipe has no panel: the native CAPE its ratio divides by is
// not among the model's surface fields.
std::string missing_heavy_field_reason(DerivedRecipe recipe, vorlant_core::ModelId model) {
    using R = DerivedRecipe;
    const std::string_view parcel = recipe == R::SbEcapeNativeCapeRatio   ? "surface-based"
                                    : recipe == R::MlEcapeNativeCapeRatio ? "mixed-layer"
                                    : recipe == R::MuEcapeNativeCapeRatio ? "most-unstable"
                                                                          : "";
    // An empty parcel name means the recipe is not a native ratio, so the missing panel has no
    // known cause and gets the general message.
    if (parcel.empty()) return fmt::format("heavy derived ECAPE renderer missing field for recipe '{}'", recipe.slug());
    return fmt::format("{} files carry no native {} CAPE for the ECAPE/native CAPE ratio", model.slug(), parcel);
}

// The suffix tells the reader how far to trust the field and which CAPE a ratio divides by: the
// experimental indices get "| experimental", ratios "| EXP | derived" or "| EXP | native". Other
// recipes show the source alone.
std::string heavy_source_label(DerivedRecipe recipe, vorlant_core::SourceId source) {
    using R = DerivedRecipe;
    std::string label = fmt::format("source: {}", source.slug());
    switch (recipe) {
        case R::EcapeScp:
        case R::EcapeEhi01km:
        case R::EcapeEhi03km:
        case R::EcapeStp: return label + " | experimental";
        case R::SbEcapeDerivedCapeRatio:
        case R::MlEcapeDerivedCapeRatio:
        case R::MuEcapeDerivedCapeRatio: return label + " | EXP | derived";
        case R::SbEcapeNativeCapeRatio:
        case R::MlEcapeNativeCapeRatio:
        case R::MuEcapeNativeCapeRatio: return label + " | EXP | native";
        default: return label;
    }
}

}  // namespace

// Draws the heavy recipes of one forecast hour. The domain is cropped and all panels are computed
// once, then each recipe picks its panel, is drawn and saved. A recipe without a panel is only
// listed as blocked, but any other failure ends the run with an error, even if earlier maps have
// already been saved.
Result<DerivedHeavyRun, ProductsError> render_derived_heavy_recipes(
    const DerivedBatchRequest& request, std::span<const DerivedRecipe> heavy_recipes,
    const gridded::SurfaceFields& surface, const gridded::PressureFields& pressure,
    const vorlant_core::LatLonGrid& full_grid, const vorlant_render::projected_map::ProjectedMap& full_map,
    std::string_view date_yyyymmdd, std::uint8_t cycle_hour, std::uint16_t forecast_hour, vorlant_core::SourceId source,
    vorlant_core::ModelId model, const DerivedRenderOverrides& overrides,
    const std::vector<std::string>& input_fetch_keys, const DerivedRenderServices& services) {
    const auto total_start = Clock::now();
    // The crop keeps 2 cells of padding around the map extent.
    const heavy::GuardedHeavyDomain guard = VORLANT_TRY(heavy::crop_and_guard_heavy_domain(
        surface, pressure, full_map, request.domain.slug, 2, request.allow_large_heavy_domain));
    // From here on s, p and grid refer either to the crop held by guard or to the caller's fields.
    // All three switch together, as their cells must match one to one, and guard must outlive
    // them.
    const bool cropped = guard.cropped.has_value();
    const gridded::SurfaceFields& s = cropped ? guard.cropped->surface : surface;
    const gridded::PressureFields& p = cropped ? guard.cropped->pressure : pressure;
    const vorlant_core::LatLonGrid& grid = cropped ? guard.cropped->grid : full_grid;
    std::optional<vorlant_render::projected_map::ProjectedMap> own_map;
    // The full map was built for the full grid's points, so a cropped grid needs a map of its own;
    // without a crop the caller's map is reused.
    if (cropped) own_map = VORLANT_TRY(derived_projected_map(request, grid, s.native_projection));
    const vorlant_render::projected_map::ProjectedMap& map = own_map ? *own_map : full_map;
    const custom_poi::MapPointProjection points = derived_point_projection(request, grid, s.native_projection);

    const auto [volume, volume_timing] = VORLANT_TRY(gridded::prepare_heavy_volume_timed(s, p, false));
    const auto triplet_start = Clock::now();
    // All panels are computed whatever the recipes ask for, so this cost is the same for one map
    // as for all of them.
    const auto panels = VORLANT_TRY(ecape::compute_ecape_map_fields_with_prepared_volume(s, p, volume));
    const std::uint64_t triplet_ms = elapsed_ms(triplet_start);

    DerivedHeavyTiming timing;
    timing.full_cells = guard.full_cells;
    timing.cropped_cells = guard.cropped_cells;
    timing.pressure_levels = guard.pressure_levels;
    timing.crop_kind = guard.crop_kind;
    timing.crop_ms = guard.crop_ms;
    timing.prepare_height_agl_ms = volume_timing.height_agl_ms;
    timing.ecape_triplet_ms = triplet_ms;

    DerivedHeavyRun run;
    run.rendered.reserve(heavy_recipes.size());
    // The lead is padded to three digits: hour 6 gives F006, hour 120 gives F120.
    const std::string lead = fmt::format("F{:03}", forecast_hour);
    for (const DerivedRecipe recipe : heavy_recipes) {
        // Asked to stop: the maps not drawn yet are left to the caller to block.
        if (common::stop_requested()) break;
        // Recipes and panel products are different types, joined only by their slug text. If the
        // slug of one is changed without the other, the recipe ends up blocked although its panel
        // was computed.
        const auto panel = std::find_if(panels.begin(), panels.end(), [&](const shared_context::WeatherPanelField& f) {
            return shared_context::weather_product_slug(f.product) == recipe.slug();
        });
        if (panel == panels.end()) {
            // Only a ratio to a native CAPE the surface fields lack has no
            // panel; the other maps of the run are drawn.
            run.blocked.push_back(DerivedRecipeBlocker{std::string(recipe.slug()), DerivedSourceRoute::CanonicalDerived,
                                                       missing_heavy_field_reason(recipe, model)});
            continue;
        }
        const std::filesystem::path path =
            request.out_dir / derived_output_file_name(model, date_yyyymmdd, cycle_hour, forecast_hour,
                                                       request.domain.slug, recipe.slug(),
                                                       derived_output_suffix(request.ensemble, overrides.label));
        const std::string subtitle =
            shared_context::model_time_subtitle_with_lead_label(model, date_yyyymmdd, cycle_hour, forecast_hour, lead);
        // The clock runs from building the request until the PNG is saved; reading back the file's
        // identity is not included.
        const auto render_start = Clock::now();
        auto r = VORLANT_TRY(shared_context::build_weather_map_request(grid, map, *panel, request.output_width,
                                                                       request.output_height, subtitle,
                                                                       heavy_source_label(recipe, source)));
        r.chrome_scale = shared_context::static_chrome_scale();
        apply_derived_frame_settings(r, map);
        // Named by what the surface fields were read as (a member, a mean ...),
        // as the other derived maps of the same files are.
        const std::string title = derived_title_for_request(request, recipe.title(), surface.identity);
        // Replaces the title set by the request builder. The subtitles are replaced only where an
        // override is given.
        r.title = title;
        if (overrides.subtitle_left) r.subtitle_left = *overrides.subtitle_left;
        if (overrides.subtitle_right) r.subtitle_right = *overrides.subtitle_right;
        VORLANT_TRY(maybe_apply_native_contour_fill_for_mode_profiled(recipe, r, request.render_mode,
                                                                      request.discrete_scale_density));
        // The overlays use the grid and points of the same crop as the map, not those of the full
        // domain.
        VORLANT_TRY(apply_derived_overlays(r, request, grid, points));
        const auto png = VORLANT_TRY(services.save_png(r, path, request.png_encoding));
        const std::uint64_t render_ms = elapsed_ms(render_start);
        timing.render_ms += render_ms;
        DerivedRenderedRecipe rec;
        rec.recipe_slug = std::string(recipe.slug());
        rec.title = title;
        rec.source_route = DerivedSourceRoute::CanonicalDerived;
        rec.output_path = path;
        // Taken from the path, so it has to come after save_png.
        rec.content_identity = VORLANT_TRY(publication::artifact_identity_from_path(path));
        rec.input_fetch_keys = input_fetch_keys;
        rec.timing = derived_recipe_timing(png, render_ms);
        run.rendered.push_back(std::move(rec));
    }
    // Includes cropping, volume preparation and the panels, so it is more than the sum of the
    // render times. After an early stop it covers only the maps handled so far.
    timing.total_ms = elapsed_ms(total_start);
    run.timing = timing;
    return run;
}

}  // namespace derived

}  // namespace vorlant_products
