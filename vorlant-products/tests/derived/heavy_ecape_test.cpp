// The heavy ECAPE path: the cell limit and its variable, the crop and guard,
// the panels against the kernels called directly on the cut arrays, and the
// heavy maps with a recording PNG save.

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render_support.hpp"
#include "vorlant_calc/ecape.hpp"

namespace {

using namespace derived_test;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using R = DerivedRecipe;

// Counts the reads of each variable.
class CountingEnvironment final : public vorlant_base::Environment {
public:
    // Takes the map by value and moves it in, so the counter owns its variables and a test can
    // pass a temporary.
    explicit CountingEnvironment(vorlant_base::MapEnvironment vars) : vars_(std::move(vars)) {}
    // Counts the read before the lookup, so asking for a variable that is not set counts too.
    std::optional<std::string> get(std::string_view name) const override {
        ++reads;
        return vars_.get(name);
    }
    // Mutable because get() is const. It is never reset, so a test that shares one environment
    // between calls sees a running total.
    mutable int reads = 0;

private:
    vorlant_base::MapEnvironment vars_;
};

TEST(HeavyEcape, CellLimitVariable) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t limit;
    };
    // A value counts only when it is wholly a positive whole number, with an optional leading
    // plus. Zero, a sign alone, an exponent, a space on either side or an empty string falls back
    // to 1500000 without an error. So does 99999999999999999999, which is above the largest 64-bit
    // value, 18446744073709551615.
    for (const Case& c : {Case{std::nullopt, 1500000}, Case{"0", 1500000}, Case{"-1", 1500000}, Case{"abc", 1500000},
                          Case{"2e6", 1500000}, Case{" 2000000", 1500000}, Case{"2000000 ", 1500000},
                          Case{"+2000000", 2000000}, Case{"2000000", 2000000}, Case{"99999999999999999999", 1500000},
                          Case{"+", 1500000}, Case{"", 1500000}}) {
        vorlant_base::MapEnvironment env;
        // The null case leaves the variable out of the map altogether, which keeps "not set" apart
        // from "set to an empty string"; both must give the default.
        if (c.value) env.set("VORLANT_MAX_HEAVY_CELLS", *c.value);
        EXPECT_EQ(heavy::heavy_domain_cell_limit(env), c.limit) << c.value.value_or("<unset>");
    }
}

TEST(HeavyEcape, CropAndGuard) {
    // Only the grid size and the levels matter to the guard of a full grid.
    const auto guard = [](std::size_t nx, std::size_t ny, bool allow, const vorlant_base::Environment& env) {
        // The coordinate and data arrays stay empty, so grids of 1.5 million cells cost nothing
        // here. This works only while the guard reads no array of a grid it does not cut.
        gridded::SurfaceFields s;
        s.nx = nx;
        s.ny = ny;
        gridded::PressureFields p;
        p.levels_hpa = {1000, 850, 500};
        // The bounds run west, east, south, north in index units, with rows counted downwards as
        // negative y. Reaching one unit past the grid on each side keeps every cell inside, so
        // nothing is cropped.
        const auto map = index_map(nx, ny, {-1, double(nx), -double(ny), 1});
        return heavy::crop_and_guard_heavy_domain(s, p, map, "conus", 2, allow, env);
    };
    const vorlant_base::MapEnvironment unset;
    // 1500 x 1000 is exactly the default limit of 1500000 cells: the limit itself is still
    // accepted, and the next case, one cell more, is refused.
    auto exact = guard(1500, 1000, false, unset);
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->cropped_cells, 1500000u);
    EXPECT_EQ(exact->full_cells, 1500000u);
    EXPECT_EQ(exact->crop_kind, HeavyCropKind::Full);
    // A full domain carries no cut copy, so a caller must go on with its own surface and pressure
    // fields when this is empty.
    EXPECT_FALSE(exact->cropped);

    auto over = guard(1500001, 1, false, unset);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(),
              "Refusing heavy ECAPE/severe compute on 1500001 cells × 3 levels for domain conus. Use a smaller region "
              "or pass --allow-large-heavy-domain.");

    // The allow flag never reads the variable; without it the guard reads it.
    CountingEnvironment counting(vorlant_base::MapEnvironment{{"VORLANT_MAX_HEAVY_CELLS", "10"}});
    // The order of the two calls matters because the counter adds up: zero reads after the allowed
    // call, then exactly one after the refused call, where 20 cells exceed the limit of 10.
    EXPECT_TRUE(guard(1500001, 1, true, counting));
    EXPECT_EQ(counting.reads, 0);
    EXPECT_FALSE(guard(20, 1, false, counting));
    EXPECT_EQ(counting.reads, 1);

    // A window: 4 x 3 cells inside, padded by 2 within a 20 x 10 grid.
    auto [s, p] = sounding_pair(20, 10);
    // Columns 8 to 11 and rows 4 to 6 lie inside, bounds included. Padding by 2 widens them to
    // columns 6 to 13 and rows 2 to 8, which is 8 x 7 = 56 cells, with no clipping at the grid's
    // edges.
    const auto window_map = index_map(20, 10, {8, 11, -6, -4});
    auto cut = heavy::crop_and_guard_heavy_domain(s, p, window_map, "conus", 2, false, unset).value();
    EXPECT_EQ(cut.crop_kind, HeavyCropKind::Crop);
    EXPECT_EQ(cut.cropped_cells, 8u * 7u);
    ASSERT_TRUE(cut.cropped);
    EXPECT_EQ(cut.cropped->surface.nx * cut.cropped->surface.ny, 56u);

    // The window lies far from every cell, so the padding has nothing to grow from and the result
    // is an error, not an empty domain.
    const auto outside = index_map(20, 10, {100, 110, 100, 110});
    auto empty = heavy::crop_and_guard_heavy_domain(s, p, outside, "conus", 2, false, unset);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "requested projected crop produced an empty heavy-compute domain");
}

TEST(HeavyEcape, CapeRatio) {
    // The ECAPE list has two values more than the CAPE list; the result takes the shorter length,
    // 8, and the last two are ignored.
    const std::vector<double> ecape = {1500, 1500, NAN, 1500, 50, 0, 1, 2, 3, 4};
    const std::vector<double> cape = {2000, 99.9, 2000, INFINITY, 100, 500, 100, 100};
    const auto r = ecape::ecape_cape_ratio(ecape, cape);
    ASSERT_EQ(r.size(), 8u);
    EXPECT_DOUBLE_EQ(r[0], 0.75);
    EXPECT_TRUE(std::isnan(r[1]));  // CAPE below 100
    EXPECT_TRUE(std::isnan(r[2]));  // ECAPE NaN
    EXPECT_TRUE(std::isnan(r[3]));  // CAPE not finite
    EXPECT_DOUBLE_EQ(r[4], 0.5);    // CAPE exactly 100
    // Zero ECAPE over enough CAPE is a true ratio of 0, not a NaN.
    EXPECT_DOUBLE_EQ(r[5], 0.0);
}

TEST(HeavyEcape, PanelsOfACropEqualTheKernelsOnTheCutArrays) {
    auto [s, p] = sounding_pair(12, 9);
    // Columns 3 to 7 and rows 2 to 6, padded by 1, leave a 7 x 7 cut of the 12 x 9 grid, so a
    // panel computed on the full arrays would differ in length from the direct result.
    const auto map = index_map(12, 9, {3, 7, -6, -2});
    auto cut = heavy::crop_and_guard_heavy_domain(s, p, map, "conus", 1, false, vorlant_base::MapEnvironment{}).value();
    ASSERT_TRUE(cut.cropped);
    // References into cut, which has to outlive every use of them below.
    const auto& cs = cut.cropped->surface;
    const auto& cp = cut.cropped->pressure;
    // With false no pressure is stored for each point; the kernels get one pressure per level
    // instead, as the direct call below does.
    const auto [volume, timing] = gridded::prepare_heavy_volume_timed(cs, cp, false).value();
    EXPECT_FALSE(volume.pressure_3d_pa);
    const auto panels = ecape::compute_ecape_map_fields_with_prepared_volume(cs, cp, volume).value();
    ASSERT_EQ(panels.size(), 13u);
    // Pins slugs, units and order together, because the checks below pick panels by position.
    std::string order;
    for (const auto& f : panels) order += fmt::format("{} [{}] ", shared_context::weather_product_slug(f.product), f.units);
    EXPECT_EQ(order,
              "sbecape [J/kg] mlecape [J/kg] muecape [J/kg] sb_ecape_derived_cape_ratio [ratio] "
              "ml_ecape_derived_cape_ratio [ratio] mu_ecape_derived_cape_ratio [ratio] sbncape [J/kg] sbecin [J/kg] "
              "mlecin [J/kg] ecape_scp [dimensionless] ecape_ehi_0_1km [dimensionless] "
              "ecape_ehi_0_3km [dimensionless] ecape_stp [dimensionless] ");

    const std::size_t nx = cs.nx, ny = cs.ny;
    const vorlant_calc::VolumeInputs columns{volume.pressure_levels_pa, cp.temperature_c_3d, cp.qvapor_kgkg_3d,
                                             volume.height_agl_m,       cp.u_ms_3d,          cp.v_ms_3d,
                                             cp.levels_hpa.size()};
    const vorlant_calc::SurfaceInputs surface{cs.psfc_pa, cs.t2_k, cs.q2_kgkg, cs.u10_ms, cs.v10_ms};
    // Default options, so the panels must be computed with the defaults too for the values to
    // agree.
    const auto direct = vorlant_calc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(
                            nx, ny, columns, surface, vorlant_calc::ecape::EcapeTripletOptions{})
                            .value();
    // These comparisons are exact, without a tolerance. A NaN never equals itself, so the sounding
    // has to give a number at every point, and for the ratio a CAPE of at least 100.
    EXPECT_EQ(panels[0].values, direct.surface_based.ecape_jkg);
    EXPECT_EQ(panels[1].values, direct.mixed_layer.ecape_jkg);
    EXPECT_EQ(panels[2].values, direct.most_unstable.ecape_jkg);
    EXPECT_EQ(panels[6].values, direct.surface_based.ncape_jkg);
    EXPECT_EQ(panels[8].values, direct.mixed_layer.cin_jkg);
    EXPECT_EQ(panels[3].values, ecape::ecape_cape_ratio(direct.surface_based.ecape_jkg, direct.surface_based.cape_jkg));
    // The sounding is unstable: the surface parcel has ECAPE somewhere.
    EXPECT_TRUE(std::any_of(panels[0].values.begin(), panels[0].values.end(), [](double v) { return v > 100; }));

    auto with_native = cs;
    // Each native CAPE field adds one ratio panel after the fixed 13, giving 16: surface-based at
    // 13 and most-unstable at 15. The value of 50 is chosen to fall below the ratio's threshold of
    // 100.
    with_native.native_sbcape_jkg = std::vector<double>(nx * ny, 2000);
    with_native.native_mlcape_jkg = std::vector<double>(nx * ny, 1000);
    with_native.native_mucape_jkg = std::vector<double>(nx * ny, 50);
    const auto sixteen = ecape::compute_ecape_map_fields_with_prepared_volume(with_native, cp, volume).value();
    ASSERT_EQ(sixteen.size(), 16u);
    EXPECT_EQ(shared_context::weather_product_slug(sixteen[13].product), "sb_ecape_native_cape_ratio");
    EXPECT_EQ(sixteen[13].values, ecape::ecape_cape_ratio(direct.surface_based.ecape_jkg, *with_native.native_sbcape_jkg));
    EXPECT_TRUE(std::isnan(sixteen[15].values[0]));  // native MUCAPE below 100

    // One wind value too few must give an error before the kernels run over the array.
    auto short_u = cp;
    short_u.u_ms_3d.pop_back();
    EXPECT_FALSE(ecape::compute_ecape_map_fields_with_prepared_volume(cs, short_u, volume));
}

TEST(HeavyEcape, HeavyMaps) {
    const auto out = fresh_dir("heavy");
    auto [s, p] = sounding_pair(12, 9);
    const auto grid = s.core_grid().value();
    DerivedBatchRequest q = request_for(out, ModelId::Hrrr, {-98.6, -97.4, 36.4, 38.6});
    // The map is projected for the whole grid; the renderer itself makes the cut, as the timing
    // checks below show.
    const auto full_map = derived_projected_map(q, grid, std::nullopt).value();
    RecordingSave save;
    const std::vector<std::string> keys = {"key"};
    // Records and save calls follow this order, and the checks below index them by it.
    const R recipes[] = {R::EcapeStp, R::Sbecape, R::MlEcapeDerivedCapeRatio};
    auto run = render_derived_heavy_recipes(q, recipes, s, p, grid, full_map, "20240501", 6, 12, SourceId::Aws,
                                            ModelId::Hrrr, {}, keys, save.services())
                   .value();
    const auto& records = run.rendered;
    const auto& timing = run.timing;
    EXPECT_TRUE(run.blocked.empty());
    ASSERT_EQ(records.size(), 3u);
    ASSERT_EQ(save.calls.size(), 3u);
    EXPECT_EQ(records[0].title, "ECAPE STP (EXP)");
    EXPECT_EQ(records[0].source_route, DerivedSourceRoute::CanonicalDerived);
    EXPECT_EQ(records[0].output_path.filename(), "vorlant_hrrr_20240501_6z_f012_conus_ecape_stp.png");
    // The right subtitle depends on the recipe: the index is marked experimental, plain ECAPE
    // shows the source alone, and the derived ratio adds both its marks.
    EXPECT_EQ(save.calls[0].request.subtitle_right.value_or(""), "source: aws | experimental");
    EXPECT_EQ(save.calls[1].request.subtitle_right.value_or(""), "source: aws");
    EXPECT_EQ(save.calls[2].request.subtitle_right.value_or(""), "source: aws | EXP | derived");
    // The units after the title: ECAPE in J/kg; the index and the ratio have none.
    EXPECT_EQ(vorlant_render::request::map_units_label(save.calls[0].request).value_or("-"), "-");
    EXPECT_EQ(vorlant_render::request::map_units_label(save.calls[1].request).value_or("-"), "J/kg");
    EXPECT_EQ(vorlant_render::request::map_units_label(save.calls[2].request).value_or("-"), "-");
    EXPECT_EQ(records[1].input_fetch_keys, keys);
    EXPECT_EQ(timing.crop_kind, HeavyCropKind::Crop);
    EXPECT_LT(timing.cropped_cells, timing.full_cells);
    EXPECT_EQ(timing.pressure_levels, 10u);
    // No pressure is spread over the points and no severe fields are computed on this path, so
    // their times and bytes are exactly zero.
    EXPECT_EQ(timing.broadcast_pressure_ms, 0u);
    EXPECT_EQ(timing.pressure_3d_bytes, 0u);
    EXPECT_EQ(timing.severe_fields_ms, 0u);
    // Drawn on the cut grid.
    EXPECT_EQ(save.calls[0].request.field.values.size(), timing.cropped_cells);

    // Surface fields without native CAPE: the ratios to it are blocked alone,
    // each naming the CAPE it lacks, and the other maps are drawn. Before,
    // the first such recipe failed the whole heavy batch.
    const R with_native_ratios[] = {R::MuEcapeNativeCapeRatio, R::Sbecape, R::SbEcapeNativeCapeRatio};
    // The recorder keeps adding calls, so the three from the first run are cleared before counting
    // again.
    save.calls.clear();
    // The model argument is GFS while the request still says HRRR; the blocker texts name the
    // model from the argument.
    auto blocked = render_derived_heavy_recipes(q, with_native_ratios, s, p, grid, full_map, "20240501", 6, 12,
                                                SourceId::Aws, ModelId::Gfs, {}, keys, save.services());
    ASSERT_TRUE(blocked) << blocked.error().message();
    ASSERT_EQ(blocked->rendered.size(), 1u);
    EXPECT_EQ(blocked->rendered[0].recipe_slug, "sbecape");
    EXPECT_EQ(save.calls.size(), 1u);
    // Blockers keep the order of the requested recipes, although a drawable one stands between
    // them.
    const std::vector<DerivedRecipeBlocker> want = {
        {"mu_ecape_native_cape_ratio", DerivedSourceRoute::CanonicalDerived,
         "gfs files carry no native most-unstable CAPE for the ECAPE/native CAPE ratio"},
        {"sb_ecape_native_cape_ratio", DerivedSourceRoute::CanonicalDerived,
         "gfs files carry no native surface-based CAPE for the ECAPE/native CAPE ratio"}};
    EXPECT_EQ(blocked->blocked, want);
}

}  // namespace
