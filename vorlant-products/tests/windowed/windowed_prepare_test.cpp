// Preparation end to end on a loopback archive serving the HRRR-like hourly
// files ecCodes wrote (fixtures/make_windowed_fixtures.py) where the aws
// source keeps them, and the APCP fallback rule.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numeric>

#include "../../src/plans/decode_internal.hpp"
#include "../plans/eccodes_reference.hpp"
#include "support/loopback.hpp"
#include "kelvane_core/download/idx.hpp"
#include "vorlant_io/cached_fetch.hpp"
#include "vorlant_models/urls.hpp"
#include "vorlant_products/orchestration/real_services.hpp"
#include "vorlant_products/windowed/hourly_load.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlant_products;
using namespace vorlant_products::windowed;
using namespace vorlant_products::windowed_decoder;
using kelvane_test::FixtureServer;
using kelvane_test::TempDir;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using P = HrrrWindowedProduct;

fs::path fixtures() {
    const char* dir = std::getenv("WINDOWED_GRIB_FIXTURES");
    return dir ? fs::path(dir) : fs::path();
}

vorlant_core::CycleSpec cycle() { return vorlant_core::CycleSpec::make("20240615", 0).value(); }

// A loopback server standing in for every archive.
class Archive {
public:
    Archive() : server_(root_.path()) {
        archives_ = vorlant_models::ArchiveSettings::defaults();
        for (std::string& base : archives_.bases) base = server_.url("");
        context_ = vorlant_io::FetchContext{&archives_, {}};
    }

    // Serves `file` and its .idx as the hour's sfc file of the test run.
    void publish(std::uint16_t hour, const fs::path& file) { publish(ModelId::Hrrr, "sfc", hour, file); }
    // The same as the hour's file of a product of the model.
    void publish(ModelId model, const std::string& product, std::uint16_t hour, const fs::path& file) {
        const auto urls = vorlant_models::resolve_urls({model, cycle(), hour, product}, archives_).value();
        for (const auto& u : urls) {
            if (u.source != SourceId::Aws) continue;
            copy_to(u.grib_url, file);
            copy_to(*u.idx_url, fs::path(file.string() + ".idx"));
        }
    }
    // Withdraws every file served.
    void clear() {
        for (const auto& entry : fs::directory_iterator(root_.path())) fs::remove_all(entry.path());
    }
    void publish_hours(std::uint16_t first, std::uint16_t last) {
        for (std::uint16_t h = first; h <= last; ++h) publish(h, fixtures() / fmt::format("sfc_f{:02}.grib2", h));
    }

    gridded::ModelFileFetcher fetcher() {
        return [this](const vorlant_io::FetchRequest& r, const fs::path& root, bool use_cache) {
            return vorlant_io::fetch_bytes_with_cache(r, root, use_cache, context_);
        };
    }

    // The forecast hours whose GRIB2 files were read since the last call.
    std::set<std::uint16_t> hours_read() {
        std::set<std::uint16_t> out;
        for (const auto& r : server_.requests()) {
            const auto at = r.path.find("wrfsfcf");
            if (at != std::string::npos && r.path.ends_with(".grib2")) {
                out.insert(static_cast<std::uint16_t>(std::stoi(r.path.substr(at + 7, 2))));
            }
        }
        server_.script("{}");
        return out;
    }

private:
    void copy_to(const std::string& url, const fs::path& file) {
        const fs::path target = root_.path() / url.substr(server_.url("").size() + 1);
        fs::create_directories(target.parent_path());
        fs::copy_file(file, target, fs::copy_options::overwrite_existing);
    }

    TempDir root_;
    FixtureServer server_;
    vorlant_models::ArchiveSettings archives_;
    vorlant_io::FetchContext context_;
};

class WindowedPreparation : public ::testing::Test {
protected:
    void SetUp() override {
        if (fixtures().empty()) GTEST_SKIP() << "WINDOWED_GRIB_FIXTURES is not set (run through ctest)";
    }

    HrrrWindowedBatchRequest request(std::uint16_t hour, std::vector<P> products) const {
        HrrrWindowedBatchRequest r;
        r.date_yyyymmdd = "20240615";
        r.domain = {"conus", {-127.0, -65.0, 22.0, 52.0}};
        r.output_dir = out_.path() / "maps";
        r.cache_root = cache_.path() / "cache";
        r.products = std::move(products);
        r.width = 800;
        r.height = 600;
        r.forecast_hour = hour;
        r.model = ModelId::Hrrr;
        return r;
    }
    vorlant_models::LatestAvailableRun run() const { return {ModelId::Hrrr, cycle(), SourceId::Aws}; }

    std::vector<std::uint16_t> hours_of(const std::vector<HrrrWindowedHourFetchInfo>& fetches) const {
        std::vector<std::uint16_t> out;
        for (const auto& f : fetches) out.push_back(f.hour);
        return out;
    }

    Archive archive_;
    TempDir out_, cache_;
};

TEST_F(WindowedPreparation, RepeatsDropAndTooEarlyProductsBlockPlanningOnlyTheirHour) {
    archive_.publish_hours(1, 6);
    const auto batch =
        prepare_hrrr_windowed_batch_with_context(request(3, {P::Qpf6h, P::Qpf6h, P::Qpf1h}), run(), archive_.fetcher());
    ASSERT_TRUE(batch) << batch.error().message();
    ASSERT_EQ(batch->products.size(), 1u);
    EXPECT_EQ(batch->products[0].product, P::Qpf1h);
    EXPECT_EQ(batch->blockers, (std::vector<HrrrWindowedBlocker>{{"6-h QPF requires forecast hour >= 6", P::Qpf6h}}));
    EXPECT_EQ(batch->shared_timing.surface_hours_loaded, std::vector<std::uint16_t>{3});
    EXPECT_EQ(hours_of(batch->shared_timing.surface_hour_fetches), std::vector<std::uint16_t>{3});
    EXPECT_EQ(archive_.hours_read(), std::set<std::uint16_t>{3});
    EXPECT_EQ(batch->products[0].computed.metadata.strategy, "direct APCP 1h accumulation");
    EXPECT_EQ(batch->shared_timing.project_ms, 0u);
    EXPECT_TRUE(batch->shared_timing.geometry_input_fetch);
    EXPECT_EQ(batch->grid.nx, 360u);
    // The output directory was made private to its owner for writing.
    const auto perms = fs::status(out_.path() / "maps").permissions();
    EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
}

TEST_F(WindowedPreparation, SnapshotDayWindowReadsEveryHourOnceAndASecondRunOnlyTheCaches) {
    archive_.publish_hours(1, 24);
    const auto req = request(24, {P::Temp2m0to24hMax, P::Vpd2m0to24hMin, P::Temp2m0to24hMax});
    const auto first = prepare_hrrr_windowed_batch_with_context(req, run(), archive_.fetcher());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->blockers.empty()) << first->blockers[0].reason;
    ASSERT_EQ(first->products.size(), 2u);
    std::vector<std::uint16_t> all(24);
    std::iota(all.begin(), all.end(), 1);
    EXPECT_EQ(first->shared_timing.temp_hours_loaded, all);
    EXPECT_EQ(hours_of(first->shared_timing.temp_hour_fetches), all);
    EXPECT_TRUE(first->shared_timing.surface_hours_loaded.empty());
    for (const auto& f : first->shared_timing.temp_hour_fetches) {
        ASSERT_TRUE(f.input_fetch);
        EXPECT_EQ(f.input_fetch->fetch_key, fmt::format("hrrr:20240615:00z:f{:03}:sfc->sfc", f.hour));
    }

    // The maximum 2 m temperature against ecCodes' values of the 24 files.
    std::vector<double> want;
    for (std::uint16_t h = 1; h <= 24; ++h) {
        const auto ref = plans_test::read_with_eccodes(fixtures() / fmt::format("sfc_f{:02}.grib2", h), false);
        const auto& t = ref.values.at({0, 0, 0, 103, 2});
        if (want.empty()) want.assign(t.size(), -1e9);
        for (std::size_t i = 0; i < t.size(); ++i) want[i] = std::max(want[i], t[i] - 273.15);
    }
    const auto& got = first->products[0].computed.field.values;
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); i += 97) EXPECT_EQ(got[i], static_cast<float>(want[i])) << i;

    // Every hour again: geometry and hours from the decode caches, every
    // file from the fetch cache; the one GRIB2 parse is the geometry's
    // surface file, read for its grid's 64-bit points (nothing unpacked).
    archive_.hours_read();
    const auto parses = vorlant_io::grib2_parse_count();
    const auto second = prepare_hrrr_windowed_batch_with_context(req, run(), archive_.fetcher());
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(vorlant_io::grib2_parse_count(), parses + 1);
    EXPECT_TRUE(archive_.hours_read().empty());
    EXPECT_TRUE(second->shared_timing.geometry_decode_cache_hit);
    EXPECT_EQ(second->products[0].computed.field.values, got);
}

TEST_F(WindowedPreparation, TrailingQpfUsesTheHoursOwnWindowElseTheFallbackHoursAfterIt) {
    archive_.publish_hours(1, 12);
    archive_.publish(12, fixtures() / "sfc_f12_6h.grib2");
    const auto direct = prepare_hrrr_windowed_batch_with_context(request(12, {P::Qpf6h}), run(), archive_.fetcher());
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(direct->shared_timing.surface_hours_loaded, std::vector<std::uint16_t>{12});
    ASSERT_EQ(direct->products.size(), 1u);
    EXPECT_EQ(direct->products[0].computed.metadata,
              (HrrrWindowedProductMetadata{"direct APCP 6h accumulation", {12}, 6}));

    archive_.publish(12, fixtures() / "sfc_f12.grib2");
    TempDir other_cache;
    auto req = request(12, {P::Qpf6h});
    req.cache_root = other_cache.path();
    archive_.hours_read();
    const auto summed = prepare_hrrr_windowed_batch_with_context(req, run(), archive_.fetcher());
    ASSERT_TRUE(summed) << summed.error().message();
    // The files at the two ends of the 6-11 h gap hour 12 leaves (before,
    // the six files of the one-hour windows, from a table of which models
    // have them): hour 6's 0-6 h total closes it.
    EXPECT_EQ(summed->shared_timing.surface_hours_loaded, (std::vector<std::uint16_t>{6, 11, 12}));
    EXPECT_EQ(hours_of(summed->shared_timing.surface_hour_fetches), (std::vector<std::uint16_t>{12, 6, 11}));
    EXPECT_EQ(archive_.hours_read(), (std::set<std::uint16_t>{6, 11, 12}));
    ASSERT_EQ(summed->products.size(), 1u);
    EXPECT_EQ(summed->products[0].computed.metadata,
              (HrrrWindowedProductMetadata{"APCP F000-F012 - F000-F006", {6, 12}, 6}));
    // ecCodes' 0-12 h total of hour 12 less the 0-6 h total of hour 6, in
    // inches.
    const auto total = [&](std::uint16_t h) {
        std::vector<double> v(360 * 212);
        FILE* f = std::fopen((fixtures() / fmt::format("sfc_f{:02}.grib2", h)).c_str(), "rb");
        int err = 0;
        while (codes_handle* m = codes_handle_new_from_file(nullptr, f, PRODUCT_GRIB, &err)) {
            long range = 0;
            if (plans_test::get_long(m, "parameterNumber") == 8 && codes_get_long(m, "lengthOfTimeRange", &range) == 0 &&
                range == h) {
                std::size_t n = v.size();
                codes_get_double_array(m, "values", v.data(), &n);
                plans_test::flip(v, 360, 212);
            }
            codes_handle_delete(m);
        }
        std::fclose(f);
        return v;
    };
    const std::vector<double> twelve = total(12), six = total(6);
    std::vector<double> want(twelve.size());
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = std::max(twelve[i] - six[i], 0.0);
    const auto& got = summed->products[0].computed.field.values;
    for (std::size_t i = 0; i < got.size(); i += 89) EXPECT_FLOAT_EQ(got[i], static_cast<float>(want[i] / 25.4)) << i;
}

// Before, the hour's APCP, on a grid of the map's shape over another area,
// was drawn at the map's points.
TEST_F(WindowedPreparation, AnHourOnAnotherGridBlocksTheProductsThatNeedIt) {
    archive_.publish_hours(1, 12);
    archive_.publish(12, fixtures() / "sfc_f12_apcp_elsewhere.grib2");
    const auto batch = prepare_hrrr_windowed_batch_with_context(request(12, {P::Qpf1h}), run(), archive_.fetcher());
    ASSERT_TRUE(batch) << batch.error().message();
    EXPECT_EQ(batch->blockers, (std::vector<HrrrWindowedBlocker>{
                                   {"the APCP of hour 12 lies on another grid than the map's", P::Qpf1h}}));
    EXPECT_TRUE(batch->products.empty());
}

// What each product's hour fetches, on the inventory of an hour's file:
// every message its decoder reads, and no more than the hand lists of the
// plan named before (APCP:surface, UPHL, MXUPHL, WIND:10 m above ground and
// TMP, RH, DPT at 2 m), for every product and the models of the lane.
TEST_F(WindowedPreparation, EveryProductFetchesWhatItsDecoderReads) {
    namespace idx = kelvane_core::download::idx;
    std::ifstream in(fixtures() / "sfc_f06.grib2.idx");
    const auto entries = idx::parse_idx(std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    ASSERT_EQ(entries.size(), 12u);
    const auto chosen = [&](const std::vector<std::string>& patterns) {
        std::set<std::uint32_t> out;
        for (const std::string& p : patterns) {
            for (const idx::IdxEntry* e : idx::find_entries(entries, p)) out.insert(e->message_number);
        }
        return out;
    };
    // The messages of sfc_f06: 3 TMP, 5 RH and 6 DPT at 2 m, 9 the 10 m wind
    // maximum, 10 the UH maximum, 11 and 12 the precipitation windows.
    const std::map<WindowedInputKind, std::set<std::uint32_t>> read = {
        {WindowedInputKind::Apcp, {11, 12}},
        {WindowedInputKind::Uh, {10}},
        {WindowedInputKind::Wind, {9}},
        {WindowedInputKind::Snapshot, {3, 5, 6}}};
    const std::map<WindowedInputKind, std::vector<std::string>> before = {
        {WindowedInputKind::Apcp, {"APCP:surface"}},
        {WindowedInputKind::Uh, {"UPHL", "MXUPHL"}},
        {WindowedInputKind::Wind, {"WIND:10 m above ground"}},
        {WindowedInputKind::Snapshot, {"TMP:2 m above ground", "RH:2 m above ground", "DPT:2 m above ground"}}};
    for (const ModelId model : {ModelId::Nam, ModelId::Nbm, ModelId::Gefs, ModelId::RrfsA, ModelId::Hiresw}) {
        for (const P product : all_windowed_products()) {
            SCOPED_TRACE(::testing::Message() << slug(product) << " of " << static_cast<int>(model));
            const std::uint16_t hour = 48;
            const auto admitted = admit_windowed_products(std::span(&product, 1), hour);
            ASSERT_EQ(admitted.accepted.size(), 1u);
            auto plan = windowed_execution_plan(request(hour, {product}), {model, cycle(), SourceId::Aws},
                                                admitted.hours);
            ASSERT_TRUE(plan);
            // Every hour of a product's window reads one kind.
            ASSERT_FALSE(plan->bundles.empty());
            const auto fetch = runtime::planned_fetch_request(plan->bundles, plan->bundles.back().fetch_key(), std::nullopt);
            ASSERT_TRUE(fetch) << fetch.error();
            const WindowedInputKind kind = input_kind(product);
            const auto now = chosen(fetch->variable_patterns);
            EXPECT_EQ(now, read.at(kind));
            const auto old = chosen(before.at(kind));
            EXPECT_TRUE(std::includes(old.begin(), old.end(), now.begin(), now.end()));
        }
    }
}

TEST(WindowedApcpFallback, WhichHoursATrailingWindowAsksFor) {
    DecodedHours<HrrrApcpDecode> decodes;
    decodes.emplace(12, HrrrApcpDecode{{{1, {}}, {12, {}}}});
    decodes.emplace(150, HrrrApcpDecode{{{6, {}}}});
    decodes.emplace(100, HrrrApcpDecode{{{6, {}}}});
    decodes.emplace(9, vorlant_base::fail(std::string("hour 9 fetch failed: gone")));
    decodes.emplace(48, HrrrApcpDecode{{{3, {}}}});  // a 3-h bucket, as SREF's
    const std::vector<P> qpf6{P::Qpf6h};
    const std::vector<P> total{P::QpfTotal};
    const std::vector<P> both{P::Qpf6h, P::QpfTotal, P::Qpf1h};
    const auto hours = [](std::uint16_t a, std::uint16_t b) {
        HourSet s;
        for (std::uint16_t h = a; h <= b; ++h) s.insert(h);
        return s;
    };
    const auto but = [](HourSet s, std::uint16_t h) {
        s.erase(h);
        return s;
    };
    struct Case {
        ModelId model;
        std::uint16_t hour;
        const std::vector<P>& products;
        bool widen;
        HourSet want;
    };
    // Before, a per-model table said which models sum hourly increments:
    // nam, nbm and sref never looked for the hours a window needed, gfs
    // asked for hours 1..H (with no hour 1 in a 3-hourly run) or nothing
    // past hour 120.
    const Case cases[] = {
        {ModelId::Hrrr, 12, qpf6, false, {6, 11}},  // the 0-6 h total, or 6-11 h's end
        {ModelId::Hrrr, 12, qpf6, true, {6, 7, 8, 10, 11}},  // hour 9 was tried and failed
        {ModelId::Hrrr, 12, total, false, {}},  // hour 12 holds its 0-12 h window
        {ModelId::Hrrr, 12, both, false, {6, 11}},
        {ModelId::Gfs, 150, total, false, {144}},  // the total at the bucket's start
        {ModelId::Gfs, 100, total, false, {94}},
        {ModelId::Gfs, 100, total, true, but(hours(13, 94), 48)},  // 0-12 h is known from hour 12, 48 tried
        {ModelId::Nam, 100, total, false, {}},  // nam has no hour 94
        {ModelId::Sref, 48, total, false, {45}},  // before: nothing (then "missing APCP fetch for F001")
        {ModelId::Hrrr, 9, qpf6, false, {}},    // the failed hour reports itself
        {ModelId::Hrrr, 5, qpf6, false, {}},    // hour 5 not decoded at all
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windowed_apcp_fallback_hours(c.model, 0, c.hour, c.products, decodes, {c.hour}, c.widen), c.want)
            << c.model.slug() << " F" << c.hour << (c.widen ? " widened" : "");
    }
}

// What prepare-data warms for a windowed hour is what the batch then reads:
// both find the hours a window total reads by the one rule
// (close_windowed_apcp_gaps) over the files of runs as four families write
// their windows. Before, prepare-data looked one round deep: for NBM f036
// it fetched hours 24 and 36 of the 14 files the batch reads, for GEFS f252
// hours 246 and 252 of 82, and the render offline blocked "window
// F000-F012 is missing".
TEST_F(WindowedPreparation, PrepareDataPlansTheFilesTheBatchReads) {
    namespace orch = orchestration;
    const auto every = [](std::uint16_t first, std::uint16_t last, std::uint16_t step) {
        std::set<std::uint16_t> out;
        for (std::uint16_t h = first; h <= last; h += step) out.insert(h);
        return out;
    };
    const auto with = [](std::set<std::uint16_t> hours, std::initializer_list<std::uint16_t> more) {
        hours.insert(more);
        return hours;
    };
    const std::set<std::uint16_t> gefs = with(every(3, 240, 3), {246, 252});
    struct Case {
        ModelId model;
        const char* family;
        std::vector<std::uint16_t> published;
        std::uint16_t hour;
        std::vector<P> products;
        std::set<std::uint16_t> apcp_hours;  // the files the batch reads for the windows
        std::string missing = {};             // the window neither can make
    };
    const auto listed = [](const std::set<std::uint16_t>& hours) {
        return std::vector<std::uint16_t>(hours.begin(), hours.end());
    };
    const std::vector<std::uint16_t> nbm = listed(every(1, 36, 1)), twelve = listed(every(1, 12, 1));
    const Case cases[] = {
        // 0-24 h is missing: hour 24's 12-24 h; then 0-12 h: its ends and
        // every hour within.
        {ModelId::Nbm, "nbm", nbm, 36, {P::QpfTotal}, with(every(1, 12, 1), {24, 36})},
        {ModelId::Nbm, "nbm", nbm, 13, {P::QpfTotal}, {12, 13}},
        {ModelId::Gefs, "gefs", listed(gefs), 252, {P::QpfTotal}, gefs},
        {ModelId::Nam, "nam", twelve, 7, {P::QpfTotal}, {1, 2, 3, 6, 7}},
        {ModelId::Hrrr, "hourly", twelve, 12, {P::Qpf6h, P::Qpf1h}, every(6, 12, 1)},
        {ModelId::Hrrr, "hourly", twelve, 12, {P::QpfTotal}, every(1, 12, 1)},
        // Hour 11 is not published: the batch and the plan ask for it
        // alike, and both name the hour its 1-h window was to close.
        {ModelId::Hrrr, "hourly", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12}, 12, {P::Qpf6h}, every(6, 12, 1),
         "precipitation over F006-F012: window F010-F011 is missing"},
        // Without hours 1-12 no file holds 0-12 h: both name the window.
        {ModelId::Nbm, "nbm", listed(every(13, 36, 1)), 36, {P::QpfTotal}, with(every(1, 12, 1), {24, 36}),
         "precipitation over F000-F036: window F000-F012 is missing"},
        // Hours 6 and 11 close the 6-h window and are in the plan for the
        // run's updraft helicity maximum: the files both read for them hold
        // their precipitation.
        {ModelId::Hrrr, "sfc", twelve, 12, {P::Qpf6h, P::Uh25kmRunMax}, {6, 11, 12}},
    };
    for (const Case& c : cases) {
        const std::string label = fmt::format("{} F{:03}", c.model.slug(), c.hour);
        const std::string product(vorlant_models::catalog_entry(c.model).default_product);
        archive_.clear();
        for (const std::uint16_t h : c.published) {
            // "sfc": the HRRR-like hourly files, with their updraft helicity.
            archive_.publish(c.model, product, h,
                             std::string_view(c.family) == "sfc"
                                 ? fixtures() / fmt::format("sfc_f{:02}.grib2", h)
                                 : fixtures() / "runs" / fmt::format("{}_f{:03}.grib2", c.family, h));
        }
        TempDir render_cache, plan_cache;
        orch::NonEcapeMultiDomainRequest hour_request;
        hour_request.model = c.model;
        hour_request.date_yyyymmdd = "20240615";
        hour_request.cycle_utc = 0;
        hour_request.forecast_hour = c.hour;
        hour_request.domains = {{"conus", {-127.0, -65.0, 22.0, 52.0}}};
        hour_request.out_dir = out_.path() / "maps";
        hour_request.cache_root = render_cache.path();
        hour_request.products.windowed_products = c.products;
        const vorlant_models::LatestAvailableRun hour_run{c.model, cycle(), SourceId::Aws};

        // The batch, every fetch it makes recorded.
        std::mutex lock;
        std::set<std::string> read;
        const auto key = [](const vorlant_io::FetchRequest& f) {
            return fmt::format("{} f{:03} [{}]", f.request.product, f.request.forecast_hour,
                               fmt::join(f.variable_patterns, "|"));
        };
        const gridded::ModelFileFetcher archive = archive_.fetcher();
        const gridded::ModelFileFetcher recording = [&](const vorlant_io::FetchRequest& r, const fs::path& root,
                                                        bool use_cache) {
            {
                std::lock_guard hold(lock);
                read.insert(key(r));
            }
            return archive(r, root, use_cache);
        };
        const orch::HrrrNonEcapeHourRequestedProducts requested{{}, {}, c.products};
        const orch::BatchTarget<orch::RealTypes> target{
            hour_request, hour_run, requested,
            orch::source_domain_for(c.model, hour_request.domains.front()), hour_request.out_dir};
        const auto batch =
            prepare_hrrr_windowed_batch_with_context(orch::windowed_batch_request(target), hour_run, recording);
        ASSERT_TRUE(batch) << label << ": " << batch.error().message();
        if (c.missing.empty()) {
            EXPECT_TRUE(batch->blockers.empty()) << label << ": " << batch->blockers.front().reason;
        } else {
            ASSERT_EQ(batch->blockers.size(), 1u) << label;
            EXPECT_NE(batch->blockers.front().reason.find(c.missing), std::string::npos)
                << label << ": " << batch->blockers.front().reason;
        }
        const std::set<std::uint16_t> loaded(batch->shared_timing.surface_hours_loaded.begin(),
                                             batch->shared_timing.surface_hours_loaded.end());
        EXPECT_EQ(loaded, c.apcp_hours) << label;

        // prepare-data's plan of the same hour: its fetches before any file
        // answered, then those found from the files read.
        hour_request.cache_root = plan_cache.path();
        auto planned = orch::planned_hour_fetches(hour_request, hour_run);
        ASSERT_TRUE(planned) << label << ": " << planned.error().message();
        const orch::FetchedHourFiles fetched = [&](std::span<const vorlant_io::FetchRequest> files) {
            std::vector<Result<vorlant_io::FetchedBytes, std::string>> out;
            for (const auto& f : files) {
                auto got = archive(f, plan_cache.path(), true);
                if (got) out.emplace_back(std::move(got->result.bytes));
                else out.emplace_back(vorlant_base::fail(got.error().message()));
            }
            return out;
        };
        auto more = orch::planned_hour_fallback_fetches(hour_request, hour_run, fetched);
        ASSERT_TRUE(more) << label << ": " << more.error().message();
        std::set<std::string> plan;
        EXPECT_EQ(more->missing_windows,
                  c.missing.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.missing})
            << label;
        for (const auto* list : {&*planned, &more->fetches}) {
            for (const auto& f : *list) plan.insert(key(f));
        }
        // The grid's own fetch stands in the plan for when the surface
        // record cannot be made (these files hold too little for one).
        EXPECT_TRUE(
            read.contains(key(windowed::windowed_grid_fetch_request(orch::windowed_batch_request(target), hour_run))))
            << label;
        EXPECT_EQ(plan, read) << label;
    }
}

// Before, a fallback hour of a window that the plan held for another input
// was read from the plan's file, fetched for that input's messages alone:
// NBM F036's run total with the day's 2 m temperature maximum (hours 1-24
// fetched for their 2 m fields) blocked on "window F000-F024 is missing (no
// APCP surface accumulation fields were found in subset)".
TEST_F(WindowedPreparation, AFallbackHourHeldForAnotherInputIsFetchedForItsPrecipitation) {
    const std::string product(vorlant_models::catalog_entry(ModelId::Nbm).default_product);
    for (std::uint16_t h = 1; h <= 36; ++h) {
        archive_.publish(ModelId::Nbm, product, h, fixtures() / "runs" / fmt::format("nbm_f{:03}.grib2", h));
    }
    const auto nbm_request = [&](std::vector<P> products, const fs::path& cache) {
        auto r = request(36, std::move(products));
        r.model = ModelId::Nbm;
        r.cache_root = cache;
        return r;
    };
    const vorlant_models::LatestAvailableRun nbm{ModelId::Nbm, cycle(), SourceId::Aws};
    TempDir alone_cache, with_cache;
    const auto alone =
        prepare_hrrr_windowed_batch_with_context(nbm_request({P::QpfTotal}, alone_cache.path()), nbm, archive_.fetcher());
    ASSERT_TRUE(alone) << alone.error().message();
    const auto with = prepare_hrrr_windowed_batch_with_context(
        nbm_request({P::QpfTotal, P::Temp2m0to24hMax}, with_cache.path()), nbm, archive_.fetcher());
    ASSERT_TRUE(with) << with.error().message();
    ASSERT_TRUE(alone->blockers.empty()) << alone->blockers.front().reason;
    EXPECT_TRUE(with->blockers.empty()) << with->blockers.front().reason;
    const auto total = [](const PreparedWindowedBatch& batch) -> const PreparedWindowedProduct* {
        for (const auto& p : batch.products) {
            if (p.product == P::QpfTotal) return &p;
        }
        return nullptr;
    };
    ASSERT_NE(total(*alone), nullptr);
    ASSERT_NE(total(*with), nullptr);
    EXPECT_EQ(total(*with)->computed.metadata, total(*alone)->computed.metadata);
    EXPECT_EQ(total(*with)->computed.field.values, total(*alone)->computed.field.values);
}

TEST_F(WindowedPreparation, GeometryFallsBackToThe2mGridAndNamesBothReasonsWhenThatFailsToo) {
    archive_.publish(3, fixtures() / "sfc_2m_only_f03.grib2");
    const auto batch = prepare_hrrr_windowed_batch_with_context(request(3, {P::Temp2m0to24hMax}), run(),
                                                                archive_.fetcher());
    ASSERT_TRUE(batch) << batch.error().message();
    EXPECT_FALSE(batch->shared_timing.geometry_decode_cache_hit);
    EXPECT_EQ(batch->grid.nx, 360u);
    EXPECT_EQ(batch->grid.ny, 212u);
    EXPECT_TRUE(batch->shared_timing.geometry_fetch);

    const auto missing = prepare_hrrr_windowed_batch_with_context(request(4, {P::Qpf1h}), run(), archive_.fetcher());
    ASSERT_FALSE(missing);
    const std::string text = missing.error().message();
    EXPECT_TRUE(text.starts_with("windowed geometry unavailable: surface-bundle decode failed (")) << text;
    EXPECT_NE(text.find("); minimal GRIB grid decode failed ("), std::string::npos) << text;
}

// An hour whose file the fallback fetch reaches but that holds only its 2 m
// humidity: no field places the map's grid, and the refusal says so.
TEST_F(WindowedPreparation, AFileWithoutSurfacePressureOr2mTemperaturePlacesNoGrid) {
    archive_.publish(5, fixtures() / "rh_only.grib2");
    const auto batch = prepare_hrrr_windowed_batch_with_context(request(5, {P::Qpf1h}), run(), archive_.fetcher());
    ASSERT_FALSE(batch);
    const std::string text = batch.error().message();
    EXPECT_TRUE(text.starts_with("windowed geometry unavailable: surface-bundle decode failed (")) << text;
    EXPECT_TRUE(text.ends_with("; minimal GRIB grid decode failed (the surface file holds neither surface pressure "
                               "nor 2 m temperature to place the map's grid)"))
        << text;
}

TEST_F(WindowedPreparation, NamesThatWouldLeaveTheOutputDirectoryAreRefusedFirst) {
    struct Case {
        const char* slug;
        const char* date;
        const char* text;
    };
    const Case cases[] = {
        {"../x", "20240615", "invalid domain slug \"../x\": expected one plain file name"},
        {"..", "20240615", "invalid domain slug \"..\": expected one plain file name"},
        {"", "20240615", "invalid domain slug \"\": expected one plain file name"},
        {"conus", "2024061", "invalid run date \"2024061\": expected eight ASCII digits (YYYYMMDD)"},
        {"conus", "2024/615", "invalid run date \"2024/615\": expected eight ASCII digits (YYYYMMDD)"},
    };
    for (const Case& c : cases) {
        auto req = request(3, {P::Qpf1h});
        req.domain.slug = c.slug;
        req.date_yyyymmdd = c.date;
        const auto batch = prepare_hrrr_windowed_batch_with_context(req, run(), archive_.fetcher());
        ASSERT_FALSE(batch);
        EXPECT_EQ(batch.error().message(), c.text);
        EXPECT_FALSE(fs::exists(req.output_dir));
    }
}

}  // namespace
