// The derived batch report: its JSON documents against golden files reviewed
// once (their key order is checked again by Python's json reader in
// test_report_json.py), the blockers-only report of the runner and the
// memory profile of a cropped RRFS-A pair.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "derived_test_support.hpp"
#include "loaded_pair.hpp"
#include "render_support.hpp"

namespace {

using namespace derived_test;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using R = DerivedRecipe;

// The pair whose profile test_report_json.py recomputes: a 6 x 5 window of
// a 40 x 30 grid, 4 levels, the native SBCAPE and PBL height present,
// omega and cloud ice present.
std::pair<gridded::SurfaceFields, gridded::PressureFields> profile_pair() {
    // The levels are cut from the list first and from the volumes next. Values are stored level by
    // level, 6 x 5 = 30 per level, so resizing each volume to 4 * 30 = 120 keeps the first four
    // whole levels and drops the rest. A list and volumes of different depth would give a record
    // that contradicts itself.
    auto [s, p] = sounding_pair(6, 5);
    p.levels_hpa.resize(4);
    for (auto* v : {&p.temperature_c_3d, &p.qvapor_kgkg_3d, &p.u_ms_3d, &p.v_ms_3d, &p.gh_m_3d}) v->resize(4 * 30);
    s.native_sbcape_jkg = std::vector<double>(30, 1);
    s.native_pblh_m = std::vector<double>(30, 1);
    p.omega_pa_s_3d = std::vector<double>(4 * 30, 0);
    p.cloud_ice_kgkg_3d = std::vector<double>(4 * 30, 0);
    return {std::move(s), std::move(p)};
}

// Builds the report by hand instead of running a batch, so each number in the golden document is
// fixed here. The two document tests share it: one writes it as it stands, the other empties its
// optional parts first.
HrrrDerivedBatchReport full_report() {
    HrrrDerivedBatchReport r;
    r.model = ModelId::RrfsA;
    r.date_yyyymmdd = "20240501";
    r.cycle_utc = 6;
    r.forecast_hour = 12;
    r.source = SourceId::Aws;
    r.domain = shared_context::DomainSpec{"conus", {-125, -66, 24, 50}};
    publication::PublishedFetchIdentity f;
    f.fetch_key = "rrfs-a:20240501:06z:f012:prslev->prslev";
    f.planned_family = "prslev";
    r.input_fetches.push_back(f);
    gridded::SharedTiming st;
    st.fetch_surface_ms = 40;
    st.fetch_pressure_ms = 70;
    st.fetch_pressure_cache_hit = true;
    r.shared_timing.fetch_decode = st;
    r.shared_timing.compute_ms = 5;
    r.shared_timing.project_ms = 7;
    const auto [s, p] = profile_pair();
    // The crop numbers must agree with the pair: columns 10 to 16 and rows 20 to 25 of the 40 x 30
    // grid, ends excluded, give the 6 x 5 window that profile_pair fills.
    r.shared_timing.memory_profile = derived_memory_profile(
        runtime::RrfsCropMetadata{40, 30, 10, 16, 20, 25, 6, 5, 123456, 654321}, s, p,
        std::vector<DerivedRecipe>{R::Vpd2m, R::Srh01km});
    DerivedHeavyTiming heavy;
    // These cells repeat the same crop: 40 * 30 = 1200 before it and 6 * 5 = 30 after it.
    heavy.full_cells = 1200;
    heavy.cropped_cells = 30;
    heavy.pressure_levels = 4;
    heavy.crop_kind = HeavyCropKind::Crop;
    heavy.render_ms = 9;
    heavy.total_ms = 11;
    r.shared_timing.heavy_timing = heavy;
    DerivedRenderedRecipe rec;
    rec.recipe_slug = "sbcape";
    rec.title = "SBCAPE";
    rec.output_path = "out/vorlant_rrfs_a_20240501_6z_f012_conus_sbcape.png";
    rec.content_identity = {69, std::string(64, 'a')};
    rec.input_fetch_keys = {f.fetch_key};
    rec.timing.render_ms = rec.timing.total_ms = 3;
    r.recipes.push_back(rec);
    r.source_mode = DerivedSourceMode::Fastest;
    r.blockers.push_back({"dcape", DerivedSourceRoute::BlockedNoFastRoute, "no fast route"});
    r.native_thermo_artifacts.push_back(
        {"sblcl", DerivedSourceRoute::NativeProxy, "proxy_equivalent", true, "label", "detail", "prslev"});
    r.total_ms = 99;
    return r;
}

TEST(DerivedBatchReport, FullDocumentWithAndWithoutModel) {
    const HrrrDerivedBatchReport r = full_report();
    check_golden("report_full.json", derived_batch_report_json(r, true));
    // Without the model the document must open directly with the date key, which is why the start
    // of the text is compared and not just the presence of the key.
    const std::string lane = derived_batch_report_json(r, false);
    EXPECT_TRUE(lane.starts_with("{\n  \"date_yyyymmdd\": \"20240501\",")) << lane.substr(0, 40);
    // The generic JSON writer and the report function must agree when the model is included, so a
    // change to one has to be made in the other.
    EXPECT_EQ(vorlant_base::json::to_pretty_text(r), derived_batch_report_json(r, true));
}

TEST(DerivedBatchReport, LeftOutKeys) {
    HrrrDerivedBatchReport r = full_report();
    // Empties both lists, resets the timing to its default and unsets the source, so the golden
    // file shows how each of these absent parts is written.
    r.blockers.clear();
    r.native_thermo_artifacts.clear();
    r.shared_timing = DerivedSharedTiming{};
    r.source.reset();  // nothing fetched
    check_golden("report_left_out.json", derived_batch_report_json(r, false));
}

TEST(DerivedBatchReport, BlockersOnlyFromTheRunner) {
    const auto out = fresh_dir("blockers_only");
    auto pair = loaded_pair(ModelId::Hrrr, {}, std::nullopt);  // plan date 20240115
    DerivedBatchRequest q = request_for(out / "maps", ModelId::Hrrr);
    q.source_mode = DerivedSourceMode::Fastest;
    // Both recipes are expected to end as blockers in the fastest mode, so the run has nothing to
    // draw.
    const R recipes[] = {R::Dcape, R::Vpd2m};
    RecordingSave save;
    DerivedBatchServices services;
    services.render = save.services();
    auto r = run_derived_batch_from_loaded_bundles_with_precomputed(q, recipes, pair.set, nullptr, services).value();
    // The output directory is created even though no map is saved into it; the recording save
    // proves the latter by staying empty.
    EXPECT_TRUE(std::filesystem::is_directory(out / "maps"));
    EXPECT_TRUE(save.calls.empty());
    EXPECT_EQ(r.date_yyyymmdd, "20240115");
    EXPECT_EQ(r.total_ms, 0u);
    EXPECT_TRUE(r.input_fetches.empty());
    ASSERT_EQ(r.blockers.size(), 2u);
    // The bounds are overwritten before the comparison, so the golden file depends on these four
    // numbers and not on the domain that request_for chose.
    r.domain.bounds = {-100.5, -90.5, 33, 40.5};
    check_golden("report_blockers_only.json", derived_batch_report_json(r, true));
}

}  // namespace
