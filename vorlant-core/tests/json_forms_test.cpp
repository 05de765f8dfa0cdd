/*
 * Pins the JSON forms of models, sources, cycles, run requests and resolved URLs: the exact text
 * written, the forms accepted on reading and the wording of the errors. Values go out through
 * to_pretty_text and come back through from_text, whose result holds either the value or an error.
 * The cycle and request cases sit in tables that pair a text with its expected error.
 */
#include <gtest/gtest.h>

#include "vorlant_core/request.hpp"

namespace json = vorlant_base::json;
using namespace vorlant_core;

TEST(JsonForms, ModelsAndSourcesRoundTripByTypeName) {
    for (ModelId m : ModelId::all()) {
        const std::string text = json::to_pretty_text(m);
        EXPECT_EQ(text, fmt::format("\"{}\"", m.type_name()));
        EXPECT_EQ(json::from_text<ModelId>(text).value(), m);
        // A variant may also be read from an object with its name as the key and null as the
        // value.
        EXPECT_EQ(json::from_text<ModelId>(fmt::format("{{\"{}\": null}}", m.type_name())).value(), m);
    }
    for (SourceId s : SourceId::all()) {
        EXPECT_EQ(json::from_text<SourceId>(json::to_pretty_text(s)).value(), s);
    }
    // The loop compares with type_name() and would follow a renamed variant; this literal does
    // not.
    EXPECT_EQ(json::to_pretty_text(ModelId(ModelId::WrfGdex)), "\"WrfGdex\"");
    // Names match by exact case, so `hrrr` is refused although `Hrrr` exists. Only the two ends of
    // the model list are checked here, while the source list below must match whole.
    const auto err = json::from_text<ModelId>("\"hrrr\"").error().message;
    EXPECT_TRUE(err.starts_with("unknown variant `hrrr`, expected one of `Hrrr`, `HrrrAk`, `Gfs`")) << err;
    EXPECT_TRUE(err.ends_with("`RrfsFireWx`, `WrfGdex`")) << err;
    EXPECT_EQ(json::from_text<SourceId>("\"Earth2\"").error().message,
              "unknown variant `Earth2`, expected one of `Aws`, `Nomads`, `Google`, `Azure`, `Ecmwf`, `Ncei`, "
              "`Gdex`, `AifsInference`, `Earth2Archive`");
}

TEST(JsonForms, CycleSpecReadForms) {
    struct Case {
        std::string_view text;
        std::string_view error;  // empty: reads as 20241301 / 6
    };
    // Columns count from 1 and point at the last character read: the object without hour_utc fails
    // at its closing brace, column 29, the repeated key at its closing quote, column 55, and 256
    // at its last digit, column 45. `../../x1` is eight characters long, so a length check alone
    // would let it through.
    const Case cases[] = {
        {R"({"hour_utc": 6, "date_yyyymmdd": "20241301", "note": 1})", ""},  // calendar not re-checked
        {R"(["20241301", 6])", ""},
        {R"({"date_yyyymmdd": "20240101"})", "missing field `hour_utc` at line 1 column 29"},
        {R"({"hour_utc": 1})", "missing field `date_yyyymmdd` at line 1 column 15"},
        {R"({"date_yyyymmdd": "20240101", "hour_utc": 1, "hour_utc": 2})",
         "duplicate field `hour_utc` at line 1 column 55"},
        {R"(["20240101"])", "invalid length 1, expected struct CycleSpec with 2 elements at line 1 column 12"},
        {R"("20240101")", "invalid type: string \"20240101\", expected struct CycleSpec at line 1 column 10"},
        {R"({"date_yyyymmdd": "20240101", "hour_utc": 256})",
         "invalid value: integer `256`, expected a whole number from 0 to 255 at line 1 column 45"},
        // Texts that are not eight digits never become a cycle: they would
        // reach cache paths and URLs.
        {R"({"date_yyyymmdd": "../../x1", "hour_utc": 0})",
         "invalid value: string \"../../x1\", expected eight ASCII digits YYYYMMDD at line 1 column 28"},
        {R"({"date_yyyymmdd": "20240101", "hour_utc": 24})",
         "invalid value: integer `24`, expected a cycle hour 0..23 at line 1 column 44"},
    };
    for (const Case& c : cases) {
        auto r = json::from_text<CycleSpec>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
            // The accepted rows show that keys may come in any order, that an unknown key such as
            // `note` is skipped, and that an array gives the members by position.
            EXPECT_EQ(r->date_yyyymmdd, "20241301");
            EXPECT_EQ(r->hour_utc, 6);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
    EXPECT_EQ(json::to_pretty_text(CycleSpec::make("20240115", 12).value()),
              "{\n  \"date_yyyymmdd\": \"20240115\",\n  \"hour_utc\": 12\n}");
}

TEST(JsonForms, ModelRunRequestAndResolvedUrl) {
    const ModelRunRequest req{ModelId::HrrrAk, CycleSpec::make("20240115", 12).value(), 6, "prs"};
    const std::string text = json::to_pretty_text(req);
    EXPECT_EQ(text,
              "{\n"
              "  \"model\": \"HrrrAk\",\n"
              "  \"cycle\": {\n"
              "    \"date_yyyymmdd\": \"20240115\",\n"
              "    \"hour_utc\": 12\n"
              "  },\n"
              "  \"forecast_hour\": 6,\n"
              "  \"product\": \"prs\"\n"
              "}");
    EXPECT_EQ(json::from_text<ModelRunRequest>(text).value(), req);
    EXPECT_EQ(json::from_text<ModelRunRequest>(R"(["HrrrAk", ["20240115", 12], 6, "prs"])").value(), req);

    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // With several members absent, the error names the first in written order: without cycle and
    // product it is cycle. A repeated key is reported ahead of missing ones, and 65536 is one past
    // the 16-bit maximum.
    const Case cases[] = {
        {R"({"cycle": ["20240115", 12], "forecast_hour": 6, "product": "prs"})", "missing field `model`"},
        {R"({"model": "Hrrr", "forecast_hour": 6})", "missing field `cycle`"},
        {R"({"model": "Hrrr", "cycle": ["20240115", 12], "product": "prs"})", "missing field `forecast_hour`"},
        {R"({"model": "Hrrr", "cycle": ["20240115", 12], "forecast_hour": 6})", "missing field `product`"},
        {R"({"model": "Hrrr", "model": "Gfs"})", "duplicate field `model`"},
        {R"({"model": "Hrrr", "cycle": ["20240115", 12], "forecast_hour": 65536, "product": "x"})",
         "invalid value: integer `65536`, expected a whole number from 0 to 65535"},
        {R"(["Hrrr", ["20240115", 12], 6])", "invalid length 3, expected struct ModelRunRequest with 4 elements"},
        {R"(true)", "invalid type: boolean `true`, expected struct ModelRunRequest"},
    };
    for (const Case& c : cases) {
        auto r = json::from_text<ModelRunRequest>(c.text);
        ASSERT_FALSE(r) << c.text;
        // Unlike to_string() in the cycle cases, message carries no line and column.
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }

    const ResolvedUrl with{SourceId::Aws, "https://a/x.grib2", "https://a/x.grib2.idx"};
    const ResolvedUrl without{SourceId::Nomads, "https://n/x.grib2", std::nullopt};
    // An absent index URL is written as null rather than left out.
    EXPECT_EQ(json::to_pretty_text(without),
              "{\n  \"source\": \"Nomads\",\n  \"grib_url\": \"https://n/x.grib2\",\n  \"idx_url\": null\n}");
    EXPECT_EQ(json::from_text<ResolvedUrl>(json::to_pretty_text(with)).value(), with);
    EXPECT_EQ(json::from_text<ResolvedUrl>(json::to_pretty_text(without)).value(), without);
}
