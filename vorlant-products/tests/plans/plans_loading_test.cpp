// Plan loading end to end: a loopback archive serves HRRR-like surface and
// pressure files that ecCodes wrote, with their .idx inventories, at the
// URLs the catalogue builds for the aws source
// (fixtures/make_loading_fixtures.py). The plan fetches the messages its
// patterns select by byte ranges, decodes both bundles and keeps them in the
// decode caches; the records are compared with ecCodes' reading of the same
// files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "../../src/plans/decode_internal.hpp"
#include "eccodes_reference.hpp"
#include "plans_test_support.hpp"
#include "support/loopback.hpp"
#include "vorlant_io/cached_fetch.hpp"
#include "vorlant_models/urls.hpp"
#include "vorlant_products/plans/pressure_decode.hpp"
#include "vorlant_products/plans/runtime.hpp"

namespace {

using namespace vorlant_products;
using namespace vorlant_products::runtime;
using namespace plans_test;
using B = vorlant_core::CanonicalBundleDescriptor;
using kelvane_test::FixtureServer;
using kelvane_test::TempDir;
using vorlant_core::ModelId;
using vorlant_core::SourceId;

fs::path fixtures() {
    const char* dir = std::getenv("PLANS_LOADING_FIXTURES");
    return dir ? fs::path(dir) : fs::path();
}

vorlant_core::CycleSpec cycle() { return vorlant_core::CycleSpec::make("20240615", 12).value(); }

// A loopback server standing in for every archive.
class Archive {
public:
    Archive() : server_(root_.path()) {
        archives_ = vorlant_models::ArchiveSettings::defaults();
        for (std::string& base : archives_.bases) base = server_.url("");
        context_ = vorlant_io::FetchContext{&archives_, {}};
    }

    // Serves `file` (and its .idx) where the aws source keeps the product's
    // file of the test run; returns the GRIB2 URL's path.
    std::string publish(const std::string& product, const fs::path& file) {
        const auto urls = vorlant_models::resolve_urls({ModelId::Hrrr, cycle(), 6, product}, archives_).value();
        for (const auto& u : urls) {
            if (u.source != SourceId::Aws) continue;
            copy_to(u.grib_url, file);
            EXPECT_TRUE(u.idx_url.has_value());
            copy_to(*u.idx_url, fs::path(file.string() + ".idx"));
            return path_of(u.grib_url);
        }
        ADD_FAILURE() << "no aws URL for " << product;
        return {};
    }

    gridded::ModelFileFetcher fetcher() {
        return [this](const vorlant_io::FetchRequest& r, const fs::path& root, bool use_cache) {
            return vorlant_io::fetch_bytes_with_cache(r, root, use_cache, context_);
        };
    }

    FixtureServer& server() { return server_; }

private:
    std::string path_of(const std::string& url) const { return url.substr(server_.url("").size()); }
    void copy_to(const std::string& url, const fs::path& file) {
        const fs::path target = root_.path() / path_of(url).substr(1);
        fs::create_directories(target.parent_path());
        fs::copy_file(file, target, fs::copy_options::overwrite_existing);
    }

    TempDir root_;
    FixtureServer server_;
    vorlant_models::ArchiveSettings archives_;
    vorlant_io::FetchContext context_;
};

ExecutionPlan pair_plan() {
    planner::ExecutionPlanBuilder b(ModelId::Hrrr, cycle(), 6, SourceId::Aws);
    b.require_with_logical_family({std::nullopt, 6, B::SurfaceAnalysis}, "derived");
    b.require_with_logical_family({std::nullopt, 6, B::PressureAnalysis}, "derived");
    return std::move(b).build();
}

std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
    }
    return out;
}

class PlanLoading : public ::testing::Test {
protected:
    void SetUp() override {
        if (fixtures().empty()) GTEST_SKIP() << "PLANS_LOADING_FIXTURES is not set (run through ctest)";
        sfc_path_ = archive_.publish("sfc", fixtures() / "sfc.grib2");
        prs_path_ = archive_.publish("prs", fixtures() / "prs.grib2");
    }

    Archive archive_;
    std::string sfc_path_, prs_path_;
};

TEST_F(PlanLoading, BothBundlesLoadWithValuesEqualToEccodesAndASecondLoadParsesNothing) {
    TempDir cache;
    const PlanLoadOptions options{cache.path(), std::nullopt, true};
    auto set = load_execution_plan(pair_plan(), options, archive_.fetcher()).value();
    ASSERT_TRUE(set.fetch_errors.empty()) << set.fetch_errors.begin()->second;
    ASSERT_TRUE(set.failures.empty()) << set.failures.begin()->second;
    auto pair = set.require_surface_pressure_pair();
    ASSERT_TRUE(pair) << pair.error();

    // Only the selected messages travelled: ranged requests, fewer bytes
    // than the files hold.
    for (const auto& [key, fetched] : set.fetched) {
        EXPECT_FALSE(fetched.file.fetched.cache_hit);
        EXPECT_LT(fetched.file.bytes().size(), fs::file_size(fixtures() / (key.product + ".grib2"))) << key.product;
    }
    bool ranged = false;
    for (const auto& r : archive_.server().requests()) ranged |= r.range.has_value();
    EXPECT_TRUE(ranged);

    const Reference sfc = read_with_eccodes(fixtures() / "sfc.grib2", true);
    const SurfaceFields& s = pair->surface->value;
    EXPECT_FALSE(pair->surface->from_cache);
    EXPECT_EQ(s.nx, 240u);
    EXPECT_EQ(s.ny, 160u);
    expect_coordinates(s.lat, s.lon, sfc);
    const auto at = [&](const Reference& r, Key k) { return r.values.at(k); };
    expect_values(s.psfc_pa, at(sfc, {0, 3, 0, 1, 0}), "surface pressure");
    expect_values(s.orography_m, at(sfc, {0, 3, 5, 1, 0}), "terrain");
    expect_values(s.t2_k, at(sfc, {0, 0, 0, 103, 2}), "2 m temperature");
    expect_values(s.q2_kgkg, mixing_ratio(at(sfc, {0, 1, 0, 103, 2})), "2 m mixing ratio");
    expect_values(s.u10_ms, at(sfc, {0, 2, 2, 103, 10}), "10 m u");
    expect_values(s.v10_ms, at(sfc, {0, 2, 3, 103, 10}), "10 m v");
    // The native CAPE the heavy lane's ratio divides by travels with the
    // surface fields (it was left on the server before).
    ASSERT_TRUE(s.native_sbcape_jkg.has_value());
    expect_values(*s.native_sbcape_jkg, at(sfc, {0, 7, 6, 1, 0}), "surface CAPE");

    const Reference prs = read_with_eccodes(fixtures() / "prs.grib2", false);
    const PressureFields& p = pair->pressure->value;
    EXPECT_FALSE(pair->pressure->from_cache);
    EXPECT_EQ(p.levels_hpa, (std::vector<double>{1000, 925, 850, 700, 500}));
    const auto volume = [&](long category, long number, auto convert) {
        std::vector<double> out;
        for (long level : {100000L, 92500L, 85000L, 70000L, 50000L}) {
            for (double x : prs.values.at({0, category, number, 100, level})) out.push_back(convert(x));
        }
        return out;
    };
    const auto same = [](double x) { return x; };
    expect_values(p.temperature_c_3d, volume(0, 0, [](double k) { return k - 273.15; }), "temperature");
    expect_values(p.qvapor_kgkg_3d, mixing_ratio(volume(1, 0, same)), "mixing ratio");
    expect_values(p.u_ms_3d, volume(2, 2, same), "u");
    expect_values(p.v_ms_3d, volume(2, 3, same), "v");
    expect_values(p.gh_m_3d, volume(3, 5, same), "height");
    ASSERT_TRUE(p.omega_pa_s_3d.has_value());
    expect_values(*p.omega_pa_s_3d, volume(2, 8, same), "vertical velocity");

    // The second load: both fetches from the fetch cache, both records from
    // the decode caches (the surface file parsed once for its grid's 64-bit
    // points, nothing unpacked) and nothing asked of the server.
    const std::size_t requests = archive_.server().requests().size();
    const auto parses = vorlant_io::grib2_parse_count();
    auto again = load_execution_plan(pair_plan(), options, archive_.fetcher()).value();
    EXPECT_EQ(vorlant_io::grib2_parse_count(), parses + 1);
    EXPECT_EQ(archive_.server().requests().size(), requests);
    for (const auto& [key, fetched] : again.fetched) EXPECT_TRUE(fetched.file.fetched.cache_hit) << key.product;
    ASSERT_EQ(again.surface.size(), 1u);
    ASSERT_EQ(again.pressure.size(), 1u);
    EXPECT_TRUE(again.surface.begin()->second.from_cache);
    EXPECT_TRUE(again.pressure.begin()->second.from_cache);
    const SurfaceFields& s2 = again.surface.begin()->second.value;
    const PressureFields& p2 = again.pressure.begin()->second.value;
    EXPECT_TRUE(same_bits(s2.t2_k, s.t2_k) && same_bits(s2.lat, s.lat) && same_bits(s2.q2_kgkg, s.q2_kgkg));
    EXPECT_TRUE(same_bits(p2.temperature_c_3d, p.temperature_c_3d) && same_bits(p2.gh_m_3d, p.gh_m_3d));
    EXPECT_EQ(s2.native_projection, s.native_projection);
    EXPECT_EQ(p2.levels_hpa, p.levels_hpa);
}

// A pressure file holding relative humidity and no specific humidity: HRRR's
// pressure file was fetched for SPFH alone, so its record was refused
// ("missing pressure-level specific humidity/dewpoint/RH field for
// thermodynamics") where the record falls back on RH. The ranged fetch now
// holds exactly the isobaric messages the record reads (not the 2 m
// temperature, terrain height and 10/80 m winds that "TMP", "HGT", "UGRD"
// took) and gives the record the whole file gives.
TEST_F(PlanLoading, APressureFileWithRelativeHumidityAndNoSpecificHumidityLoads) {
    const fs::path file = fixtures() / "prs_rh.grib2";
    archive_.publish("prs", file);
    TempDir cache;
    auto set = load_execution_plan(pair_plan(), {cache.path(), std::nullopt, true}, archive_.fetcher()).value();
    ASSERT_TRUE(set.fetch_errors.empty()) << set.fetch_errors.begin()->second;
    ASSERT_TRUE(set.failures.empty()) << set.failures.begin()->second;
    auto pair = set.require_surface_pressure_pair();
    ASSERT_TRUE(pair) << pair.error();

    // The bytes of the isobaric messages of what the record reads, by the
    // offsets ecCodes gave the inventory.
    std::ifstream idx(fs::path(file.string() + ".idx"));
    std::vector<std::pair<std::uint64_t, std::string>> lines;
    for (std::string line; std::getline(idx, line);) {
        const auto second = line.find(':') + 1;
        const auto third = line.find(':', second);
        lines.emplace_back(std::stoull(line.substr(second, third - second)), line);
    }
    std::uint64_t read_bytes_of_record = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::uint64_t end = i + 1 < lines.size() ? lines[i + 1].first : fs::file_size(file);
        if (lines[i].second.find(" mb:") != std::string::npos && lines[i].second.find(":TKE:") == std::string::npos) {
            read_bytes_of_record += end - lines[i].first;
        }
    }
    bool found = false;
    for (const auto& [key, fetched] : set.fetched) {
        if (key.product != "prs") continue;
        found = true;
        EXPECT_EQ(fetched.file.bytes().size(), read_bytes_of_record);
    }
    EXPECT_TRUE(found);

    const PressureFields& p = pair->pressure->value;
    const auto whole = gridded::decode_pressure(ModelId::Hrrr, read_bytes(file), vorlant_io::ReadAt::of(cycle(), 6),
                                                std::nullopt, gridded::pressure_wind_frame_of(pair->surface->value));
    ASSERT_TRUE(whole) << whole.error().message();
    const PressureFields& w = whole->first;
    EXPECT_EQ(p.levels_hpa, (std::vector<double>{1000, 925, 850, 700, 500}));
    EXPECT_EQ(p.levels_hpa, w.levels_hpa);
    EXPECT_TRUE(same_bits(p.qvapor_kgkg_3d, w.qvapor_kgkg_3d));
    EXPECT_TRUE(same_bits(p.temperature_c_3d, w.temperature_c_3d));
    EXPECT_TRUE(same_bits(p.gh_m_3d, w.gh_m_3d));
    EXPECT_TRUE(same_bits(p.u_ms_3d, w.u_ms_3d) && same_bits(p.v_ms_3d, w.v_ms_3d));
    ASSERT_TRUE(p.omega_pa_s_3d.has_value() && w.omega_pa_s_3d.has_value());
    EXPECT_TRUE(same_bits(*p.omega_pa_s_3d, *w.omega_pa_s_3d));
}

TEST_F(PlanLoading, AFailedPressureFetchIsTheBundlesFailureAndThePairSaysSo) {
    archive_.server().script(R"({")" + prs_path_ + R"(": ["status:404"], ")" + prs_path_ +
                             R"(.idx": ["status:404"]})");
    TempDir cache;
    auto set = load_execution_plan(pair_plan(), {cache.path(), std::nullopt, true}, archive_.fetcher()).value();
    EXPECT_EQ(set.fetched.size(), 1u);
    ASSERT_EQ(set.fetch_errors.size(), 1u);
    const std::string& fetch_error = set.fetch_errors.begin()->second;
    EXPECT_EQ(set.fetch_errors.begin()->first.product, "prs");
    EXPECT_NE(fetch_error.find("all sources failed for hrrr f006"), std::string::npos) << fetch_error;
    EXPECT_EQ(set.surface.size(), 1u);
    ASSERT_EQ(set.failures.size(), 1u);
    EXPECT_EQ(set.failures.begin()->second, fetch_error);
    EXPECT_EQ(set.require_surface_pressure_pair().error(),
              "surface bundle missing decoded payload (fetched=true, decoded=true, fetch_key=sfc); "
              "pressure bundle failed: " + fetch_error);
}

TEST_F(PlanLoading, WithoutTheCacheNoFileIsWritten) {
    TempDir cache;
    auto set = load_execution_plan(pair_plan(), {cache.path(), std::nullopt, false}, archive_.fetcher()).value();
    EXPECT_TRUE(set.failures.empty());
    ASSERT_TRUE(set.require_surface_pressure_pair());
    EXPECT_EQ(files_below(cache.path()), std::vector<std::string>{});
    EXPECT_FALSE(set.surface.begin()->second.from_cache);
    EXPECT_FALSE(set.pressure.begin()->second.from_cache);
    EXPECT_TRUE(set.surface.begin()->second.cache_path.string().starts_with(cache.path().string()));
}

TEST_F(PlanLoading, ProductTextsReachURLsAndPathsOnlyThroughTheCatalogueAndTheFetchCache) {
    // The HRRR catalogue names the surface file for any product word it does
    // not know; the fetch cache sanitises every path component. A product
    // text never becomes a URL or a path of its own.
    TempDir cache;
    planner::ExecutionPlanBuilder b(ModelId::Hrrr, cycle(), 6, SourceId::Aws);
    for (const char* product : {"../../../../tmp/x", "sfc?x=1", "sfc\r\nHost: elsewhere", "/etc/passwd"}) {
        b.require_with_logical_family({std::string(product), 6, B::SurfaceAnalysis}, "direct");
    }
    auto set = load_execution_plan(std::move(b).build(), {cache.path(), std::nullopt, true}, archive_.fetcher()).value();
    EXPECT_EQ(set.fetched.size() + set.fetch_errors.size(), 4u);
    for (const auto& r : archive_.server().requests()) {
        EXPECT_TRUE(r.path == sfc_path_ || r.path == sfc_path_ + ".idx") << r.path;
    }
    for (const auto& [id, record] : set.surface) {
        EXPECT_TRUE(record.cache_path.string().starts_with(cache.path().string())) << record.cache_path;
        for (const auto& part : record.cache_path.lexically_relative(cache.path())) EXPECT_NE(part, "..");
    }
    for (const std::string& f : files_below(cache.path())) {
        EXPECT_EQ(f.find(".."), std::string::npos) << f;
        EXPECT_EQ(f.find('?'), std::string::npos) << f;
        EXPECT_EQ(f.find('\n'), std::string::npos) << f;
    }
}

}  // namespace
