// Direct batch preparation on an HRRR-like pair that ecCodes wrote: the
// fields against ecCodes' values, the blockers in order with their texts,
// fetch timing records, and a second run served from the field loader's
// decoded cache without parsing the files.

#include "vorlant_products/direct/prepare.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <span>

#include "vorlant_io/field_loader.hpp"
#include "vorlant_products/direct/planning.hpp"
#include "vorlant_products/plans/atomic_output.hpp"

namespace vorlant_products::direct {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// DirectRecipeBlocker. With it, a failed comparison of blocker lists prints slugs and reasons.
void PrintTo(const DirectRecipeBlocker& b, std::ostream* os) { *os << "{" << b.recipe_slug << ": " << b.reason << "}"; }
}  // namespace vorlant_products::direct

namespace {

using namespace vorlant_products::direct;
using vorlant_core::ModelId;
namespace fs = std::filesystem;

// Returns an empty path when the variable is not set; the fixture's SetUp takes that as the sign
// to skip the test.
fs::path fixtures() {
    const char* dir = std::getenv("DIRECT_GRIB_FIXTURES");
    return dir != nullptr ? fs::path(dir) : fs::path();
}

// The empty braces make the end-of-stream iterator. A file that cannot be opened gives an empty
// vector and no error, so a missing fixture shows up later as a size or content mismatch.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Reads a file of raw doubles in the machine's own byte order. The 160 x 100 grid has 16000
// values, so its reference file is 128000 bytes long. The bytes are copied with memcpy because a
// byte buffer must not be read through a double pointer.
std::vector<double> reference(const std::string& key) {
    const auto bytes = read_bytes(fixtures() / "ref" / (key + ".f64"));
    std::vector<double> out(bytes.size() / sizeof(double));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(double));
    return out;
}

// One forecast hour as the preparation receives it, with two files served and one failed. The
// entries of inputs.fetched point to the requests and results in this same object, so it must
// outlive the inputs, and a copied or moved Hour would still point into the old one. It also means
// that a test can change a result after construction and the inputs see the change.
struct Hour {
    vorlant_io::FetchRequest sfc_request;
    vorlant_io::FetchRequest prs_request;
    vorlant_io::cache::CachedFetchResult sfc;
    vorlant_io::cache::CachedFetchResult prs;
    DirectLoadedInputs inputs;

    Hour() {
        sfc_request.request = {ModelId::Hrrr, {"20240101", 0}, 6, "sfc"};
        prs_request.request = {ModelId::Hrrr, {"20240101", 0}, 6, "prs"};
        sfc.result = {"https://example.test/hrrr.t00z.wrfsfcf06.grib2", read_bytes(fixtures() / "hrrr_sfc.grib2"),
                      vorlant_core::SourceId::Aws};
        prs.result = {"https://example.test/hrrr.t00z.wrfprsf06.grib2", read_bytes(fixtures() / "hrrr_prs.grib2"),
                      vorlant_core::SourceId::Aws};
        // Just the surface file is marked as a cache hit, so the test can see the flag arrive in
        // that file's timing record.
        sfc.cache_hit = true;
        inputs.cycle = {"20240101", 0};
        inputs.source = vorlant_core::SourceId::Aws;
        inputs.model = ModelId::Hrrr;
        // The last numbers are fetch times in milliseconds. They differ, so a timing attached to
        // the wrong file would be noticed.
        inputs.fetched = {{"prs", &prs_request, &prs, 40}, {"sfc", &sfc_request, &sfc, 30}};
        // The native file has an error entry and no fetched entry, which is how a failed download
        // reaches the preparation.
        inputs.fetch_errors = {{"nat", vorlant_core::SourceId::Nomads, "HTTP status 404"}};
    }
};

// Output and cache both lie under the test's own directory, so removing that directory clears
// everything a run wrote. The list mixes recipes that can be drawn with ones whose file or
// messages are absent.
DirectBatchRequest request_in(const fs::path& dir) {
    DirectBatchRequest r;
    r.model = ModelId::Hrrr;
    r.date_yyyymmdd = "20240101";
    r.forecast_hour = 6;
    r.domain = {"conus", {-125, -66, 24, 50}};
    r.output_dir = dir / "out";
    r.cache_root = dir / "cache";
    r.recipe_slugs = {"2m_temperature_10m_winds", "2m_relative_humidity", "850mb_temperature_height_winds",
                      "500mb_height_winds", "precipitation_type", "mslp_10m_winds", "visibility", "smoke_pm25_native"};
    return r;
}

// Wraps the default loader to count how often the preparation asks for a file. The returned
// function keeps a pointer to this object, so the counter must live as long as the loader is used.
struct CountingLoader {
    int calls = 0;
    DirectFieldLoader fn() {
        return [this, inner = default_direct_field_loader()](auto&&... args) {
            // Counted before the inner call, so a load that fails counts as well.
            ++calls;
            return inner(std::forward<decltype(args)>(args)...);
        };
    }
};

class DirectPrepare : public ::testing::Test {
protected:
    // The process id and the test name keep runs and tests that go on at the same time apart, and
    // leftovers in the directory are removed first. GoogleTest calls TearDown after a skip too;
    // dir is then still the empty path, which names nothing to remove.
    void SetUp() override {
        if (fixtures().empty()) GTEST_SKIP() << "DIRECT_GRIB_FIXTURES is not set";
        dir = fs::temp_directory_path() / ("vorlant_direct_prepare_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(DirectPrepare, FieldsEqualEccodesAndBlockersInOrder) {
    Hour hour;
    const DirectBatchRequest request = request_in(dir);
    CountingLoader counter;
    // The parse counter runs on for the whole process, so the test compares with its value before
    // the run and not with zero.
    const std::uint64_t parses = vorlant_io::grib2_parse_count();
    const auto prepared = prepare_direct_batch_from_inputs(request, hour.inputs, request.cache_root, false, counter.fn());
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(counter.calls, 2);  // one load per served file
    EXPECT_EQ(vorlant_io::grib2_parse_count(), parses + 2);  // one parse each

    // A recipe whose group failed is blocked once, naming the failure (before,
    // a second blocker blamed missing messages, and the manifest showed it).
    const std::vector<DirectRecipeBlocker> want = {
        {"smoke_pm25_native", "direct fetch failed for canonical family 'nat' from Nomads: HTTP status 404"},
        {"2m_relative_humidity", "missing GRIB message for filled selector relative_humidity_2m_agl"},
        {"850mb_temperature_height_winds", "missing GRIB message for contour selector geopotential_height_850hpa"},
        {"precipitation_type", "composite component 'categorical_snow' missing selector categorical_snow_surface"},
    };
    // Joins the blockers into plain lines, so a failure shows the whole list at a glance.
    std::string got;
    for (const auto& b : prepared->blockers) got += b.recipe_slug + ": " + b.reason + "\n";
    // The order counts here. The failed fetch comes first although its recipe is last in the
    // request; the blockers for missing messages follow in request order.
    EXPECT_EQ(prepared->blockers, want) << got;
    std::vector<std::string_view> kept;
    for (const auto& p : prepared->recipes) kept.push_back(p.recipe->slug);
    // 850 hPa lacks only its height contour: blocked (before, drawn without it).
    EXPECT_EQ(kept, (std::vector<std::string_view>{"2m_temperature_10m_winds", "500mb_height_winds", "mslp_10m_winds",
                                                   "visibility"}));

    ASSERT_EQ(prepared->fetches.size(), 2u);  // prs, sfc in group order; nothing for the failed nat
    // Groups are ordered by product, so prs has index 0 and sfc index 1.
    const DirectFetchTiming& sfc = prepared->fetches[1];
    EXPECT_EQ(sfc.product, "sfc");
    EXPECT_EQ(sfc.fetch_ms, 30u);
    EXPECT_TRUE(sfc.fetch_cache_hit);
    EXPECT_EQ(sfc.extract_cache_hits, 0u);
    // The key joins model, date, cycle hour, three-digit forecast hour and product, so any of
    // these changing gives another key.
    EXPECT_EQ(sfc.runtime_fetch.fetch_key, "hrrr:20240101:00z:f006:sfc->sfc");
    EXPECT_EQ(sfc.runtime_fetch.requested_source, vorlant_core::SourceId::Aws);
    EXPECT_EQ(sfc.input_fetch.fetch_key, sfc.runtime_fetch.fetch_key);
    // Length and hash are compared with the bytes handed in, which ties the record to the exact
    // file that was read.
    EXPECT_EQ(sfc.input_fetch.bytes_len, hour.sfc.result.bytes.size());
    EXPECT_EQ(sfc.input_fetch.bytes_sha256, vorlant_products::publication::sha256_hex(hour.sfc.result.bytes));
    EXPECT_EQ(prepared->fetch_runtime.size(), 2u);

    std::size_t compared = 0;
    for (const auto& [selector, field] : prepared->fields) {
        const auto ref = reference(selector.key());
        ASSERT_EQ(ref.size(), field.values.size()) << selector.key();
        EXPECT_EQ(field.grid.nx, 160u);
        EXPECT_EQ(field.grid.ny, 100u);
        for (std::size_t i = 0; i < ref.size(); ++i) {
            // The fields hold floats and the references doubles, so the reference is rounded to
            // float first. After that the values must be equal, with no tolerance.
            ASSERT_EQ(field.values[i], static_cast<float>(ref[i])) << selector.key() << " at " << i;
        }
        // Counting the compared fields keeps the loop from passing when few or no fields were
        // prepared.
        ++compared;
    }
    EXPECT_EQ(compared, 14u);  // every selector of the recipes but the three absent messages
}

// The GRIB2 messages of a file but those at the given positions (from 0).
std::vector<std::uint8_t> without_messages(std::span<const std::uint8_t> bytes, std::set<std::size_t> drop) {
    // Walks the file from message to message by the total length that each GRIB2 message states in
    // its first section. The buffer must begin at a message, the messages must follow each other
    // without gaps, and each length must be greater than zero and end inside the buffer.
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    // The 16 bytes are the whole of section 0, which has to be there before its length field can
    // be read.
    for (std::size_t index = 0; at + 16 <= bytes.size(); ++index) {
        std::uint64_t length = 0;
        // The length is big-endian, so each step shifts the earlier bytes up by one. Six zero
        // bytes followed by 1 and 44 give 1 x 256 + 44 = 300.
        for (std::size_t i = 8; i < 16; ++i) length = length << 8 | bytes[at + i];  // octets 9-16 of section 0
        if (!drop.contains(index)) out.insert(out.end(), bytes.begin() + at, bytes.begin() + at + length);
        // The stated length covers the whole message, section 0 included, so this lands on the
        // next one. It is added for dropped messages too, which keeps the positions those of the
        // original file.
        at += length;
    }
    return out;
}

TEST_F(DirectPrepare, MapWithoutItsWindMessagesIsBlocked) {
    // Before: 500mb_height_winds without its u/v messages was drawn (the
    // height filled into the wind-speed scale, no barbs) and nothing said so.
    Hour hour;
    // The inputs point to this result, so replacing its bytes here is enough for the preparation
    // to see the shortened file.
    hour.prs.result.bytes = without_messages(hour.prs.result.bytes.span(), {1, 2});  // u, v at 500 hPa
    DirectBatchRequest request = request_in(dir);
    request.recipe_slugs = {"500mb_height_winds", "2m_temperature_10m_winds", "500mb_temperature_height_winds"};
    const auto prepared = prepare_direct_batch_from_inputs(request, hour.inputs, request.cache_root, false);
    ASSERT_TRUE(prepared) << prepared.error().message();
    // Both absent components are named in one reason, so a map is blocked once and not once per
    // component.
    const std::string reason = "missing GRIB messages for wind selector u_wind_500hpa, wind selector v_wind_500hpa";
    EXPECT_EQ(prepared->blockers, (std::vector<DirectRecipeBlocker>{{"500mb_height_winds", reason},
                                                                    {"500mb_temperature_height_winds", reason}}));
    ASSERT_EQ(prepared->recipes.size(), 1u);  // every field there: drawn
    EXPECT_EQ(prepared->recipes[0].recipe->slug, "2m_temperature_10m_winds");
}

TEST_F(DirectPrepare, SecondRunReadsTheCacheWithoutParsing) {
    Hour hour;
    DirectBatchRequest request = request_in(dir);
    // These two maps use one served file each and lack no message, so the counts below are not
    // mixed with blocked recipes.
    request.recipe_slugs = {"2m_temperature_10m_winds", "500mb_height_winds"};
    const auto groups = plan_direct_fetch_groups(request);
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 2u);
    const std::uint64_t before = vorlant_io::grib2_parse_count();
    // With true as the fourth argument the first run finds nothing cached, parses both files and
    // stores their fields.
    const auto one = prepare_direct_batch_from_inputs(request, hour.inputs, request.cache_root, true);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(vorlant_io::grib2_parse_count(), before + 2);
    const auto two = prepare_direct_batch_from_inputs(request, hour.inputs, request.cache_root, true);
    ASSERT_TRUE(two) << two.error().message();
    // The counter has not moved since the first run, so the second one parsed neither file.
    EXPECT_EQ(vorlant_io::grib2_parse_count(), before + 2);
    ASSERT_EQ(two->fetches.size(), 2u);
    for (std::size_t g = 0; g < 2; ++g) {
        EXPECT_EQ(one->fetches[g].extract_cache_hits, 0u);
        // The first run misses once for each selector of the group and the second hits once for
        // each, so no selector is left out or counted twice.
        EXPECT_EQ(one->fetches[g].extract_cache_misses, (*groups)[g].selectors.size());
        EXPECT_EQ(two->fetches[g].extract_cache_hits, (*groups)[g].selectors.size());
    }
    for (const auto& t : two->fetches) EXPECT_EQ(t.extract_cache_misses, 0u);
    // With equal sizes, finding each field of the first run in the second shows that both runs
    // hold the same selectors.
    ASSERT_EQ(two->fields.size(), one->fields.size());
    // The same values, each in the same frame: before, the winds' frame was
    // their grid file's, written by whichever field was stored first.
    for (const auto& [selector, field] : one->fields) {
        EXPECT_EQ(two->fields.at(selector).values, field.values);
        EXPECT_EQ(two->fields.at(selector).native_projection, field.native_projection) << selector.key();
    }
}

TEST_F(DirectPrepare, CacheStoreFailureKeepsTheFields) {
    // Before: a failed store dropped every field extracted from the file.
    Hour hour;
    DirectBatchRequest request = request_in(dir);
    request.recipe_slugs = {"visibility"};
    // This is the directory in which the loader would store the fields of the surface file. A
    // regular file with that name makes it impossible to create.
    const fs::path field_dir = vorlant_io::loaded_cache_dir(request.cache_root, hour.sfc_request);
    fs::create_directories(field_dir.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the preparation starts.
    std::ofstream(field_dir) << "a file where the field directory goes";
    ::testing::internal::CaptureStderr();
    const auto prepared = prepare_direct_batch_from_inputs(request, hour.inputs, request.cache_root, true);
    // The capture is ended before the first assertion, since a failed ASSERT leaves the test and
    // would otherwise leave stderr captured.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_TRUE(prepared->blockers.empty());
    EXPECT_EQ(prepared->recipes.size(), 1u);
    EXPECT_EQ(prepared->fields.size(), 1u);
    EXPECT_TRUE(err.starts_with("warning: selected-field cache store failed for visibility_surface: ")) << err;
    // One newline means one warning line for the one field that could not be stored.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(DirectPrepare, GroupWithoutAFetchAndErrorsThatFailThePreparation) {
    Hour hour;
    // The first entry is the prs file. Nothing is added to the fetch errors, so this group has
    // neither a result nor a recorded failure.
    hour.inputs.fetched.erase(hour.inputs.fetched.begin());  // no prs at all
    DirectBatchRequest request = request_in(dir);
    request.recipe_slugs = {"500mb_height_winds", "2m_temperature"};
    const auto prepared = prepare_direct_batch_from_inputs(request, hour.inputs, request.cache_root, false);
    ASSERT_TRUE(prepared);
    // The reason differs from that of a failed download: it says that no fetch was handed in for a
    // group the plan needs.
    const std::vector<DirectRecipeBlocker> want = {
        {"500mb_height_winds", "direct planner missed fetch for canonical family 'prs'"}};
    EXPECT_EQ(prepared->blockers, want);
    // The temperature map reads the other file, so a missing group does not stop recipes that do
    // not depend on it.
    EXPECT_EQ(prepared->recipes.size(), 1u);

    // An unknown slug fails the whole preparation and does not become a blocker, because there is
    // no recipe to attach one to.
    request.recipe_slugs = {"no_such_map"};
    const auto unknown = prepare_direct_batch_from_inputs(request, hour.inputs, request.cache_root, false);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown recipe 'no_such_map'");
    // An output directory under a regular file cannot be made.
    fs::create_directories(dir);
    std::ofstream(dir / "file") << "x";
    request.recipe_slugs = {"2m_temperature"};
    request.output_dir = dir / "file" / "out";
    EXPECT_FALSE(prepare_direct_batch_from_inputs(request, hour.inputs, request.cache_root, false));
}

// A recipe naming its window (GEFS 6h QPF Mean) takes that window from what
// the field read states it is and the other windows its file holds; the
// files' bytes are not read again (here there are none). Before, the lane
// parsed the file a second time for its windows, and with no bytes to
// parse drew the run total under the six hours' name.
TEST(DirectNamedWindows, TheWindowComesFromTheFieldsIdentity) {
    // This test does not use the fixture class and needs no GRIB files, so it makes and removes
    // its own directory and also runs where DIRECT_GRIB_FIXTURES is not set.
    const fs::path dir = fs::temp_directory_path() / ("vorlant_direct_named_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    DirectBatchRequest request = request_in(dir);
    // request_in describes an HRRR run at hour 6. At hour 12 the six-hour window is F006-F012,
    // which differs from the run total F000-F012, so the two can be told apart.
    request.model = ModelId::Gefs;
    request.forecast_hour = 12;
    request.recipe_slugs = {"gefs_avg_6h_qpf"};
    const auto planned = plan_direct_recipes(request.model, request.recipe_slugs);
    ASSERT_TRUE(planned) << planned.error().message();
    const auto groups = group_direct_fetches(request, *planned);
    ASSERT_EQ(groups.size(), 1u);
    const vorlant_core::FieldSelector mean = groups.front().selectors.front();
    ASSERT_EQ(mean.field, vorlant_core::CanonicalField::TotalPrecipitation);

    // Builds the identity of a mean precipitation field over hours a to b. Hours become seconds,
    // so window(6, 12) runs from 21600 to 43200.
    const auto window = [](std::uint32_t a, std::uint32_t b) {
        vorlant_core::FieldIdentity id;
        id.category = 1, id.number = 8, id.level_type = 1, id.start_seconds = a * 3600, id.end_seconds = b * 3600;
        id.statistic = 1;
        id.product = vorlant_core::FieldIdentity::Product::Mean;
        return id;
    };
    const auto grid = vorlant_core::LatLonGrid::make(2, 1, {40.0f, 40.0f}, {-100.0f, -99.0f}).value();
    // The two fields differ at both points, so the values drawn tell which window they came from.
    const std::vector<float> total = {9.0f, 8.0f}, bucket = {4.0f, 3.0f};
    struct Case {
        const char* what;
        vorlant_core::FieldIdentity read;  // the window the chooser took
        std::vector<float> values;
        std::vector<vorlant_core::OtherWindow> others;
        std::optional<std::vector<float>> drawn;  // none: blocked
        std::string blocker;
    };
    // The first case reads the total and has to switch to the bucket beside it, so 4 and 3 are
    // drawn and not 9 and 8. The second already has the right window. The last two cannot give six
    // hours: the total alone lacks F006-F012, and the last hour alone covers F011-F012 and leaves
    // F006-F011 missing. Their text names that missing piece.
    const Case cases[] = {
        {"the total read, the bucket beside it", window(0, 12), total, {{window(6, 12), bucket}}, bucket, ""},
        {"the bucket read", window(6, 12), bucket, {}, bucket, ""},
        {"the total alone", window(0, 12), total, {}, std::nullopt,
         "missing GRIB message for filled selector " + mean.key() +
             " (set aside: precipitation over F006-F012: window F006-F012 is missing)"},
        {"the hour alone", window(11, 12), total, {}, std::nullopt,
         "missing GRIB message for filled selector " + mean.key() +
             " (set aside: precipitation over F006-F012: window F006-F011 is missing)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vorlant_io::FetchRequest fetch;
        fetch.request = {ModelId::Gefs, {"20240101", 0}, 12, groups.front().product};
        vorlant_io::cache::CachedFetchResult file;
        // The file has no bytes, so a second read of it could not supply the windows.
        file.result = {"https://example.test/geavg.t00z.pgrb2a.0p50.f012", {}, vorlant_core::SourceId::Aws};
        DirectLoadedInputs inputs;
        inputs.cycle = {"20240101", 0};
        inputs.source = vorlant_core::SourceId::Aws;
        inputs.model = ModelId::Gefs;
        inputs.fetched = {{groups.front().product, &fetch, &file, 1}};
        // Replaces the loader and ignores its arguments. It returns one field with the case's
        // identity and values and lists the neighbouring windows beside it, which is all the
        // preparation has to choose from.
        const DirectFieldLoader extract = [&](auto&&...) -> Result<vorlant_io::LoadedFile, vorlant_io::IoError> {
            vorlant_io::LoadedField f;
            f.want = vorlant_io::FieldWant::of(mean, vorlant_io::WindFrame::Stated);
            f.units = "kg m-2";
            f.grid = std::make_shared<vorlant_core::LatLonGrid>(grid);
            f.values = c.values;
            f.identity = c.read;
            for (const auto& w : c.others) f.other_windows.push_back({w.identity, w.values});
            vorlant_io::LoadedFile out;
            out.fields.push_back(std::move(f));
            return out;
        };
        const auto prepared = prepare_direct_batch_from_inputs(request, inputs, request.cache_root, false, extract);
        ASSERT_TRUE(prepared) << prepared.error().message();
        // A case without drawn values must end with one blocker and no recipe, and the loop then
        // goes on without looking for a field.
        if (!c.drawn) {
            ASSERT_EQ(prepared->blockers.size(), 1u);
            EXPECT_EQ(prepared->blockers.front().reason, c.blocker);
            EXPECT_TRUE(prepared->recipes.empty());
            continue;
        }
        ASSERT_EQ(prepared->blockers, std::vector<DirectRecipeBlocker>{});
        ASSERT_TRUE(prepared->fields.contains(mean));
        EXPECT_EQ(prepared->fields.at(mean).values, *c.drawn);
        // The field must also state the six-hour window. In the first case the identity has to
        // change together with the values, or the bucket would be labelled as the run total.
        EXPECT_EQ(prepared->fields.at(mean).identity, window(6, 12));
    }
    fs::remove_all(dir);
}

}  // namespace
