// The derived batch report and its JSON form.

#include "vorlant_products/derived/batch_report.hpp"

#include <algorithm>

#include "vorlant_render/timing_json.hpp"

namespace vorlant_products::derived {

// The names go into the report's JSON as crop_kind. A value outside the enum falls through to
// "full".
std::string_view slug(HeavyCropKind kind) {
    switch (kind) {
        case HeavyCropKind::Full: return "full";
        case HeavyCropKind::Crop: return "crop";
        case HeavyCropKind::Empty: return "empty";
    }
    return "full";
}

// Estimates the memory of one cropped run from sizes alone; nothing is allocated or measured here.
// The grid sides and fetch sizes are copied from the crop's metadata, while the decoded sizes are
// counted from the vectors in the surface and pressure fields. The recipes decide which of the
// volumes are counted in the canonical estimates.
DerivedMemoryProfile derived_memory_profile(const runtime::RrfsCropMetadata& crop, const gridded::SurfaceFields& s,
                                            const gridded::PressureFields& p,
                                            std::span<const DerivedRecipe> compute_recipes) {
    using R = DerivedRecipe;
    DerivedMemoryProfile m;
    m.source_grid_nx = crop.source_nx;
    m.source_grid_ny = crop.source_ny;
    m.cropped_grid_nx = crop.cropped_nx;
    m.cropped_grid_ny = crop.cropped_ny;
    m.crop_x_start = crop.x0;
    m.crop_x_end = crop.x1;
    m.crop_y_start = crop.y0;
    m.crop_y_end = crop.y1;
    m.surface_fetch_bytes_len = crop.surface_fetch_bytes;
    m.pressure_fetch_bytes_len = crop.pressure_fetch_bytes;

    // Eight vectors always present (lat, lon, psfc, orography, t2, q2, u10,
    // v10) and the native diagnostics that came with the file.
    const std::uint64_t npts = s.lat.size();
    // Each native diagnostic that is present adds one vector of the grid's length, at 8 bytes a
    // value. With 1000 points and two native diagnostics k is 10, and the estimate is 8 * 10 *
    // 1000 + 1 = 80001 bytes.
    const std::uint64_t k = 8 + (s.native_sbcape_jkg ? 1 : 0) + (s.native_mlcape_jkg ? 1 : 0) +
                            (s.native_mucape_jkg ? 1 : 0) + (s.native_pblh_m ? 1 : 0);
    m.cropped_surface_decoded_bytes_estimate = 8 * k * npts + 1;
    const std::uint64_t nlev = p.levels_hpa.size();
    // Optional volumes are counted by their own lengths, and an absent one adds nothing. A new
    // optional pressure field has to be added to this list to be counted.
    std::uint64_t optional_len = 0;
    for (const auto* v : {&p.pressure_3d_pa, &p.omega_pa_s_3d, &p.absolute_vorticity_s_3d, &p.cloud_liquid_kgkg_3d,
                          &p.cloud_ice_kgkg_3d, &p.rain_kgkg_3d, &p.snow_kgkg_3d, &p.graupel_kgkg_3d}) {
        if (*v) optional_len += (*v)->size();
    }
    // The level list and five volumes, each taken to be as long as the temperature, are counted
    // whether or not a recipe uses them. With 40 levels, 40000 values a volume and no optional
    // field this is 8 * (40 + 200000) = 1600320 bytes.
    m.cropped_pressure_decoded_bytes_estimate = 8 * (nlev + 5 * p.temperature_c_3d.size() + optional_len);
    m.cropped_decoded_total_bytes_estimate =
        m.cropped_surface_decoded_bytes_estimate + m.cropped_pressure_decoded_bytes_estimate;
    m.pressure_level_count = nlev;
    // Taken from the level count and the grid's sides, not from a vector's length: 40 levels on a
    // grid of 10 by 100 give 40000 points.
    m.thermo_volume_points = nlev * s.nx * s.ny;
    m.compute_recipe_count = compute_recipes.size();
    // True when at least one recipe to compute is in the set; an empty recipe list makes both
    // needs false and all three canonical estimates zero.
    const auto any_of = [&](std::initializer_list<R::Value> set) {
        return std::any_of(compute_recipes.begin(), compute_recipes.end(), [&](DerivedRecipe r) {
            return std::find(set.begin(), set.end(), static_cast<R::Value>(r)) != set.end();
        });
    };
    m.needs_volume = any_of({R::Sbcape, R::Sbcin, R::Sblcl, R::Mlcape, R::Mlcin, R::Mucape, R::Mucin, R::Dcape,
                             R::LiftedIndex, R::LapseRate700500, R::LapseRate03km, R::Ehi01km, R::Ehi03km,
                             R::StpFixed, R::ScpMu03km06kmProxy});
    // Needing the volume implies needing heights above ground, so the shear and helicity recipes
    // are listed here alone. With Srh01km as the one recipe, needs_volume is false and
    // needs_height_agl true, and the shared estimate is 8 bytes a point; with Sbcape it is 16.
    m.needs_height_agl = m.needs_volume || any_of({R::BulkShear01km, R::BulkShear06km, R::Srh01km, R::Srh03km});
    m.canonical_pressure_3d_pa_bytes_estimate = m.needs_volume ? 8 * m.thermo_volume_points : 0;
    m.canonical_height_agl_3d_bytes_estimate = m.needs_height_agl ? 8 * m.thermo_volume_points : 0;
    m.canonical_shared_volume_work_bytes_estimate =
        m.canonical_pressure_3d_pa_bytes_estimate + m.canonical_height_agl_3d_bytes_estimate;
    return m;
}

// Writes the report as one object, its keys in the order of the calls below. with_model decides
// whether the model key is there at all; the Codec of the report asks for it, while
// derived_batch_report_json leaves the choice to its caller. The nested values go through the
// codecs further down.
void write_derived_batch_report(vorlant_base::json::Writer& w, const HrrrDerivedBatchReport& r, bool with_model) {
    w.begin_object();
    if (with_model) w.key("model").write(r.model);
    w.key("date_yyyymmdd").string(r.date_yyyymmdd);
    w.key("cycle_utc").u64(r.cycle_utc);
    w.key("forecast_hour").u64(r.forecast_hour);
    w.key("source");
    // An unknown source is written as null, so the key is present either way.
    if (r.source) w.write(*r.source);
    else w.null();
    w.key("domain").write(r.domain);
    w.key("input_fetches").begin_array();
    for (const auto& f : r.input_fetches) w.write(f);
    w.end_array();
    w.key("shared_timing").write(r.shared_timing);
    w.key("recipes").begin_array();
    for (const auto& x : r.recipes) w.write(x);
    w.end_array();
    w.key("source_mode").string(slug(r.source_mode));
    // Written when empty too, as every lane's are: a caller reads
    // report["blockers"] alike on success and on failure.
    w.key("blockers").begin_array();
    for (const auto& b : r.blockers) w.write(b);
    w.end_array();
    // Unlike the blockers, this list is left out when empty, so a reader must allow for the
    // missing key.
    if (!r.native_thermo_artifacts.empty()) {
        w.key("native_thermo_artifacts").begin_array();
        for (const auto& a : r.native_thermo_artifacts) w.write(a);
        w.end_array();
    }
    w.key("total_ms").u64(r.total_ms);
    w.end_object();
}

// The writer is local and gives up its text as it is moved from, so nothing may be written to it
// after take.
std::string derived_batch_report_json(const HrrrDerivedBatchReport& report, bool with_model) {
    vorlant_base::json::Writer w;
    write_derived_batch_report(w, report, with_model);
    return std::move(w).take();
}

}  // namespace vorlant_products::derived

namespace vorlant_base::json {

using namespace vorlant_products::derived;

// Reached through the fetch_decode key of the shared timing below. The cache-hit flags stand
// beside the times because a time near zero means something else when the value came from a cache.
void Codec<vorlant_products::gridded::SharedTiming>::encode(Writer& w, const vorlant_products::gridded::SharedTiming& t) {
    w.begin_object();
    w.key("fetch_surface_ms").u64(t.fetch_surface_ms);
    w.key("fetch_pressure_ms").u64(t.fetch_pressure_ms);
    w.key("decode_surface_ms").u64(t.decode_surface_ms);
    w.key("decode_pressure_ms").u64(t.decode_pressure_ms);
    w.key("fetch_surface_cache_hit").boolean(t.fetch_surface_cache_hit);
    w.key("fetch_pressure_cache_hit").boolean(t.fetch_pressure_cache_hit);
    w.key("decode_surface_cache_hit").boolean(t.decode_surface_cache_hit);
    w.key("decode_pressure_cache_hit").boolean(t.decode_pressure_cache_hit);
    w.key("surface_fetch").write(t.surface_fetch);
    w.key("pressure_fetch").write(t.pressure_fetch);
    w.end_object();
}

void Codec<DerivedHeavyTiming>::encode(Writer& w, const DerivedHeavyTiming& t) {
    w.begin_object();
    w.key("full_cells").u64(t.full_cells);
    w.key("cropped_cells").u64(t.cropped_cells);
    w.key("pressure_levels").u64(t.pressure_levels);
    // Written as its slug, so changing a slug's text changes the JSON that readers see.
    w.key("crop_kind").string(slug(t.crop_kind));
    w.key("crop_ms").u64(t.crop_ms);
    w.key("prepare_height_agl_ms").u64(t.prepare_height_agl_ms);
    w.key("broadcast_pressure_ms").u64(t.broadcast_pressure_ms);
    w.key("pressure_3d_bytes").u64(t.pressure_3d_bytes);
    w.key("ecape_triplet_ms").u64(t.ecape_triplet_ms);
    w.key("severe_fields_ms").u64(t.severe_fields_ms);
    w.key("render_ms").u64(t.render_ms);
    w.key("total_ms").u64(t.total_ms);
    w.end_object();
}

void Codec<DerivedMemoryProfile>::encode(Writer& w, const DerivedMemoryProfile& m) {
    w.begin_object();
    w.key("source_grid_nx").u64(m.source_grid_nx);
    w.key("source_grid_ny").u64(m.source_grid_ny);
    w.key("cropped_grid_nx").u64(m.cropped_grid_nx);
    w.key("cropped_grid_ny").u64(m.cropped_grid_ny);
    w.key("crop_x_start").u64(m.crop_x_start);
    w.key("crop_x_end").u64(m.crop_x_end);
    w.key("crop_y_start").u64(m.crop_y_start);
    w.key("crop_y_end").u64(m.crop_y_end);
    w.key("surface_fetch_bytes_len").u64(m.surface_fetch_bytes_len);
    w.key("pressure_fetch_bytes_len").u64(m.pressure_fetch_bytes_len);
    w.key("cropped_surface_decoded_bytes_estimate").u64(m.cropped_surface_decoded_bytes_estimate);
    w.key("cropped_pressure_decoded_bytes_estimate").u64(m.cropped_pressure_decoded_bytes_estimate);
    w.key("cropped_decoded_total_bytes_estimate").u64(m.cropped_decoded_total_bytes_estimate);
    w.key("pressure_level_count").u64(m.pressure_level_count);
    w.key("thermo_volume_points").u64(m.thermo_volume_points);
    w.key("compute_recipe_count").u64(m.compute_recipe_count);
    w.key("needs_volume").boolean(m.needs_volume);
    w.key("needs_height_agl").boolean(m.needs_height_agl);
    w.key("canonical_pressure_3d_pa_bytes_estimate").u64(m.canonical_pressure_3d_pa_bytes_estimate);
    w.key("canonical_height_agl_3d_bytes_estimate").u64(m.canonical_height_agl_3d_bytes_estimate);
    w.key("canonical_shared_volume_work_bytes_estimate").u64(m.canonical_shared_volume_work_bytes_estimate);
    w.end_object();
}

// The three optional parts are left out when unset, not written as null: fetch_decode is absent
// when no timing was recorded, memory_profile when no profile was made, and heavy_timing when no
// heavy recipe ran. The plain times are written even when zero.
void Codec<DerivedSharedTiming>::encode(Writer& w, const DerivedSharedTiming& t) {
    w.begin_object();
    if (t.fetch_decode) w.key("fetch_decode").write(*t.fetch_decode);
    w.key("compute_ms").u64(t.compute_ms);
    w.key("project_ms").u64(t.project_ms);
    w.key("native_extract_ms").u64(t.native_extract_ms);
    w.key("native_compare_ms").u64(t.native_compare_ms);
    if (t.memory_profile) w.key("memory_profile").write(*t.memory_profile);
    if (t.heavy_timing) w.key("heavy_timing").write(*t.heavy_timing);
    w.end_object();
}

// A blocker names its recipe by slug, which is how a reader matches it to the recipe that was
// asked for and is missing from the recipes list.
void Codec<DerivedRecipeBlocker>::encode(Writer& w, const DerivedRecipeBlocker& b) {
    w.begin_object();
    w.key("recipe_slug").string(b.recipe_slug);
    w.key("source_route").string(slug(b.source_route));
    w.key("reason").string(b.reason);
    w.end_object();
}

void Codec<NativeThermoArtifactReport>::encode(Writer& w, const NativeThermoArtifactReport& a) {
    w.begin_object();
    w.key("recipe_slug").string(a.recipe_slug);
    w.key("source_route").string(slug(a.source_route));
    w.key("semantics").string(a.semantics);
    w.key("auto_eligible").boolean(a.auto_eligible);
    w.key("native_label").string(a.native_label);
    w.key("native_detail").string(a.native_detail);
    w.key("native_fetch_product").string(a.native_fetch_product);
    w.end_object();
}

void Codec<DerivedRecipeTiming>::encode(Writer& w, const DerivedRecipeTiming& t) {
    w.begin_object();
    w.key("render_to_image_ms").u64(t.render_to_image_ms);
    w.key("data_layer_draw_ms").u64(t.data_layer_draw_ms);
    w.key("overlay_draw_ms").u64(t.overlay_draw_ms);
    w.key("render_state_prep_ms").u64(t.render_state_prep_ms);
    w.key("png_encode_ms").u64(t.png_encode_ms);
    w.key("file_write_ms").u64(t.file_write_ms);
    w.key("render_ms").u64(t.render_ms);
    w.key("total_ms").u64(t.total_ms);
    w.key("state_timing").write(t.state_timing);
    w.key("image_timing").write(t.image_timing);
    w.end_object();
}

void Codec<DerivedRenderedRecipe>::encode(Writer& w, const DerivedRenderedRecipe& r) {
    w.begin_object();
    w.key("recipe_slug").string(r.recipe_slug);
    w.key("title").string(r.title);
    w.key("source_route").string(slug(r.source_route));
    w.key("output_path").string(r.output_path.string());
    w.key("content_identity").write(r.content_identity);
    // Keys that refer to entries of the report's input_fetches, so the fetch details are written
    // once and not under each recipe. The array is written even when empty, while the notes below
    // are left out.
    w.key("input_fetch_keys").begin_array();
    for (const auto& k : r.input_fetch_keys) w.string(k);
    w.end_array();
    if (!r.notes.empty()) {
        w.key("notes").begin_array();
        for (const auto& n : r.notes) w.string(n);
        w.end_array();
    }
    w.key("timing").write(r.timing);
    w.end_object();
}

// The general codec includes the model key; a caller that wants the report without it has to call
// write_derived_batch_report itself.
void Codec<HrrrDerivedBatchReport>::encode(Writer& w, const HrrrDerivedBatchReport& r) {
    write_derived_batch_report(w, r, true);
}

}  // namespace vorlant_base::json
