// The field loader on files written with ecCodes (make_loader_fixtures.py):
// every want served alike whether the file is read or its decoded cache
// (cold, a cache being filled, a warm cache, a cache filled one want at a
// time in another order), winds turned into the frame asked for against
// pyproj's axes, the frame kept with each wind and not with its grid, the
// layouts the model decodes take (a window, values without coordinates,
// 64-bit values), the wants of every level and window, and a cache made
// under other rules read again.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "support/loopback.hpp"
#include "vorlant_base/compact.hpp"
#include "vorlant_base/json.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_io/cache/record_file.hpp"
#include "vorlant_io/field_loader.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = vorlant_base::json;
using kelvane_test::TempDir;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::ModelId;
using vorlant_core::NativeGridProjection;
using vorlant_core::VerticalSelector;
using vorlant_io::FieldWant;
using vorlant_io::LoadedFile;
using vorlant_io::LoadOptions;
using vorlant_io::Read;
using vorlant_io::WindFrame;
using F = CanonicalField;
using V = VerticalSelector;

fs::path fixtures() {
    const char* dir = std::getenv("VORLANT_LOADER_FIXTURES");
    return dir ? fs::path(dir) : fs::path();
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The reference of a file: its lists by name.
std::map<std::string, std::vector<double>> reference(const std::string& name) {
    std::ifstream in(fixtures() / (name + ".json"));
    std::stringstream text;
    text << in.rdbuf();
    const auto tree = json::parse(text.str()).value();
    std::map<std::string, std::vector<double>> out;
    for (const auto& m : tree.members()) {
        if (m.value.kind() != json::Kind::Array) continue;
        for (const auto& v : m.value.items()) out[m.key].push_back(json::read<double>(v).value());
    }
    return out;
}

FieldSelector sel(F field, V level) { return {field, level, {}}; }
const FieldSelector kT2 = sel(F::Temperature, V::height_above_ground(2));
const FieldSelector kQ2 = sel(F::SpecificHumidity, V::height_above_ground(2));
const FieldSelector kU10 = sel(F::UWind, V::height_above_ground(10));
const FieldSelector kV10 = sel(F::VWind, V::height_above_ground(10));
const FieldSelector kU500 = sel(F::UWind, V::isobaric_hpa(500));
const FieldSelector kV500 = sel(F::VWind, V::isobaric_hpa(500));
const FieldSelector kApcp = sel(F::TotalPrecipitation, V::surface());
// A wind's component as a statistic of the ensemble.
FieldSelector of_ensemble(FieldSelector s, vorlant_core::FieldProduct product) {
    s.product = product;
    return s;
}
using P = vorlant_core::FieldProduct;
const FieldSelector kMeanU10 = of_ensemble(kU10, P::make(P::EnsembleMean));
const FieldSelector kMeanV10 = of_ensemble(kV10, P::make(P::EnsembleMean));
const FieldSelector kSpreadU10 = of_ensemble(kU10, P::make(P::EnsembleSpread));
const FieldSelector kSpreadV10 = of_ensemble(kV10, P::make(P::EnsembleSpread));
const FieldSelector kP90U10 = of_ensemble(kU10, P::make_percentile(90));
const FieldSelector kSpreadU500 = of_ensemble(kU500, P::make(P::EnsembleSpread));
const FieldSelector kSpreadV500 = of_ensemble(kV500, P::make(P::EnsembleSpread));

// One fetched file of the fixtures, as the cached fetch hands it over.
struct File {
    vorlant_io::FetchRequest request;
    vorlant_io::cache::CachedFetchResult fetched;

    File(const std::string& name, ModelId model) {
        request.request = {model, {"20240501", 12}, 6, "sfc"};
        request.source_override = vorlant_core::SourceId::Aws;
        fetched.result = {"https://example.test/" + name, read_bytes(fixtures() / (name + ".grib2")),
                          vorlant_core::SourceId::Aws};
    }
    [[nodiscard]] vorlant_io::ModelFile model_file() const { return {&request, &fetched}; }
};

// What a want gives in a state of the cache: its fields' values, frames,
// units and identities, and why it was refused.
struct Served {
    std::vector<std::vector<float>> values;
    std::vector<std::optional<NativeGridProjection>> projections;
    std::vector<std::string> units;
    std::vector<std::optional<vorlant_core::FieldIdentity>> identities;
    std::vector<std::size_t> other_windows;
    std::optional<std::optional<std::string>> refused;
    friend bool operator==(const Served&, const Served&) = default;
};

Served served_of(const LoadedFile& loaded, const FieldWant& want) {
    Served out;
    for (const auto& f : loaded.fields) {
        if (f.want != want) continue;
        out.values.push_back(f.values);
        out.projections.push_back(f.projection);
        out.units.push_back(f.units);
        out.identities.push_back(f.identity);
        out.other_windows.push_back(f.other_windows.size());
    }
    for (const auto& r : loaded.refused) {
        if (r.want == want) out.refused = r.why;
    }
    return out;
}

class Loader : public testing::Test {
protected:
    void SetUp() override {
        if (fixtures().empty()) GTEST_SKIP() << "VORLANT_LOADER_FIXTURES is not set";
    }
    TempDir cache;

    LoadOptions cached() const {
        LoadOptions o;
        o.cache_root = cache.path();
        return o;
    }
};

// Within `tolerance` of the reference; with none, the reference narrowed
// to 32 bits exactly (what ecCodes decodes, as this system decodes it).
void expect_near(std::span<const float> got, const std::vector<double>& want, double tolerance, std::string_view what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (tolerance == 0) {
            ASSERT_EQ(got[i], static_cast<float>(want[i])) << what << " at " << i;
        } else {
            ASSERT_NEAR(got[i], want[i], tolerance) << what << " at " << i;
        }
    }
}

// Every want served the same in every state of the cache, and as the
// references say. Before, a warm cache served the 10 m wind of a Lambert
// grid unturned: the grid's record kept the frame of the scalar stored
// first (east and north), and the wind read back with it; and an ensemble
// mean wind along a Lambert grid's axes asked east and north came back as
// the grid's components (a spread likewise), only its flag saying so.
TEST_F(Loader, EveryWantAlikeColdAndWarm) {
    struct Case {
        const char* file;
        ModelId model;
        FieldWant want;
        const char* reference;  // the reference of its values (none: refused)
        double tolerance;
        std::optional<bool> along_axes;  // the frame its projection must state
        const char* why = nullptr;       // why it is refused, when it says
    };
    const Case cases[] = {
        {"lambert", ModelId::Hrrr, FieldWant::of(kT2), "t2", 0, false},
        {"lambert", ModelId::Hrrr, FieldWant::of(kU10, WindFrame::EarthRelative), "u10_east", 2e-3, false},
        {"lambert", ModelId::Hrrr, FieldWant::of(kV10, WindFrame::EarthRelative), "v10_north", 2e-3, false},
        {"lambert", ModelId::Hrrr, FieldWant::of(kU10, WindFrame::GridAxes), "u10_stated", 0, true},
        {"lambert", ModelId::Hrrr, FieldWant::of(kV10, WindFrame::Stated), "v10_stated", 0, true},
        {"lambert", ModelId::Hrrr, FieldWant::of(kU500, WindFrame::Stated), "u500_east", 0, false},
        {"lambert", ModelId::Hrrr, FieldWant::of(kU500, WindFrame::GridAxes), "u500_x", 2e-3, true},
        {"lambert", ModelId::Hrrr, FieldWant::of(kV500, WindFrame::GridAxes), "v500_y", 2e-3, true},
        {"lambert", ModelId::Hrrr, FieldWant::of(kQ2), "q2", 0, false},
        {"lambert", ModelId::Hrrr, FieldWant::of(kApcp), "apcp_0_6", 0, false},
        {"lambert", ModelId::Hrrr, FieldWant::of(Read::Temperature2m), "t2", 0, false},
        {"lambert", ModelId::Hrrr, FieldWant::of(sel(F::Dewpoint, V::height_above_ground(2))), nullptr, 0, {}},
        {"polar", ModelId::HrrrAk, FieldWant::of(kU10, WindFrame::EarthRelative), "u10_east", 2e-3, false},
        {"polar", ModelId::HrrrAk, FieldWant::of(kV10, WindFrame::EarthRelative), "v10_north", 2e-3, false},
        {"polar", ModelId::HrrrAk, FieldWant::of(kV10, WindFrame::GridAxes), "v10_stated", 0, true},
        {"nbm", ModelId::Nbm, FieldWant::of(kU10, WindFrame::EarthRelative), "u10_east", 2e-3, false},
        {"nbm", ModelId::Nbm, FieldWant::of(kV10, WindFrame::Stated), "v10_north", 2e-3, false},
        {"nbm", ModelId::Nbm, FieldWant::of(kU10, WindFrame::GridAxes), "u10_x", 2e-3, true},
        {"nbm", ModelId::Nbm, FieldWant::of(kV10, WindFrame::GridAxes), "v10_y", 2e-3, true},
        // The mean is turned as a wind is; a spread or a percentile only
        // in the frame it is stated in.
        {"ensemble", ModelId::Sref, FieldWant::of(kMeanU10, WindFrame::EarthRelative), "mean_u10_east", 2e-3, false},
        {"ensemble", ModelId::Sref, FieldWant::of(kMeanV10, WindFrame::EarthRelative), "mean_v10_north", 2e-3, false},
        {"ensemble", ModelId::Sref, FieldWant::of(kMeanU10, WindFrame::GridAxes), "mean_u10_x", 0, true},
        {"ensemble", ModelId::Sref, FieldWant::of(kMeanV10, WindFrame::Stated), "mean_v10_y", 0, true},
        {"ensemble", ModelId::Sref, FieldWant::of(kSpreadU10, WindFrame::Stated), "spread_u10_x", 0, true},
        {"ensemble", ModelId::Sref, FieldWant::of(kSpreadV10, WindFrame::GridAxes), "spread_v10_y", 0, true},
        {"ensemble", ModelId::Sref, FieldWant::of(kSpreadU10, WindFrame::EarthRelative), nullptr, 0, {},
         "the spread of grid-relative components cannot be turned to east and north"},
        {"ensemble", ModelId::Sref, FieldWant::of(kSpreadV10, WindFrame::EarthRelative), nullptr, 0, {},
         "the spread of grid-relative components cannot be turned to east and north"},
        {"ensemble", ModelId::Sref, FieldWant::of(kP90U10, WindFrame::EarthRelative), nullptr, 0, {},
         "the 90th percentile of grid-relative components cannot be turned to east and north"},
        {"ensemble", ModelId::Sref, FieldWant::of(kSpreadU500, WindFrame::EarthRelative), "spread_u500_east", 0, false},
        {"ensemble", ModelId::Sref, FieldWant::of(kSpreadV500, WindFrame::Stated), "spread_v500_north", 0, false},
        {"ensemble", ModelId::Sref, FieldWant::of(kSpreadU500, WindFrame::GridAxes), nullptr, 0, {},
         "the spread of east and north components cannot be turned along the grid's axes"},
    };
    for (const char* name : {"lambert", "polar", "nbm", "ensemble"}) {
        SCOPED_TRACE(name);
        const auto ref = reference(name);
        std::vector<FieldWant> wants;
        ModelId model = ModelId::Hrrr;
        for (const Case& c : cases) {
            if (std::string_view(c.file) != name) continue;
            wants.push_back(c.want);
            model = c.model;
        }
        const File file(name, model);
        const auto cold = vorlant_io::load_fields<float>(file.model_file(), wants).value();
        EXPECT_EQ(cold.cache_hits, 0u);
        for (const Case& c : cases) {
            if (std::string_view(c.file) != name) continue;
            SCOPED_TRACE(c.want.key());
            const Served s = served_of(cold, c.want);
            if (c.reference == nullptr) {
                EXPECT_TRUE(s.refused.has_value());
                EXPECT_TRUE(s.values.empty());
                if (c.why != nullptr && s.refused) {
                    EXPECT_EQ(*s.refused, std::optional<std::string>(c.why));
                }
                continue;
            }
            ASSERT_EQ(s.values.size(), 1u);
            expect_near(s.values[0], ref.at(c.reference), c.tolerance, c.reference);
            if (c.want.is_wind_component()) {
                ASSERT_TRUE(s.projections[0]);
                EXPECT_EQ(s.projections[0]->uv_relative_to_grid, *c.along_axes);
            }
        }
        // Every state of the cache gives the cold load's fields, value for
        // value: filled in one load, served from it, and filled one want at a
        // time, the scalar first, in another cache.
        const auto filling = vorlant_io::load_fields<float>(file.model_file(), wants, cached()).value();
        EXPECT_EQ(filling.cache_misses, wants.size());
        const std::uint64_t parses = vorlant_io::grib2_parse_count();
        const auto warm = vorlant_io::load_fields<float>(file.model_file(), wants, cached()).value();
        EXPECT_EQ(warm.cache_hits, wants.size());
        EXPECT_EQ(vorlant_io::grib2_parse_count(), parses);  // a warm cache parses nothing
        TempDir other;
        LoadOptions one_by_one;
        one_by_one.cache_root = other.path();
        for (const FieldWant& w : wants) (void)vorlant_io::load_fields<float>(file.model_file(), {&w, 1}, one_by_one).value();
        std::vector<FieldWant> reversed(wants.rbegin(), wants.rend());
        const auto reordered = vorlant_io::load_fields<float>(file.model_file(), reversed, one_by_one).value();
        EXPECT_EQ(reordered.cache_hits, wants.size());
        for (const FieldWant& w : wants) {
            SCOPED_TRACE(w.key());
            const Served want = served_of(cold, w);
            EXPECT_EQ(served_of(filling, w), want);
            EXPECT_EQ(served_of(warm, w), want);
            EXPECT_EQ(served_of(reordered, w), want);
        }
    }
}

// The scalar and the wind of one file share one grid and its one grid file,
// and each wind says its own frame however its grid was stored.
TEST_F(Loader, ScalarBesideWindsOnOneGrid) {
    const File file("lambert", ModelId::Hrrr);
    const std::vector<FieldWant> wants = {FieldWant::of(kT2), FieldWant::of(kU10, WindFrame::Stated),
                                          FieldWant::of(kV10, WindFrame::EarthRelative)};
    // The scalar alone first: its grid file is written by it.
    (void)vorlant_io::load_fields<float>(file.model_file(), {wants.data(), 1}, cached()).value();
    const auto loaded = vorlant_io::load_fields<float>(file.model_file(), wants, cached()).value();
    ASSERT_EQ(loaded.fields.size(), 3u);
    EXPECT_EQ(loaded.fields[0].grid, loaded.fields[1].grid);
    EXPECT_EQ(loaded.fields[1].grid, loaded.fields[2].grid);
    EXPECT_FALSE(loaded.fields[0].projection->uv_relative_to_grid);
    EXPECT_TRUE(loaded.fields[1].projection->uv_relative_to_grid);
    EXPECT_FALSE(loaded.fields[2].projection->uv_relative_to_grid);
    const auto warm = vorlant_io::load_fields<float>(file.model_file(), wants, cached()).value();
    EXPECT_EQ(warm.cache_hits, 3u);
    EXPECT_EQ(warm.fields[0].grid, warm.fields[2].grid);  // read once
    EXPECT_TRUE(warm.fields[1].projection->uv_relative_to_grid);
    EXPECT_EQ(*warm.fields[0].grid, *loaded.fields[0].grid);
    std::size_t grid_files = 0;
    for (const auto& e : fs::recursive_directory_iterator(cache.path())) grid_files += e.path().parent_path().filename() == "grids";
    EXPECT_EQ(grid_files, 1u);
}

// The layouts of the model decodes: a window of the grid, values without
// coordinates, 64-bit values; the same values as the whole grid's, cut.
TEST_F(Loader, WindowsValuesAndWidths) {
    const File file("lambert", ModelId::Hrrr);
    const std::vector<FieldWant> wants = {FieldWant::of(kT2), FieldWant::of(kU10, WindFrame::EarthRelative),
                                          FieldWant::of(kApcp)};
    const auto whole = vorlant_io::load_fields<double>(file.model_file(), wants).value();
    const vorlant_io::GridWindow w{2, 7, 1, 5};
    for (const bool coordinates : {true, false}) {
        SCOPED_TRACE(coordinates);
        LoadOptions options = cached();
        options.window = w;
        options.coordinates = coordinates;
        for (int pass = 0; pass < 2; ++pass) {  // filling the cache, then from it
            const auto cut = vorlant_io::load_fields<double>(file.model_file(), wants, options).value();
            EXPECT_EQ(cut.cache_hits, pass == 0 ? 0u : wants.size());
            ASSERT_EQ(cut.fields.size(), whole.fields.size());
            for (std::size_t i = 0; i < cut.fields.size(); ++i) {
                const auto& a = whole.fields[i];
                const auto& b = cut.fields[i];
                EXPECT_EQ(b.nx(), 5u);
                EXPECT_EQ(b.ny(), 4u);
                EXPECT_EQ(b.values, vorlant_io::cut_rows(std::span<const double>(a.values), a.nx(), w)) << b.want.key();
                EXPECT_EQ(b.grid->lat, coordinates ? vorlant_io::cut_rows(std::span<const float>(a.grid->lat), a.nx(), w)
                                                   : std::vector<float>{});
                EXPECT_EQ(b.points_key == 0, coordinates);
                ASSERT_EQ(b.other_windows.size(), a.other_windows.size());
            }
        }
    }
    // 64-bit values are the 32-bit ones before their narrowing (a wind is
    // turned in each width at the coordinates of that width).
    const auto narrow = vorlant_io::load_fields<float>(file.model_file(), wants).value();
    for (std::size_t i = 0; i < narrow.fields.size(); ++i) {
        if (narrow.fields[i].want.is_wind_component()) continue;
        const auto& a = whole.fields[i].values;
        ASSERT_EQ(a.size(), narrow.fields[i].values.size());
        for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(static_cast<float>(a[k]), narrow.fields[i].values[k]);
    }
    LoadOptions outside;
    outside.window = vorlant_io::GridWindow{0, 10, 0, 7};
    const auto refused = vorlant_io::load_fields<float>(file.model_file(), wants, outside);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "grib error: grid window x 0..10, y 0..7 does not fit the 9x7 grid");
}

// The wants of every level and every window, and the other windows of an
// accumulation: each field names what its message is.
TEST_F(Loader, EachLevelAndEachWindow) {
    const File file("lambert", ModelId::Hrrr);
    const auto ref = reference("lambert");
    const std::vector<FieldWant> wants = {FieldWant::of(Read::IsobaricUWind, FieldWant::Each::Level, WindFrame::GridAxes),
                                          FieldWant::of(Read::PrecipitationWindows, FieldWant::Each::Window),
                                          FieldWant::of(kApcp)};
    for (const LoadOptions& options : {LoadOptions{}, cached(), cached()}) {
        const auto loaded = vorlant_io::load_fields<float>(file.model_file(), wants, options).value();
        ASSERT_EQ(loaded.fields.size(), 4u);
        const auto& u = loaded.fields[0];
        EXPECT_EQ(u.identity->level_value, 50000.0);
        EXPECT_TRUE(u.projection->uv_relative_to_grid);
        expect_near(u.values, ref.at("u500_x"), 2e-3, "u500_x");
        // Shortest window first: 5-6 h, then 0-6 h.
        EXPECT_EQ(loaded.fields[1].identity->start_seconds, 5 * 3600);
        EXPECT_EQ(loaded.fields[2].identity->start_seconds, 0);
        expect_near(loaded.fields[1].values, ref.at("apcp_5_6"), 0, "apcp_5_6");
        expect_near(loaded.fields[2].values, ref.at("apcp_0_6"), 0, "apcp_0_6");
        // The run total, with the hour beside it.
        const auto& total = loaded.fields[3];
        EXPECT_EQ(total.identity->start_seconds, 0);
        ASSERT_EQ(total.other_windows.size(), 1u);
        EXPECT_EQ(total.other_windows[0].identity.start_seconds, 5 * 3600);
        expect_near(total.other_windows[0].values, ref.at("apcp_5_6"), 0, "apcp_5_6");
    }
}

// A want whose file lacks it is refused with the same words from the cache,
// and a lone component that must be turned is refused, not served unturned.
TEST_F(Loader, RefusalsAlikeColdAndWarm) {
    const File file("lambert", ModelId::Hrrr);
    const std::vector<FieldWant> wants = {FieldWant::of(sel(F::Dewpoint, V::height_above_ground(2))),
                                          FieldWant::of(sel(F::WindGust, V::height_above_ground(10)))};
    const auto cold = vorlant_io::load_fields<float>(file.model_file(), wants, cached()).value();
    ASSERT_EQ(cold.refused.size(), 2u);
    const std::uint64_t parses = vorlant_io::grib2_parse_count();
    const auto warm = vorlant_io::load_fields<float>(file.model_file(), wants, cached()).value();
    EXPECT_EQ(warm.refused, cold.refused);
    EXPECT_EQ(warm.cache_hits, 2u);
    EXPECT_EQ(vorlant_io::grib2_parse_count(), parses);

    // The unsupported selector fails the load.
    const FieldWant unsupported = FieldWant::of(sel(F::Temperature, V::isobaric_hpa(1000)));
    EXPECT_EQ(vorlant_io::load_fields<float>(file.model_file(), {&unsupported, 1}).error().message(),
              "selector 'temperature@1000hpa' is not supported by structured GRIB extraction");
}

// A cached want that is damaged, foreign or no file is never served: it is
// moved aside under its reason, and the file loaded again (the same fields
// as a cold load) and stored anew.
TEST_F(Loader, UnusableEntriesAreLoadedAgain) {
    const File file("lambert", ModelId::Hrrr);
    const std::vector<FieldWant> wants = {FieldWant::of(kT2), FieldWant::of(kU10, WindFrame::EarthRelative)};
    const auto cold = vorlant_io::load_fields<float>(file.model_file(), wants).value();
    struct Entry {
        fs::path want;  // the 2 m temperature's file
        fs::path grid;
    };
    const auto flip = [](const fs::path& p, std::size_t from_end) {
        std::vector<std::uint8_t> b = read_bytes(p);
        b[b.size() - from_end] ^= 0x01;
        std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), b.size());
    };
    struct Case {
        const char* what;
        std::function<void(const Entry&)> damage;
        std::optional<std::string> tag;  // the reason a damaged file is set aside under
        std::uint64_t misses = 1;        // the wants loaded again (both name the grid)
    };
    const Case cases[] = {
        {"intact", [](const Entry&) {}, std::nullopt, 0},
        // A flipped byte in the values or the coordinates would change the map.
        {"a value's byte flipped", [&](const Entry& e) { flip(e.want, 40); }, "loaded_want_attestation_mismatch"},
        {"a coordinate's byte flipped", [&](const Entry& e) { flip(e.grid, 3); }, "loaded_grid_attestation_mismatch", 2},
        {"its grid file gone", [](const Entry& e) { fs::remove(e.grid); }, std::nullopt, 2},
        {"no regular file", [](const Entry& e) { fs::remove(e.want); fs::create_directory(e.want); },
         "loaded_want_read_error"},
        // A link is never followed.
        {"a link to a good copy", [](const Entry& e) {
             fs::rename(e.want, e.want.string() + ".elsewhere");
             fs::create_symlink(e.want.string() + ".elsewhere", e.want);
         }, "loaded_want_read_error"},
        // Whole and attested, but another hour's: never served, replaced.
        {"another file's want copied in", [&](const Entry& e) {
             File other("lambert", ModelId::Hrrr);
             other.request.request.forecast_hour = 7;
             TempDir elsewhere;
             LoadOptions o;
             o.cache_root = elsewhere.path();
             (void)vorlant_io::load_fields<float>(other.model_file(), {wants.data(), 1}, o).value();
             for (const auto& f : fs::recursive_directory_iterator(elsewhere.path())) {
                 if (f.path().filename() == e.want.filename()) fs::copy_file(f.path(), e.want, fs::copy_options::overwrite_existing);
             }
         }, "loaded_want_source_mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        LoadOptions options;
        options.cache_root = root.path();
        (void)vorlant_io::load_fields<float>(file.model_file(), wants, options).value();
        Entry e;
        for (const auto& f : fs::recursive_directory_iterator(root.path())) {
            if (f.path().filename().string().starts_with("temperature_2m_agl")) e.want = f.path();
            if (f.path().parent_path().filename() == "grids") e.grid = f.path();
        }
        ASSERT_FALSE(e.want.empty() || e.grid.empty());
        c.damage(e);
        const auto again = vorlant_io::load_fields<float>(file.model_file(), wants, options).value();
        EXPECT_EQ(again.cache_misses, c.misses);
        for (const FieldWant& w : wants) EXPECT_EQ(served_of(again, w), served_of(cold, w)) << w.key();
        bool set_aside = false;
        for (const auto& f : fs::recursive_directory_iterator(root.path())) {
            if (c.tag && f.path().filename().string().find(".corrupt-" + *c.tag + "-") != std::string::npos) set_aside = true;
        }
        EXPECT_EQ(set_aside, c.tag.has_value());
        // Stored anew: served from the cache from now on.
        const auto then = vorlant_io::load_fields<float>(file.model_file(), wants, options).value();
        EXPECT_EQ(then.cache_hits, wants.size());
        for (const FieldWant& w : wants) EXPECT_EQ(served_of(then, w), served_of(cold, w)) << w.key();
    }
}

// A field stored under other rules (another chooser table or loader
// version) is loaded again and stored anew.
TEST_F(Loader, OtherRulesLoadAgain) {
    const File file("lambert", ModelId::Hrrr);
    const FieldWant want = FieldWant::of(kT2);
    (void)vorlant_io::load_fields<float>(file.model_file(), {&want, 1}, cached()).value();
    fs::path stored;
    for (const auto& e : fs::recursive_directory_iterator(cache.path())) {
        if (e.path().filename().string().starts_with("temperature_2m_agl")) stored = e.path();
    }
    ASSERT_FALSE(stored.empty());
    // The same record with another rules digest in its payload (records of
    // version 3: the duplicate note follows the fields, each field holds its
    // level).
    constexpr std::uint32_t kVersion = 3;
    auto look = vorlant_io::cache::open_record(stored, kVersion, vorlant_io::cache::record_source(
                                                              cache.path(), stored,
                                                              vorlant_io::cache::sha256_hex(file.fetched.result.bytes)))
                    .value();
    ASSERT_FALSE(look.fault);
    std::vector<std::uint8_t> payload(look.file->payload().begin(), look.file->payload().end());
    const std::string digest = vorlant_io::rules_digest();
    ASSERT_EQ(std::string(payload.begin() + 8, payload.begin() + 24), digest);
    payload[8] = digest[0] == '0' ? '1' : '0';
    const auto source =
        vorlant_io::cache::record_source(cache.path(), stored, vorlant_io::cache::sha256_hex(file.fetched.result.bytes));
    std::vector<std::uint8_t> buffer(vorlant_io::cache::record_head_size(source));
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    ASSERT_TRUE(vorlant_io::cache::write_record(stored, kVersion, source, std::move(buffer)));
    const auto again = vorlant_io::load_fields<float>(file.model_file(), {&want, 1}, cached()).value();
    EXPECT_EQ(again.cache_misses, 1u);
    bool set_aside = false;
    for (const auto& e : fs::directory_iterator(stored.parent_path())) {
        set_aside = set_aside || e.path().filename().string().find(".corrupt-loaded_want_rules_mismatch-") != std::string::npos;
    }
    EXPECT_TRUE(set_aside);
    const auto then = vorlant_io::load_fields<float>(file.model_file(), {&want, 1}, cached()).value();
    EXPECT_EQ(then.cache_hits, 1u);
    EXPECT_EQ(then.fields[0].values, again.fields[0].values);
}

// Every field of a load on one grid lies on the grid of that load's wants,
// whatever another load with other wants left in the cache. Before, a warm
// 2 m temperature came on the 9x7 grid beside the 6x5 grid's 10 m wind.
TEST_F(Loader, OneGridAlikeColdAndWarm) {
    const File file("two_grids", ModelId::Hrrr);
    const auto ref = reference("two_grids");
    const FieldWant t2 = FieldWant::of(kT2), q2 = FieldWant::of(kQ2);
    const FieldWant u10 = FieldWant::of(kU10, WindFrame::EarthRelative), v10 = FieldWant::of(kV10, WindFrame::EarthRelative);
    struct Case {
        const char* what;
        std::vector<FieldWant> before;  // loaded first, on the same cache
        std::vector<FieldWant> wants;
        const char* t2_reference;  // the grid the temperature lies on
        bool q2_served;
    };
    const Case cases[] = {
        {"beside the wind after the humidity", {t2, q2}, {t2, u10, v10}, "t2_small", false},
        {"beside the humidity after the wind", {t2, u10, v10}, {t2, q2}, "t2_big", true},
        {"beside the humidity after all four", {t2, q2, u10, v10}, {t2, q2}, "t2_big", true},
        {"all four after the humidity", {t2, q2}, {t2, q2, u10, v10}, "t2_small", false},
    };
    LoadOptions one_grid;
    one_grid.one_grid = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        LoadOptions cached_one_grid = one_grid;
        cached_one_grid.cache_root = root.path();
        const auto cold = vorlant_io::load_fields<float>(file.model_file(), c.wants, one_grid).value();
        (void)vorlant_io::load_fields<float>(file.model_file(), c.before, cached_one_grid).value();
        // Each field's grid and the wants refused, in words.
        const auto shapes = [](const LoadedFile& loaded) {
            std::string out;
            for (const auto& f : loaded.fields) out += fmt::format("{} {}x{}; ", f.want.key(), f.nx(), f.ny());
            for (const auto& r : loaded.refused) out += fmt::format("{} refused; ", r.want.key());
            return out;
        };
        for (int pass = 0; pass < 2; ++pass) {  // beside the other load's entries, then from its own
            SCOPED_TRACE(pass);
            const auto warm = vorlant_io::load_fields<float>(file.model_file(), c.wants, cached_one_grid).value();
            EXPECT_EQ(shapes(warm), shapes(cold));
            for (const FieldWant& w : c.wants) EXPECT_TRUE(served_of(warm, w) == served_of(cold, w)) << w.key();
            const auto* t = warm.find(t2);
            ASSERT_NE(t, nullptr);
            expect_near(t->values, ref.at(c.t2_reference), 0, c.t2_reference);
            EXPECT_EQ(warm.find(q2) != nullptr, c.q2_served);
            for (const auto& f : warm.fields) EXPECT_TRUE(*f.grid == *warm.fields.front().grid) << f.want.key();
        }
        // The temperature's entry of this load gone: the others are not
        // served beside a temperature whose grid was chosen without them.
        TempDir alone;
        LoadOptions alone_options = one_grid;
        alone_options.cache_root = alone.path();
        (void)vorlant_io::load_fields<float>(file.model_file(), c.wants, alone_options).value();
        std::size_t removed = 0;
        for (const auto& e : fs::recursive_directory_iterator(alone.path())) {
            if (e.path().filename().string().starts_with("temperature_2m_agl")) removed += fs::remove(e.path());
        }
        EXPECT_EQ(removed, 1u);
        const auto again = vorlant_io::load_fields<float>(file.model_file(), c.wants, alone_options).value();
        EXPECT_EQ(shapes(again), shapes(cold));
        EXPECT_EQ(again.cache_misses, c.wants.size());
    }
}

// A file listing an element twice is read from its first message, and the
// load says so whether the file is read or its decoded cache. Before, a
// load through the fetch entry dropped the note, cold or warm.
TEST_F(Loader, DuplicateNotedColdAndWarm) {
    const File file("twice", ModelId::Hrrr);
    const auto ref = reference("twice");
    const std::vector<FieldWant> wants = {FieldWant::of(kT2), FieldWant::of(kQ2)};
    const std::vector<vorlant_io::RefusedWant> noted = {
        {wants[0], "the file holds it twice, with other values; the first message is read"}};
    const auto bytes = vorlant_io::load_fields_from_bytes<float>(ModelId::Hrrr, file.fetched.result.bytes, std::nullopt,
                                                                 wants, vorlant_io::ReadAt::of(file.request.request))
                           .value();
    EXPECT_EQ(bytes.duplicates, noted);
    const auto uncached = vorlant_io::load_fields<float>(file.model_file(), wants).value();
    const auto filling = vorlant_io::load_fields<float>(file.model_file(), wants, cached()).value();
    const auto warm = vorlant_io::load_fields<float>(file.model_file(), wants, cached()).value();
    EXPECT_EQ(warm.cache_hits, wants.size());
    // One want from the cache, the other read.
    TempDir half;
    LoadOptions half_options;
    half_options.cache_root = half.path();
    (void)vorlant_io::load_fields<float>(file.model_file(), {&wants[1], 1}, half_options).value();
    const auto mixed = vorlant_io::load_fields<float>(file.model_file(), wants, half_options).value();
    EXPECT_EQ(mixed.cache_hits, 1u);
    for (const LoadedFile* loaded : {&uncached, &filling, &warm, &mixed}) {
        EXPECT_EQ(loaded->duplicates, noted);
        const auto* t2 = loaded->find(wants[0]);
        ASSERT_NE(t2, nullptr);
        expect_near(t2->values, ref.at("t2_first"), 0, "t2_first");
    }
}

// A wind's two components come from one grid, the one holding both, in
// every frame, at one level and at each level. Before, the u of the 9x7 grid
// listed first was paired with the v of the 6x5 grid.
TEST_F(Loader, WindComponentsFromOneGrid) {
    const File file("cross", ModelId::Hrrr);
    const auto ref = reference("cross");
    const FieldSelector u500 = kU500, v500 = kV500;
    struct Case {
        WindFrame frame;
        const char* u_reference;
        const char* v_reference;
        double tolerance;
    };
    const Case cases[] = {
        {WindFrame::Stated, "x", "y", 0},
        {WindFrame::GridAxes, "x", "y", 0},
        {WindFrame::EarthRelative, "east", "north", 2e-3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(vorlant_io::wind_frame_word(c.frame)));
        const std::vector<FieldWant> wants = {
            FieldWant::of(kU10, c.frame), FieldWant::of(kV10, c.frame), FieldWant::of(u500, c.frame),
            FieldWant::of(v500, c.frame), FieldWant::of(Read::IsobaricUWind, FieldWant::Each::Level, c.frame),
            FieldWant::of(Read::IsobaricVWind, FieldWant::Each::Level, c.frame)};
        const auto loaded = vorlant_io::load_fields<float>(file.model_file(), wants).value();
        EXPECT_TRUE(loaded.refused.empty());
        ASSERT_EQ(loaded.fields.size(), wants.size());
        for (std::size_t i = 0; i < wants.size(); ++i) {
            const auto& f = loaded.fields[i];
            SCOPED_TRACE(f.want.key());
            EXPECT_EQ(f.nx() * 10 + f.ny(), 65u);  // 6x5
            const bool u = i % 2 == 0;
            const std::string name = fmt::format("{}{}_{}", u ? "u" : "v", i < 2 ? 10 : 500, u ? c.u_reference : c.v_reference);
            expect_near(f.values, ref.at(name), c.tolerance, name);
        }
    }
}

// The levels of a 64-bit load written into one volume per want are the
// values each level's field carries without it (ecCodes' decode), highest
// pressure first; the fields then carry none. From the decoded cache, or
// when kept in it, every field carries its own values and no volume is left.
TEST_F(Loader, LevelVolumesHoldTheLevelsValues) {
    const File file("levels", ModelId::Hrrr);
    const auto ref = reference("levels");
    const FieldWant t_levels = FieldWant::of(Read::IsobaricTemperature, FieldWant::Each::Level);
    const FieldWant q_levels = FieldWant::of(Read::IsobaricSpecificHumidity, FieldWant::Each::Level);
    const std::vector<FieldWant> wants = {t_levels, q_levels, FieldWant::of(Read::Temperature2m)};
    const auto plain = vorlant_io::load_fields<double>(file.model_file(), wants).value();
    ASSERT_EQ(plain.fields.size(), 6u);
    const std::vector<std::pair<std::size_t, std::string>> expected = {{0, "t850"}, {1, "t700"}, {2, "t500"},
                                                                       {3, "q850"}, {4, "q500"}, {5, "t2"}};
    for (const auto& [i, name] : expected) {
        const std::vector<double>& values = plain.fields[i].values;
        expect_near(std::vector<float>(values.begin(), values.end()), ref.at(name), 0, name);
    }
    struct Case {
        const char* name;
        bool cache;
        bool in_volumes;
    };
    for (const Case& c : {Case{"uncached", false, true}, Case{"cold, kept", true, false}, Case{"warm", true, false}}) {
        SCOPED_TRACE(c.name);
        vorlant_io::LevelVolumes volumes;
        LoadOptions options = c.cache ? cached() : LoadOptions{};
        options.level_volumes = &volumes;
        const auto loaded = vorlant_io::load_fields<double>(file.model_file(), wants, options).value();
        ASSERT_EQ(loaded.fields.size(), plain.fields.size());
        for (std::size_t i = 0; i < plain.fields.size(); ++i) {
            EXPECT_EQ(loaded.fields[i].level_pa, plain.fields[i].level_pa);
            EXPECT_EQ(loaded.fields[i].identity, plain.fields[i].identity);
        }
        EXPECT_EQ(loaded.fields[5].values, plain.fields[5].values);  // one field: its own values
        const auto t_volume = volumes.take(t_levels);
        const auto q_volume = volumes.take(q_levels);
        EXPECT_TRUE(volumes.volumes.empty());
        ASSERT_EQ(t_volume.has_value(), c.in_volumes);
        ASSERT_EQ(q_volume.has_value(), c.in_volumes);
        const std::size_t points = plain.fields[0].values.size();
        for (std::size_t i = 0; i < 5; ++i) {
            const std::vector<double>& want = plain.fields[i].values;
            if (!c.in_volumes) {
                EXPECT_EQ(loaded.fields[i].values, want) << i;
                continue;
            }
            EXPECT_TRUE(loaded.fields[i].values.empty()) << i;
            const std::vector<double>& volume = i < 3 ? *t_volume : *q_volume;
            ASSERT_EQ(volume.size(), (i < 3 ? 3 : 2) * points);
            const std::size_t level = i < 3 ? i : i - 3;
            EXPECT_TRUE(std::equal(want.begin(), want.end(), volume.begin() + std::ptrdiff_t(level * points))) << i;
        }
    }
}

// The components of a wind of each level go into volumes only when no
// level needs turning into the frame asked: a turn works on each level's
// own values. Either way they are the values of a load without volumes.
TEST_F(Loader, WindLevelsInVolumesOnlyUnturned) {
    const File file("lambert", ModelId::Hrrr);
    for (const auto& [frame, in_volumes] : {std::pair{WindFrame::Stated, true}, std::pair{WindFrame::EarthRelative, true},
                                            std::pair{WindFrame::GridAxes, false}}) {
        SCOPED_TRACE(std::string(vorlant_io::wind_frame_word(frame)));
        const std::vector<FieldWant> wants = {FieldWant::of(Read::IsobaricUWind, FieldWant::Each::Level, frame),
                                              FieldWant::of(Read::IsobaricVWind, FieldWant::Each::Level, frame)};
        const auto plain = vorlant_io::load_fields<double>(file.model_file(), wants).value();
        ASSERT_EQ(plain.fields.size(), 2u);
        vorlant_io::LevelVolumes volumes;
        LoadOptions options;
        options.level_volumes = &volumes;
        const auto loaded = vorlant_io::load_fields<double>(file.model_file(), wants, options).value();
        ASSERT_EQ(loaded.fields.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(loaded.fields[i].projection, plain.fields[i].projection);
            const auto volume = volumes.take(wants[i]);
            ASSERT_EQ(volume.has_value(), in_volumes) << i;
            EXPECT_EQ(volume ? *volume : loaded.fields[i].values, plain.fields[i].values) << i;
        }
    }
}

}  // namespace
