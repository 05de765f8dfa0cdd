// The render styles of the light derived recipes: the request of every
// recipe against a golden table reviewed once, the scales and strides that
// are easy to get wrong, titles and file suffixes, and the contour pass.

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "derived_test_support.hpp"
#include "render_support.hpp"

namespace {

using namespace derived_test;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using vorlant_render::request::ExtendMode;
using R = DerivedRecipe;

// Turns light derived recipes into render requests on a small synthetic grid and checks the
// requests, with no image drawn. Scene holds the grid and its projected map, and its build method
// runs the artifact builder that the golden, refusal and contour tests share; the text helpers
// make scales and colours comparable as strings. Contour mode 2 is the default and leaves the
// raster as it is, so the contour test uses it as the baseline for the other modes. The remaining
// tests call the scale, barb, suffix and title helpers directly.
std::string hex(vorlant_render::request::Color c) { return fmt::format("{:02x}{:02x}{:02x}{:02x}", c.r, c.g, c.b, c.a); }

// Writes a scale as one line for the golden table. The scale is taken to be either a preset or a
// discrete one; std::get throws on anything else, so a new kind of scale needs a branch here.
std::string describe_scale(const ColorScale& scale) {
    // Indexed by the numeric value of ExtendMode, so the names must stay in that enum's order.
    static constexpr std::string_view kExtend[] = {"Neither", "Min", "Max", "Both"};
    if (const auto* p = std::get_if<ColorScale::Preset>(&scale.value)) {
        return fmt::format("preset {}", static_cast<int>(static_cast<vorlant_render::weather::WeatherPreset::Value>(*p)));
    }
    const auto& d = std::get<DiscreteColorScale>(scale.value);
    // Empty lists print as nan or a dash because front() and back() must not be called on them.
    return fmt::format("discrete {} levels {:.10g}..{:.10g}, {} colours {}..{}, extend {}, mask {}", d.levels.size(),
                       d.levels.empty() ? NAN : d.levels.front(), d.levels.empty() ? NAN : d.levels.back(),
                       d.colors.size(), d.colors.empty() ? "-" : hex(d.colors.front()),
                       d.colors.empty() ? "-" : hex(d.colors.back()), kExtend[static_cast<int>(d.extend)],
                       d.mask_below ? fmt::format("{:g}", *d.mask_below) : "none");
}

struct Scene {
    vorlant_core::LatLonGrid grid = latlon_grid(8, 6);
    vorlant_render::projected_map::ProjectedMap map;
    Scene() {
        DerivedBatchRequest q = request_for("/tmp", ModelId::RrfsA);
        map = derived_projected_map(q, grid, std::nullopt).value();
    }
    // The defaults give a plain raster, as mode 2 runs no contour pass. A caller that changes the
    // model gets that model's title rules, as the WRF case below shows.
    Result<DerivedRenderArtifact, ProductsError> build(DerivedRecipe recipe, const DerivedComputedFields& fields,
                                                       std::uint8_t mode = 2, std::size_t density = 1,
                                                       ModelId model = ModelId::RrfsA) const {
        return build_render_artifact_with_contour_mode(recipe, grid, map, "20240501", 6, 12, SourceId::Aws, model, 800,
                                                       600, fields, mode, density);
    }
};

TEST(DerivedRenderStyles, RequestOfEveryLightRecipeGolden) {
    const Scene s;
    const DerivedComputedFields fields = full_fields(s.grid.nx * s.grid.ny, 10.0);
    std::string text;
    for (const DerivedRecipe recipe : DerivedRecipe::all()) {
        // The builder refuses heavy recipes, so they would fail the assertion below.
        if (recipe.is_heavy()) continue;
        auto built = s.build(recipe, fields);
        ASSERT_TRUE(built) << recipe.slug() << ": " << built.error().message();
        const auto& r = built->request;
        text += fmt::format("{}\n  field {} [{}] first {:g} last {:g}\n  scale {}\n  tick {}\n  mode {}\n", recipe.slug(),
                            r.field.name, r.field.units, r.field.values.front(), r.field.values.back(),
                            describe_scale(r.scale), r.tick_step ? fmt::format("{:g}", *r.tick_step) : "none",
                            vorlant_render::presentation::mode_name(r.visual_mode));
        // The request title and the artifact title are printed apart because they can differ: for
        // WrfGdex the first gains a dataset suffix and the second does not.
        text += fmt::format("  title {} / artifact title {}\n  subtitles {} | {} | {}\n", r.title.value_or("-"),
                            built->title, r.subtitle_left.value_or("-"), r.subtitle_center.value_or("-"),
                            r.subtitle_right.value_or("-"));
        // The units the map names after its title (none before).
        text += fmt::format("  units named {}\n", vorlant_render::request::map_units_label(r).value_or("-"));
        // A recipe without wind barbs adds no line here. at() throws on a wind array shorter than
        // two values instead of reading past its end.
        for (const auto& b : r.wind_barbs) {
            text += fmt::format("  barbs stride {}x{} length {:g} colour {} width {} u0 {:.6g} v0 {:.6g}\n",
                                b.style.stride_x, b.style.stride_y, b.style.length_px, hex(b.style.color),
                                b.style.width, b.u.at(1), b.v.at(1));
        }
    }
    check_golden("light_recipe_requests.golden", text);
}

TEST(DerivedRenderStyles, ScalesAndLevels) {
    // Kept in a variable because std::get returns a reference into it; taken from a temporary,
    // that reference would dangle.
    const ColorScale wet_scale = surface_temperature_scale_c();
    const auto& wet = std::get<DiscreteColorScale>(wet_scale.value);
    // From -50 to 50 in steps of 0.5: 100 / 0.5 + 1 = 201 levels.
    ASSERT_EQ(wet.levels.size(), 201u);
    EXPECT_EQ(wet.levels.front(), -50.0);
    EXPECT_NEAR(wet.levels.back(), 50.0, 1e-9);
    EXPECT_EQ(wet.colors.size(), 201u);
    EXPECT_EQ(hex(wet.colors.front()), "aee3dcff");
    EXPECT_EQ(hex(wet.colors.back()), "454844ff");
    EXPECT_EQ(wet.extend, ExtendMode::Both);
    EXPECT_FALSE(wet.mask_below);

    struct Case {
        double start, end, step;
        std::size_t count;
        double last;
    };
    // The end is exclusive: 280 to 381 by 4 gives 26 levels up to 380, while 0 to 85 by 5 stops at
    // 80 with 17. An end just past the wanted last level, such as 2501, keeps that level in.
    for (const Case c : {Case{280, 381, 4, 26, 380}, Case{0, 2501, 100, 26, 2500}, Case{0, 85, 5, 17, 80},
                         Case{0, 42, 2, 21, 40}, Case{-12, 13, 1, 25, 12}}) {
        const auto levels = range_step(c.start, c.end, c.step);
        ASSERT_EQ(levels.size(), c.count) << c.start << " " << c.end;
        EXPECT_DOUBLE_EQ(levels.back(), c.last);
    }
    EXPECT_EQ(dcape_scale_colors().size(), 16u);
    EXPECT_EQ(vpd_scale_colors().size(), 15u);
    EXPECT_EQ(dewpoint_depression_scale_colors().size(), 10u);
    EXPECT_EQ(fire_weather_composite_scale_colors().size(), 10u);
}

TEST(DerivedRenderStyles, BarbStrides) {
    struct Case {
        std::size_t nx, ny;
        bool inside;  // every point inside the extent, else none
        std::size_t sx, sy;
    };
    // 1799/30 = 59.97 -> 60, 1059/18 = 58.8 -> 59; 60/30 = 2 and 40/18 = 2.2
    // clamp up to 3; 9000/30 = 300 and 3000/18 = 167 clamp down.
    for (const Case c : {Case{1799, 1059, false, 60, 59}, Case{60, 40, true, 3, 3}, Case{9000, 3000, true, 128, 96}}) {
        std::vector<double> xs(c.nx * c.ny), ys(c.nx * c.ny);
        // Row-major coordinates: point k lies in column k % nx and row k / nx, so the largest x is
        // nx - 1 and falls inside the extent 0..nx.
        for (std::size_t k = 0; k < xs.size(); ++k) {
            xs[k] = static_cast<double>(k % c.nx);
            ys[k] = static_cast<double>(k / c.nx);
        }
        const std::array<double, 4> extent =
            c.inside ? std::array<double, 4>{0, double(c.nx), 0, double(c.ny)} : std::array<double, 4>{-10, -5, -10, -5};
        const auto layer = surface_wind_barb_layer(c.nx, c.ny, extent, xs, ys, {}, {});
        EXPECT_EQ(layer.style.stride_x, c.sx) << c.nx;
        EXPECT_EQ(layer.style.stride_y, c.sy) << c.ny;
    }
    // A NaN point never counts as inside: only columns 0..89 of row 0 remain,
    // 90 / 30 = 3 and one row gives the clamped 3.
    std::vector<double> xs(100 * 10, NAN), ys(100 * 10, NAN);
    for (std::size_t i = 0; i < 90; ++i) xs[i] = ys[i] = 0.5;
    const auto layer = surface_wind_barb_layer(100, 10, {0, 1, 0, 1}, xs, ys, {}, {});
    EXPECT_EQ(layer.style.stride_x, 3u);
    EXPECT_EQ(layer.style.stride_y, 3u);
    EXPECT_EQ(layer.style.length_px, 20.0);
}

TEST(DerivedRenderStyles, FileSuffixes) {
    using vorlant_io::earth2_archive::Earth2EnsembleSelector;
    using vorlant_io::earth2_archive::Earth2EnsembleStat;
    struct Case {
        std::optional<Earth2EnsembleSelector> selector;
        std::optional<std::string> label;
        std::string suffix;
    };
    // Labels are lower-cased, inner blanks become underscores and characters such as # are
    // dropped: " My Run #1 " gives _my_run_1. A label with nothing left adds no underscore, and
    // "..a/b.." brings no path separator into the file name. The ensemble part comes before the
    // label.
    const Case cases[] = {
        {std::nullopt, std::nullopt, ""},
        {std::nullopt, " My Run #1 ", "_my_run_1"},
        {std::nullopt, "---", ""},
        {std::nullopt, "..a/b..", "_ab"},
        {std::nullopt, "x\u00a0y", "_x_y"},  // no-break space is white space
        {std::nullopt, "caf\u00e9", "_caf"},  // other letters are dropped
        {Earth2EnsembleSelector::make_member(3), std::nullopt, "_m3"},
        {Earth2EnsembleSelector::make_statistic(Earth2EnsembleStat::Mean), "v2", "_mean_v2"},
    };
    for (const Case& c : cases) EXPECT_EQ(derived_output_suffix(c.selector, c.label), c.suffix) << c.label.value_or("-");
}

TEST(DerivedRenderStyles, TitlesForRequests) {
    // The environment is handed in as a map, so a title suffix can be set here without touching
    // the process.
    const vorlant_base::MapEnvironment plain;
    const vorlant_base::MapEnvironment suffixed{{"VORLANT_TITLE_SUFFIX", " test "}};
    DerivedBatchRequest q = request_for("/tmp", ModelId::WrfGdex);
    struct Case {
        ModelId model;
        std::optional<std::string> surface, pressure;
        std::string title;
    };
    // For WrfGdex the dataset comes from whichever product override is set: a d620001 or d633000
    // prefix is used, the local file product in either letter case gives no suffix, and "hist" or
    // no override falls back to d612005. Hrrr ignores the override.
    const Case cases[] = {
        {ModelId::WrfGdex, "LOCAL_WRF_NETCDF", std::nullopt, "SBCAPE"},
        {ModelId::WrfGdex, std::nullopt, "local_wrf_netcdf", "SBCAPE"},
        {ModelId::WrfGdex, "d620001-future2d", std::nullopt, "SBCAPE (d620001)"},
        {ModelId::WrfGdex, std::nullopt, "d633000_x", "SBCAPE (d633000)"},
        {ModelId::WrfGdex, "hist", std::nullopt, "SBCAPE (d612005)"},
        {ModelId::WrfGdex, std::nullopt, std::nullopt, "SBCAPE (d612005)"},
        {ModelId::Hrrr, "d620001", std::nullopt, "SBCAPE"},
    };
    // One request is reused for the whole table, so the model and both overrides are overwritten
    // in each pass.
    for (const Case& c : cases) {
        q.model = c.model;
        q.surface_product_override = c.surface;
        q.pressure_product_override = c.pressure;
        EXPECT_EQ(derived_title_for_request(q, "SBCAPE", std::nullopt, plain), c.title) << c.surface.value_or("-");
    }
    // Maps computed from the AIGEFS mean files said only "SBCAPE".
    vorlant_core::FieldIdentity mean;
    mean.product = vorlant_core::FieldIdentity::Product::Mean;
    q.model = ModelId::Aigefs;
    q.surface_product_override.reset();
    q.pressure_product_override.reset();
    EXPECT_EQ(derived_title_for_request(q, "SBCAPE", mean, plain), "AIGEFS Mean SBCAPE");
    q.model = ModelId::Aifs;
    EXPECT_EQ(derived_title_for_request(q, "SBCAPE", std::nullopt, plain), "SBCAPE");
    q.ensemble = vorlant_io::earth2_archive::Earth2EnsembleSelector::make_member(3);
    // Two suffixes stack: the ensemble label first, then the environment's text, trimmed of its
    // blanks.
    EXPECT_EQ(derived_title_for_request(q, "SBCAPE", std::nullopt, suffixed),
              fmt::format("SBCAPE ({}) (test)", q.ensemble->label()));
}

TEST(DerivedRenderStyles, RefusalsAndMissingMembers) {
    const Scene s;
    // The heavy text comes before any member is looked at: the empty fields
    // would otherwise give the missing-member text.
    auto heavy = s.build(R::Sbecape, DerivedComputedFields{});
    ASSERT_FALSE(heavy);
    EXPECT_EQ(heavy.error().message(), "heavy derived recipe 'sbecape' must render through the cropped ECAPE path");

    auto missing = s.build(R::Sbcape, DerivedComputedFields{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "derived field 'sbcape_jkg' was not computed for requested recipe 'sbcape'");

    // With theta-e present the refusal moves on to the first wind component, so a recipe with
    // several members names the one it lacks.
    DerivedComputedFields theta;
    theta.theta_e_2m_k = std::vector<double>(s.grid.nx * s.grid.ny, 300);
    auto no_wind = s.build(R::ThetaE2m10mWinds, theta);
    ASSERT_FALSE(no_wind);
    EXPECT_EQ(no_wind.error().message(),
              "derived field 'surface_u10_ms' was not computed for requested recipe 'theta_e_2m_10m_winds'");

    // Three values for a grid of 48 points: a member of the wrong length is refused, not padded.
    DerivedComputedFields short_member;
    short_member.vpd_2m_hpa = std::vector<double>(3, 1.0);
    EXPECT_FALSE(s.build(R::Vpd2m, short_member));

    auto wrf = s.build(R::Sbcape, full_fields(s.grid.nx * s.grid.ny), 2, 1, ModelId::WrfGdex);
    ASSERT_TRUE(wrf);
    EXPECT_EQ(wrf->request.title.value_or(""), "SBCAPE (d612005)");
    EXPECT_EQ(wrf->title, "SBCAPE");
}

// Tells whether the contour pass ran, since that pass blanks the raster with NaN. isnan is needed
// because NaN equals nothing, itself included; an empty vector also gives true.
bool all_nan(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isnan(x); });
}

TEST(DerivedRenderStyles, ContourPass) {
    const Scene s;
    const std::size_t n = s.grid.nx * s.grid.ny;
    const DerivedComputedFields fields = full_fields(n, 100.0);  // 0 .. 4700 J/kg

    struct Case {
        R recipe;
        std::uint8_t mode;
        bool applied;
    };
    // Modes 0 and 1 contour the recipes that have a contour configuration, so Dcape is filled
    // while Sbcin stays plain; mode 2 contours nothing, and mode 3 also takes recipes without a
    // configuration.
    for (const Case c : {Case{R::Sbcin, 0, false}, Case{R::Sbcin, 1, false}, Case{R::Dcape, 2, false},
                         Case{R::Sbcape, 2, false}, Case{R::Vpd2m, 0, false}, Case{R::Dcape, 0, true},
                         Case{R::Sbcin, 3, true}, Case{R::Vpd2m, 3, true}}) {
        auto plain = s.build(c.recipe, fields, 2).value();
        auto with = s.build(c.recipe, fields, c.mode).value();
        EXPECT_EQ(all_nan(with.request.field.values), c.applied) << c.recipe.slug() << " mode " << int(c.mode);
        if (!c.applied) {
            EXPECT_EQ(with.request.field.values, plain.request.field.values);
            EXPECT_EQ(with.request.projected_polygons.size(), plain.request.projected_polygons.size());
        } else if (c.recipe == R::Dcape) {
            // 0 .. 4700 J/kg over bins from 500 (the mask) to 2500.
            EXPECT_GT(with.request.projected_polygons.size(), plain.request.projected_polygons.size());
        }
    }

    // sbcin in mode 3: its own (preset) scale and tick, no isolines.
    auto cin_plain = s.build(R::Sbcin, fields, 2).value();
    auto cin = s.build(R::Sbcin, fields, 3).value();
    EXPECT_EQ(describe_scale(cin.request.scale), describe_scale(cin_plain.request.scale));
    EXPECT_EQ(cin.request.tick_step, cin_plain.request.tick_step);
    // Compared with the plain request's count and not with zero, so lines that are there without
    // the pass do not matter.
    EXPECT_EQ(cin.request.projected_lines.size(), cin_plain.request.projected_lines.size());

    // sbcape: the CAPE preset masked below 250, tick 500, isolines appended.
    auto cape = s.build(R::Sbcape, fields, 0).value();
    // The preset's own scale with one change, compared as a whole, so a difference in levels,
    // colours or extend would show too.
    auto expected = vorlant_render::weather::WeatherPreset(vorlant_render::weather::WeatherPreset::Cape).scale();
    expected.mask_below = 250.0;
    EXPECT_EQ(std::get<DiscreteColorScale>(cape.request.scale.value), expected);
    EXPECT_EQ(cape.request.tick_step, 500.0);
    EXPECT_TRUE(all_nan(cape.request.field.values));
    auto cape_plain = s.build(R::Sbcape, fields, 2).value();
    EXPECT_GT(cape.request.projected_lines.size(), cape_plain.request.projected_lines.size());

    // A density above 1 refines the scale.
    auto dense = s.build(R::Sbcape, fields, 0, 3).value();
    EXPECT_GT(std::get<DiscreteColorScale>(dense.request.scale.value).levels.size(), expected.levels.size());

    // Without a projected domain nothing happens.
    auto bare = cape_plain.request;
    bare.projected_domain.reset();
    // The pass changes the request it is given, so the values are saved before the call.
    const auto values = bare.field.values;
    const auto timing = maybe_apply_native_contour_fill_for_mode_profiled(R::Sbcape, bare, 0, 1).value();
    EXPECT_EQ(bare.field.values, values);
    EXPECT_EQ(timing.pass_ms, 0u);

    // Having no configuration is what leaves Sbcin plain in modes 0 and 1 above.
    const std::optional<NativeContourProductConfig> none = native_contour_product_config(R::Sbcin);
    EXPECT_FALSE(none);
    const auto srh = native_contour_product_config(R::Srh03km).value();
    EXPECT_EQ(srh.scale.mask_below, 100.0);
    EXPECT_EQ(srh.tick_step, 50.0);
    EXPECT_EQ(srh.isoline_levels, (std::vector<double>{150, 250, 350, 450}));
    // Red, green, blue and alpha in hex: dc is 220 of 255, so the isolines are slightly
    // see-through.
    EXPECT_EQ(hex(srh.isoline_color), "0f2338dc");
}

}  // namespace
