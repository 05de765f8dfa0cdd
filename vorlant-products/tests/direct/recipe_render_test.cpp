// Rendering direct recipes through the map renderer: titles, single maps and
// the composite panel grid on the HRRR-like pair ecCodes wrote, with
// plate-carree stand-ins for the projected maps.

#include "vorlant_products/direct/recipe_render.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>

#include "vorlant_products/direct/default_services.hpp"
#include "vorlant_models/recipes.hpp"
#include "vorlant_products/direct/prepare.hpp"
#include "vorlant_products/plans/plot_design.hpp"
#include "vorlant_products/plans/presentation.hpp"

namespace {

using namespace vorlant_products::direct;
using vorlant_core::ModelId;
namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector and no
// error, so callers see the problem as a size of zero.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& p) {
    // A PNG opens with an 8-byte signature, then the IHDR chunk's 4-byte length and 4-byte type,
    // so width starts at byte 16 and height at byte 20, both big-endian.
    const auto b = read_bytes(p);
    // Bytes 16 to 23 must exist before they are indexed. A missing or cut-off file yields 0 by 0,
    // which fails the callers' size checks instead of reading past the end.
    if (b.size() < 24) return {0, 0};
    const auto be = [&](std::size_t o) {
        // Each shifted byte is widened to 32 unsigned bits first; left as a promoted int, a high
        // byte of 128 or more would shift into the sign bit. For a width of 800 the bytes are 0,
        // 0, 3, 32, giving 3 * 256 + 32.
        return (std::uint32_t{b[o]} << 24) | (std::uint32_t{b[o + 1]} << 16) | (std::uint32_t{b[o + 2]} << 8) | b[o + 3];
    };
    return {be(16), be(20)};
}

// The title names the product the drawn field's message states, not the
// file's name: a mean file at HREF's path gave "HREF Mean 2m Temperature
// Mean"; AIGEFS member 1 at the mean's path read "AIGEFS Average".
TEST(DirectTitles, NameWhatWasDrawn) {
    using P = vorlant_core::FieldIdentity::Product;
    // Builds a field that has only a selector and an identity, with no grid or values, which is as
    // much as a title needs. The member number matters only for the Member product, so the other
    // rows leave it at 0.
    const auto drawn = [](P product, std::uint16_t member = 0) {
        vorlant_core::SelectedField2D f;
        f.selector = {vorlant_core::CanonicalField::Temperature, vorlant_core::VerticalSelector::height_above_ground(2), {}};
        vorlant_core::FieldIdentity id;
        id.product = product;
        id.member = member;
        f.identity = id;
        return f;
    };
    // A probability of the hourly maximum of 2-5 km updraft helicity above
    // 25 m2/s2, as HREF writes it (template 4.9 over one hour).
    const auto uh_above = [](double lower) {
        vorlant_core::SelectedField2D f;
        f.selector = {vorlant_core::CanonicalField::UpdraftHelicity, vorlant_core::VerticalSelector::height_layer(2000, 5000), {}};
        vorlant_core::FieldIdentity id;
        id.product = P::Probability;
        id.probability_type = 3;
        id.lower_limit = lower;
        id.statistic = 2;
        // The window runs from 18000 s to 21600 s, one hour, which the expected titles show as the
        // "1-h" prefix.
        id.start_seconds = 5 * 3600;
        id.end_seconds = 6 * 3600;
        f.identity = id;
        return f;
    };
    DirectMapStyle style;
    // One request serves all the rows, with only its model changing between them. The cases after
    // the loop reset it, so that a setting of one case does not leak into the next.
    DirectBatchRequest q;
    struct Row {
        ModelId model;
        std::string_view fetch_product, recipe_title;
        // Empty stands for a recipe drawn without a field to consult; the loop turns it into a
        // null pointer for the call.
        std::optional<vorlant_core::SelectedField2D> field;
        std::string_view title;
    };
    // The rows pin three behaviours. A product word is added only if the title lacks it, after a
    // leading model name if there is one: "HREF 2m Temperature" becomes "HREF Spread 2m
    // Temperature". The field's identity outranks the fetch product, so member 1 under "avg" reads
    // "Member 1". A threshold is appended with its unit only if the title does not state it: 25 is
    // already there, 75 is added.
    const Row rows[] = {
        {ModelId::Href, "ensprod/conus/mean", "HREF Mean 2m AGL Temperature", drawn(P::Mean), "HREF Mean 2m AGL Temperature"},
        {ModelId::Href, "ensprod/conus/mean", "2m Temperature", drawn(P::Mean), "HREF Mean 2m Temperature"},
        {ModelId::Href, "ensprod/conus/sprd", "HREF 2m Temperature", drawn(P::Spread), "HREF Spread 2m Temperature"},
        {ModelId::Aigefs, "avg", "2m AGL Temperature", drawn(P::Member, 1), "AIGEFS Member 1 2m AGL Temperature"},
        {ModelId::Aigefs, "avg", "2m AGL Temperature", drawn(P::Mean), "AIGEFS Mean 2m AGL Temperature"},
        {ModelId::Gefs, "gec00", "2m Temperature", drawn(P::Control), "GEFS Control 2m Temperature"},
        {ModelId::Gefs, "gespr", "GEFS 6h QPF Spread", drawn(P::StandardDeviation), "GEFS 6h QPF Spread"},
        // Before: "1-h HREF Probability 2-5 km Updraft Helicity > 25 > 25 m^2/s^2".
        {ModelId::Href, "ensprod/conus/prob", "HREF Probability 2-5 km Updraft Helicity > 25", uh_above(25),
         "1-h HREF Probability 2-5 km Updraft Helicity > 25"},
        {ModelId::Href, "ensprod/conus/prob", "HREF Probability 2-5 km Updraft Helicity", uh_above(75),
         "1-h HREF Probability 2-5 km Updraft Helicity > 75 m^2/s^2"},
        {ModelId::RrfsA, "mean-conus", "2m Temperature", drawn(P::Deterministic), "2m Temperature"},
        {ModelId::RrfsA, "mean-conus", "2m Temperature", std::nullopt, "2m Temperature"},
        {ModelId::WrfGdex, "wrfout", "2m Temperature", std::nullopt, "2m Temperature (d612005)"},
        {ModelId::WrfGdex, "d633000-hist2d", "2m Temperature", std::nullopt, "2m Temperature (d633000)"},
    };
    for (const Row& r : rows) {
        q.model = r.model;
        // The pointer refers into the row itself, which outlives the call, so the field is not
        // copied.
        EXPECT_EQ(direct_title_for_request(q, r.fetch_product, r.recipe_title, r.field ? &*r.field : nullptr, style),
                  r.title)
            << r.fetch_product;
    }
    q = {};
    q.model = ModelId::WrfGdex;
    // The same model and fetch product gave "2m Temperature (d612005)" in the rows above. With
    // this source text the dataset suffix must not appear, since the data did not come from that
    // archive.
    q.source_text = "Local WRF NetCDF file";
    EXPECT_EQ(direct_title_for_request(q, "wrfout", "2m Temperature", nullptr, style), "2m Temperature");
    q = {};
    q.model = ModelId::Aifs;
    q.ensemble = vorlant_io::earth2_archive::Earth2EnsembleSelector::make_member(7);
    // The style is not reset like the request, so this hook is installed last; set earlier it
    // would add "(beta)" to the other titles too. The expected text also fixes the order: the
    // member suffix goes on first and the hook sees the title with it.
    style.title_with_suffix = [](std::string t) { return t + " (beta)"; };
    EXPECT_EQ(direct_title_for_request(q, "oper", "2m Temperature", nullptr, style), "2m Temperature (member 7) (beta)");
}

// Every catalogue recipe of an ensemble product names it in its own words
// ("NBM QMD 2m AGL Temperature P05", "HREF Probability 2-5 km Updraft
// Helicity > 25"): drawn from the message it asks for, its title stays as
// the catalogue has it. Before, the percentiles doubled up ("NBM P5 QMD 2m
// AGL Temperature P05") and so did an event whose title leaves out its unit
// ("... Updraft Helicity > 25 > 25 m^2/s^2").
TEST(DirectTitles, CatalogueTitlesOfEnsembleProductsStand) {
    using P = vorlant_core::FieldIdentity::Product;
    using K = vorlant_core::FieldProduct;
    // Counts the recipes that reach the title check. The loop skips freely, so without this count
    // a catalogue with no ensemble recipes would pass unnoticed.
    std::size_t checked = 0;
    for (const vorlant_models::PlotRecipe& recipe : vorlant_models::plot_recipes()) {
        // Recipes without a filled field, or whose filled field has no selector, have no message
        // to compare with. The null test must come first, as the selector is read through the
        // pointer.
        if (recipe.filled == nullptr || !recipe.filled->selector) continue;
        const vorlant_core::FieldSelector& s = *recipe.filled->selector;
        if (s.product.kind == K::Default) continue;
        vorlant_core::FieldIdentity id;
        // Translates the product the selector asks for into the identity a matching message would
        // state, so that request and drawn field agree. The Default case cannot be reached after
        // the skip above; it only keeps the switch complete.
        switch (s.product.kind) {
            case K::EnsembleMean: id.product = P::Mean; break;
            case K::EnsembleStandardDeviation: id.product = P::StandardDeviation; break;
            case K::EnsembleSpread: id.product = P::Spread; break;
            case K::EnsembleMinimum: id.product = P::Minimum; break;
            case K::EnsembleMaximum: id.product = P::Maximum; break;
            case K::Percentile:
                id.product = P::Percentile;
                id.percentile = s.product.percentile;
                break;
            case K::Probability: {
                // The message of the event asked for: "above" a lower limit,
                // "below" an upper one.
                const auto& e = s.product.probability;
                // Limits are stored as whole thousandths, so 25000 becomes 25.0. An absent limit
                // stays absent and does not turn into 0, which would read as a real threshold.
                const auto limit = [](const std::optional<std::int64_t>& v) -> std::optional<double> {
                    if (!v) return std::nullopt;
                    return static_cast<double>(*v) / 1000.0;
                };
                id.product = P::Probability;
                // A type given by the recipe wins, even if it is 0. Otherwise it follows from the
                // limits present: both give 2, a lower one alone gives 3, and anything else gives
                // 4. The lower-limit case matches the type used for updraft helicity in the test
                // above.
                id.probability_type = e.probability_type.value_or(e.lower_limit_milli && e.upper_limit_milli ? 2
                                                                  : e.lower_limit_milli                      ? 3
                                                                                                             : 4);
                id.lower_limit = limit(e.lower_limit_milli);
                id.upper_limit = limit(e.upper_limit_milli);
                break;
            }
            case K::Default: break;
        }
        // The model is taken from the slug up to its first underscore, so a slug starting "href_"
        // gives "href". A slug without an underscore is used whole, because substr accepts npos as
        // a length.
        std::string_view family = recipe.slug.substr(0, recipe.slug.find('_'));
        // The "qmd" slugs belong to the NBM model but do not start with its name, so the prefix is
        // mapped before the lookup.
        if (family == "qmd") family = "nbm";
        const auto model = ModelId::from_str(family);
        // Stops the test here because the model is dereferenced below. A new family whose slug
        // prefix is not a model name fails at this point, with its slug printed.
        ASSERT_TRUE(model.has_value()) << recipe.slug;
        vorlant_core::SelectedField2D f;
        f.selector = s;
        f.identity = id;
        DirectBatchRequest q;
        q.model = *model;
        // No fetch product is passed, so the result rests on the request's model, the title and
        // the field's identity.
        EXPECT_EQ(direct_title_for_request(q, std::nullopt, recipe.title, &f, DirectMapStyle{}), recipe.title)
            << recipe.slug;
        ++checked;
    }
    EXPECT_GT(checked, 100u);
}

// Loads two fixture files once per test and offers them as already fetched inputs, so the tests
// prepare and render without a download. Tests take a request from request(), prepare it from
// inputs, then run it with a renderer built on services() or on the default services.
class DirectRender : public ::testing::Test {
protected:
    void SetUp() override {
        const char* fx = std::getenv("DIRECT_GRIB_FIXTURES");
        // The skip returns from SetUp at once and the test body does not run, so nothing below may
        // be assumed to have happened when TearDown is called.
        if (fx == nullptr) GTEST_SKIP() << "DIRECT_GRIB_FIXTURES is not set";
        fixtures = fx;
        // The process id and the test name keep tests that run at the same time, in one process or
        // several, out of each other's directories. The removal below clears what an earlier run
        // with the same id may have left.
        dir = fs::temp_directory_path() / ("vorlant_direct_render_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        // Cycle, hour and model here must agree with inputs below and with what request() asks
        // for; the products "prs" and "sfc" are the names the recipes' data is looked up by.
        sfc_request.request = {ModelId::Hrrr, {"20240101", 0}, 6, "sfc"};
        prs_request.request = {ModelId::Hrrr, {"20240101", 0}, 6, "prs"};
        sfc.result = {"https://example.test/sfc.grib2", read_bytes(fixtures / "hrrr_sfc.grib2"), vorlant_core::SourceId::Aws};
        prs.result = {"https://example.test/prs.grib2", read_bytes(fixtures / "hrrr_prs.grib2"), vorlant_core::SourceId::Aws};
        inputs.cycle = {"20240101", 0};
        inputs.source = vorlant_core::SourceId::Aws;
        inputs.model = ModelId::Hrrr;
        // Stores the addresses of the fixture's own members, not copies. The requests and results
        // must stay in place and unchanged for as long as inputs is used.
        inputs.fetched = {{"prs", &prs_request, &prs, 1}, {"sfc", &sfc_request, &sfc, 1}};
    }
    // GoogleTest calls this after a skipped SetUp as well. The directory is then still an empty
    // path, which names no file, so nothing is removed.
    void TearDown() override { fs::remove_all(dir); }

    DirectBatchRequest request(std::vector<std::string> slugs, std::uint32_t w, std::uint32_t h) const {
        DirectBatchRequest q;
        q.model = ModelId::Hrrr;
        q.date_yyyymmdd = "20240101";
        q.forecast_hour = 6;
        q.domain = {"conus", {-125, -66, 24, 50}};
        // Maps and cache both lie under the test's own directory, so TearDown clears all that a
        // run writes there.
        q.output_dir = dir / "maps";
        q.cache_root = dir / "cache";
        q.recipe_slugs = std::move(slugs);
        q.width = w;
        q.height = h;
        q.use_cache = false;
        return q;
    }

    // Simple services that make the map geometry predictable: one colour scale for every recipe,
    // no contour layer, and a frame equal to the domain. Tests that use them check the rendering
    // path and not the operational look.
    static DirectMapServices services() {
        DirectMapServices s;
        s.style.fill_scale = [](const vorlant_models::PlotRecipe&, const vorlant_core::FieldSelector&) {
            return vorlant_render::request::ColorScale(vorlant_render::request::DiscreteColorScale{
                {-40, 0, 40, 80, 120}, {{40, 40, 200, 255}, {240, 240, 240, 255}, {200, 40, 40, 255}}, {}, std::nullopt});
        };
        s.style.contour_layer = [](const vorlant_core::FieldSelector&, std::span<const float>) {
            // An empty optional means that no contour layer is drawn, which is different from a
            // layer without lines.
            return std::optional<vorlant_render::request::ContourLayer>{};
        };
        s.render_bounds = [](const MapBounds& domain, const vorlant_core::SelectedField2D&,
                             vorlant_render::presentation::ProductVisualMode, std::uint32_t, std::uint32_t) {
            return domain;
        };
        // Plate carree: x = longitude, y = latitude, framed by the domain.
        s.build_projected_map = [](const vorlant_core::SelectedField2D& f, const MapBounds& b, double) {
            vorlant_render::projected_map::ProjectedMap m;
            m.x.assign(f.grid.lon.begin(), f.grid.lon.end());
            m.y.assign(f.grid.lat.begin(), f.grid.lat.end());
            // Bounds are ordered west, east, south, north, so the domain of request() gives x from
            // -125 to -66 and y from 24 to 50. Swapping the middle two would mix longitudes with
            // latitudes.
            m.x_min = b[0];
            m.x_max = b[1];
            m.y_min = b[2];
            m.y_max = b[3];
            return Result<vorlant_render::projected_map::ProjectedMap, ProductsError>(std::move(m));
        };
        s.model_time_subtitle = [](ModelId m, std::string_view date, std::uint8_t cycle, std::uint16_t fh) {
            // For the fixture's cycle 0 and hour 6 this gives "Init 20240101 00Z | F006 | hrrr".
            // fmt prints the 8-bit cycle as a number, not as a character.
            return fmt::format("Init {} {:02}Z | F{:03} | {}", date, cycle, fh, m.slug());
        };
        return s;
    }

    fs::path fixtures, dir;
    vorlant_io::FetchRequest sfc_request, prs_request;
    vorlant_io::cache::CachedFetchResult sfc, prs;
    // Declared after the requests and results it points to, so it is destroyed before them.
    DirectLoadedInputs inputs;
};

TEST_F(DirectRender, SingleMapsAndACompositeThroughTheRenderer) {
    // Three recipes are asked for, of which two can be drawn: one from the surface file and one
    // from the pressure file.
    const DirectBatchRequest q = request({"2m_temperature_10m_winds", "500mb_temperature_height_winds", "precipitation_type"}, 800, 450);
    auto prepared = prepare_direct_batch_from_inputs(q, inputs, q.cache_root, false);
    ASSERT_TRUE(prepared) << prepared.error().message();
    // Categorical snow is absent from the file: the composite is blocked.
    ASSERT_EQ(prepared->recipes.size(), 2u);
    const DirectMapRenderer renderer(services());
    const auto report = run_direct_batch_from_prepared_with_total_start(q, *prepared, std::chrono::steady_clock::now(), renderer);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->recipes.size(), 2u);
    for (const auto& r : report->recipes) {
        EXPECT_EQ(png_size(r.output_path), (std::pair<std::uint32_t, std::uint32_t>{800, 450})) << r.recipe_slug;
        // The identity in the report must describe the file on disk, so its length is compared
        // with the written file. The digest is 64 characters because SHA-256 has 32 bytes, written
        // as two hex digits each.
        EXPECT_EQ(r.content_identity.bytes_len, fs::file_size(r.output_path));
        EXPECT_EQ(r.content_identity.sha256.size(), 64u);
        // Both maps draw from a single file, so exactly one fetch key is expected for each.
        EXPECT_EQ(r.input_fetch_keys.size(), 1u);
        EXPECT_GE(r.timing.total_ms, r.timing.render_ms);
    }
    // The cycle is not padded in the file name ("0z") but is padded in the fetch key ("00z"). Both
    // forms are fixed here, as a change would break whatever looks files or keys up by name.
    EXPECT_EQ(report->recipes[0].output_path.filename(), "vorlant_hrrr_20240101_0z_f006_conus_2m_temperature_10m_winds.png");
    EXPECT_EQ(report->recipes[1].input_fetch_keys[0], "hrrr:20240101:00z:f006:prs->prs");
    // The blocker found during preparation must survive into the final report, so that a partly
    // drawn batch still says what is absent from it.
    EXPECT_EQ(report->blockers.size(), 1u);
}

TEST_F(DirectRender, CompositeAloneAtItsPanelSize) {
    // Give the file its snow flags by serving rain as snow too.
    const DirectBatchRequest q = request({"precipitation_type"}, 1600, 900);
    auto prepared = prepare_direct_batch_from_inputs(q, inputs, q.cache_root, false);
    ASSERT_TRUE(prepared);
    const vorlant_core::FieldSelector rain{vorlant_core::CanonicalField::CategoricalRain,
                                           vorlant_core::VerticalSelector::surface(), {}};
    const vorlant_core::FieldSelector snow{vorlant_core::CanonicalField::CategoricalSnow,
                                           vorlant_core::VerticalSelector::surface(), {}};
    // Takes a copy of the rain field and changes its selector before storing it under the snow
    // key, so that key and field agree.
    auto f = prepared->fields.at(rain);
    f.selector = snow;
    prepared->fields.emplace(snow, f);
    // Preparation has already dropped the recipe and recorded a blocker for want of snow. Adding
    // the field does not undo that, so the blockers are cleared and the recipe is planned again by
    // hand.
    prepared->blockers.clear();
    prepared->recipes = *plan_direct_recipes(ModelId::Hrrr, {"precipitation_type"});
    const DirectMapRenderer renderer(services());
    const auto report = run_direct_batch_from_prepared_with_total_start(q, *prepared, std::chrono::steady_clock::now(), renderer);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->recipes.size(), 1u);
    // The composite does not fill the 1600 by 900 that was asked for: its panel layout decides the
    // canvas, here 1200 wide.
    EXPECT_EQ(png_size(report->recipes[0].output_path), (std::pair<std::uint32_t, std::uint32_t>{1200, 900}));
    EXPECT_EQ(report->recipes[0].source_route, "direct_native_composite_exact");
    EXPECT_GT(report->recipes[0].timing.panel_compose_ms + 1, 0u);

    // Without its runtime truth the recipe cannot be rendered: it is
    // blocked, naming why.
    prepared->fetch_runtime.clear();
    const auto missing = run_direct_batch_from_prepared_with_total_start(q, *prepared, std::chrono::steady_clock::now(), renderer);
    // The run itself still succeeds. A recipe that fails to render becomes a blocker and does not
    // turn the whole batch into an error.
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_TRUE(missing->recipes.empty());
    EXPECT_EQ(missing->blockers,
              (std::vector<DirectRecipeBlocker>{{"precipitation_type",
                                                 "failed rendering recipe 'precipitation_type': missing direct fetch "
                                                 "runtime truth for canonical family 'sfc'"}}));
}

TEST_F(DirectRender, LoadedBundleSetFeedsThePreparation) {
    using vorlant_products::runtime::BundleFetchKey;
    vorlant_products::runtime::LoadedBundleSet set;
    set.cycle = {"20240101", 0};
    set.model = ModelId::Hrrr;
    // The source in the key is left empty, meaning that none was demanded. The one that answered
    // is recorded in the fetched result.
    const BundleFetchKey prs_key{ModelId::Hrrr, set.cycle, 6, std::nullopt, "prs"};
    const BundleFetchKey sfc_key{ModelId::Hrrr, set.cycle, 6, std::nullopt, "sfc"};
    // The two times, 3 and 4, differ on purpose, so that the check on fetch_ms below can tell the
    // entries apart.
    set.fetched.emplace(prs_key, vorlant_products::runtime::FetchedBundleBytes{prs_key, {prs_request, prs}, 3});
    set.fetched.emplace(sfc_key, vorlant_products::runtime::FetchedBundleBytes{sfc_key, {sfc_request, sfc}, 4});
    set.fetch_errors.emplace(BundleFetchKey{ModelId::Hrrr, set.cycle, 6, vorlant_core::SourceId::Nomads, "nat"},
                             "HTTP 404");

    // No source on the set: the one that answered its first fetch.
    const DirectLoadedInputs in = direct_inputs_from_loaded(set);
    EXPECT_EQ(in.source, vorlant_core::SourceId::Aws);
    ASSERT_EQ(in.fetched.size(), 2u);
    EXPECT_EQ(in.fetched[0].product, "prs");
    // Compares addresses, not contents: the inputs borrow the bytes from the set. The set must
    // therefore outlive them and keep its entries.
    EXPECT_EQ(in.fetched[0].result, &set.fetched.at(prs_key).file.fetched);
    EXPECT_EQ(in.fetched[1].fetch_ms, 4u);
    ASSERT_EQ(in.fetch_errors.size(), 1u);
    EXPECT_EQ(in.fetch_errors[0].source, vorlant_core::SourceId::Nomads);
    EXPECT_EQ(in.fetch_errors[0].error, "HTTP 404");

    const DirectBatchRequest q = request({"2m_temperature_10m_winds", "500mb_temperature_height_winds"}, 800, 450);
    // Prepares the same request along both routes, from the bundle set and from hand-built inputs
    // holding the same bytes. The results must match in recipes, blockers and fields.
    const auto from_set = prepare_direct_batch_from_loaded(q, set, q.cache_root, false);
    const auto from_inputs = prepare_direct_batch_from_inputs(q, inputs, q.cache_root, false);
    ASSERT_TRUE(from_set) << from_set.error().message();
    ASSERT_TRUE(from_inputs);
    EXPECT_EQ(from_set->recipes.size(), 2u);
    EXPECT_EQ(from_set->blockers.size(), from_inputs->blockers.size());
    // With the sizes equal, finding each selector of one map in the other proves that the key sets
    // are the same, so no check in the other direction is needed.
    ASSERT_EQ(from_set->fields.size(), from_inputs->fields.size());
    for (const auto& [selector, field] : from_inputs->fields) {
        ASSERT_TRUE(from_set->fields.contains(selector));
        // The values are compared exactly. A NaN in either field would make them unequal, even at
        // the same point.
        EXPECT_EQ(from_set->fields.at(selector).values, field.values);
    }
}

TEST_F(DirectRender, DefaultServicesDrawTheOperationalScaleOnTheDomainsFramedMap) {
    const DirectBatchRequest q = request({"2m_temperature_10m_winds", "500mb_temperature_height_winds"}, 800, 450);
    auto prepared = prepare_direct_batch_from_inputs(q, inputs, q.cache_root, false);
    ASSERT_TRUE(prepared) << prepared.error().message();
    const DirectMapServices services = default_direct_map_services();

    const auto* recipe = vorlant_models::plot_recipe("2m_temperature_10m_winds");
    ASSERT_NE(recipe, nullptr);
    const vorlant_core::FieldSelector& selector = *recipe->filled->selector;
    const vorlant_core::SelectedField2D& filled = prepared->fields.at(selector);

    // The frame holds the domain; the map of an HRRR grid over CONUS is
    // projected (Lambert), not drawn in longitude and latitude.
    const MapBounds domain = q.domain.bounds;
    const MapBounds frame = services.render_bounds(domain, filled,
                                                   vorlant_render::presentation::ProductVisualMode::FilledMeteorology,
                                                   q.width, q.height);
    // The frame may reach beyond the domain but not cut into it: west and south may only be lower,
    // east and north only higher.
    EXPECT_LE(frame[0], domain[0]);
    EXPECT_GE(frame[1], domain[1]);
    EXPECT_LE(frame[2], domain[2]);
    EXPECT_GE(frame[3], domain[3]);
    // The aspect is written with floating-point numbers, about 1.78; 800 / 450 in integers would
    // be 1 and would frame a square map.
    const auto map = services.build_projected_map(filled, domain, 800.0 / 450.0);
    ASSERT_TRUE(map) << map.error().message();
    EXPECT_LT(map->x_min, map->x_max);
    EXPECT_LT(map->y_min, map->y_max);
    // Counts the points whose x is more than 1 away from their longitude. A map left in degrees
    // would give a count near 0, while Lambert coordinates in metres differ almost everywhere.
    // Points that did not project are not finite and are left out, so the bar is half of the grid.
    std::size_t projected = 0;
    for (std::size_t i = 0; i < map->x.size(); ++i) {
        if (std::isfinite(map->x[i]) && std::abs(map->x[i] - filled.grid.lon[i]) > 1.0) ++projected;
    }
    EXPECT_GT(projected, map->x.size() / 2);

    const auto built = build_render_request(*recipe, filled, DirectFieldSet(prepared->fields), *map, frame, q.width,
                                            q.height, DirectRenderCaches{}, 0, 1, std::nullopt, services.style);
    ASSERT_TRUE(built) << built.error().message();
    // Fetches the expected scale straight from the plot design, so the request's levels are
    // compared with their source and not with a copied list.
    const auto operational = vorlant_products::plot_design::operational_fill_scale_for_recipe(*recipe, selector);
    EXPECT_EQ(built->request.scale.resolved_discrete().levels, operational.levels);
    // Guards the comparison above: two scales that were both nearly empty would match as well.
    EXPECT_GT(operational.levels.size(), 10u);

    // The entry point without a renderer draws every map with these services.
    const auto report = run_direct_batch_from_prepared_with_total_start(q, *prepared, std::chrono::steady_clock::now());
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->recipes.size(), 2u);
    for (const auto& r : report->recipes) {
        EXPECT_EQ(png_size(r.output_path), (std::pair<std::uint32_t, std::uint32_t>{800, 450})) << r.recipe_slug;
    }
}

}  // namespace

#include "vorlant_products/places/place_labels.hpp"

namespace {

TEST(DirectRenderLabels, GeographicGridLabelsLandWhereTheLambertMapDrawsThem) {
    // A 2.5 degree global grid (as GFS), shown over CONUS in a Lambert
    // presentation: labels must be projected like the map, not left in
    // degrees (which would bunch them at the map's centre).
    std::vector<float> lat, lon;
    // Latitude is the outer loop, so the points are stored row by row. Rows run from 90 down to 90
    // - 2.5 * 72 = -90 and columns from -177.5 to -177.5 + 2.5 * 143 = 180, which covers the globe
    // without repeating a meridian.
    for (int j = 0; j < 73; ++j)
        for (int i = 0; i < 144; ++i) {
            lat.push_back(90.0f - 2.5f * static_cast<float>(j));
            lon.push_back(-177.5f + 2.5f * static_cast<float>(i));
        }
    auto grid = vorlant_core::LatLonGrid::make(144, 73, lat, lon);
    ASSERT_TRUE(grid);
    auto field = vorlant_core::SelectedField2D::make({}, "K", std::move(*grid), std::vector<float>(144 * 73, 280.0f));
    ASSERT_TRUE(field);
    // Marks the grid itself as plain latitude and longitude, so any Lambert projection must come
    // from the services' choice for this domain and not from the data.
    field->native_projection = vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::Geographic{}};
    const DirectMapServices services = default_direct_map_services();
    const MapBounds conus{-127.0, -66.0, 23.0, 51.0};
    const double aspect = 1.3;
    const auto map = services.build_projected_map(*field, conus, aspect);
    ASSERT_TRUE(map) << map.error().message();
    // Pairs hold latitude first, while the projected results below hold x first.
    const std::pair<double, double> cities[] = {{41.88, -87.63}, {34.05, -118.24}};  // Chicago, Los Angeles
    // The point projection gets the same field, bounds and aspect as the map. Only then are labels
    // and map edges in one coordinate system and fit to compare.
    const auto xy = vorlant_products::custom_poi::project_geographic_points(
        cities, field->grid.lat, field->grid.lon, services.point_projection(*field, conus, aspect));
    ASSERT_TRUE(xy) << xy.error().message();
    for (const auto& [x, y] : *xy) {
        EXPECT_GT(x, map->x_min);
        EXPECT_LT(x, map->x_max);
        EXPECT_GT(y, map->y_min);
        EXPECT_LT(y, map->y_max);
    }
    // The two cities lie about 2,800 km apart on the map.
    EXPECT_GT((*xy)[0].first - (*xy)[1].first, 2.0e6);
}

}  // namespace

namespace {

// Layout keys of one frame aspect hold one map object between them; a key of
// another aspect never gets it, and a failed build is reported for the first
// key that needs it.
TEST(DirectReadyMaps, KeysOfOneAspectShareOneMapAndOthersGetTheirOwn) {
    using vorlant_render::presentation::ProductVisualMode;
    auto grid = vorlant_core::LatLonGrid::make(2, 1, std::vector<float>{40.0f, 40.0f}, std::vector<float>{-100.0f, -99.0f});
    ASSERT_TRUE(grid);
    auto field = vorlant_core::SelectedField2D::make({}, "K", std::move(*grid), std::vector<float>{280.0f, 281.0f});
    ASSERT_TRUE(field);
    // Atomic so that the count stays right if the renderer builds maps on several threads.
    std::atomic<int> builds{0};
    // The build function holds this and the counter by reference, so setting it later affects the
    // renderer that already exists.
    std::optional<double> refused_aspect;
    DirectMapServices s;
    // Each map records the aspect it was built for.
    s.build_projected_map = [&](const vorlant_core::SelectedField2D&, const MapBounds&,
                                double aspect) -> Result<vorlant_render::projected_map::ProjectedMap, ProductsError> {
        ++builds;
        // Exact comparison of doubles works here because both values come from the same
        // frame_aspect calculation for the same key.
        if (refused_aspect && *refused_aspect == aspect) {
            return vorlant_base::fail(ProductsError::message(fmt::format("refused {}", aspect)));
        }
        vorlant_render::projected_map::ProjectedMap m;
        m.x = {aspect, aspect};
        m.y = {0.0, 1.0};
        // The left edge doubles as a tag: it lets the checks below read from a map which aspect it
        // was built for.
        m.x_min = aspect;
        return m;
    };
    const DirectMapRenderer renderer(s);
    DirectBatchRequest q;
    q.domain = {"conus", {-125, -66, 24, 50}};
    q.width = 1100;
    q.height = 850;
    // The first three keys have one size and differ only in mode; the last two have one mode and
    // differ in size. Together they show whether maps are shared by aspect or by the whole key.
    const std::vector<ProjectedMapKey> keys = {{1100, 850, ProductVisualMode::FilledMeteorology},
                                              {1100, 850, ProductVisualMode::UpperAirAnalysis},
                                              {1100, 850, ProductVisualMode::OverlayAnalysis},
                                              {413, 392, ProductVisualMode::PanelMember},
                                              {289, 302, ProductVisualMode::PanelMember}};
    // Works on a copy of the request with the key's size put in, so that the expected aspect comes
    // from the renderer's own rule and is not repeated here.
    const auto aspect_of = [&](const ProjectedMapKey& k) {
        DirectBatchRequest r = q;
        r.width = k.width;
        r.height = k.height;
        return *renderer.frame_aspect(r, k.mode);
    };
    std::set<double> aspects;
    for (const auto& k : keys) aspects.insert(aspect_of(k));
    // Both conditions are needed for the test to mean something: with one aspect no map could go
    // to the wrong key, and with as many aspects as keys no sharing could be seen.
    ASSERT_GE(aspects.size(), 2u);
    ASSERT_LT(aspects.size(), keys.size()) << "the keys must include two of one aspect";

    const auto maps = renderer.ready_maps(q, *field, keys);
    ASSERT_TRUE(maps) << maps.error().message();
    // One build per distinct aspect: if the five keys had three aspects, three builds would be
    // expected, not five.
    EXPECT_EQ(builds.load(), int(aspects.size()));
    ASSERT_EQ(maps->size(), keys.size());
    for (const auto& a : keys) {
        const auto& map_a = maps->at(a);
        ASSERT_NE(map_a, nullptr);
        EXPECT_EQ(map_a->x_min, aspect_of(a));
        for (const auto& b : keys) {
            // Checks both directions for each pair of keys: the same object when the aspects are
            // equal, and different objects when they are not.
            EXPECT_EQ(map_a == maps->at(b), aspect_of(a) == aspect_of(b))
                << int(a.mode) << " " << a.width << " / " << int(b.mode) << " " << b.width;
        }
    }

    // The refused map is reported, though an earlier key's map was built.
    refused_aspect = aspect_of(keys[3]);
    // The same renderer built this aspect in the first call, yet a failure is expected now, so
    // maps must not be carried over from one call to the next.
    const auto failed = renderer.ready_maps(q, *field, keys);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), fmt::format("refused {}", *refused_aspect));
}

}  // namespace
