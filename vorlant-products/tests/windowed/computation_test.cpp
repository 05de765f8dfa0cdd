// The windowed compute pool (worker count, order, panics), the collection
// and minimum texts, and the input fetch keys of a product.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "../../src/windowed/worker_pool.hpp"
#include "vorlant_products/windowed/batch.hpp"

namespace {

using namespace vorlant_products::windowed;
using namespace vorlant_products::windowed_decoder;
using vorlant_base::MapEnvironment;

// Rows without a usable thread setting fit half the processors, rounded down and at least one: 8
// gives 4, 4 gives 2, 3 gives 1. The result is then held to the number of jobs, so 8 processors
// with 2 jobs give 2. An unknown or zero processor count gives 1.
TEST(WindowedParallelism, Table) {
    struct Case {
        const char* threads;  // nullptr: unset
        std::optional<std::size_t> processors;
        std::size_t jobs;
        std::size_t want;
    };
    // A positive whole number in the variable replaces the processor rule, even above the
    // processor count: "6" on 2 processors gives 6. With a count of zero it still gives 1. A zero,
    // a sign alone, a negative, stray characters or a number too large for 64 bits falls back to
    // the rule, so 8 processors give 4. The largest 64-bit value does parse, and the 10 jobs cap
    // it.
    const Case cases[] = {
        {nullptr, 8, 10, 4},        {nullptr, 8, 2, 2},        {nullptr, 8, 0, 1},  // zero jobs count as one
        {nullptr, 3, 10, 1},        {nullptr, 4, 10, 2},       {nullptr, std::nullopt, 10, 1},
        {nullptr, 0, 10, 1},        {"6", 0, 10, 1},           {"6", 2, 10, 6},
        {"+6", 8, 10, 6},           {"1", 8, 10, 1},           {"0", 8, 10, 4},
        {"-2", 8, 10, 4},           {"+", 8, 10, 4},           {"", 8, 10, 4},
        {"3x", 8, 10, 4},           {" 3", 8, 10, 4},          {"99999999999999999999", 8, 10, 4},
        {"18446744073709551615", 8, 10, 10},
    };
    for (const Case& c : cases) {
        MapEnvironment env;
        // The variable is set only for a non-null text, which keeps "unset" and "set but empty" as
        // separate cases.
        if (c.threads) env.set("VORLANT_RENDER_THREADS", c.threads);
        // The 99 is printed only in a failure message, where it marks a row with no processor
        // count.
        EXPECT_EQ(windowed_parallelism(c.jobs, env, c.processors), c.want)
            << (c.threads ? c.threads : "(unset)") << " processors " << c.processors.value_or(99) << " jobs " << c.jobs;
    }
}

// Every point has the same coordinates, as these tests look at values and counts, not at places.
// The coordinate arrays must hold nx * ny entries, the length the field values have too.
vorlant_core::LatLonGrid grid(std::size_t nx, std::size_t ny) {
    vorlant_core::LatLonGrid g;
    g.nx = nx;
    g.ny = ny;
    g.lat.assign(nx * ny, 40.0f);
    g.lon.assign(nx * ny, -100.0f);
    return g;
}

// The four products are chosen so that the second fails, which shows that a blocked product
// neither stops those after it nor disturbs their order.
TEST(WindowedComputePool, OneWorkerRunsEveryProductOnItsOwnThreadInOrder) {
    DecodedHours<HrrrApcpDecode> apcp;
    DecodedHours<HrrrUhDecode> uh;
    DecodedHours<HrrrWind10mMaxDecode> wind;
    DecodedHours<HrrrSurfaceSnapshotDecode> snapshot;
    for (std::uint16_t h = 1; h <= 3; ++h) {
        // The first cell grows with the hour and the others stay fixed, so a sum over the hours (1
        // + 2 + 3) can be told from any single hour.
        apcp.emplace(h, HrrrApcpDecode{{{1, {1.0 * h, 2.0, 3.0, 4.0, 5.0, 6.0}}}});
        uh.emplace(h, HrrrUhDecode{{{1, {10.0 * h, 0, 0, 0, 0, 0}}}});
    }
    // emplace leaves an existing key's value alone, so hour 2 keeps its good decode. If this
    // failure replaced it, the total QPF expected below could not be computed.
    apcp.emplace(2, vorlant_base::fail(std::string("never used: the hour exists")));
    wind.emplace(3, vorlant_base::fail(std::string("hour 3 fetch failed: boom")));
    const std::vector<HrrrWindowedProduct> products{HrrrWindowedProduct::QpfTotal, HrrrWindowedProduct::Wind10m1hMax,
                                                    HrrrWindowedProduct::Uh25km3h, HrrrWindowedProduct::Qpf1h};
    MapEnvironment env{{"VORLANT_RENDER_THREADS", "1"}};
    // The counter runs on across the whole process, so only the difference between two readings
    // says what this call started.
    const auto before = detail::windowed_worker_threads_started();
    const auto out = compute_prepared_windowed_products(products, 3, grid(3, 2), {apcp, uh, wind, snapshot}, env, 8);
    ASSERT_TRUE(out) << out.error().message();
    // One worker limits how many run at once, not how many threads are made: each of the four
    // products has its own, the blocked wind product included.
    EXPECT_EQ(detail::windowed_worker_threads_started() - before, 4u);
    ASSERT_EQ(out->products.size(), 3u);
    EXPECT_EQ(out->products[0].product, HrrrWindowedProduct::QpfTotal);
    EXPECT_EQ(out->products[1].product, HrrrWindowedProduct::Uh25km3h);
    EXPECT_EQ(out->products[2].product, HrrrWindowedProduct::Qpf1h);
    // 1 + 2 + 3 mm over hours 1..3.
    EXPECT_FLOAT_EQ(out->products[0].computed.field.values[0], static_cast<float>(6.0 / 25.4));
    EXPECT_EQ(out->products[0].computed.field.name, "qpf_total");
    EXPECT_EQ(out->products[0].computed.title, "Total QPF");
    // The hourly maxima are 10, 20 and 30, and a three-hour maximum keeps the largest instead of
    // adding them to 60.
    EXPECT_FLOAT_EQ(out->products[1].computed.field.values[0], 30.0f);
    EXPECT_EQ(out->products[1].computed.metadata,
              (HrrrWindowedProductMetadata{"max of native hourly UH maxima across trailing 3 hours", {1, 2, 3}, 3}));
    ASSERT_EQ(out->blockers.size(), 1u);
    // The blocker's reason is the fetch error's own text, passed on unchanged along with the
    // product it stopped.
    EXPECT_EQ(out->blockers[0], (HrrrWindowedBlocker{"hour 3 fetch failed: boom", HrrrWindowedProduct::Wind10m1hMax}));
}

// An empty product list is a success with two empty lists, not an error. The parallelism rule
// counts zero jobs as one, so the unchanged thread counter shows that this minimum does not start
// an idle worker.
TEST(WindowedComputePool, NoProductsStartNoThread) {
    DecodedHours<HrrrApcpDecode> apcp;
    DecodedHours<HrrrUhDecode> uh;
    DecodedHours<HrrrWind10mMaxDecode> wind;
    DecodedHours<HrrrSurfaceSnapshotDecode> snapshot;
    const auto before = detail::windowed_worker_threads_started();
    const auto out = compute_prepared_windowed_products({}, 3, grid(3, 2), {apcp, uh, wind, snapshot});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->products.empty());
    EXPECT_TRUE(out->blockers.empty());
    EXPECT_EQ(detail::windowed_worker_threads_started(), before);
}

TEST(WindowedComputePool, AThrowingWorkerFailsThePoolAndStartsNoFurtherJob) {
    struct Case {
        std::function<void()> thrower;
        std::string text;
    };
    // The four throwers cover the ways a message is recovered: what() of a standard exception, a
    // thrown std::string, a thrown character pointer, and a fixed text for a type that carries no
    // words.
    const Case cases[] = {
        {[] { throw std::runtime_error("disk on fire"); }, "windowed worker panicked: disk on fire"},
        {[] { throw std::string("owned text"); }, "windowed worker panicked: owned text"},
        {[] { throw "static text"; }, "windowed worker panicked: static text"},
        {[] { throw 42; }, "windowed worker panicked: unknown panic"},
    };
    for (const Case& c : cases) {
        std::atomic<int> started{0};
        const auto out = detail::run_windowed_pool<int>(6, 2, [&](std::size_t i) -> vorlant_base::Result<int, ProductsError> {
            // The count goes up before the throw, so the failing job is included in the total. It
            // is atomic because two jobs may run at the same time.
            started.fetch_add(1);
            if (i == 1) c.thrower();
            return static_cast<int>(i);
        });
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(), c.text);
        // Jobs 0 and 1 fill the two slots; joining job 0 lets job 2 start;
        // job 1's failure stops the pool before job 3.
        EXPECT_LE(started.load(), 3);
    }
}

// The minimum is taken cell by cell and a NaN gives way to a number: the first cell is min(3, 2) =
// 2, the second has only 5, and the last has only 1.
TEST(WindowedReductions, MinimumAndCollectionTexts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> a{3.0, nan, nan, 1.0};
    const std::vector<double> b{2.0, 5.0, nan, nan};
    const std::vector<std::span<const double>> fields{a, b};
    const auto min = min_window_fields(2, 2, fields);
    ASSERT_TRUE(min);
    EXPECT_EQ((*min)[0], 2.0);
    EXPECT_EQ((*min)[1], 5.0);
    EXPECT_TRUE(std::isnan((*min)[2]));  // NaN in every field: NaN, not +infinity
    EXPECT_EQ((*min)[3], 1.0);
    // No fields at all is an error, since there is nothing to take a minimum of.
    EXPECT_EQ(min_window_fields(2, 2, {}).error(), "min window requires at least one input field");
    const std::vector<double> short_field{1.0};
    const std::vector<std::span<const double>> mismatched{a, short_field};
    // Each field must have nx * ny values, here 2 * 2 = 4; the second one has a single value and
    // is refused before it could be read past its end.
    EXPECT_EQ(min_window_fields(2, 2, mismatched).error(), "window_field length mismatch: expected 4, got 1");

    DecodedHours<HrrrUhDecode> uh;
    // Hour 1 is present but holds a 3-hour window only, and hour 2 is absent. The two situations
    // have different texts, so a reader can tell a file without the needed field from a file that
    // was not fetched.
    uh.emplace(1, HrrrUhDecode{{{3, {1, 2, 3, 4}}}});
    const std::vector<std::uint16_t> one{1};
    const std::vector<std::uint16_t> two{2};
    EXPECT_EQ(collect_uh_windows(uh, one).error(), "native UH F001 missing 1-hour max field");
    EXPECT_EQ(collect_uh_windows(uh, two).error(), "missing native UH fetch for F002");
    DecodedHours<HrrrWind10mMaxDecode> wind;
    EXPECT_EQ(collect_wind10m_windows(wind, two).error(), "missing native 10 m wind max fetch for F002");
}

// A map of hourly maxima names the product its hours were read as, as the
// QPF maps do: the run max of 10 m wind over GEFS control files is the
// control's ("GEFS Control 10 m Wind Speed (run max)"); hours read as two
// products are not one maximum. Before, the maxima carried no identity and
// their titles named no product.
TEST(WindowedMaxima, NameTheProductTheirHoursWereRead) {
    using P = vorlant_core::FieldIdentity::Product;
    const auto read = [](P product, std::uint16_t member = 0) { return ReadProduct{product, member, 0, 0}; };
    // Hours are numbered from 1 in the order of the list, so two reads stand for F001 and F002,
    // the forecast hour computed below.
    const auto hours = [](std::initializer_list<ReadProduct> reads) {
        DecodedHours<HrrrWind10mMaxDecode> out;
        std::uint16_t h = 1;
        for (const ReadProduct& r : reads) out.emplace(h++, HrrrWind10mMaxDecode{{{1, {1, 2, 3, 4}, r}}});
        return out;
    };
    const DecodedHours<HrrrApcpDecode> apcp;
    const DecodedHours<HrrrSurfaceSnapshotDecode> snapshot;
    struct Case {
        const char* what;
        DecodedHours<HrrrWind10mMaxDecode> wind;
        HrrrWindowedProduct product;
        std::optional<P> named;  // none: refused
    };
    const Case cases[] = {
        {"control, run max", hours({read(P::Control), read(P::Control)}), HrrrWindowedProduct::Wind10mRunMax, P::Control},
        {"mean, one hour", hours({read(P::Mean), read(P::Mean)}), HrrrWindowedProduct::Wind10m1hMax, P::Mean},
        {"deterministic", hours({read(P::Deterministic), read(P::Deterministic)}), HrrrWindowedProduct::Wind10mRunMax,
         P::Deterministic},
        {"control then mean", hours({read(P::Control), read(P::Mean)}), HrrrWindowedProduct::Wind10mRunMax, std::nullopt},
    };
    for (const Case& c : cases) {
        DecodedHours<HrrrUhDecode> uh;
        for (const auto& [h, d] : c.wind) {
            // The UH decodes are built from the very same records as the wind ones, identities
            // included, so each case tests both kinds of maxima without a second table. Every
            // decode here was made from a value, which is why it can be dereferenced unchecked.
            uh.emplace(h, HrrrUhDecode{std::vector<WindowedFieldRecord>((*d).windows.begin(), (*d).windows.end())});
        }
        const WindowedDecodes decodes{apcp, uh, c.wind, snapshot};
        // Each wind product is paired with the UH product of the same window: one hour with one
        // hour, run with run.
        for (const HrrrWindowedProduct product :
             {c.product, c.product == HrrrWindowedProduct::Wind10m1hMax ? HrrrWindowedProduct::Uh25km1h
                                                                         : HrrrWindowedProduct::Uh25kmRunMax}) {
            const auto got = compute_windowed_product(product, 2, grid(2, 2), decodes);
            if (!c.named) {
                // Control at F001 and mean at F002 both fall in the run, so the product is refused
                // outright; it does not take the identity of either hour. The continue keeps the
                // checks below from reading a result that is not there.
                ASSERT_FALSE(got) << c.what;
                EXPECT_NE(got.error().find("were read as different products"), std::string::npos) << got.error();
                continue;
            }
            ASSERT_TRUE(got) << c.what << ": " << got.error();
            ASSERT_TRUE(got->identity) << c.what;
            EXPECT_EQ(got->identity->product, *c.named) << c.what;
        }
    }
}

// There is one colour for each interval between neighbouring levels, hence 81 colours for 82
// levels. The ends agree with even steps of 0.5, as 81 * 0.5 = 40.5. Checking the first and last
// colour also catches a reversed palette.
TEST(WindowedReductions, RangeScaleLevelsAndColours) {
    const DiscreteColorScale scale = temp2m_range_scale();
    ASSERT_EQ(scale.levels.size(), 82u);
    EXPECT_EQ(scale.levels.front(), 0.0);
    EXPECT_EQ(scale.levels.back(), 40.5);
    EXPECT_EQ(scale.colors.size(), 81u);
    EXPECT_EQ(scale.colors.front(), vorlant_render::color::Rgba::from_hex("#0f5575"));
    EXPECT_EQ(scale.colors.back(), vorlant_render::color::Rgba::from_hex("#959391"));
    EXPECT_FALSE(scale.mask_below);
}

// Without a key the hour has no fetch record at all, which is different from a record with an
// empty key.
HrrrWindowedHourFetchInfo fetched_hour(std::uint16_t hour, std::optional<std::string> key) {
    HrrrWindowedHourFetchInfo h;
    h.hour = hour;
    if (key) {
        h.input_fetch.emplace();
        h.input_fetch->fetch_key = *key;
    }
    return h;
}

TEST(WindowedInputFetches, PerProductKeysAndReportFiles) {
    HrrrWindowedBatchReport report;
    // This is a reference into the report, so what is filled in here is also what
    // collect_windowed_input_fetches(report) reads at the end.
    auto& t = report.shared_timing;
    t.geometry_input_fetch.emplace();
    t.geometry_input_fetch->fetch_key = "k12";
    t.geometry_input_fetch->resolved_url = "geometry";
    // Hour 12 planned first, fallback hours 7..11 after it; hour 9 without an
    // identity; hour 10 sharing a key with hour 11.
    t.surface_hour_fetches = {fetched_hour(12, "k12"), fetched_hour(7, "k07"), fetched_hour(8, "k08"),
                              fetched_hour(9, std::nullopt), fetched_hour(10, "k11"), fetched_hour(11, "k11")};
    t.temp_hour_fetches = {fetched_hour(1, "k01"), fetched_hour(2, "k02")};
    t.uh_hour_fetches = {fetched_hour(12, "k12")};

    HrrrWindowedRenderedProduct summed{HrrrWindowedProduct::Qpf6h, "x.png", {}, {"sum", {7, 8, 9, 10, 11, 12}, 6}};
    // Keys follow the order in which the hours were planned, not the order of the hours, so k12
    // leads. Hour 9 has no key and adds nothing, and the k11 shared by hours 10 and 11 is listed
    // once.
    EXPECT_EQ(windowed_product_input_fetch_keys(summed, t), (std::vector<std::string>{"k12", "k07", "k08", "k11"}));
    HrrrWindowedRenderedProduct direct{HrrrWindowedProduct::Qpf6h, "x.png", {}, {"direct", {12}, 6}};
    // The product is the same 6-hour sum, but its metadata names hour 12 alone, so the fallback
    // hours are left out. The hours used decide the keys, not the length of the window.
    EXPECT_EQ(windowed_product_input_fetch_keys(direct, t), (std::vector<std::string>{"k12"}));
    // The list is chosen by the product's input kind.
    HrrrWindowedRenderedProduct snapshot{HrrrWindowedProduct::Temp2m0to24hMax, "x.png", {}, {"", {1, 2, 12}, 24}};
    // Hour 12 is missing from the temperature list and is passed over, though the surface and UH
    // lists both have it.
    EXPECT_EQ(windowed_product_input_fetch_keys(snapshot, t), (std::vector<std::string>{"k01", "k02"}));
    HrrrWindowedRenderedProduct wind{HrrrWindowedProduct::Wind10m1hMax, "x.png", {}, {"", {12}, 1}};
    // No wind hours were recorded, so the result is empty; the hour 12 of another input is not
    // borrowed.
    EXPECT_TRUE(windowed_product_input_fetch_keys(wind, t).empty());

    const auto files = collect_windowed_input_fetches(report);
    std::vector<std::string> keys;
    for (const auto& f : files) keys.push_back(f.fetch_key);
    // Across the whole report each key appears once and in sorted order, although k12 was entered
    // three times: by the geometry, the surface hours and the UH hours.
    EXPECT_EQ(keys, (std::vector<std::string>{"k01", "k02", "k07", "k08", "k11", "k12"}));
    // The geometry's identity came first and is the one kept for its key.
    EXPECT_EQ(files.back().resolved_url, "geometry");
}

}  // namespace
