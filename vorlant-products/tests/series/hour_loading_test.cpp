// Loading one hour: the run-total precipitation window on files that hold two
// windows in either order, and load_hour_fields against a loopback archive
// (fetch records, the decoded-field cache, missing messages, refused hours).

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "point_extraction.hpp"
#include "vorlant_io/field_loader.hpp"
#include "series_test_support.hpp"
#include "vorlant_products/series/hour_loading.hpp"
#include "vorlant_products/series/variables.hpp"

namespace {

using namespace vorlant_products::point_timeseries;
using namespace series_test;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using vorlant_core::VerticalSelector;

// Both accumulation windows of a file answer to this one selector, so which of them comes back is
// the loader's choice. The RunTotalWindow tests compare that choice between the two lanes.
const FieldSelector kPrecip{CanonicalField::TotalPrecipitation, VerticalSelector::surface(), {}};

// The file is read as text and copied byte by byte into unsigned values, the form both extraction
// lanes take.
std::vector<std::uint8_t> bytes_of(const fs::path& p) {
    const std::string s = kelvane_test::read_file(p);
    return {s.begin(), s.end()};
}

// A template because it reads both the point series' extraction and Plain, which share only the
// shape of their fields. With no match it records a test failure but doesn't stop the test, and
// the caller gets an empty vector.
template <class Extraction>
std::vector<float> precipitation(const Extraction& e) {
    for (const auto& f : e.fields) {
        if (f.selector == kPrecip) return f.values;
    }
    ADD_FAILURE() << "no precipitation field";
    return {};
}

// The selectors' fields as the direct lane loads them (each wind in the frame
// its file states), and the selectors refused.
struct Plain {
    std::vector<vorlant_core::SelectedField2D> fields;
    std::vector<FieldSelector> missing;
};

// Turns each selector into a want in the stated wind frame and loads them all in one call. A
// refused selector isn't an error here: it ends up in missing. Only a load that fails as a whole
// gives nullopt, after recording its message as a test failure.
std::optional<Plain> load_plain(ModelId model, std::span<const std::uint8_t> bytes,
                                const std::vector<FieldSelector>& selectors) {
    std::vector<vorlant_io::FieldWant> wants;
    for (const FieldSelector& s : selectors) wants.push_back(vorlant_io::FieldWant::of(s, vorlant_io::WindFrame::Stated));
    auto loaded = vorlant_io::load_fields_from_bytes<float>(model, bytes, std::nullopt, wants, vorlant_io::ReadAt{});
    if (!loaded) {
        ADD_FAILURE() << loaded.error().message();
        return std::nullopt;
    }
    Plain out;
    for (vorlant_io::LoadedField& f : loaded->fields) out.fields.push_back(*vorlant_io::selected_field(std::move(f)));
    for (const vorlant_io::RefusedWant& r : loaded->refused) out.missing.push_back(*r.want.selector());
    return out;
}

// The point series' choice and the direct lane's, at the wettest point.
std::pair<double, double> ours_and_plain(ModelId model, const fs::path& file) {
    const auto bytes = bytes_of(file);
    const std::vector<FieldSelector> selectors{kPrecip};
    const auto ours = extract_point_fields(model, bytes, std::nullopt, selectors, vorlant_io::ReadAt{});
    const auto plain = load_plain(model, bytes, selectors);
    EXPECT_TRUE(ours && plain);
    const auto a = precipitation(*ours);
    const auto b = precipitation(*plain);
    // The index comes from our values and is used on both lanes, so the pair compares the same
    // grid point. At a dry point both windows would read zero and the comparison would show
    // nothing.
    const auto wettest = std::max_element(a.begin(), a.end()) - a.begin();
    return {a[wettest], b[wettest]};
}

TEST(RunTotalWindow, TakenWhicheverComesFirst) {
    REQUIRE_POINT_FIXTURES();
    // HRRR-like: 0-h holds h times the (h-1)-h bucket. Hour 6 lists the run
    // total first, hour 7 the bucket first. Before, the point series dropped
    // the bucket itself while the extraction of every other lane took the
    // first; both take the run total now.
    const auto [ours6, plain6] = ours_and_plain(ModelId::Hrrr, hrrr_file(6));
    // Equality alone would also hold for two zeros, so the amount must be positive.
    EXPECT_GT(ours6, 0.0);
    EXPECT_EQ(ours6, plain6);
    const auto [ours7, plain7] = ours_and_plain(ModelId::Hrrr, hrrr_file(7));
    EXPECT_EQ(ours7, plain7);
    // With a rate r an hour, the totals are 6r and 7r and both quotients are r. Had hour 7 given
    // its one-hour bucket, the left side would be r/7, far outside the tolerance of 0.006r.
    EXPECT_NEAR(ours7 / 7.0, ours6 / 6.0, 1e-3 * ours6);  // the run totals of one rate
    // GFS hours from the python-grib-doc file: 0-h is (h - 100) buckets.
    const auto [ours122, plain122] = ours_and_plain(ModelId::Gfs, gfs_file(122));
    EXPECT_EQ(ours122, plain122);
    const auto [ours123, plain123] = ours_and_plain(ModelId::Gfs, gfs_file(123));
    EXPECT_EQ(ours123, plain123);
    // Hours 122 and 123 hold 22 and 23 buckets, so dividing by those counts must give the same
    // bucket amount.
    EXPECT_NEAR(ours123 / 23.0, ours122 / 22.0, 1e-3 * ours122);
}

TEST(RunTotalWindow, ALoneWindowIsKeptWhereverItStarts) {
    // The python-grib-doc file holds only the 114-120 bucket.
    const auto [ours, plain] =
        ours_and_plain(ModelId::Gfs, "/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2");
    // This window starts at hour 114, not at 0. A rule that accepted only windows from the run's
    // start would leave no precipitation field at all.
    EXPECT_GT(ours, 0.0);
    EXPECT_EQ(ours, plain);
}

TEST(RunTotalWindow, OtherSelectorsAreChosenAsTheExtractionChoosesThem) {
    REQUIRE_POINT_FIXTURES();
    const auto bytes = bytes_of(hrrr_file(7));
    const auto all = all_point_variables();
    const auto selectors = selectors_for_variables({all.begin(), all.end()});
    const auto ours = extract_point_fields(ModelId::Hrrr, bytes, std::nullopt, selectors, vorlant_io::ReadAt{});
    const auto plain = load_plain(ModelId::Hrrr, bytes, selectors);
    ASSERT_TRUE(ours && plain);
    // The loop below indexes both lists with one counter, so a difference in length must end the
    // test first.
    ASSERT_EQ(ours->fields.size(), plain->fields.size());
    EXPECT_EQ(ours->missing, plain->missing);  // hour 7 has no gust
    for (std::size_t i = 0; i < ours->fields.size(); ++i) {
        // The precipitation window is compared in the tests above; here the remaining fields must
        // match value for value.
        if (ours->fields[i].selector == kPrecip) continue;
        EXPECT_EQ(ours->fields[i].values, plain->fields[i].values) << ours->fields[i].selector.key();
        // Our field holds its grid through a pointer and the plain field holds it directly, so the
        // contents are compared.
        EXPECT_EQ(*ours->fields[i].grid, plain->fields[i].grid);
    }
}

// Each test gets a fresh fixture with its own archive, which serves only HRRR hours 6 and 7. The
// tests rely on hour 5 being absent.
class HourLoading : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_POINT_FIXTURES();
        archive_ = std::make_unique<LoopbackArchive>();
        for (const int h : {6, 7}) archive_->serve_hrrr(h);
    }

    // Loads one hour of a fixed run with every selector. The product goes into both the run and
    // the call, so the two can't disagree.
    Result<LoadedHourFields, ProductsError> load(std::uint16_t hour, bool use_cache, ModelId model = ModelId::Hrrr,
                                                 std::string product = "sfc") {
        const PointTimeseriesRun run{model, "20240501", 12, SourceId::Aws, product};
        return load_hour_fields(run, hour, product, selectors_, archive_->cache(), use_cache, archive_->context());
    }

    // Selectors for all the point variables, built once per fixture. Their order matters: the
    // cache test expects cached fields back in exactly this sequence.
    std::vector<FieldSelector> selectors_ = [] {
        const auto all = all_point_variables();
        return selectors_for_variables({all.begin(), all.end()});
    }();
    std::unique_ptr<LoopbackArchive> archive_;
};

// Counts the regular files that have a "loaded" directory in their path. The error-code overloads
// make a directory that doesn't exist count as 0 instead of throwing.
std::size_t field_files_below(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file() && it->path().string().find("/loaded/") != std::string::npos) ++n;
    }
    return n;
}

TEST_F(HourLoading, WithoutTheCacheEverySelectorIsExtracted) {
    // The decode counter runs on across loads, so tests take its value beforehand and check the
    // difference.
    const auto decodes = point_grib_decode_count();
    const auto hour = load(6, false);
    ASSERT_TRUE(hour) << hour.error().message();
    EXPECT_EQ(hour->fetch.selected_field_cache_hits, 0u);
    // With the cache off, every selector still counts as a miss.
    EXPECT_EQ(hour->fetch.selected_field_cache_misses, selectors_.size());
    EXPECT_EQ(hour->fields.size(), selectors_.size());
    EXPECT_TRUE(hour->missing.empty());
    // One decode serves all selectors of the hour, not one decode per selector.
    EXPECT_EQ(point_grib_decode_count(), decodes + 1);
    EXPECT_EQ(field_files_below(archive_->cache()), 0u);
    EXPECT_EQ(hour->fetch.forecast_hour, 6);
    EXPECT_EQ(hour->fetch.product, "sfc");
    EXPECT_EQ(hour->fetch.resolved_source, SourceId::Aws);
    EXPECT_EQ(hour->fetch.resolved_url, archive_->server().url(fmt::format("/{}", hrrr_path(6))));
    EXPECT_FALSE(hour->fetch.fetch_cache_hit);
}

TEST_F(HourLoading, ASecondLoadIsServedByBothCachesWithoutDecoding) {
    const auto first = load(6, true);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->fetch.selected_field_cache_misses, selectors_.size());
    EXPECT_EQ(field_files_below(archive_->cache()), selectors_.size() + 1);  // the fields and their one grid

    // Taken after the first load, so that only decodes made by the second can change it.
    const auto decodes = point_grib_decode_count();
    const auto second = load(6, true);
    ASSERT_TRUE(second);
    EXPECT_EQ(point_grib_decode_count(), decodes);
    EXPECT_TRUE(second->fetch.fetch_cache_hit);
    EXPECT_EQ(second->fetch.selected_field_cache_hits, selectors_.size());
    EXPECT_EQ(second->fetch.selected_field_cache_misses, 0u);
    EXPECT_EQ(second->fetch.bytes_len, first->fetch.bytes_len);
    // Cached fields come back in selector order, with the values extracted.
    ASSERT_EQ(second->fields.size(), first->fields.size());
    for (std::size_t i = 0; i < selectors_.size(); ++i) {
        EXPECT_EQ(second->fields[i].selector, selectors_[i]);
        // The first load's fields are looked up by selector, so the test doesn't depend on the
        // order in which extraction returns them.
        const auto same = std::find_if(first->fields.begin(), first->fields.end(),
                                       [&](const auto& f) { return f.selector == selectors_[i]; });
        ASSERT_NE(same, first->fields.end());
        EXPECT_EQ(second->fields[i].values, same->values);
    }
    // The fields of the hour hold one grid, extracted or read back.
    for (const auto* hour : {&*first, &*second}) {
        // Compares addresses, not contents: the fields of one hour must share a single grid
        // object.
        for (const auto& f : hour->fields) EXPECT_EQ(f.grid.get(), hour->fields.front().grid.get());
    }
    EXPECT_EQ(*second->fields.front().grid, *first->fields.front().grid);
}

TEST_F(HourLoading, AMissingMessageIsNamedWithItsSelector) {
    const auto hour = load(7, false);
    ASSERT_TRUE(hour);
    const FieldSelector gust{vorlant_core::CanonicalField::WindGust, vorlant_core::VerticalSelector::height_above_ground(10),
                             {}};
    // A message the file lacks doesn't fail the hour. The load succeeds with one field fewer, and
    // the selector is listed with its reason.
    EXPECT_EQ(hour->missing, (std::vector<MissingSelector>{{gust, "missing GRIB message for selector wind_gust_10m_agl"}}));
    EXPECT_EQ(hour->fields.size(), selectors_.size() - 1);
}

TEST_F(HourLoading, RefusedAndUnservedHoursFailTheHour) {
    const auto beyond = load(1000, false);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message(), "invalid forecast hour 1000");
    // The hour is refused before anything is fetched, so the server's log stays empty.
    EXPECT_TRUE(archive_->server().requests().empty());
    // The local archive's leads go to 43848.
    const auto aifs_last = load(43848, false, ModelId::Aifs, "oper");
    ASSERT_FALSE(aifs_last);
    // Hour 43848 passes the range check and fails for another reason, so only the range message is
    // ruled out. One hour more, below, gets that message.
    EXPECT_NE(aifs_last.error().message(), "invalid forecast hour 43848");
    EXPECT_EQ(load(43849, false, ModelId::Aifs, "oper").error().message(), "invalid forecast hour 43849");

    // Hour 5 is a valid lead that the archive doesn't serve, so the failure comes from the fetch
    // and its message must carry the server's status.
    const auto absent = load(5, false);
    ASSERT_FALSE(absent);
    EXPECT_NE(absent.error().message().find("404"), std::string::npos) << absent.error().message();
}

}  // namespace
