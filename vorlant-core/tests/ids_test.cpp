/*
 * Fixes how model names, source names and cycle times are parsed and printed. Most tests run a
 * table of inputs through the parser or constructor and compare either the value or the exact
 * error message. Names are trimmed and lower-cased before the lookup, and errors quote that
 * normalised text, whereas cycle errors quote the date as it was given. The model table also ties
 * each index to its slug and type name.
 */
#include <set>

#include <gtest/gtest.h>

#include "vorlant_core/ids.hpp"

using vorlant_core::CycleSpec;
using vorlant_core::ModelId;
using vorlant_core::SourceId;

// Aliases are matched as whole texts after normalising, so each accepted spelling is an entry of
// its own.
TEST(ModelId, ParsesTrimmedCaseInsensitiveNamesAndAliases) {
    struct Case {
        std::string_view input;
        ModelId expected;
    };
    // The last row is wrapped in an ideographic space and a no-break space, so trimming has to
    // cover Unicode white space and not just the ASCII kind.
    const Case cases[] = {
        {"  HRRR-AK\n", ModelId::HrrrAk}, {"hrrr_alaska", ModelId::HrrrAk},   {"GFS_0.25", ModelId::Gfs},
        {"gdas-0p25", ModelId::Gdas},     {"gefs-ensemble", ModelId::Gefs},   {"AI_GFS", ModelId::Aigfs},
        {"ai-gefs", ModelId::Aigefs},     {"hybrid_ai_gefs", ModelId::Hgefs}, {"Euro", ModelId::EcmwfOpenData},
        {"ifs", ModelId::EcmwfOpenData},  {"aifs-single-1.1", ModelId::Aifs}, {"aifs_single_v2", ModelId::Aifs},
        {"hires_window", ModelId::Hiresw}, {"HREFCONUS", ModelId::Href},     {"rtma_2p5", ModelId::Rtma},
        {"urma2p5", ModelId::Urma},       {"national_blend", ModelId::Nbm},   {"rrfsa", ModelId::RrfsA},
        {"rrfs_prototype", ModelId::RrfsPublic}, {"rrfs-ensemble", ModelId::Refs},
        {"fire-weather", ModelId::RrfsFireWx},   {"\u3000wrf_gdex\u00A0", ModelId::WrfGdex},
    };
    for (const Case& c : cases) {
        auto r = ModelId::from_str(c.input);
        // ASSERT leaves the test at the first failure, which keeps the next line from
        // dereferencing a result that holds an error.
        ASSERT_TRUE(r.has_value()) << c.input;
        EXPECT_EQ(*r, c.expected) << c.input;
    }
}

// The messages show what normalising does and does not do: outer white space goes and ASCII
// letters become lower case, but an inner space or a zero-width space stays.
TEST(ModelId, UnknownNamesCarryTheNormalisedText) {
    struct Case {
        std::string_view input;
        std::string_view message;
    };
    // Hyphens and underscores are not interchangeable. "aifs-single-v2" fails here although
    // "aifs_single_v2" is an accepted alias.
    const Case cases[] = {
        {"HRRR AK", "unknown model 'hrrr ak'"},
        {"", "unknown model ''"},
        {" \t\n", "unknown model ''"},
        {"gefs_ensemble", "unknown model 'gefs_ensemble'"},  // alias exists with a hyphen only
        {"fire_weather", "unknown model 'fire_weather'"},
        {"aifs-single-v2", "unknown model 'aifs-single-v2'"},
        {"HRRR\u00C4", "unknown model 'hrrr\u00C4'"},  // non-ASCII letters are not lower-cased
        {"h\u200Brrr", "unknown model 'h\u200Brrr'"},
    };
    for (const Case& c : cases) {
        auto r = ModelId::from_str(c.input);
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().index(), 2u);
    }
    // A very long name has to come back whole in the message, without being shortened.
    const std::string long_name(100000, 'x');
    EXPECT_EQ(ModelId::from_str(long_name).error().message(), "unknown model '" + long_name + "'");
}

// The row number is the model's index, so the order of rows matters as much as their content. The
// last row shows why both names are listed: the slug "wrf" belongs to the type name "WrfGdex", and
// neither can be derived from the other.
TEST(ModelId, SlugsAndTypeNamesFollowTheIndexTable) {
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"hrrr", "Hrrr"},         {"hrrr-ak", "HrrrAk"},       {"gfs", "Gfs"},
        {"gdas", "Gdas"},         {"gefs", "Gefs"},            {"aigfs", "Aigfs"},
        {"aigefs", "Aigefs"},     {"hgefs", "Hgefs"},          {"ecmwf-open-data", "EcmwfOpenData"},
        {"aifs", "Aifs"},         {"rap", "Rap"},              {"nam", "Nam"},
        {"hiresw", "Hiresw"},     {"href", "Href"},            {"sref", "Sref"},
        {"rtma", "Rtma"},         {"urma", "Urma"},            {"nbm", "Nbm"},
        {"rrfs-a", "RrfsA"},      {"rrfs-public", "RrfsPublic"}, {"refs", "Refs"},
        {"rrfs-firewx", "RrfsFireWx"}, {"wrf", "WrfGdex"},
    };
    // The sizes are compared first because the loop below uses the row number to index all().
    ASSERT_EQ(ModelId::all().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const ModelId m = ModelId::all()[i];
        EXPECT_EQ(m.index(), i);
        EXPECT_EQ(m.slug(), expected[i].first);
        EXPECT_EQ(m.type_name(), expected[i].second);
        EXPECT_EQ(fmt::format("{}", m), expected[i].first);
        // Every slug parses back to its own model.
        EXPECT_EQ(ModelId::from_str(m.slug()).value(), m);
    }
    // The table has 23 rows, numbered 0 to 22, so 23 is the first index past the end.
    EXPECT_FALSE(ModelId::from_index(23).has_value());
}

TEST(SourceId, ParsingAndNames) {
    struct Case {
        std::string_view input;
        // Without a value the input has to be refused with the given message; with one, the
        // message is not looked at.
        std::optional<SourceId> expected;
        std::string_view message;
    };
    // "Earth2" is an alias but "earth-2" is not, and "S3" is reported in lower case as 's3'.
    const Case cases[] = {
        {"AWS", SourceId::Aws, ""},
        {" nomads ", SourceId::Nomads, ""},
        {"Earth2", SourceId::Earth2Archive, ""},
        {"earth2archive", SourceId::Earth2Archive, ""},
        {"inferenced_aifs", SourceId::AifsInference, ""},
        {"aifsv2-inference", SourceId::AifsInference, ""},
        {"earth-2", std::nullopt, "unknown source 'earth-2'"},
        {"", std::nullopt, "unknown source ''"},
        {"S3", std::nullopt, "unknown source 's3'"},
    };
    for (const Case& c : cases) {
        auto r = SourceId::from_str(c.input);
        if (c.expected) {
            ASSERT_TRUE(r.has_value()) << c.input;
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r.has_value()) << c.input;
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
    // Comparing sets checks which slugs exist without depending on the order of all().
    std::set<std::string_view> slugs;
    for (SourceId s : SourceId::all()) slugs.insert(s.slug());
    EXPECT_EQ(slugs, (std::set<std::string_view>{"aws", "nomads", "google", "azure", "ecmwf", "ncei", "gdex",
                                                 "aifs-inference", "earth2-archive"}));
    EXPECT_EQ(SourceId(SourceId::Earth2Archive).type_name(), "Earth2Archive");
    EXPECT_EQ(SourceId(SourceId::AifsInference).type_name(), "AifsInference");
}

// A date has to be eight ASCII digits that name a real day, and the hour has to be 0 to 23. When
// both are wrong, the error names the date.
TEST(CycleSpec, ValidatingConstructorChecksDateThenHour) {
    struct Case {
        std::string date;
        int hour;
        std::string_view error;  // empty: valid
    };
    // The leap year rows cover the century rule: 2000 is divisible by 400 and has a 29 February,
    // 1900 is not and has none. The row for 31 April shows that the day is checked against its
    // month, not just against 31.
    const Case cases[] = {
        {"20240229", 0, ""},
        {"20000229", 23, ""},
        {"00000229", 12, ""},  // year 0000 is a leap year
        {"20230229", 0, "invalid cycle date '20230229', expected YYYYMMDD"},
        {"19000229", 0, "invalid cycle date '19000229', expected YYYYMMDD"},
        {"2024011", 12, "invalid cycle date '2024011', expected YYYYMMDD"},
        {"2024-1-01", 12, "invalid cycle date '2024-1-01', expected YYYYMMDD"},
        {"20240101", 24, "invalid cycle hour 24, expected 0..23"},
        {"20240101", 255, "invalid cycle hour 255, expected 0..23"},
        {"20241301", 24, "invalid cycle date '20241301', expected YYYYMMDD"},  // the date is reported first
        {"2024010\uFF11", 0, "invalid cycle date '2024010\uFF11', expected YYYYMMDD"},  // full-width digit
        {"202401\u0661\u0662", 0, "invalid cycle date '202401\u0661\u0662', expected YYYYMMDD"},  // 8 chars, Arabic-Indic
        {"2024 101", 0, "invalid cycle date '2024 101', expected YYYYMMDD"},
        {"20240431", 0, "invalid cycle date '20240431', expected YYYYMMDD"},
        {"20240100", 0, "invalid cycle date '20240100', expected YYYYMMDD"},
        {"", 0, "invalid cycle date '', expected YYYYMMDD"},
    };
    for (const Case& c : cases) {
        // The hour is passed as an unsigned byte, so 255 in the table is the largest value that
        // arrives unchanged.
        auto r = CycleSpec::make(c.date, static_cast<std::uint8_t>(c.hour));
        if (c.error.empty()) {
            // The streamed operands are evaluated only when the assertion fails, so error() is not
            // called on a valid result.
            ASSERT_TRUE(r.has_value()) << c.date << " " << r.error().message();
            EXPECT_EQ(r->date_yyyymmdd, c.date);
            EXPECT_EQ(r->hour_utc, c.hour);
        } else {
            ASSERT_FALSE(r.has_value()) << c.date;
            EXPECT_EQ(r.error().message(), c.error) << c.date;
        }
    }
    // Borrowed and owned texts behave alike; copies are independent.
    const std::string_view borrowed = "20240115";
    auto a = CycleSpec::make(std::string(borrowed), 12).value();
    auto b = a;
    // Changes the last digit of the copy, from 20240115 to 20240116. The members can be written
    // directly, so this change does not pass through the checks in make.
    b.date_yyyymmdd[7] = '6';
    EXPECT_EQ(a.date_yyyymmdd, "20240115");
    EXPECT_NE(a, b);
}
