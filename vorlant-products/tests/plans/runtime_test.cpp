// Loading a plan against a fake fetch backend: the waves of fetch threads
// (recorded as they run), the pattern union of each fetch key, the
// forecast-hour rule, failed and throwing fetches, the surface/pressure
// pair's texts, and the decode stage with its decode caches, failures and
// validation, on small hand-made GRIB2 files.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "../../src/plans/decode_internal.hpp"
#include "../../src/plans/fetch_waves.hpp"
#include "plans_test_support.hpp"
#include "support/loopback.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_products/plans/runtime.hpp"

namespace {

using namespace vorlant_products;
using namespace vorlant_products::runtime;
using namespace plans_test;
using planner::BundleRequirement;
using planner::ExecutionPlanBuilder;
using B = vorlant_core::CanonicalBundleDescriptor;
using vorlant_core::CycleSpec;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using vorlant_io::FetchRequest;
using vorlant_io::IoError;
using vorlant_io::cache::CachedFetchResult;

// The fixed cycle of all plans here. It shows up again as "2024061512z" in the bundle ids that the
// decode tests compare, so changing it changes those texts.
CycleSpec cycle() { return CycleSpec::make("20240615", 12).value(); }

// A fetch backend that serves bytes by product (or an error), records every
// request with its thread, and can hold each call until a number of calls
// run at once (or 10 s pass), so that the waves show without relying on
// timing.
class FakeBackend {
public:
    std::map<std::string, Bytes> files;           // product -> bytes
    std::map<std::string, std::string> failures;  // product -> download error text
    std::map<std::string, std::string> throws;    // product -> what the fetch throws
    std::size_t rendezvous = 0;                   // hold calls until this many run at once
    std::map<std::string, std::size_t> wave_size; // per product, instead of `rendezvous`
    fs::path paths_root = "/nonexistent";         // bytes_path = paths_root / product

    struct Call {
        FetchRequest request;
        std::thread::id thread;
        // Includes the call itself, because the count is raised before the call is recorded: the
        // first call of a wave stores 1.
        std::size_t active_at_start = 0;
    };

    // The returned function keeps a pointer to this object, so the fake must outlive each use of
    // it. The cache directory and the cache flag are dropped, which means that repeated loads
    // reach the fake again and can only differ in their decoding.
    ModelFileFetcher fetcher() {
        return [this](const FetchRequest& request, const fs::path&, bool) { return fetch(request); };
    }

    // A call is logged, then held if its wave is not complete, and only then answered. A text in
    // `throws` wins over one in `failures`, and a product in neither map succeeds.
    vorlant_base::Result<CachedFetchResult, IoError> fetch(const FetchRequest& request) {
        const std::string& product = request.request.product;
        {
            std::unique_lock lock(mutex_);
            // The count, the peak, the event and the call record change under one lock, so the
            // order of the log agrees with the counts. The notify that follows lets calls already
            // waiting count again.
            ++active_;
            max_active_ = std::max(max_active_, active_);
            events_.push_back("start " + product);
            calls_.push_back({request, std::this_thread::get_id(), active_});
            changed_.notify_all();
            // A size set for the product takes precedence over `rendezvous`; 0, the default, holds
            // nothing.
            const std::size_t target = wave_size.contains(product) ? wave_size.at(product) : rendezvous;
            if (target > 0) {
                // The count alone would not do as the condition. In a wave of three, the third
                // arrival can finish and lower the count to 2 before the first one wakes, which
                // would then sit out its 10 seconds; its product in released_ lets it go. When a
                // wave never fills, the timeout ends the wait without an error, and the test fails
                // on its peak count instead of hanging.
                changed_.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return active_ >= target || released_.contains(product); });
                // Once the wave met, every member of it may go.
                if (active_ >= target) {
                    // This also goes over calls of earlier waves, which changes nothing, since
                    // released_ is a set. The second notify is needed because the condition of the
                    // waiting calls has just changed.
                    for (const Call& c : calls_) released_.insert(c.request.request.product);
                    changed_.notify_all();
                }
            }
        }
        // Logs the end from a destructor, so that it happens on each way out below, the throw
        // included. It locks the mutex itself, which is not recursive, so it has to be declared
        // after the locked block above has closed.
        struct Leave {
            FakeBackend* self;
            std::string product;
            ~Leave() {
                std::lock_guard lock(self->mutex_);
                --self->active_;
                self->events_.push_back("end " + product);
            }
        } leave{this, product};
        // The maps are read without the lock, because fetches run at the same time but only read
        // them. A test therefore fills them before it starts a load and changes them only between
        // loads.
        if (auto t = throws.find(product); t != throws.end()) throw std::runtime_error(t->second);
        if (auto f = failures.find(product); f != failures.end()) return vorlant_base::fail(IoError::Download{f->second});
        CachedFetchResult r;
        r.result.url = "https://archive.test/" + product;
        // A plan without a source gets a result from Aws, but the recorded request keeps its empty
        // override, and that is what the tests look at.
        r.result.source = request.source_override.value_or(SourceId::Aws);
        // A product without an entry still succeeds, with no bytes. The fetch tests rely on this,
        // as they never decode, and the local archive test uses it to hand over a path alone.
        if (auto it = files.find(product); it != files.end()) r.result.bytes = it->second;
        r.bytes_path = paths_root / product;
        return r;
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t max_active() const {
        std::lock_guard lock(mutex_);
        return max_active_;
    }
    const Call* call_for(const std::string& product) const {
        for (const Call& c : calls_) {
            if (c.request.request.product == product) return &c;
        }
        return nullptr;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t active_ = 0;
    // The high-water mark, never lowered. It tells the size of the largest wave, provided that the
    // calls of the wave were held until they met.
    std::size_t max_active_ = 0;
    std::vector<Call> calls_;
    std::vector<std::string> events_;
    // Holds products, not calls: once a product has been released, a later fetch of it from the
    // same fake no longer waits.
    std::set<std::string> released_;
};

// Asks for one surface bundle per product at the same hour, so the number of distinct products is
// the number of fetch keys. Building consumes the builder, hence the move.
ExecutionPlan plan_of(ModelId model, std::optional<SourceId> source, std::vector<std::string> surface_products,
                      std::uint16_t hour = 6) {
    ExecutionPlanBuilder b(model, cycle(), hour, source);
    for (auto& p : surface_products) b.require_with_logical_family({p, hour, B::SurfaceAnalysis}, "t");
    return std::move(b).build();
}

// Turning use_cache off still leaves the root in place, and the records report cache paths below
// it.
PlanLoadOptions options_at(const fs::path& root, bool use_cache = true) { return {root, std::nullopt, use_cache}; }

// The position of an event in the log.
std::size_t at(const std::vector<std::string>& events, const std::string& e) {
    // An event that was never logged gets events.size(), which lies past the position of each
    // logged one.
    return static_cast<std::size_t>(std::find(events.begin(), events.end(), e) - events.begin());
}

TEST(PlanFetch, NomadsRunsInWavesOfThreeOtherSourcesAllAtOnceOneKeyOnTheCallingThread) {
    const std::vector<std::string> five{"p1", "p2", "p3", "p4", "p5"};
    {
        SCOPED_TRACE("nomads, 5 keys: waves of 3 and 2");
        FakeBackend fake;
        // The sizes differ by product because a common rendezvous of 3 would hold p4 and p5, a
        // wave of two, until the timeout. With these sizes both waves can meet, and a first wave
        // of four would show as a peak of 4 or as p4 starting too early.
        fake.wave_size = {{"p1", 3}, {"p2", 3}, {"p3", 3}, {"p4", 2}, {"p5", 2}};
        auto set = fetch_execution_plan(plan_of(ModelId::Hrrr, SourceId::Nomads, five), options_at("/unused"),
                                        fake.fetcher())
                       .value();
        EXPECT_EQ(set.fetched.size(), 5u);
        EXPECT_EQ(fake.max_active(), 3u);
        const auto events = fake.events();
        // Every key of the second wave starts after every key of the first ended.
        for (const char* late : {"p4", "p5"}) {
            for (const char* early : {"p1", "p2", "p3"}) {
                EXPECT_GT(at(events, std::string("start ") + late), at(events, std::string("end ") + early))
                    << late << " " << early;
            }
        }
        // Holds for the last wave too: with several keys, the caller starts the threads and waits
        // but fetches nothing itself.
        for (const auto& c : fake.calls()) EXPECT_NE(c.thread, std::this_thread::get_id());
    }
    {
        SCOPED_TRACE("nomads, 2 keys: one wave of 2");
        FakeBackend fake;
        fake.rendezvous = 2;
        (void)fetch_execution_plan(plan_of(ModelId::Hrrr, SourceId::Nomads, {"p1", "p2"}), options_at("/unused"),
                                   fake.fetcher());
        EXPECT_EQ(fake.max_active(), 2u);
    }
    {
        SCOPED_TRACE("aws, 5 keys: one wave of 5");
        FakeBackend fake;
        // The limit of three belongs to Nomads. Here five calls can meet only if all five threads
        // run together; with any smaller wave the calls time out and the peak stays below 5.
        fake.rendezvous = 5;
        (void)fetch_execution_plan(plan_of(ModelId::Hrrr, SourceId::Aws, five), options_at("/unused"), fake.fetcher());
        EXPECT_EQ(fake.max_active(), 5u);
    }
    {
        SCOPED_TRACE("no source, 4 keys: one wave of 4");
        FakeBackend fake;
        fake.rendezvous = 4;
        (void)fetch_execution_plan(plan_of(ModelId::Hrrr, std::nullopt, {"p1", "p2", "p3", "p4"}),
                                   options_at("/unused"), fake.fetcher());
        EXPECT_EQ(fake.max_active(), 4u);
        // The missing source must reach the fetch as missing, so that the choice is left to the
        // fetcher and not made by the planner.
        for (const auto& c : fake.calls()) EXPECT_FALSE(c.request.source_override.has_value());
    }
    {
        SCOPED_TRACE("one key: on the calling thread");
        FakeBackend fake;
        // No rendezvous is set, since a single call on the calling thread would have nobody to
        // wait for.
        auto set = fetch_execution_plan(plan_of(ModelId::Hrrr, SourceId::Nomads, {"p1"}), options_at("/unused"),
                                        fake.fetcher())
                       .value();
        ASSERT_EQ(fake.calls().size(), 1u);
        EXPECT_EQ(fake.calls()[0].thread, std::this_thread::get_id());
        EXPECT_EQ(set.fetched.size(), 1u);
    }
}

TEST(PlanFetch, PatternsOfAKeyAreTheUnionOfItsBundlesAndSomeBundlesNeedTheWholeFile) {
    // The expected unions are built from the same lists that the planner uses, so the sizes are
    // pinned first. An empty list here would mean the whole file and turn the rows below into a
    // different test.
    const auto surface = gridded::bundle_fetch_variable_patterns(ModelId::Gfs, B::SurfaceAnalysis, "pgrb2.0p25");
    const auto pressure = gridded::bundle_fetch_variable_patterns(ModelId::Gfs, B::PressureAnalysis, "pgrb2.0p25");
    ASSERT_EQ(surface.size(), 14u);  // the surface record's wants, HPBL:surface among them
    ASSERT_EQ(pressure.size(), 8u);  // the pressure record's wants, at isobaric levels

    struct Row {
        const char* name;
        std::optional<SourceId> source;
        // Descriptor, logical family and extra patterns of each required bundle. Empty patterns
        // select the builder call that takes none.
        std::vector<std::tuple<B::Value, std::optional<std::string>, std::vector<std::string>>> requirements;
        // An empty list means that no selection is sent and the whole file is fetched.
        std::vector<std::string> want;
    };
    // Surface comes before pressure although the rows ask for pressure first: the union follows
    // the order of the bundles in the plan, not the order of the requests. It has 14 + 8 = 22
    // patterns.
    std::vector<std::string> both = surface;
    both.insert(both.end(), pressure.begin(), pressure.end());
    std::vector<std::string> with_extra = surface;
    // CAPE:surface is the surface bundle's own (the native CAPE of the ratios).
    with_extra.insert(with_extra.end(), {"REFC:entire atmosphere"});
    // Of the three extra patterns only REFC is new; CAPE:surface and TMP:2 m above ground are
    // already among the surface bundle's own and must not appear twice. The new one goes between
    // the two lists, which makes 14 + 1 + 8 = 23 patterns.
    with_extra.insert(with_extra.end(), pressure.begin(), pressure.end());
    const std::vector<Row> rows = {
        {"surface and pressure in one file: both lists in bundle order", SourceId::Aws,
         {{B::PressureAnalysis, "plain", {}}, {B::SurfaceAnalysis, "plain", {}}}, both},
        {"extra patterns follow their bundle's own, each once", SourceId::Aws,
         {{B::SurfaceAnalysis, "extra", {"REFC:entire atmosphere", "CAPE:surface", "TMP:2 m above ground"}},
          {B::PressureAnalysis, std::nullopt, {}}},
         with_extra},
        {"NOMADS: always the whole file", SourceId::Nomads,
         {{B::PressureAnalysis, "plain", {}}, {B::SurfaceAnalysis, "plain", {}}}, {}},
        {"a thermo-native bundle without patterns: the whole file", SourceId::Aws,
         {{B::SurfaceAnalysis, "plain", {}}, {B::NativeAnalysis, "thermo-native:sbcape", {}}}, {}},
        {"a thermo-native family with patterns keeps them", SourceId::Aws,
         {{B::NativeAnalysis, "thermo-native:sbcape", {"CAPE:surface"}}}, {"CAPE:surface"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ExecutionPlanBuilder b(ModelId::Gfs, cycle(), 6, row.source);
        for (const auto& [d, family, patterns] : row.requirements) {
            // The product and the hour are the same for all bundles of a row, so they share one
            // fetch key. That is why a single call is expected, carrying the patterns of all of
            // them.
            const BundleRequirement req{std::string("pgrb2.0p25"), 6, d};
            if (patterns.empty()) {
                b.require_with_logical_family(req, family);
            } else {
                b.require_with_logical_family_and_patterns(req, family.value_or(""), patterns);
            }
        }
        FakeBackend fake;
        auto set = fetch_execution_plan(std::move(b).build(), options_at("/unused"), fake.fetcher()).value();
        ASSERT_EQ(fake.calls().size(), 1u);
        EXPECT_EQ(fake.calls()[0].request.variable_patterns, row.want);
        EXPECT_EQ(fake.calls()[0].request.source_override, row.source);
    }
    {
        SCOPED_TRACE("a bundle whose own list is empty (rap pressure) makes the whole key whole");
        // The surface bundle does have patterns, but sending them would cut away the fields of the
        // pressure bundle, which cannot name its own. The absence of patterns in one bundle
        // therefore outweighs the list of the other.
        ExecutionPlanBuilder b(ModelId::Rap, cycle(), 6, SourceId::Aws);
        b.require_with_logical_family({std::nullopt, 6, B::SurfaceAnalysis}, "pair");
        b.require_with_logical_family({std::nullopt, 6, B::PressureAnalysis}, "pair");
        FakeBackend fake;
        (void)fetch_execution_plan(std::move(b).build(), options_at("/unused"), fake.fetcher());
        ASSERT_EQ(fake.calls().size(), 1u);
        EXPECT_TRUE(fake.calls()[0].request.variable_patterns.empty());
    }
}

TEST(PlanFetch, ForecastHoursFromOneThousandAreRefusedExceptForAifs) {
    struct Row {
        ModelId model;
        std::uint16_t hour;
        std::optional<std::string> error;
    };
    // The rows sit on both sides of each limit: Aifs passes at 43848 and fails at 43849, Hrrr
    // passes at 999 and fails at 1000. The last row is the largest hour that the 16-bit type can
    // hold.
    for (const Row& row : {Row{ModelId::Aifs, 43848, std::nullopt}, Row{ModelId::Aifs, 43849, "invalid forecast hour 43849"},
                           Row{ModelId::Hrrr, 999, std::nullopt}, Row{ModelId::Hrrr, 1000, "invalid forecast hour 1000"},
                           Row{ModelId::Gfs, 65535, "invalid forecast hour 65535"}}) {
        SCOPED_TRACE(fmt::format("{} f{}", row.model.slug(), row.hour));
        FakeBackend fake;
        auto set = fetch_execution_plan(plan_of(row.model, SourceId::Aws, {"x"}, row.hour), options_at("/unused"),
                                        fake.fetcher())
                       .value();
        if (row.error) {
            EXPECT_TRUE(fake.calls().empty());  // refused without a fetch
            // A refused hour does not fail the whole call: the result still has a value, and the
            // refusal is the error of its key, like a failed download.
            ASSERT_EQ(set.fetch_errors.size(), 1u);
            EXPECT_EQ(set.fetch_errors.begin()->second, *row.error);
        } else {
            EXPECT_EQ(set.fetched.size(), 1u);
            EXPECT_EQ(set.fetched.begin()->second.file.request.request.forecast_hour, row.hour);
        }
    }
}

TEST(PlanFetch, OneFailedOrThrowingKeyLeavesTheOthersFetched) {
    // Four keys run on worker threads, while a single key runs on the calling thread. An exception
    // must end up as the same error text on both ways, and must neither reach the test nor end the
    // process.
    for (bool on_workers : {true, false}) {
        SCOPED_TRACE(on_workers ? "on worker threads" : "on the calling thread");
        FakeBackend fake;
        fake.failures["p2"] = "all sources failed for hrrr f006: aws: 404";
        fake.throws["p3"] = "a fetch that threw";
        const std::vector<std::string> products =
            on_workers ? std::vector<std::string>{"p1", "p2", "p3", "p4"} : std::vector<std::string>{"p3"};
        auto set = fetch_execution_plan(plan_of(ModelId::Hrrr, SourceId::Aws, products), options_at("/unused"),
                                        fake.fetcher())
                       .value();
        std::map<std::string, std::string> errors;
        // Keyed by product alone, which is unique within these plans, so the expected errors can
        // be written as plain texts.
        for (const auto& [key, text] : set.fetch_errors) errors[key.product] = text;
        if (on_workers) {
            // A returned error keeps its own text behind the prefix of its kind. A thrown one is
            // replaced by a fixed text, and the message "a fetch that threw" does not appear.
            EXPECT_EQ(errors, (std::map<std::string, std::string>{
                                  {"p2", "download client error: all sources failed for hrrr f006: aws: 404"},
                                  {"p3", "planner fetch worker panicked"}}));
            EXPECT_EQ(set.fetched.size(), 2u);
            // The key comes from another plan that holds p4 alone and still matches, since keys
            // compare by their values. p4 also stands after the failed and the throwing product,
            // so neither of them stopped it.
            EXPECT_TRUE(set.fetched.contains(plan_of(ModelId::Hrrr, SourceId::Aws, {"p4"}).fetch_keys()[0]));
        } else {
            EXPECT_EQ(errors, (std::map<std::string, std::string>{{"p3", "planner fetch worker panicked"}}));
        }
        // Every key is in exactly one of the two maps.
        EXPECT_EQ(set.fetched.size() + set.fetch_errors.size(), products.size());
    }
}

// A key whose thread cannot start is fetched on the calling thread, and the
// rest of its wave on their own. Before, it became the key's error
// ("planner fetch worker could not start: ...").
TEST(PlanFetch, AKeyWhoseThreadCannotStartIsFetchedOnTheCallingThread) {
    const std::thread::id caller = std::this_thread::get_id();
    // The numbers are keys and, as threads are started once per key in key order, also the number
    // of the start that is refused. With waves of three, keys 0 to 2 form the first wave and 3 and
    // 4 the second, so the sets cover no refusal, the middle of a wave, the first of both, the
    // last of both, and all.
    for (const std::set<int> refused : {std::set<int>{}, {1}, {0, 3}, {2, 4}, {0, 1, 2, 3, 4}}) {
        SCOPED_TRACE(refused.size());
        // One slot per key, filled under the mutex and read after run_in_waves has returned, when
        // the work of all waves is over.
        std::vector<std::thread::id> ran_on(5);
        std::vector<int> runs(5, 0);
        std::mutex m;
        int start = 0;
        // Calls the wave runner directly with a thread starter of its own, because a real shortage
        // of threads is hard to bring about in a test.
        runtime::detail::run_in_waves(
            5, 3,
            [&](std::size_t i) {
                std::lock_guard lock(m);
                ran_on[i] = std::this_thread::get_id();
                ++runs[i];
            },
            [&](std::function<void()> body) {
                if (refused.contains(start++)) {
                    // The error that the standard thread constructor reports when the system
                    // cannot give it another thread.
                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                }
                return std::jthread(std::move(body));
            });
        for (int i = 0; i < 5; ++i) {
            // Exactly one run: a key that falls back to the caller must not be run a second time,
            // nor be lost. The next check works in both directions, so a key whose thread did
            // start may not run on the caller either.
            EXPECT_EQ(runs[i], 1) << i;
            EXPECT_EQ(ran_on[i] == caller, refused.contains(i)) << i;
        }
    }
}

// --- The pair ------------------------------------------------------------------

const LatLonGridSpec kGrid{4, 3, 50, 10, 1, 0};

// The number pairs are GRIB2 category and parameter: 3/0 pressure, 3/5 geopotential height, 0/0
// temperature, 1/0 specific humidity, 2/2 and 2/3 the two wind components. The default grid has 4
// x 3 = 12 values per message; passing another grid gives a file whose shape disagrees.
Bytes surface_file(const LatLonGridSpec& g = kGrid) {
    const std::size_t n = g.nx * g.ny;
    return join({message(g, at_surface(3, 0), ramp(n, 95000, 10)), message(g, at_surface(3, 5), ramp(n, 100, 1)),
                 message(g, above_ground(0, 0, 2), ramp(n, 290, 0.5)),
                 message(g, above_ground(1, 0, 2), ramp(n, 0.008, 0.0001)),
                 message(g, above_ground(2, 2, 10), ramp(n, 3, 0.1)), message(g, above_ground(2, 3, 10), ramp(n, -1, 0.1))});
}

Bytes pressure_file(const LatLonGridSpec& g = kGrid) {
    const std::size_t n = g.nx * g.ny;
    Bytes out;
    for (double pa : {100000.0, 85000.0}) {
        // k is 100 at 100000 Pa and 85 at 85000 Pa, so the two levels start from different values:
        // temperature from 300 and 285, wind from 10 and 8.5, height from 500 and 650. Swapped
        // levels would therefore change the record.
        const double k = pa / 1000.0;
        append(out, message(g, isobaric(0, 0, pa), ramp(n, 200 + k, 0.1)));
        append(out, message(g, isobaric(1, 0, pa), ramp(n, 0.001 * k / 100, 0)));
        append(out, message(g, isobaric(2, 2, pa), ramp(n, k / 10, 0.1)));
        append(out, message(g, isobaric(2, 3, pa), ramp(n, -k / 10, 0.1)));
        append(out, message(g, isobaric(3, 5, pa), ramp(n, 1500 - k * 10, 1)));
    }
    return out;
}

// No product is named, so the model supplies its default for each bundle, which for Hrrr gives the
// names sfc, prs and nat that the fakes are filled with. Two flags choose which bundles join the
// surface.
ExecutionPlan pair_plan(std::optional<SourceId> source = SourceId::Aws, bool pressure = true, bool native = false) {
    ExecutionPlanBuilder b(ModelId::Hrrr, cycle(), 6, source);
    b.require_with_logical_family({std::nullopt, 6, B::SurfaceAnalysis}, "pair");
    if (pressure) b.require_with_logical_family({std::nullopt, 6, B::PressureAnalysis}, "pair");
    if (native) b.require_with_logical_family({std::nullopt, 6, B::NativeAnalysis}, "thermo-native:sbcape");
    return std::move(b).build();
}

TEST(LoadedSet, ThePairTextsNameBothSides) {
    kelvane_test::TempDir dir;
    FakeBackend fake;
    fake.files["sfc"] = surface_file();
    fake.files["prs"] = pressure_file();
    // Fetches and, on request, decodes, without the cache, so that no load can profit from an
    // earlier one. The fake is taken by reference: a failure added further down applies to the
    // loads after it.
    const auto load = [&](ExecutionPlan plan, bool decode) {
        auto set = fetch_execution_plan(std::move(plan), options_at(dir.path(), false), fake.fetcher()).value();
        return decode ? decode_loaded_execution_plan(std::move(set), options_at(dir.path(), false)).value() : set;
    };
    {
        auto set = load(pair_plan(), true);
        auto pair = set.require_surface_pressure_pair();
        ASSERT_TRUE(pair) << pair.error();
        EXPECT_EQ(pair->surface_bundle->id.product, "sfc");
        EXPECT_EQ(pair->pressure_bundle->id.product, "prs");
        // The pair points into the set instead of holding copies, so the set has to outlive it and
        // must not lose its records meanwhile.
        EXPECT_EQ(pair->surface, &set.surface.begin()->second);
        EXPECT_EQ(pair->pressure->value.levels_hpa, (std::vector<double>{1000, 850}));
    }
    // The text describes both sides even if only one is at fault. The surface did decode here,
    // which its decoded=true tells, and the reason for the refusal is the pressure side.
    EXPECT_EQ(load(pair_plan(SourceId::Aws, false), true).require_surface_pressure_pair().error(),
              "surface bundle missing decoded payload (fetched=true, decoded=true, fetch_key=sfc); "
              "pressure bundle not planned for f006");
    // Stopping after the fetch leaves both sides with fetched=true and decoded=false, which tells
    // a decode that has not run from a file that did not arrive.
    EXPECT_EQ(load(pair_plan(), false).require_surface_pressure_pair().error(),
              "surface bundle missing decoded payload (fetched=true, decoded=false, fetch_key=sfc); "
              "pressure bundle missing decoded payload (fetched=true, decoded=false, fetch_key=prs)");
    fake.failures["prs"] = "all sources failed for hrrr f006: aws: HTTP 404";
    EXPECT_EQ(load(pair_plan(), true).require_surface_pressure_pair().error(),
              "surface bundle missing decoded payload (fetched=true, decoded=true, fetch_key=sfc); "
              "pressure bundle failed: download client error: all sources failed for hrrr f006: aws: HTTP 404");
    // The same failed fetch reads differently without the decode step. It is the decode that
    // copies the fetch error to the bundle's failure; before that, the pair can only say
    // fetched=false.
    EXPECT_EQ(load(pair_plan(), false).require_surface_pressure_pair().error(),
              "surface bundle missing decoded payload (fetched=true, decoded=false, fetch_key=sfc); "
              "pressure bundle missing decoded payload (fetched=false, decoded=false, fetch_key=prs)");
    // The plan is for hour 6 while its one bundle is for hour 5. The pair is looked up at the
    // plan's own hour, so the surface of f005 does not count.
    ExecutionPlanBuilder other_hour(ModelId::Hrrr, cycle(), 6, SourceId::Aws);
    other_hour.require_with_logical_family({std::nullopt, 5, B::SurfaceAnalysis}, "w");
    EXPECT_EQ(load(std::move(other_hour).build(), true).require_surface_pressure_pair().error(),
              "surface bundle not planned for f006; pressure bundle not planned for f006");
}

// --- Decoding --------------------------------------------------------------------

TEST(PlanDecode, ASecondLoadReadsBothDecodeCachesAndParsesNothing) {
    kelvane_test::TempDir dir;
    FakeBackend fake;
    fake.files["sfc"] = surface_file();
    fake.files["prs"] = pressure_file();
    fake.files["nat"] = Bytes{1, 2, 3};  // a native bundle's file is not decoded here

    auto first = load_execution_plan(pair_plan(SourceId::Aws, true, true), options_at(dir.path()), fake.fetcher()).value();
    ASSERT_EQ(first.surface.size(), 1u);
    ASSERT_EQ(first.pressure.size(), 1u);
    EXPECT_TRUE(first.failures.empty());  // the fetched native bundle has no entry anywhere
    EXPECT_FALSE(first.surface.begin()->second.from_cache);
    EXPECT_FALSE(first.pressure.begin()->second.from_cache);
    // Both records' fields are in the field loader's cache.
    EXPECT_TRUE(fs::is_directory(first.surface.begin()->second.cache_path));
    EXPECT_TRUE(fs::is_directory(first.pressure.begin()->second.cache_path));
    EXPECT_EQ(first.surface.begin()->second.cache_path.filename(), "loaded");
    EXPECT_EQ(first.pressure.begin()->second.cache_path.filename(), "loaded");

    // Warm, the surface file is parsed once for its grid's 64-bit points
    // (no field is unpacked); the pressure file not at all.
    const auto parses = vorlant_io::grib2_parse_count();
    // The options and the directory are the same as before, and the fake serves the bytes anew, so
    // what is saved by the second load is the decoding alone.
    auto second = load_execution_plan(pair_plan(SourceId::Aws, true, true), options_at(dir.path()), fake.fetcher()).value();
    EXPECT_EQ(vorlant_io::grib2_parse_count(), parses + 1);
    EXPECT_TRUE(second.surface.begin()->second.from_cache);
    EXPECT_TRUE(second.pressure.begin()->second.from_cache);
    EXPECT_EQ(second.surface.begin()->second.value, first.surface.begin()->second.value);
    EXPECT_EQ(second.pressure.begin()->second.value, first.pressure.begin()->second.value);
    EXPECT_EQ(second.failures, first.failures);
}

TEST(PlanDecode, WithoutTheCacheNothingIsReadOrWrittenYetTheRecordsKnowTheirCachePaths) {
    kelvane_test::TempDir dir;
    FakeBackend fake;
    fake.files["sfc"] = surface_file();
    fake.files["prs"] = pressure_file();
    // The cache a load with it fills, file by file with its time.
    auto warm = load_execution_plan(pair_plan(), options_at(dir.path()), fake.fetcher()).value();
    // Maps each regular file to its last write time. Comparing two such maps shows files that were
    // added, removed or rewritten, even when a rewrite left the same content.
    const auto files_of = [](const fs::path& root) {
        std::map<fs::path, fs::file_time_type> out;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (e.is_regular_file()) out.emplace(e.path(), e.last_write_time());
        }
        return out;
    };
    const auto stored = files_of(dir.path());
    // Without this check an empty cache would equal itself at the end, and the test would prove
    // nothing.
    ASSERT_FALSE(stored.empty());

    kelvane_test::TempDir empty;
    auto set = load_execution_plan(pair_plan(), options_at(empty.path(), false), fake.fetcher()).value();
    // Stricter than looking for files: not even an empty directory may be created below the root.
    EXPECT_TRUE(fs::is_empty(empty.path()));
    ASSERT_EQ(set.surface.size(), 1u);
    EXPECT_FALSE(set.surface.begin()->second.from_cache);
    // The path is worked out although nothing exists there, so its presence in a record does not
    // show that anything was stored.
    EXPECT_EQ(set.surface.begin()->second.cache_path.filename(), "loaded");
    EXPECT_EQ(set.pressure.begin()->second.cache_path.filename(), "loaded");

    // Beside a warm cache: both files are parsed and decoded (a warm read
    // parses the surface file alone, for its points), nothing is rewritten.
    const auto parses = vorlant_io::grib2_parse_count();
    auto uncached = load_execution_plan(pair_plan(), options_at(dir.path(), false), fake.fetcher()).value();
    // A lower bound, since what matters is that both files were parsed again, not how often. A
    // warm load would have added just 1.
    EXPECT_GE(vorlant_io::grib2_parse_count(), parses + 2);
    EXPECT_FALSE(uncached.pressure.begin()->second.from_cache);
    EXPECT_EQ(uncached.pressure.begin()->second.value, warm.pressure.begin()->second.value);
    EXPECT_EQ(files_of(dir.path()), stored);
}

TEST(PlanDecode, FailuresOfEachBundleAreRecordedAndTheOthersDecode) {
    kelvane_test::TempDir dir;
    {
        SCOPED_TRACE("a failed pressure fetch: the surface decodes, the pressure carries the fetch text");
        FakeBackend fake;
        fake.files["sfc"] = surface_file();
        fake.failures["prs"] = "all sources failed for hrrr f006: aws: HTTP 404";
        auto set = load_execution_plan(pair_plan(), options_at(dir.path(), false), fake.fetcher()).value();
        EXPECT_EQ(set.surface.size(), 1u);
        ASSERT_EQ(set.failures.size(), 1u);
        EXPECT_EQ(set.failures.begin()->first.descriptor, B::PressureAnalysis);
        EXPECT_EQ(set.failures.begin()->second, "download client error: all sources failed for hrrr f006: aws: HTTP 404");
        // The same text is kept twice under different keys: by fetch key in fetch_errors and by
        // bundle in failures, so that whoever holds a bundle id finds the cause directly.
        EXPECT_EQ(set.fetch_errors.begin()->second, set.failures.begin()->second);
    }
    {
        SCOPED_TRACE("a bundle whose file was never fetched nor refused");
        FakeBackend fake;
        fake.files["sfc"] = surface_file();
        fake.files["prs"] = pressure_file();
        auto set = fetch_execution_plan(pair_plan(SourceId::Aws, true, true), options_at(dir.path(), false),
                                        fake.fetcher())
                       .value();
        // Emptying the map after a successful fetch makes a state in which a key has neither a
        // file nor an error. The decode must then record a failure for the bundle, because a
        // silent skip would leave it without a trace.
        set.fetched.clear();
        set = decode_loaded_execution_plan(std::move(set), options_at(dir.path(), false)).value();
        std::vector<std::string> texts;
        for (const auto& [id, text] : set.failures) texts.push_back(text);
        // The native bundle is listed as well. Its file is never decoded, but whether it arrived
        // is still checked, while a native bundle that was fetched gets no entry. The bundle id
        // reads as descriptor, model, cycle, hour and product.
        EXPECT_EQ(texts, (std::vector<std::string>{
                             "planner missed fetch for bundle surface_analysis@hrrr:2024061512z+f006:sfc",
                             "planner missed fetch for bundle pressure_analysis@hrrr:2024061512z+f006:prs",
                             "planner missed fetch for bundle native_analysis@hrrr:2024061512z+f006:nat"}));
        EXPECT_TRUE(set.surface.empty());
        EXPECT_TRUE(set.pressure.empty());
    }
    {
        SCOPED_TRACE("a pressure grid of another shape fails validation; a decode failure is the decoder's text");
        FakeBackend fake;
        fake.files["sfc"] = surface_file();
        // Five columns against the surface's four, with the same three rows: the messages are
        // sound on their own, and only the comparison between the two records can refuse them.
        fake.files["prs"] = pressure_file(LatLonGridSpec{5, 3, 50, 10, 1, 0});
        auto set = load_execution_plan(pair_plan(), options_at(dir.path(), false), fake.fetcher()).value();
        EXPECT_TRUE(set.pressure.empty());
        EXPECT_EQ(set.failures.begin()->second, "pressure decode shape 5x3 did not match surface shape 4x3");
        // The pressure file keeps its 5x3 grid here. It was refused a moment ago and is now
        // accepted, because the empty surface file leaves no shape to compare it with; the surface
        // failure is then the only one.
        fake.files["sfc"] = Bytes{};
        set = load_execution_plan(pair_plan(), options_at(dir.path(), false), fake.fetcher()).value();
        // Without a decoded surface the pressure record is kept unvalidated.
        EXPECT_EQ(set.pressure.size(), 1u);
        ASSERT_EQ(set.failures.size(), 1u);
        EXPECT_EQ(set.failures.begin()->first.descriptor, B::SurfaceAnalysis);
        EXPECT_EQ(set.failures.begin()->second, "missing GRIB message for requested candidates: surface pressure");
    }
}

TEST(PlanDecode, ADamagedCachedPressureFieldIsLoadedAgain) {
    // Before, a cached pressure record one value short was served and only
    // the comparison with the surface grid refused it (no map). The fields
    // are the loader's: a damaged one is set aside and loaded again.
    kelvane_test::TempDir dir;
    FakeBackend fake;
    fake.files["sfc"] = surface_file();
    fake.files["prs"] = pressure_file();
    const auto first = load_execution_plan(pair_plan(), options_at(dir.path()), fake.fetcher()).value();
    ASSERT_EQ(first.pressure.size(), 1u);
    fs::path u_file;
    // The cache path is a directory with the stored fields as separate entries, so one field can
    // be damaged while the others stay intact.
    for (const auto& e : fs::directory_iterator(first.pressure.begin()->second.cache_path)) {
        if (e.path().filename().string().starts_with("isobaric_u_wind")) u_file = e.path();
    }
    ASSERT_FALSE(u_file.empty());
    // The file remains in place and is merely 8 bytes short, so the loader has to notice the
    // damage from what it reads; a missing file would be a different case.
    fs::resize_file(u_file, fs::file_size(u_file) - 8);
    const auto second = load_execution_plan(pair_plan(), options_at(dir.path()), fake.fetcher()).value();
    ASSERT_EQ(second.pressure.size(), 1u) << second.failures.begin()->second;
    // One field that had to be loaded again is enough for the whole record to count as not from
    // the cache, though its values are the same as before.
    EXPECT_FALSE(second.pressure.begin()->second.from_cache);
    EXPECT_EQ(second.pressure.begin()->second.value, first.pressure.begin()->second.value);
}

TEST(PlanDecode, APressureRecordIsValidatedAgainstTheSurfaceWhoseProductSortsFirst) {
    kelvane_test::TempDir dir;
    // The pressure grid is 4x3 in both rounds. When a has 4x3 too, the record passes; when a has
    // 5x3, it is refused although b would match. So the first surface alone decides, and a later
    // match does not help.
    for (bool narrow_first : {true, false}) {
        FakeBackend fake;
        fake.files["a"] = surface_file(narrow_first ? kGrid : LatLonGridSpec{5, 3, 50, 10, 1, 0});
        fake.files["b"] = surface_file(narrow_first ? LatLonGridSpec{5, 3, 50, 10, 1, 0} : kGrid);
        fake.files["prs"] = pressure_file();
        ExecutionPlanBuilder b(ModelId::Hrrr, cycle(), 6, SourceId::Aws);
        // b is asked for before a on purpose: if the order of the requests decided instead of the
        // product names, both expected counts would be swapped.
        b.require_with_logical_family({"b", 6, B::SurfaceAnalysis}, "x");
        b.require_with_logical_family({"a", 6, B::SurfaceAnalysis}, "x");
        b.require_with_logical_family({std::nullopt, 6, B::PressureAnalysis}, "x");
        auto set = load_execution_plan(std::move(b).build(), options_at(dir.path(), false), fake.fetcher()).value();
        EXPECT_EQ(set.surface.size(), 2u);
        EXPECT_EQ(set.pressure.size(), narrow_first ? 1u : 0u);
    }
}

TEST(PlanDecode, AStoreThatFailsKeepsTheDecodedRecordsWithAWarning) {
    kelvane_test::TempDir dir;
    FakeBackend fake;
    fake.files["sfc"] = surface_file();
    fake.files["prs"] = pressure_file();
    // A regular file where the decode-cache directories would go: no store
    // can succeed (tests run as root, so permissions would not stop one).
    const fs::path root = dir / "cache";
    // Directories cannot be created below a regular file, so each attempt to store fails while the
    // fetch and the decoding go on as usual.
    write_bytes(root, Bytes{'x'});
    // The capture has to start before the load, as the failed stores are reported on stderr and
    // nowhere in the returned set.
    testing::internal::CaptureStderr();
    auto set = load_execution_plan(pair_plan(), options_at(root), fake.fetcher()).value();
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(set.failures.empty()) << set.failures.begin()->second;
    EXPECT_EQ(set.surface.size(), 1u);
    EXPECT_EQ(set.pressure.size(), 1u);
    EXPECT_FALSE(set.pressure.begin()->second.from_cache);
    // One field of the surface record and one of the pressure record are looked for, which shows
    // that both records tried to store and that the first failure did not stop the second.
    EXPECT_NE(warnings.find("cache store failed for surface_pressure"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("cache store failed for isobaric_temperature@each_level"), std::string::npos) << warnings;
    EXPECT_TRUE(set.require_surface_pressure_pair());
}

TEST(PlanDecode, LocalArchiveSourcesReadTheArchiveThroughTheLoadersCache) {
    kelvane_test::TempDir dir;
    FakeBackend fake;  // local archives hand over a path and no bytes
    // Nothing is created at this place, so the path handed over leads to no file, and with no
    // bytes either the decoder has nothing left to read.
    fake.paths_root = dir / "archive";
    auto set = load_execution_plan(pair_plan(SourceId::AifsInference), options_at(dir / "cache"), fake.fetcher()).value();
    // No file where the fetch points and no bytes: both records fail.
    ASSERT_EQ(set.failures.size(), 2u);
    EXPECT_TRUE(set.pressure.empty());

    // An archive of model aifs: both records from the one file, the
    // pressure record kept by the loader's cache and served from it; other
    // bytes at the same place are read afresh.
    const char* fixtures = std::getenv("VORLANT_ARCHIVE_FIXTURES");
    // Skipping ends the test at this point, so the checks above still run on machines without the
    // fixtures.
    if (fixtures == nullptr) GTEST_SKIP() << "VORLANT_ARCHIVE_FIXTURES is not set";
    const auto plan = [] {
        ExecutionPlanBuilder b(ModelId::Aifs, cycle(), 6, SourceId::AifsInference);
        b.require_with_logical_family({std::nullopt, 6, B::SurfaceAnalysis}, "pair");
        b.require_with_logical_family({std::nullopt, 6, B::PressureAnalysis}, "pair");
        return std::move(b).build();
    };
    // The archive file stays where the user keeps it: the fetch hands over
    // its path and no bytes.
    const fs::path kept = dir / "archive" / "aifs.nc";
    fs::create_directories(kept.parent_path());
    // Answers any request with the one path, whatever the product, so the surface and the pressure
    // bundle read the same archive.
    const ModelFileFetcher at_path = [&](const FetchRequest& request, const fs::path&, bool) {
        CachedFetchResult r;
        r.result.url = "file://" + kept.string();
        r.result.source = request.source_override.value_or(SourceId::AifsInference);
        r.bytes_path = kept;
        return vorlant_base::Result<CachedFetchResult, IoError>(std::move(r));
    };
    const auto load_with = [&](const char* archive) {
        // The archives replace one another at a single path, so the path cannot tell them apart.
        // The warm load copies the file again as well, which renews its write time but not its
        // bytes, and the cache must still serve it.
        fs::copy_file(fs::path(fixtures) / archive, kept, fs::copy_options::overwrite_existing);
        return load_execution_plan(plan(), options_at(dir / "cache"), at_path).value();
    };
    const auto cold = load_with("global_nc4.nc");
    ASSERT_EQ(cold.pressure.size(), 1u) << cold.failures.begin()->second;
    // A reference into the cold set, which stays alive to the end of the test so that the warm
    // record can be compared with it.
    const PressureFields& p = cold.pressure.begin()->second.value;
    EXPECT_FALSE(cold.pressure.begin()->second.from_cache);
    EXPECT_EQ(p.levels_hpa, (std::vector<double>{1000, 850, 700, 500, 400, 300, 250, 200, 150, 100, 50}));
    // Checked so that the missing field in the last load can be put down to the other archive and
    // not to the decoder.
    EXPECT_TRUE(p.omega_pa_s_3d);
    const auto warm = load_with("global_nc4.nc");
    ASSERT_EQ(warm.pressure.size(), 1u);
    EXPECT_TRUE(warm.pressure.begin()->second.from_cache);
    EXPECT_EQ(warm.pressure.begin()->second.value, p);
    // The classic file lacks w at 500 hPa: no vertical velocity.
    const auto other = load_with("global_cdf2.nc");
    ASSERT_EQ(other.pressure.size(), 1u);
    EXPECT_FALSE(other.pressure.begin()->second.from_cache);
    // One missing level costs the whole three-dimensional field; the record itself is kept and
    // carries no partly filled one.
    EXPECT_FALSE(other.pressure.begin()->second.value.omega_pa_s_3d);
}

TEST(PlanDecode, DecodeTimesAreSummedPerKind) {
    kelvane_test::TempDir dir;
    FakeBackend fake;
    fake.files["sfc"] = surface_file();
    fake.files["prs"] = pressure_file();
    auto set = fetch_execution_plan(pair_plan(), options_at(dir.path()), fake.fetcher()).value();
    // Stale values that a decode adding to them would carry along. Their sum of 24690 ms is far
    // more than two tiny files take, so the comparison with the measured time below would fail.
    set.surface_decode_ms = 12345;  // rebuilt from scratch by the decode
    set.pressure_decode_ms = 12345;
    // The steady clock is used because a change of the system time during the decode would upset
    // the limit.
    const auto started = std::chrono::steady_clock::now();
    set = decode_loaded_execution_plan(std::move(set), options_at(dir.path())).value();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LE(set.surface_decode_ms + set.pressure_decode_ms, static_cast<std::uint64_t>(waited.count()));
}

}  // namespace
