/*
 * Checks how a model run request (model, cycle, lead hour, product) becomes download URLs, and how
 * environment settings redirect them. The tests build requests with one local helper and pass them
 * either to build_grib_url, which answers for one named source, or to resolve_urls, which returns
 * a ranked list of candidates. Both return a value or an error, so the tests check which one they
 * hold before reading it. The expected texts are exact, error messages included, so rewording a
 * message or changing the order of two checks in the library fails here. The last tests swap the
 * archive bases through ArchiveSettings and look at the URLs and at the notes on settings that a
 * request left unused.
 */
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorlant_models/catalog.hpp"
#include "vorlant_models/token.hpp"
#include "vorlant_models/urls.hpp"

using namespace vorlant_models;
using vorlant_core::CycleSpec;
using M = ModelId;
using S = SourceId;

namespace {

// Fills the cycle directly, without checking it, which lets later tests hand over a seven-digit
// date or hour 99. The casts narrow hour to 8 bits and fh to 16, so test values must stay below
// 256 and 65536; the largest lead used here, 43848, fits.
ModelRunRequest request(ModelId model, std::string product, unsigned hour = 6, unsigned fh = 3,
                        std::string date = "20240115") {
    return ModelRunRequest{model, CycleSpec{std::move(date), static_cast<std::uint8_t>(hour)},
                           static_cast<std::uint16_t>(fh), std::move(product)};
}

}  // namespace

TEST(ResolveUrls, BestSourceFirstWithInventoriesWhereTheSourcePublishesThem) {
    // With the helper's defaults this is the 06z run of 20240115 at lead 3, which is where t06z
    // and f03 in the expected URL come from.
    const auto urls = resolve_urls(request(M::Hrrr, "sfc"), ArchiveSettings::defaults());
    ASSERT_TRUE(urls) << urls.error().message();
    // Stops the test on a wrong size, because the loop below indexes four entries without a
    // further bound check.
    ASSERT_EQ(urls->size(), 4u);
    const S order[] = {S::Nomads, S::Aws, S::Google, S::Azure};
    for (std::size_t i = 0; i < 4; ++i) {
        const ResolvedUrl& u = (*urls)[i];
        EXPECT_EQ(u.source, order[i]);
        if (u.source == S::Azure) {
            EXPECT_FALSE(u.idx_url);
        } else {
            // ASSERT rather than EXPECT, since the next line dereferences the optional.
            ASSERT_TRUE(u.idx_url);
            EXPECT_EQ(*u.idx_url, u.grib_url + ".idx");
        }
    }
    EXPECT_EQ((*urls)[0].grib_url,
              "https://nomads.ncep.noaa.gov/pub/data/nccf/com/hrrr/prod/hrrr.20240115/conus/hrrr.t06z.wrfsfcf03.grib2");
}

// For gfs, gdas, gefs, rap and nam a refused product or hour is reported
// whatever the source; the other builders look at the source first.
TEST(BuildGribUrl, WhichCheckComesFirst) {
    // One row is one call with a single source; the cycle is 06z for all rows, which matters
    // because the permitted lead hours depend on it.
    struct Case {
        ModelId model;
        SourceId source;
        std::string product;
        unsigned fh;
        std::string_view expected;  // a URL prefix, or "error: " and the message
    };
    const Case cases[] = {
        {M::Gfs, S::Azure, "grib", 3, "error: unsupported product 'grib' for model 'gfs'"},
        {M::Gfs, S::Azure, "pgrb2.0p25", 3, "unsupported://azure/gfs"},
        // An hour a run does not have is refused by the catalogue's rule in
        // its words, as every lane refuses it (run_hour_refusal). Before, the
        // URL builders said it in their own: GEFS f243 "expected every 3
        // hours through f384", wrong on its face past f240.
        {M::Gdas, S::Google, "pgrb2.0p25", 10,
         "error: unsupported forecast hour '10' for model 'gdas' cycle '06z': gdas 06z runs have forecast hours f000 "
         "to f009 every hour"},
        {M::Gefs, S::Ecmwf, "pgrb2ap5", 243,
         "error: unsupported forecast hour '243' for model 'gefs' cycle '06z': gefs 06z runs have forecast hours f000 "
         "to f240 every 3 hours, then to f384 every 6 hours"},
        {M::Rap, S::Ncei, "awp130pgrb", 22, "error: unsupported forecast hour '22' for model 'rap' cycle '06z': rap "
                                            "06z runs have forecast hours f000 to f021 every hour"},
        {M::Nam, S::Google, "grib", 3, "error: unsupported product 'grib' for model 'nam'"},
        {M::Aigfs, S::Aws, "grib", 3, "unsupported://aws/aigfs"},
        {M::EcmwfOpenData, S::Aws, "oper", 7, "unsupported://aws/ecmwf-open-data"},
        {M::Href, S::Aws, "sprd", 0, "unsupported://aws/href"},
        {M::RrfsA, S::Nomads, "grib", 3, "unsupported://nomads/rrfs-a"},
        {M::WrfGdex, S::Aws, "x", 3, "unsupported://aws/wrf"},
        {M::Aifs, S::AifsInference, "anything at all", 43848, "aifs-inference://aifs/20240115T06Z/lead43848.nc"},
        {M::Aifs, S::Ecmwf, "oper", 150,
         "error: unsupported forecast hour '150' for model 'aifs' cycle '06z': AIFS-Single open data follows the "
         "ECMWF open-data step cadence; use aifs-inference for experimental multi-year AIFS NetCDF runs"},
    };
    for (const Case& c : cases) {
        const auto url = build_grib_url(c.source, request(c.model, c.product, 6, c.fh), ArchiveSettings::defaults());
        // Folds both outcomes into one string, so that a row expecting a URL also fails with a
        // readable text when it gets an error, and the other way round.
        EXPECT_EQ(url ? *url : "error: " + url.error().message(), c.expected) << c.model.slug() << " " << c.source.slug();
    }
}

// Pins which spelling of the product an error quotes. Normalising trims, lowers the case and turns
// '.' and '-' into '_', so " Grib.2-X " is reported as grib_2_x. The wrf model quotes the request
// unchanged, with its spaces and capitals.
TEST(ResolveUrls, ErrorsCarryTheNormalisedTokenExceptWhereTheRequestTextIsKept) {
    struct Case {
        ModelId model;
        std::string product;
        std::string_view message;
    };
    // An empty product is an error for aigfs, although nbm accepts one and falls back to its core
    // file (see ProductWordParts). The wrf row d12345 has five digits where the accepted d123456
    // has six.
    const Case cases[] = {
        {M::Gfs, " Grib.2-X ", "unsupported product 'grib_2_x' for model 'gfs'"},
        {M::RrfsFireWx, "PRS", "unsupported product 'prs' for model 'rrfs-firewx'"},
        {M::Refs, "FFRI-Hawaii", "unsupported product 'ffri_hawaii' for model 'refs'"},
        {M::Refs, "conus", "unsupported product 'conus' for model 'refs'"},
        {M::Aigfs, "", "unsupported product '' for model 'aigfs'"},
        {M::WrfGdex, "d12345", "unsupported product 'd12345' for model 'wrf'"},
        {M::WrfGdex, " D612005-Hist9D ", "unsupported product ' D612005-Hist9D ' for model 'wrf'"},
    };
    for (const Case& c : cases) {
        const auto urls = resolve_urls(request(c.model, c.product), ArchiveSettings::defaults());
        // The error may be read only when there is no value, so a request that resolves by mistake
        // has to stop the test here.
        ASSERT_FALSE(urls) << c.product;
        EXPECT_EQ(urls.error().message(), c.message);
    }
}

// Words of the request that reach the URL as typed (the hiresw core, the sref
// member and grid) must be plain path words; nothing a request types may add a
// query, a fragment, an escape, a path step or a line break to any URL.
TEST(BuildGribUrl, ProductWordsCannotChangeWhatTheUrlNames) {
    // Covers a query, a fragment, percent escapes, path steps, control characters, non-ASCII
    // letters and separators, spaces and empty words. Several start with a valid core or member
    // name, so that they get past the first word and test the later ones.
    const std::string hostile[] = {
        "arw?x=1/conus", "arw#top",       "arw%2F..%2Fetc", "arw/../../etc", "arw\t/conus", "arw\r\nHost: x",
        "arw\x01",       "arw\u00e9/ak",  "arw\u2028",      "p1?x",          "arw/p1#f",    "arw/ctl/pgrb132?",
        "nmb/n2%00",     "ensprod/pgrb2\x7f/mean", "spread/pgrb%41", "a b c", "..", "/", "",
    };
    // Works byte by byte. The bytes of a non-ASCII UTF-8 character lie outside each of these
    // ranges whether char is signed or not, so they fail. The colon is permitted because the
    // scheme needs it, and '%' is left out, so any escape fails.
    const auto safe = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '/' || c == ':';
    };
    // Tries each hostile word with every pair of model and source. Cycle 0 and lead 6 are used so
    // that many models accept the run and the product word is what decides.
    for (ModelId m : ModelId::all()) {
        for (const std::string& product : hostile) {
            for (SourceId s : SourceId::all()) {
                const auto url = build_grib_url(s, request(m, product, 0, 6), ArchiveSettings::defaults());
                // A refusal is a good outcome here; only a URL that was really built has to pass
                // the three checks below.
                if (!url) continue;
                const std::string_view text = *url;
                EXPECT_TRUE(std::all_of(text.begin(), text.end(), safe)) << m.slug() << " " << product << " -> " << text;
                // Needed beside the character check, which lets single dots and slashes through
                // and so would accept a step up the path.
                EXPECT_EQ(text.find(".."), std::string_view::npos) << text;
                // Starts the search just after the scheme's own "//". A second one would mean that
                // an empty word was put into the path.
                EXPECT_EQ(text.find("//", text.find("://") + 3), std::string_view::npos) << text;
            }
        }
    }
    // The refusal names the word as normalised, so the user sees what was checked.
    const auto hiresw = resolve_urls(request(M::Hiresw, "ARW?x=1/conus"), ArchiveSettings::defaults());
    ASSERT_FALSE(hiresw);
    // Lowering the case changed ARW to arw but left '?' and '=' in place, so the message shows the
    // text that failed the check.
    EXPECT_EQ(hiresw.error().message(), "unsupported product 'arw?x=1/conus' for model 'hiresw'");
    EXPECT_TRUE(resolve_urls(request(M::Hiresw, "nmmb/pr"), ArchiveSettings::defaults()));
    // An empty word has no bad character, yet it must be refused, as it would leave two slashes in
    // a row in the path.
    EXPECT_FALSE(is_safe_path_word(""));
    EXPECT_TRUE(is_safe_path_word("arw_2p5km"));
}

// Follows product words into file names: which word picks the core, domain, grid, member or
// statistic, and what stands in for a word that is missing or not recognised.
TEST(BuildGribUrl, ProductWordParts) {
    struct Case {
        ModelId model;
        std::string product;
        unsigned hour;
        std::string_view path_end;
    };
    // Rows to watch when changing a parser: "arw_mem2" has no domain and gets conus, giving
    // conusmem2 under the 5 km core. "nmb" alone gets grid pgrb132 and member ctl, while
    // "pgrb221/p3" gets core arw. "max_pgrb" without ensprod is read as an ordinary member file,
    // so its max is dropped. The malformed member gep5x falls back to gec00 instead of failing.
    // Three underscores in "arw___2p5km" come out as two.
    const Case cases[] = {
        {M::Hiresw, "arw_2p5km/conus", 0, "hiresw.t00z.arw_2p5km.f06.conus.grib2"},
        {M::Hiresw, "arwmem2/ak", 0, "hiresw.t00z.arw_5km.f06.akmem2.grib2"},
        {M::Hiresw, "fv3/hawaii", 0, "hiresw.t00z.fv3_2p5km.f06.hi.grib2"},
        {M::Hiresw, "arw_mem2", 0, "hiresw.t00z.arw_5km.f06.conusmem2.grib2"},
        {M::Hiresw, "arw___2p5km", 0, "hiresw.t00z.arw__2p5km.f06.conus.grib2"},
        {M::Href, "ensprod/conus/mean", 0, "href.t00z.conus.mean.f06.grib2"},
        {M::Href, "x_eas", 0, "href.t00z.conus.eas.f06.grib2"},
        {M::Sref, "ensprod/pgrb212/mean_3hrly", 3, "sref.t03z.pgrb212.mean_3hrly.grib2"},
        {M::Sref, "arw/p1", 3, "sref_arw.t03z.pgrb132.p1.f06.grib2"},
        {M::Sref, "nmb", 3, "sref_nmb.t03z.pgrb132.ctl.f06.grib2"},
        {M::Sref, "nmb/n2", 3, "sref_nmb.t03z.pgrb132.n2.f06.grib2"},
        {M::Sref, "pgrb221/p3", 3, "sref_arw.t03z.pgrb221.p3.f06.grib2"},
        {M::Sref, "ensprod_max_pgrb", 3, "sref.t03z.pgrb.max_3hrly.grib2"},
        {M::Sref, "max_pgrb", 3, "sref_arw.t03z.pgrb.ctl.f06.grib2"},
        {M::Gefs, "pgrb2ap5/gep05", 0, "pgrb2ap5/gep05.t00z.pgrb2a.0p50.f006"},
        {M::Gefs, "pgrb2sp25", 0, "pgrb2sp25/geavg.t00z.pgrb2s.0p25.f006"},
        {M::Gefs, "secondary_gespr", 0, "pgrb2bp5/gespr.t00z.pgrb2b.0p50.f006"},
        {M::Gefs, "pgrb2ap5/gep5x", 0, "pgrb2ap5/gec00.t00z.pgrb2a.0p50.f006"},
        {M::Nbm, "qmd/ak", 0, "/qmd/blend.t00z.qmd.f006.ak.grib2"},
        {M::Nbm, "", 0, "/core/blend.t00z.core.f006.co.grib2"},
        {M::Nbm, "hawaii", 0, "/core/blend.t00z.core.f006.hi.grib2"},
        {M::Refs, "sprd-alaska", 0, "refs.t00z.sprd.f06.ak.grib2"},
        {M::Refs, "mean_hi_probability", 0, "refs.t00z.prob.f06.hi.grib2"},
        {M::Aigefs, "pressure_p50", 0, "aigefs.t00z.pres.p50.f006.grib2"},
    };
    for (const Case& c : cases) {
        const auto urls = resolve_urls(request(c.model, c.product, c.hour, 6), ArchiveSettings::defaults());
        ASSERT_TRUE(urls) << c.product << ": " << urls.error().message();
        // Compares only the end of the best candidate's URL, so a row holds whatever host and
        // leading directories that source uses. The gefs and nbm rows reach further back, to
        // include the directory that the product selects.
        EXPECT_TRUE(urls->front().grib_url.ends_with(c.path_end)) << c.product << " -> " << urls->front().grib_url;
    }
}

// The stream depends on the run as well as on the product. "oper" is stream oper at 00z and 12z
// but scda at 06z and 18z, and waves change from wave to scwv in the same way. The ensemble stays
// enfo at 06z and ends in ef instead of fc.
TEST(BuildGribUrl, EcmwfStreamsByRunAndProduct) {
    struct Case {
        unsigned hour;
        std::string product;
        std::string_view path;
    };
    const Case cases[] = {
        {0, "oper", "/forecasts/20240115/00z/ifs/0p25/oper/20240115000000-6h-oper-fc.grib2"},
        {12, "HRES", "/forecasts/20240115/12z/ifs/0p25/oper/20240115120000-6h-oper-fc.grib2"},
        {6, "oper", "/forecasts/20240115/06z/ifs/0p25/scda/20240115060000-6h-scda-fc.grib2"},
        {18, "wam", "/forecasts/20240115/18z/ifs/0p25/scwv/20240115180000-6h-scwv-fc.grib2"},
        {0, "wave", "/forecasts/20240115/00z/ifs/0p25/wave/20240115000000-6h-wave-fc.grib2"},
        {6, "ensemble", "/forecasts/20240115/06z/ifs/0p25/enfo/20240115060000-6h-enfo-ef.grib2"},
    };
    for (const Case& c : cases) {
        // Names the source directly, because resolve_urls would return a list in which another
        // archive might come first.
        const auto url = build_grib_url(S::Ecmwf, request(M::EcmwfOpenData, c.product, c.hour, 6),
                                        ArchiveSettings::defaults());
        ASSERT_TRUE(url) << url.error().message();
        EXPECT_EQ(*url, "https://data.ecmwf.int" + std::string(c.path));
    }
}

// The valid time of a WRF file is the cycle plus the lead; the date walk is
// compared with the standard library's calendar across month, leap-day and
// year ends.
TEST(BuildGribUrl, WrfValidTimeAgreesWithTheStandardCalendar) {
    using namespace std::chrono;
    // Each date sits so that some lead crosses a boundary: 20240228 runs into a leap day and
    // 20230228 into March. 99991230 passes the last four-digit year: from 00z, lead 47 still ends
    // on 31 December at 23z, and lead 48 is refused.
    const char* dates[] = {"20240115", "20240228", "20230228", "19001231", "20001231", "20241130", "99991230"};
    // Includes both sides of a day's end (23, 24, 25) and of two days (47, 48), the last hour of a
    // 31-day month (743) and the 366 days of a leap year (8784) with one hour more.
    const unsigned leads[] = {0, 1, 23, 24, 25, 47, 48, 71, 743, 8784, 8785};
    for (const char* date : dates) {
        // Each conversion copies a fixed number of characters first, since atoi on the bare
        // pointer would read on through the rest of the date.
        const int y = std::atoi(std::string(date, 4).c_str());
        const unsigned mo = static_cast<unsigned>(std::atoi(std::string(date + 4, 2).c_str()));
        const unsigned d = static_cast<unsigned>(std::atoi(std::string(date + 6, 2).c_str()));
        for (unsigned hour : {0u, 13u, 23u}) {
            for (unsigned lead : leads) {
                // Hours are added to a day count, so the calendar carries over by itself: 20240228
                // at 13z plus 25 hours gives 20240229 at 14z. The test's answer therefore shares
                // no date arithmetic with the library.
                const auto valid = sys_days{year{y} / month{mo} / day{d}} + hours{hour + lead};
                const year_month_day ymd{floor<days>(valid)};
                const auto hh = static_cast<unsigned>((valid - floor<days>(valid)).count());
                const auto url = build_grib_url(S::Gdex, request(M::WrfGdex, "d123456_d03", hour, lead, date),
                                                ArchiveSettings::defaults());
                // The chrono year can hold 10000, so the reference side detects the overflow
                // itself and then demands an error in place of a five-digit year.
                if (static_cast<int>(ymd.year()) > 9999) {
                    ASSERT_FALSE(url);
                    EXPECT_EQ(url.error().message(),
                              fmt::format("unsupported forecast hour '{}' for model 'wrf' cycle '{:02}z': wrfout archive "
                                          "timestamp rollover exceeded the supported date arithmetic path",
                                          lead, hour));
                    continue;
                }
                ASSERT_TRUE(url) << date << " " << hour << " " << lead << ": " << url.error().message();
                // Directory and file name both use the valid time, not the cycle. For 20241130 at
                // 23z with lead 1 the directory is 202412 and the file is dated
                // 2024-12-01_00:00:00.
                EXPECT_EQ(*url, fmt::format("https://thredds.gdex.ucar.edu/thredds/fileServer/files/d123456/{0:04}{1:02}/"
                                            "wrfout_d03_{0:04}-{1:02}-{2:02}_{3:02}:00:00.nc",
                                            static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                            static_cast<unsigned>(ymd.day()), hh));
            }
        }
    }
}

// The three-hour rule applies to the valid hour, not to the lead. From 22z, lead 2 is accepted
// because it falls on 00z, while lead 3 falls on 01z and is refused. Thirty leads reach each hour
// of the day at least once.
TEST(BuildGribUrl, WrfCadenceOfThreeHourlyKinds) {
    for (unsigned lead = 0; lead < 30; ++lead) {
        const auto url = build_grib_url(S::Gdex, request(M::WrfGdex, "d612005-future3d", 22, lead),
                                        ArchiveSettings::defaults());
        const unsigned valid_hour = (22 + lead) % 24;
        if (valid_hour % 3 == 0) {
            EXPECT_TRUE(url) << lead;
        } else {
            ASSERT_FALSE(url) << lead;
            // The request says future3d, but the message uses the spelling future3D.
            EXPECT_TRUE(url.error().message().ends_with(
                fmt::format("WRF GDEX product 'future3D' is published every 3 hours; requested valid time {:02}Z is "
                            "off cadence",
                            valid_hour)));
        }
    }
}

// A cycle names URL paths and local archive files, so a record built without
// the validating constructor cannot smuggle a path through it.
TEST(BuildGribUrl, MalformedCyclesAreRefusedForEverySource) {
    for (SourceId s : SourceId::all()) {
        const auto bad_date = build_grib_url(s, request(M::Aifs, "oper", 0, 6, "../../x"), ArchiveSettings::defaults());
        ASSERT_FALSE(bad_date);
        EXPECT_EQ(bad_date.error().message(), "invalid cycle date '../../x', expected YYYYMMDD");
        const auto bad_hour = build_grib_url(s, request(M::Hrrr, "sfc", 99, 6), ArchiveSettings::defaults());
        ASSERT_FALSE(bad_hour);
        EXPECT_EQ(bad_hour.error().message(), "invalid cycle hour 99, expected 0..23");
    }
    const auto urls = resolve_urls(request(M::Gfs, "pgrb2.0p25", 0, 6, "2024011"), ArchiveSettings::defaults());
    ASSERT_FALSE(urls);
    // A date of seven digits is refused by resolve_urls too, and the error holds the Core
    // alternative, so callers can tell it from a product error by type.
    EXPECT_NE(urls.error().get_if<ModelError::Core>(), nullptr);
}

TEST(ArchiveSettings, EnvironmentOverridesThatParseAndDefaultsOtherwise) {
    const ArchiveSettings defaults = ArchiveSettings::defaults();
    {
        // The first three values are accepted, including a bracketed IPv6 host with a port. The
        // other four are each wrong in one way: the scheme, a query after the path, a port above
        // 65535, and a space in the host.
        const vorlant_base::MapEnvironment env{
            {"VORLANT_NOMADS_BASE_URL", "http://127.0.0.1:8080/"},
            {"VORLANT_NOMADS_HOST", "127.0.0.1:8080"},
            {"VORLANT_RRFS_AWS_BASE_URL", "https://[::1]:8443"},
            {"VORLANT_GFS_AWS_BASE_URL", "ftp://mirror.example"},
            {"VORLANT_ECMWF_OPEN_DATA_BASE_URL", "https://mirror.example/x?y"},
            {"VORLANT_NCEI_BASE_URL", "https://mirror.example:99999"},
            {"VORLANT_GDEX_BASE_URL", "https://bad host"},
        };
        const ArchiveSettings s = ArchiveSettings::from_environment(env);
        // The trailing slash of the setting is gone, because the URL paths start with one of their
        // own.
        EXPECT_EQ(s.base(Archive::Nomads), "http://127.0.0.1:8080");
        EXPECT_EQ(s.nomads_host, "127.0.0.1:8080");
        EXPECT_EQ(s.base(Archive::RrfsObjectStore), "https://[::1]:8443");
        // A value that does not parse falls back to that archive's own default and leaves the
        // accepted settings in force.
        EXPECT_EQ(s.base(Archive::GfsObjectStore), defaults.base(Archive::GfsObjectStore));
        EXPECT_EQ(s.base(Archive::EcmwfOpenData), defaults.base(Archive::EcmwfOpenData));
        EXPECT_EQ(s.base(Archive::Ncei), defaults.base(Archive::Ncei));
        EXPECT_EQ(s.base(Archive::GdexFileServer), defaults.base(Archive::GdexFileServer));

        const auto urls = resolve_urls(request(M::Hrrr, "sfc"), s);
        ASSERT_TRUE(urls);
        EXPECT_EQ((*urls)[0].grib_url,
                  "http://127.0.0.1:8080/pub/data/nccf/com/hrrr/prod/hrrr.20240115/conus/hrrr.t06z.wrfsfcf03.grib2");
        EXPECT_TRUE(s.is_nomads_url((*urls)[0].grib_url));
        EXPECT_FALSE(s.is_nomads_url((*urls)[1].grib_url));
        EXPECT_TRUE(s.is_nomads_url("https://proxy.example/?target=http://127.0.0.1:8080/x"));  // anywhere in the text
    }
    EXPECT_EQ(ArchiveSettings::from_environment(vorlant_base::MapEnvironment{{"VORLANT_NOMADS_HOST", "nomads example"}})
                  .nomads_host,
              "nomads.ncep.noaa.gov");
    EXPECT_TRUE(defaults.is_nomads_url("https://nomads.ncep.noaa.gov/pub/data/x"));
    EXPECT_FALSE(defaults.is_nomads_url("https://noaa-hrrr-bdp-pds.s3.amazonaws.com/x"));
    // The index is cast to Archive, so the enumerators must run from 0 without gaps, in the order
    // of bases.
    for (std::size_t i = 0; i < kArchiveCount; ++i) {
        EXPECT_TRUE(is_valid_base_url(defaults.bases[i])) << defaults.bases[i];
        EXPECT_TRUE(archive_environment_variable(static_cast<Archive>(i)).starts_with("VORLANT_"));
    }
}

// A failed fetch names the archive settings it did not go to. Before, a
// setting for another model or source (or one that does not parse, and so was
// ignored) showed only as the public archive's answer.
TEST(ArchiveSettings, SettingsAFetchDidNotUseAreNamed) {
    vorlant_base::MapEnvironment env{{"VORLANT_GFS_AWS_BASE_URL", "http://127.0.0.1:8000/"},
                                     {"VORLANT_NCEI_BASE_URL", "ftp://mirror.example"}};
    const std::string ignored = "VORLANT_NCEI_BASE_URL is set to 'ftp://mirror.example', which is not an http:// or "
                                "https:// address of a host, and was ignored";
    // Only the start of the note; each case adds the sources it asked, or "no source", and the
    // closing bracket.
    const std::string unused = "VORLANT_GFS_AWS_BASE_URL is set but this request does not use it (it asked ";
    struct Case {
        const char* what;
        ModelRunRequest request;
        std::vector<SourceId> sources;
        std::vector<std::string> notes;
    };
    // A setting counts as used only if the request's model reads that archive and its source was
    // asked. That is why gdas from aws uses the GFS setting, while gfs from nomads alone does not.
    // The note on the unparsable value appears in each case, after the unused one.
    const Case cases[] = {
        {"gfs from every source: the setting is used", request(M::Gfs, "pgrb2.0p25"),
         {S::Nomads, S::Aws, S::Google, S::Ncei}, {ignored}},
        {"gdas from its object store, the same archive", request(M::Gdas, "pgrb2.0p25"), {S::Aws}, {ignored}},
        {"gfs from nomads only", request(M::Gfs, "pgrb2.0p25"), {S::Nomads}, {unused + "nomads)", ignored}},
        {"another model's object store", request(M::Hrrr, "sfc"), {S::Nomads, S::Aws, S::Google, S::Azure},
         {unused + "nomads, aws, google, azure)", ignored}},
        {"no candidate", request(M::Gfs, "pgrb2.0p25"), {}, {unused + "no source)", ignored}},
    };
    for (const Case& c : cases) EXPECT_EQ(unused_archive_settings(c.request, c.sources, env), c.notes) << c.what;
    // Several unused settings are named in one note, in the archives' order.
    env.set("VORLANT_NOMADS_BASE_URL", "http://127.0.0.1:8000").set("VORLANT_RAP_AWS_BASE_URL", "http://127.0.0.1:8001");
    // NOMADS is unused because only aws was asked, and RAP because it belongs to another model.
    // The GFS setting is used, so it is not named. The wording turns plural with two names.
    EXPECT_EQ(unused_archive_settings(request(M::Gfs, "pgrb2.0p25"), std::vector<SourceId>{S::Aws}, env),
              (std::vector<std::string>{"VORLANT_NOMADS_BASE_URL and VORLANT_RAP_AWS_BASE_URL are set but this request "
                                        "does not use them (it asked aws)",
                                        ignored}));
    EXPECT_TRUE(unused_archive_settings(request(M::Gfs, "pgrb2.0p25"), std::vector<SourceId>{S::Aws},
                                        vorlant_base::MapEnvironment{})
                    .empty());
}

// Every archive of the table is reached through its own setting: pointing all
// of them at distinct test hosts moves every remote URL of every model.
TEST(ArchiveSettings, EveryRemoteUrlStartsWithItsArchiveBase) {
    ArchiveSettings s;
    for (std::size_t i = 0; i < kArchiveCount; ++i) s.bases[i] = fmt::format("http://archive{}.test", i);
    // Must name the same host as the Nomads base, entry 0. The ".test" ending keeps archive0 from
    // matching inside a longer number such as archive10.
    s.nomads_host = "archive0.test";
    for (const ModelCatalogEntry& row : model_catalog()) {
        // Takes a cycle, lead and product from the catalogue row itself, so a new model is covered
        // without editing the test, provided that its first values resolve.
        const std::uint8_t cycle = row.cycle_hours.front();
        const auto hours = supported_forecast_hours(row.model, cycle);
        const auto r = request(row.model, std::string(row.default_product), cycle, hours.front());
        const auto urls = resolve_urls(r, s);
        ASSERT_TRUE(urls) << row.model.slug() << ": " << urls.error().message();
        for (const ResolvedUrl& u : *urls) {
            // These two sources do not build their addresses from the archive bases, so replacing
            // the bases cannot move them.
            if (u.source == S::AifsInference || u.source == S::Earth2Archive) continue;
            EXPECT_TRUE(u.grib_url.starts_with("http://archive")) << u.grib_url;
            // An equality, so it fails both when a nomads URL is not recognised and when another
            // archive's URL is taken for one.
            EXPECT_EQ(s.is_nomads_url(u.grib_url), u.source == S::Nomads) << u.grib_url;
        }
    }
}
