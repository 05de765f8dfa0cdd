// Fetch patterns of every model and bundle (against a reviewed golden
// file), the default products of the surface/pressure pair, the forecast-hour
// rule, the runtime record of a fetch, the run of a pair and the surface
// geometry of a run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "golden.hpp"
#include "../support/inventory.hpp"

#include "plans_test_support.hpp"
#include "support/loopback.hpp"
#include "vorlant_base/json.hpp"
#include "kelvane_core/download/idx.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_products/derived/recipes.hpp"
#include "vorlant_products/derived/thermo_native.hpp"
#include "vorlant_models/fetch_plan.hpp"
#include "vorlant_products/plans/model_fetch.hpp"
#include "vorlant_products/plans/pressure_decode.hpp"
#include "vorlant_products/plans/surface_decode.hpp"

namespace {

using namespace vorlant_products::gridded;
using namespace plans_test;
using B = vorlant_core::CanonicalBundleDescriptor;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using vorlant_io::FetchRequest;
using vorlant_io::cache::CachedFetchResult;

// Takes the directory from the path under which the compiler was given this source, so the golden
// file is found beside the test as long as that path still leads to it at run time.
fs::path source_dir() { return fs::path(__FILE__).parent_path(); }


TEST(FetchPatterns, EveryModelAndBundleAgainstTheReviewedTable) {
    // An empty environment stands for the default, in which the optional pressure fields are
    // fetched. The other environment spells its value with spaces and a capital, so the table also
    // passes through the trimming and case folding.
    const vorlant_base::MapEnvironment optional_on;
    const vorlant_base::MapEnvironment optional_off{{"VORLANT_PRESSURE_OPTIONAL_FIELDS", " False "}};
    std::string text;
    // Appends one row of the golden table. The column widths are part of the compared text, so
    // changing them alters the whole file. An empty pattern list is written as "(whole file)",
    // because no patterns means no selection by byte range.
    const auto line = [&](ModelId m, B d, std::string_view product, const vorlant_base::Environment& env,
                          std::string_view note) {
        const auto p = bundle_fetch_variable_patterns(m, d, product, env);
        text += fmt::format("{:<16}{:<18}{:<28}{:<12}{}\n", m.slug(), d.display(), product, note,
                            p.empty() ? std::string("(whole file)") : fmt::format("{}", fmt::join(p, " | ")));
    };
    // Each model gives six rows: one for each of the three bundles with its default product, one
    // for pressure with the optional fields off, and two for the native bundle. The golden file
    // follows the order of ModelId::all(), so a new or moved model shifts its rows there.
    for (ModelId m : ModelId::all()) {
        for (B d : {B::SurfaceAnalysis, B::PressureAnalysis, B::NativeAnalysis}) {
            line(m, d, vorlant_models::default_canonical_bundle_product(m, d), optional_on, "");
        }
        line(m, B::PressureAnalysis, vorlant_models::default_canonical_bundle_product(m, B::PressureAnalysis),
             optional_off, "opt=false");
        // The native patterns depend on the product as well as on the model, so these two products
        // are tabled for each model, including those whose default native product is another.
        line(m, B::NativeAnalysis, "sfc", optional_on, "");
        line(m, B::NativeAnalysis, "nat-na", optional_on, "");
    }
    expect_golden(text, source_dir() / "fixtures" / "bundle_fetch_patterns.golden");

    // The optional-fields setting is read at every call: off only for its
    // four words, in any case, trimmed.
    for (const auto& [value, count] : std::vector<std::pair<std::string, std::size_t>>{
             {"0", 8}, {"NO", 8}, {" off ", 8}, {"false", 8}, {"", 16}, {"1", 16}, {"nope", 16}}) {
        const vorlant_base::MapEnvironment env{{"VORLANT_PRESSURE_OPTIONAL_FIELDS", value}};
        // HRRR's pressure list has 16 patterns, and turning the optional fields off leaves 8. An
        // empty value counts as on, and "nope" shows that the whole word is compared and not just
        // a leading "no".
        EXPECT_EQ(bundle_fetch_variable_patterns(ModelId::Hrrr, B::PressureAnalysis, "prs", env).size(), count)
            << "'" << value << "'";
    }
}

TEST(FetchPatterns, TheDefaultProductsOfThePairPerModel) {
    // model, surface product, pressure product
    const std::vector<std::tuple<ModelId, std::string, std::string>> table = {
        {ModelId::Hrrr, "sfc", "prs"},
        {ModelId::HrrrAk, "sfc", "prs"},
        {ModelId::Gfs, "pgrb2.0p25", "pgrb2.0p25"},
        {ModelId::Gdas, "pgrb2.0p25", "pgrb2.0p25"},
        {ModelId::Gefs, "pgrb2ap5/gec00", "pgrb2ap5/gec00"},
        {ModelId::Aigfs, "sfc", "pres"},
        {ModelId::Aigefs, "sfc/avg", "pres/avg"},
        {ModelId::Hgefs, "sfc/avg", "pres/avg"},
        {ModelId::EcmwfOpenData, "oper", "oper"},
        {ModelId::Aifs, "oper", "oper"},
        {ModelId::Rap, "awp130pgrb", "awp130pgrb"},
        {ModelId::Nam, "awip3d", "awip3d"},
        {ModelId::Hiresw, "arw_2p5km/conus", "arw_2p5km/conus"},
        {ModelId::Href, "ensprod/conus/sprd", "ensprod/conus/sprd"},
        {ModelId::Sref, "ensprod/pgrb212/mean_3hrly", "ensprod/pgrb212/mean_3hrly"},
        {ModelId::Rtma, "2dvaranl_ndfd", "2dvaranl_ndfd"},
        {ModelId::Urma, "2dvaranl_ndfd", "2dvaranl_ndfd"},
        {ModelId::Nbm, "core/co", "core/co"},
        {ModelId::RrfsA, "nat-na", "prs-na"},
        {ModelId::RrfsPublic, "2dfld-conus", "prs-conus"},
        {ModelId::Refs, "mean-conus", "mean-conus"},
        {ModelId::RrfsFireWx, "2dfld-firewx", "prs-firewx"},
        {ModelId::WrfGdex, "d612005-hist2d", "d612005-hist3d"},
    };
    // Ties the table to the number of models, so a model added to ModelId fails here until it has
    // a row. The assertion stops the test before the loop could pass on an incomplete table.
    ASSERT_EQ(table.size(), ModelId::kCount);
    for (const auto& [m, s, p] : table) {
        EXPECT_EQ(vorlant_models::default_canonical_bundle_product(m, B::SurfaceAnalysis), s) << m.slug();
        EXPECT_EQ(vorlant_models::default_canonical_bundle_product(m, B::PressureAnalysis), p) << m.slug();
    }
}

// A surface file fetched by byte ranges (RRFS-A's from its archive, any
// model's from a ranged source) held no native CAPE: the heavy lane said
// "rrfs-a files carry no native surface-based CAPE" of files that carry it.
// Every model that lists an ECAPE/native CAPE ratio asks its surface file
// for the three CAPEs the surface decode reads, and for no other layer.
TEST(FetchPatterns, TheSurfaceFetchTakesTheNativeCapesOfTheRatios) {
    namespace idx = kelvane_core::download::idx;
    // Message 3, the CAPE of the 180-0 mb layer, is the look-alike that must stay behind. The
    // surface pressure in message 1 is wanted along with the three CAPEs, which gives the expected
    // set 1, 2, 4, 5.
    const std::vector<idx::IdxEntry> inventory = idx::parse_idx(
        "1:0:d=2011011012:PRES:surface:6 hour fcst:\n"
        "2:100:d=2011011012:CAPE:surface:6 hour fcst:\n"
        "3:200:d=2011011012:CAPE:180-0 mb above ground:6 hour fcst:\n"
        "4:300:d=2011011012:CAPE:90-0 mb above ground:6 hour fcst:\n"
        "5:400:d=2011011012:CAPE:255-0 mb above ground:6 hour fcst:\n");
    const std::vector<std::string> ratios = {"sb_ecape_native_cape_ratio", "ml_ecape_native_cape_ratio",
                                             "mu_ecape_native_cape_ratio"};
    // Models that differ are gathered in one string and compared once at the end, so a single
    // failure names them all together with the messages they took.
    std::string wrong;
    for (ModelId m : ModelId::all()) {
        const auto offered = vorlant_products::derived::supported_derived_recipe_slugs(m);
        // The surface-based ratio alone decides whether a model is tested, so a model that offered
        // only one of the other two would be passed over. ECMWF is left out because its index is
        // JSON with other names, and it has its own check below.
        if (std::ranges::find(offered, ratios[0]) == offered.end() || m == ModelId::EcmwfOpenData) continue;
        const auto patterns = bundle_fetch_variable_patterns(
            m, B::SurfaceAnalysis, vorlant_models::default_canonical_bundle_product(m, B::SurfaceAnalysis));
        if (patterns.empty()) continue;  // the whole file
        // A set, because two patterns may select the same message and it should count once.
        std::set<std::size_t> lines;
        for (const std::string& p : patterns) {
            for (const idx::IdxEntry* e : idx::find_entries(inventory, p)) lines.insert(e->message_number);
        }
        if (lines != std::set<std::size_t>{1, 2, 4, 5}) wrong += fmt::format(" {}: {}", m.slug(), fmt::join(lines, ","));
    }
    EXPECT_EQ(wrong, "") << "inventory lines the surface fetch takes (want 1,2,4,5)";

    // ECMWF's open data name their most-unstable CAPE "mucape" in the index.
    const std::vector<idx::IdxEntry> index = idx::parse_json_index(
        R"({"date": "20110110", "time": "1200", "step": "6", "levtype": "sfc", "param": "sp", "_offset": 0, "_length": 10})"
        "\n"
        R"({"date": "20110110", "time": "1200", "step": "6", "levtype": "sfc", "param": "mucape", "_offset": 10, "_length": 10})"
        "\n"
        R"({"date": "20110110", "time": "1200", "step": "6", "levtype": "sfc", "param": "cp", "_offset": 20, "_length": 10})"
        "\n");
    std::set<std::uint64_t> taken;
    // The byte offsets identify the entries: sp at 0 and mucape at 10 have to be taken, and cp at
    // 20 has to be left.
    for (const std::string& p : bundle_fetch_variable_patterns(ModelId::EcmwfOpenData, B::SurfaceAnalysis, "oper")) {
        for (const idx::IdxEntry* e : idx::find_entries(index, p)) taken.insert(e->byte_offset);
    }
    EXPECT_EQ(taken, (std::set<std::uint64_t>{0, 10}));
}

// The derived plans fetch what their loads read: for every model and file,
// the messages of an inventory that the plan's patterns select are exactly
// those the chooser's wants match (the surface record's, the pressure
// record's, the model's own diagnostics'), on an inventory that holds each
// of them beside look-alikes (other layers, the cloud base's pressure, the
// best-4-layer lifted index, ...). Before, the surface fetch left out the
// boundary layer height the record reads (and, on HRRR, the dew point and
// humidity it falls back on), the native files asked for "PRES:cloud base",
// which no candidate reads, and the pressure files asked for one humidity
// each (HRRR's SPFH alone, where the record falls back on DPT and RH) by
// names alone ("TMP" took the 2 m and surface temperatures too).
TEST(FetchPatterns, TheDerivedPlansFetchWhatTheChooserReads) {
    namespace th = vorlant_products::thermo_native;
    // An NCEP file's inventory lines (local numbers from NCEP's table).
    const inventory_test::Line lines[] = {
        {"PRES:surface", 0, 3, 0, 1, 0},
        {"HGT:surface", 0, 3, 5, 1, 0},
        {"GP:surface", 0, 3, 4, 1, 0},
        {"TMP:surface", 0, 0, 0, 1, 0},
        {"TMP:2 m above ground", 0, 0, 0, 103, 2},
        {"SPFH:2 m above ground", 0, 1, 0, 103, 2},
        {"DPT:2 m above ground", 0, 0, 6, 103, 2},
        {"RH:2 m above ground", 0, 1, 1, 103, 2},
        {"RH:0.72-0.94 sigma layer", 0, 1, 1, 104, 0.72},
        {"UGRD:10 m above ground", 0, 2, 2, 103, 10},
        {"VGRD:10 m above ground", 0, 2, 3, 103, 10},
        {"WIND:10 m above ground", 0, 2, 1, 103, 10},
        {"WDIR:10 m above ground", 0, 2, 0, 103, 10},
        {"UGRD:80 m above ground", 0, 2, 2, 103, 80},
        {"CAPE:surface", 0, 7, 6, 1, 0},
        {"CAPE:180-0 mb above ground", 0, 7, 6, 108, 18000},
        {"CAPE:90-0 mb above ground", 0, 7, 6, 108, 9000},
        {"CAPE:255-0 mb above ground", 0, 7, 6, 108, 25500},
        {"CIN:surface", 0, 7, 7, 1, 0},
        {"CIN:180-0 mb above ground", 0, 7, 7, 108, 18000},
        {"CIN:90-0 mb above ground", 0, 7, 7, 108, 9000},
        {"CIN:255-0 mb above ground", 0, 7, 7, 108, 25500},
        {"HPBL:surface", 0, 3, 196, 1, 0},
        {"HGT:cloud base", 0, 3, 5, 2, 0},
        {"PRES:cloud base", 0, 3, 0, 2, 0},
        {"HGT:cloud ceiling", 0, 3, 5, 215, 0},
        {"HGT:level of adiabatic condensation from sfc", 0, 3, 5, 5, 0},
        {"LFTX:surface", 0, 7, 192, 1, 0},
        {"4LFTX:180-0 mb above ground", 0, 7, 193, 108, 18000},
        {"LFTX:500-1000 mb", 0, 7, 10, 100, 50000},
        {"LAI:surface", 0, 7, 198, 1, 0},
        {"HGT:500 mb", 0, 3, 5, 100, 50000},
        {"APCP:surface", 0, 1, 8, 1, 0},
        // The isobaric fields of a pressure file beside the same parameters
        // at the ground (above) and one it does not read (TKE).
        {"GP:500 mb", 0, 3, 4, 100, 50000},
        {"TMP:500 mb", 0, 0, 0, 100, 50000},
        {"SPFH:500 mb", 0, 1, 0, 100, 50000},
        {"DPT:500 mb", 0, 0, 6, 100, 50000},
        {"RH:500 mb", 0, 1, 1, 100, 50000},
        {"UGRD:500 mb", 0, 2, 2, 100, 50000},
        {"VGRD:500 mb", 0, 2, 3, 100, 50000},
        {"WIND:500 mb", 0, 2, 1, 100, 50000},
        {"WDIR:500 mb", 0, 2, 0, 100, 50000},
        {"VVEL:500 mb", 0, 2, 8, 100, 50000},
        {"ABSV:500 mb", 0, 2, 10, 100, 50000},
        {"CLWMR:500 mb", 0, 1, 22, 100, 50000},
        {"CIMIXR:500 mb", 0, 1, 82, 100, 50000},
        {"ICMR:500 mb", 0, 1, 23, 100, 50000},
        {"RWMR:500 mb", 0, 1, 24, 100, 50000},
        {"SNMR:500 mb", 0, 1, 25, 100, 50000},
        {"GRLE:500 mb", 0, 1, 32, 100, 50000},
        {"TKE:500 mb", 0, 19, 11, 100, 50000},
    };
    // Message i is taken to come from lines[i], and the read lambda below uses the index of a
    // matching message to look up its words. The inventory therefore has to keep one message for
    // each line, in the same order.
    const auto inventory = inventory_test::inventory_of(lines);
    const auto& messages = inventory.messages;
    // Gives the words of the messages that the patterns select, in a form that compares directly
    // with the set built by read. This is the fetch side of the comparison, and read is the decode
    // side.
    const auto fetched = [&](const std::vector<std::string>& patterns) {
        return inventory_test::fetched_words(inventory, patterns);
    };
    // What the chooser may read for the wants (a wind's partner, and its
    // speed and direction at the same level on a model whose files carry
    // them so).
    const auto read = [&](std::span<const vorlant_io::FieldWant> wants, ModelId model) {
        std::set<std::string> out;
        // Asks the catalog whether it widens a 10 m UGRD pattern for this model. More than one
        // pattern coming back means that the model's files may carry wind as speed and direction,
        // which then count as read too.
        const bool speed_direction =
            vorlant_models::with_wind_speed_direction({"UGRD:10 m above ground"}, model).size() > 1;
        for (const vorlant_io::FieldWant& want : wants) {
            // The partner is tried for each want, since a wind component is of use only with its
            // other half. The result is a set, so messages matched twice do no harm.
            for (const vorlant_io::FieldWant& w : {want, want.partner()}) {
                // std::get throws if the quantity holds something other than a Read, so this
                // lambda is only for wants that are read straight from a file and not for computed
                // ones.
                for (const vorlant_io::MessageWant& m : vorlant_io::wants_of(std::get<vorlant_io::Read>(w.quantity))) {
                    for (std::size_t i = 0; i < messages.size(); ++i) {
                        if (!m.matches(messages[i])) continue;
                        out.insert(lines[i].words);
                        if (!want.is_wind_component() || !speed_direction) continue;
                        for (const inventory_test::Line& other : lines) {
                            // In category 2 of discipline 0, number 0 is the wind direction and 1
                            // the speed, as the WDIR and WIND lines above show. Level type and
                            // value must also agree: a match on UGRD at 10 m (103, 10) brings in
                            // WIND and WDIR at 10 m, but not those at 500 mb (100, 50000).
                            const bool speed_or_direction =
                                other.discipline == 0 && other.category == 2 && other.number <= 1;
                            if (speed_or_direction && other.type == lines[i].type && other.value == lines[i].value) {
                                out.insert(other.words);
                            }
                        }
                    }
                }
            }
        }
        return out;
    };
    std::string wrong;
    for (ModelId m : ModelId::all()) {
        const std::string_view surface = vorlant_models::default_canonical_bundle_product(m, B::SurfaceAnalysis);
        // The sets are compared for equality below, so the check works both ways: a message that
        // the record reads but the fetch leaves out fails, and so does one fetched without being
        // read.
        const auto patterns = bundle_fetch_variable_patterns(m, B::SurfaceAnalysis, surface);
        // A model without a list fetches its whole file.
        if (!patterns.empty() && fetched(patterns) != read(surface_record_wants(), m)) {
            wrong += fmt::format("\n{} surface: fetched {}", m.slug(), fmt::join(fetched(patterns), ", "));
        }
        // The pressure record's file, with its optional fields and without
        // (HRRR's alone are fetched with them).
        const std::string_view pressure = vorlant_models::default_canonical_bundle_product(m, B::PressureAnalysis);
        for (const bool optional : {true, false}) {
            const vorlant_base::MapEnvironment env{{"VORLANT_PRESSURE_OPTIONAL_FIELDS", optional ? "1" : "0"}};
            const auto asked = bundle_fetch_variable_patterns(m, B::PressureAnalysis, pressure, env);
            // The setting changes the expected messages for these two models alone. For the others
            // both passes of the loop expect the reduced set of wants, so the fetch must ignore
            // the setting there.
            const bool with_optional = optional && (m == ModelId::Hrrr || m == ModelId::HrrrAk);
            if (!asked.empty() &&
                fetched(asked) != read(pressure_record_wants(vorlant_io::WindFrame::EarthRelative, with_optional), m)) {
                wrong += fmt::format("\n{} pressure (optional {}): fetched {}", m.slug(), optional,
                                     fmt::join(fetched(asked), ", "));
            }
        }
        for (const std::string_view product : {"sfc", "pgrb2.0p25", "nat-na", "oper"}) {
            std::vector<vorlant_io::FieldWant> wants;
            // Runs over the enumeration's values from 0 up to and including LiftedIndex, and so
            // relies on the kinds being numbered without gaps and on LiftedIndex being the last. A
            // kind placed after it would not be checked here.
            for (std::uint8_t k = 0; k <= static_cast<std::uint8_t>(th::NativeThermoFieldKind::LiftedIndex); ++k) {
                const auto c = th::candidate_spec(m, static_cast<th::NativeThermoFieldKind>(k));
                // A model may have no candidate for a kind, or take it from another product. Only
                // the wants of this product are gathered, since its patterns are compared on their
                // own.
                if (c && c->fetch_product == product) wants.push_back(vorlant_io::FieldWant::of(c->quantity));
            }
            // Without a candidate in this product there is nothing to compare. Unlike the surface
            // and pressure checks, an empty pattern list is not passed over once there are wants.
            if (wants.empty()) continue;
            const auto native = th::candidate_idx_patterns(m, product);
            if (fetched(native) != read(wants, m)) {
                wrong += fmt::format("\n{} {} native: fetched {}", m.slug(), product, fmt::join(fetched(native), ", "));
            }
        }
    }
    EXPECT_EQ(wrong, "");
}

// A fetcher that answers every request from one source and URL, counting calls.
struct CountingFetcher {
    int calls = 0;
    std::vector<FetchRequest> requests;
    Bytes bytes;
    // The returned function holds a pointer to this object, so the object has to outlive it and
    // stay where it is. Directory and cache flag are ignored, which is why the tests can pass
    // "/unused".
    ModelFileFetcher get() {
        return [this](const FetchRequest& r, const fs::path&, bool) -> vorlant_base::Result<CachedFetchResult, vorlant_io::IoError> {
            ++calls;
            requests.push_back(r);
            CachedFetchResult out;
            // The answer names Google whatever source the request asks for. That lets a test tell
            // the requested source from the one that answered.
            out.result = {"https://noaa-hrrr-bdp-pds.s3.amazonaws.com/x.grib2", bytes, SourceId::Google};
            out.cache_hit = true;
            return out;
        };
    }
};

TEST(ModelFileFetch, ForecastHoursBelowOneThousandOrBelow43849ForAifs) {
    struct Row {
        ModelId model;
        std::uint16_t hour;
        bool fetched;
    };
    // The rows stand on both sides of each limit: 999 passes and 1000 fails for HRRR, while AIFS
    // accepts 1000 and 43848 and refuses 43849. GFS at 1000 shows that the wider limit does not
    // extend to it.
    for (const Row& r : {Row{ModelId::Hrrr, 999, true}, Row{ModelId::Hrrr, 1000, false}, Row{ModelId::Gfs, 1000, false},
                         Row{ModelId::Aifs, 1000, true}, Row{ModelId::Aifs, 43848, true},
                         Row{ModelId::Aifs, 43849, false}}) {
        // A new fetcher for each row starts the count at 0. A refused hour has to leave it there,
        // which shows that the hour is checked before any fetch is tried.
        CountingFetcher fake;
        auto got = fetch_family_file_with_patterns(r.model, vorlant_core::CycleSpec::make("20240615", 0).value(), r.hour,
                                                   std::nullopt, "p", {"TMP"}, "/unused", true, fake.get());
        EXPECT_EQ(got.has_value(), r.fetched) << r.model.slug() << " " << r.hour;
        EXPECT_EQ(fake.calls, r.fetched ? 1 : 0);
        if (!r.fetched) {
            EXPECT_EQ(got.error().message(), fmt::format("invalid forecast hour {}", r.hour));
        }
    }
}

TEST(ModelFileFetch, TheRequestAndItsRuntimeRecord) {
    CountingFetcher fake;
    fake.bytes = {1, 2, 3};
    const auto cycle = vorlant_core::CycleSpec::make("20240615", 6).value();
    // fetch_family_file takes the patterns of the bundle the product carries.
    auto file = fetch_family_file(ModelId::HrrrAk, cycle, 3, std::nullopt, "sfc", B::SurfaceAnalysis, "/unused", false,
                                  fake.get())
                    .value();
    // The caller gave only a product and a bundle, so the patterns in the request must have been
    // worked out inside fetch_family_file. Comparing them with the same function's result keeps
    // this test independent of the list itself.
    EXPECT_EQ(fake.requests[0].variable_patterns,
              bundle_fetch_variable_patterns(ModelId::HrrrAk, B::SurfaceAnalysis, "sfc"));
    EXPECT_FALSE(fake.requests[0].earth2_ensemble.has_value());
    EXPECT_EQ(file.bytes().size(), 3u);

    // Without a source the requested source is the one that answered.
    FetchRuntimeInfo info = file.runtime_info("sfc", B::SurfaceAnalysis);
    EXPECT_EQ(info, (FetchRuntimeInfo{B::SurfaceAnalysis, "surface", "sfc", "sfc", "sfc", SourceId::Google,
                                      SourceId::Google, "https://noaa-hrrr-bdp-pds.s3.amazonaws.com/x.grib2"}));
    auto pinned = fetch_family_file_with_patterns(ModelId::Hrrr, cycle, 3, SourceId::Aws, "prs", {}, "/unused", false,
                                                  fake.get())
                      .value();
    // This is the second request recorded by the same fetcher, hence index 1. The pinned source
    // has to reach the request unchanged, although the answer comes from elsewhere.
    EXPECT_EQ(fake.requests[1].source_override, SourceId::Aws);
    info = pinned.runtime_info("pressure-plan", B::PressureAnalysis);
    // With a pinned source the two stay apart: Aws was requested and Google answered. The record
    // must not replace the first with the second, as it does when no source was given.
    EXPECT_EQ(info.requested_source, SourceId::Aws);
    EXPECT_EQ(info.resolved_source, SourceId::Google);
    EXPECT_EQ(info.planned_family, "pressure");
    // The fetched product comes from the request, while the planned product is whatever text the
    // caller passes to runtime_info. The two differ here on purpose, so that a mix-up would show.
    EXPECT_EQ(info.fetched_product, "prs");
    EXPECT_EQ(info.planned_product, "pressure-plan");
    EXPECT_EQ(pinned.runtime_info("x", B::NativeAnalysis).planned_family, "native");
    // The resolved native product repeats the planned text and not the fetched one. Sources are
    // written with a capital, "Aws", unlike the lower-case source in the run manifest. Key order
    // and indentation are part of the comparison.
    EXPECT_EQ(vorlant_base::json::to_pretty_text(info),
              "{\n"
              "  \"planned_bundle\": \"pressure_analysis\",\n"
              "  \"planned_family\": \"pressure\",\n"
              "  \"planned_product\": \"pressure-plan\",\n"
              "  \"resolved_native_product\": \"pressure-plan\",\n"
              "  \"fetched_product\": \"prs\",\n"
              "  \"requested_source\": \"Aws\",\n"
              "  \"resolved_source\": \"Google\",\n"
              "  \"resolved_url\": \"https://noaa-hrrr-bdp-pds.s3.amazonaws.com/x.grib2\"\n"
              "}");
}

TEST(ThermoPairRun, AnExplicitCycleIsNeverProbedAndOtherwiseBothProductsAreAsked) {
    int searches = 0;
    std::vector<std::string> asked;
    const LatestRunSearch search = [&](ModelId m, std::optional<SourceId> s, std::string_view date,
                                       const std::vector<std::string>& products, std::uint16_t fh)
        -> vorlant_base::Result<LatestAvailableRun, vorlant_models::ModelError> {
        ++searches;
        asked = products;
        EXPECT_EQ(fh, 12);
        return LatestAvailableRun{m, vorlant_core::CycleSpec::make(std::string(date), 18).value(), s.value_or(SourceId::Aws)};
    };
    auto r = resolve_thermo_pair_run(ModelId::Hrrr, "20240615", 24, 12, SourceId::Aws, std::nullopt, std::nullopt, search);
    EXPECT_EQ(r.error().message(), "invalid cycle hour 24, expected 0..23");
    r = resolve_thermo_pair_run(ModelId::Hrrr, "2024-06-15", 6, 12, std::nullopt, std::nullopt, std::nullopt, search);
    EXPECT_EQ(r.error().message(), "invalid cycle date '2024-06-15', expected YYYYMMDD");
    r = resolve_thermo_pair_run(ModelId::Hrrr, "20240615", 6, 12, std::nullopt, std::nullopt, std::nullopt, search);
    // An explicit cycle is returned as given, and the source stays empty because none was asked
    // for and no search has found one.
    EXPECT_EQ(*r, (LatestAvailableRun{ModelId::Hrrr, vorlant_core::CycleSpec::make("20240615", 6).value(), std::nullopt}));
    // Three calls have been made by now, two refused and one accepted. The zero shows that neither
    // validation nor an explicit cycle goes to the search.
    EXPECT_EQ(searches, 0);

    r = resolve_thermo_pair_run(ModelId::RrfsA, "20240615", std::nullopt, 12, std::nullopt, std::nullopt, std::nullopt,
                                search);
    EXPECT_EQ(searches, 1);
    // Without product overrides the search is asked for the model's default surface and pressure
    // products, in that order. A run is wanted that has both, so the list holds the pair and not
    // just one.
    EXPECT_EQ(asked, (std::vector<std::string>{"nat-na", "prs-na"}));
    EXPECT_EQ(r->cycle.hour_utc, 18);
    // The overrides take the places of the defaults, the surface product first and the pressure
    // product second. The source is passed on to the search, which hands it back in the run.
    r = resolve_thermo_pair_run(ModelId::Hrrr, "20240615", std::nullopt, 12, SourceId::Nomads, "subh", "prs", search);
    EXPECT_EQ(asked, (std::vector<std::string>{"subh", "prs"}));
    EXPECT_EQ(r->source, SourceId::Nomads);
    const LatestRunSearch none = [](ModelId, std::optional<SourceId>, std::string_view, const std::vector<std::string>&,
                                    std::uint16_t) -> vorlant_base::Result<LatestAvailableRun, vorlant_models::ModelError> {
        return vorlant_base::fail(vorlant_models::ModelError::NoAvailableRun{ModelId::Hrrr});
    };
    r = resolve_thermo_pair_run(ModelId::Hrrr, "20240615", std::nullopt, 12, std::nullopt, std::nullopt, std::nullopt, none);
    // A failed search comes back as the same error, without a fallback run. The expected text is
    // taken from the error type itself, so a change of wording does not break this check.
    EXPECT_EQ(r.error().message(), vorlant_models::ModelError(vorlant_models::ModelError::NoAvailableRun{ModelId::Hrrr}).message());
}

TEST(SurfaceGeometry, TheSurfaceFileOfARunThroughItsDecodeCache) {
    kelvane_test::TempDir dir;
    const LatLonGridSpec g{4, 3, 50, 10, 1, 0};
    CountingFetcher fake;
    const MessageTime at{2024, 6, 15, 6, 2};  // the run and hour loaded below
    // One file made of six messages with 12 values each, matching the 4 by 3 grid: pressure and
    // height at the surface, temperature and specific humidity at 2 m, and the two wind components
    // at 10 m.
    fake.bytes = join({message(g, at_surface(3, 0), ramp(12, 95000, 10), at),
                       message(g, at_surface(3, 5), ramp(12, 100, 1), at),
                       message(g, above_ground(0, 0, 2), ramp(12, 290, 0.5), at),
                       message(g, above_ground(1, 0, 2), ramp(12, 0.008, 0.0001), at),
                       message(g, above_ground(2, 2, 10), ramp(12, 3, 0.1), at),
                       message(g, above_ground(2, 3, 10), ramp(12, -1, 0.1), at)});
    const LatestAvailableRun run{ModelId::Hrrr, vorlant_core::CycleSpec::make("20240615", 6).value(), SourceId::Aws};
    // The temporary directory is still empty, so this load has to decode the file and leave its
    // result in the cache. The product is not given and falls back on the model's default, "sfc".
    auto load = load_surface_geometry_from_latest(run, 2, std::nullopt, dir.path(), true, fake.get()).value();
    EXPECT_EQ(load.product, "sfc");
    EXPECT_EQ(fake.requests[0].variable_patterns, bundle_fetch_variable_patterns(ModelId::Hrrr, B::SurfaceAnalysis, "sfc"));
    EXPECT_EQ(fake.requests[0].source_override, SourceId::Aws);
    EXPECT_EQ(load.grid.nx, 4u);
    EXPECT_EQ(load.grid.ny, 3u);
    EXPECT_FLOAT_EQ(load.grid.lat[0], 50.0f);
    EXPECT_FALSE(load.decoded.from_cache);
    // The cache location is worked out from the request that was sent, so anything that changes
    // the request may also change where the decoded data is looked for.
    EXPECT_EQ(load.decoded.cache_path, vorlant_io::loaded_cache_dir(dir.path(), load.fetched.request));
    EXPECT_EQ(load.model, ModelId::Hrrr);
    // Naming "sfc" outright gives the same request as the default did, and so the same cache
    // entry. This has to follow the first load, which wrote the entry.
    load = load_surface_geometry_from_latest(run, 2, "sfc", dir.path(), true, fake.get()).value();
    EXPECT_TRUE(load.decoded.from_cache);
}

TEST(ModelFileFetch, ProductTextsNeverNameAPathOutsideTheCacheRoot) {
    const auto cycle = vorlant_core::CycleSpec::make("20240615", 6).value();
    // The texts cover climbing at the start and in the middle, a bare "..", and a newline. The
    // absolute path matters because joining it to a directory with the filesystem's slash operator
    // would discard the cache root altogether.
    for (const char* product : {"../../../../etc", "/abs/path", "a/../../b", "..", "x\ny"}) {
        const FetchRequest r{{ModelId::Hrrr, cycle, 1, product}, {}, std::nullopt, SourceId::Aws};
        const fs::path p = decode_cache_path("/cache/root", r, "surface");
        // lexically_normal resolves ".." in the text alone, without looking at the disk, so the
        // root need not exist. Searching backwards from position 0 tests whether the path starts
        // with the root.
        EXPECT_EQ(p.lexically_normal().string().rfind("/cache/root/", 0), 0u) << p;
        // Stricter than the check above: a path such as root/a/../b normalises to a place inside
        // the root, yet it still holds a ".." and would fail here.
        for (const auto& part : p) EXPECT_NE(part, "..") << p;
    }
}

}  // namespace
