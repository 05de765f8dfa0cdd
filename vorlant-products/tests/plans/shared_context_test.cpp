// The shared presentation context: time labels and subtitles, the
// environment settings, the weather panel request and the domain record.

#include <gtest/gtest.h>

#include "vorlant_products/plans/shared_context.hpp"
#include "vorlant_render/renderer.hpp"

namespace {

using namespace vorlant_products::shared_context;
using vorlant_base::MapEnvironment;
using vorlant_core::ModelId;
using vorlant_render::request::WeatherProduct;

// Pins down what a static map request is built from: date labels and subtitle text, settings read
// from an environment object, the assembled request and the JSON form of a domain. Settings come
// in through a MapEnvironment built in the test, so no case depends on the process environment or
// on another case. The two request tests share small_grid and small_map, whose twelve points match
// one to one. One of them passes its request on to the renderer, because an oversized canvas is
// refused there and not while building.
TEST(SharedContext, TimeLabelsAndTheModelTimeSubtitle) {
    EXPECT_EQ(init_date_label("20240615"), "06/15");
    EXPECT_EQ(init_date_label("20240229"), "02/29");
    // 2023 has no leap day, so eight digits are not enough: the date must exist in the calendar.
    EXPECT_EQ(init_date_label("20230229"), std::nullopt);
    EXPECT_EQ(init_date_label("2024-06-15"), std::nullopt);
    EXPECT_EQ(init_date_label("202406150"), std::nullopt);
    // 18Z plus 30 hours is 48 hours after 00Z on 30 June, which crosses the month end to 2 July.
    EXPECT_EQ(valid_time_label("20240630", 18, 30), "07/02 00Z");
    // Hour 24 is refused, not rolled over to 00Z of the next day.
    EXPECT_EQ(valid_time_label("20240630", 24, 30), std::nullopt);
    EXPECT_EQ(valid_time_label("20231231", 23, 1), "01/01 00Z");
    EXPECT_EQ(valid_time_label("20240228", 12, 36), "03/01 00Z");  // through the leap day
    // 65535 hours are 2730 days and 15 hours, so a lead at the top of the 16-bit range must not
    // wrap.
    EXPECT_EQ(valid_time_label("20240101", 0, 65535), "06/23 15Z");  // Python datetime: 2031-06-23 15:00
    EXPECT_EQ(model_time_subtitle_with_lead_label(ModelId::Hrrr, "20240615", 6, 3, "F003"),
              "Init 06/15 06Z | F003 | Valid 06/15 09Z | HRRR");
    EXPECT_EQ(model_time_subtitle_with_lead_label(ModelId::HrrrAk, "20240615", 18, 12, "+12h"),
              "Init 06/15 18Z | +12h | Valid 06/16 06Z | HRRR-AK");
    // A date that cannot be parsed still yields a subtitle: the raw text stands in for the label
    // and the valid time reads unknown.
    EXPECT_EQ(model_time_subtitle_with_lead_label(ModelId::Hrrr, "2024-06-15", 6, 3, "F003"),
              "Init 2024-06-15 06Z | F003 | Valid unknown | HRRR");
    // The date and the hour fail separately: 20240615 is still shortened, hour 30 is printed as
    // given, and only the valid time is lost.
    EXPECT_EQ(model_time_subtitle_with_lead_label(ModelId::EcmwfOpenData, "20240615", 30, 3, "F003"),
              "Init 06/15 30Z | F003 | Valid unknown | ECMWF-OPEN-DATA");
}

TEST(SharedContext, EnvironmentSettings) {
    const auto with = [](const char* name, const char* value) { return MapEnvironment{{name, value}}; };
    EXPECT_EQ(static_title_with_suffix("T", MapEnvironment{}), "T");
    // A suffix of blanks and tabs counts as none, so no empty parentheses appear; the next case
    // shows the outer blanks trimmed.
    EXPECT_EQ(static_title_with_suffix("T", with("VORLANT_TITLE_SUFFIX", "  \t ")), "T");
    EXPECT_EQ(static_title_with_suffix("T", with("VORLANT_TITLE_SUFFIX", " beta ")), "T (beta)");
    EXPECT_EQ(static_title_with_suffix(std::string("SBCAPE"), with("VORLANT_TITLE_SUFFIX", "test run")),
              "SBCAPE (test run)");

    // An empty optional leaves the variable unset, which is a different input from a variable set
    // to an empty string.
    struct Scale {
        std::optional<std::string> value;
        float want;
    };
    // Numbers are clamped to 0.75 through 2.0, so 0.5 gives 0.75 and infinity gives 2.0. Text that
    // is not entirely a number, NaN included, gives the default 0.9; unlike the title suffix,
    // blanks are not trimmed.
    for (const Scale& s : {Scale{std::nullopt, 0.9f}, Scale{"0.5", 0.75f}, Scale{"3", 2.0f}, Scale{"1.2", 1.2f},
                           Scale{" 1.2", 0.9f}, Scale{"1.2 ", 0.9f}, Scale{"abc", 0.9f}, Scale{"nan", 0.9f},
                           Scale{"inf", 2.0f}, Scale{"+1.5", 1.5f}, Scale{"", 0.9f}}) {
        MapEnvironment env;
        if (s.value) env.set("VORLANT_CHROME_SCALE", *s.value);
        const ChromeScale scale = static_chrome_scale(env);
        // Fatal on purpose: std::get on the next line would throw if another alternative were
        // held.
        ASSERT_TRUE(std::holds_alternative<ChromeScale::Fixed>(scale.value));
        EXPECT_FLOAT_EQ(std::get<ChromeScale::Fixed>(scale.value).scale, s.want) << s.value.value_or("(unset)");
    }

    struct Factor {
        std::optional<std::string> value;
        std::uint32_t want;
    };
    // Zero is raised to 1, and one leading plus is accepted. 4294967296 is one past the 32-bit
    // maximum and falls back to 1 instead of saturating, while 4294967295 passes unchanged.
    for (const Factor& f : {Factor{std::nullopt, 1}, Factor{"0", 1}, Factor{"+3", 3}, Factor{"3", 3}, Factor{" 3", 1},
                            Factor{"-2", 1}, Factor{"2.5", 1}, Factor{"4294967295", 4294967295u},
                            Factor{"4294967296", 1}, Factor{"++3", 1}, Factor{"abc", 1}}) {
        MapEnvironment env;
        if (f.value) env.set("VORLANT_SUPERSAMPLE_FACTOR", *f.value);
        EXPECT_EQ(static_supersample_factor(env), f.want) << f.value.value_or("(unset)");
    }
    EXPECT_FALSE(static_supersample_sharpen(MapEnvironment{}));
    // Blanks and letter case are ignored here, but an unlisted word such as "enabled" counts as
    // off.
    EXPECT_TRUE(static_supersample_sharpen(with("VORLANT_SUPERSAMPLE_SHARPEN", " ON ")));
    EXPECT_TRUE(static_supersample_sharpen(with("VORLANT_SUPERSAMPLE_SHARPEN", "yes")));
    EXPECT_FALSE(static_supersample_sharpen(with("VORLANT_SUPERSAMPLE_SHARPEN", "0")));
    EXPECT_FALSE(static_supersample_sharpen(with("VORLANT_SUPERSAMPLE_SHARPEN", "enabled")));
}

vorlant_core::LatLonGrid small_grid() {
    return vorlant_core::LatLonGrid::make(4, 3, {40, 40, 40, 40, 39, 39, 39, 39, 38, 38, 38, 38},
                                          {-100, -99, -98, -97, -100, -99, -98, -97, -100, -99, -98, -97})
        .value();
}

// Row-major like small_grid: y falls from 2 to 0 as latitude falls from 40 to 38. The limits lie
// half a cell outside the outer points, so x runs from 0 - 0.5 to 3 + 0.5. The single empty line
// gives the request something to count.
ProjectedMap small_map() {
    ProjectedMap map;
    map.x = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
    map.y = {2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0};
    map.x_min = -0.5;
    map.x_max = 3.5;
    map.y_min = -0.5;
    map.y_max = 2.5;
    map.lines.push_back({});
    return map;
}

TEST(SharedContext, TheWeatherPanelRequest) {
    // One value for each of the 4 x 3 points. 1500 is exact in both double and float, so the
    // narrowed values can be compared for equality.
    const std::vector<double> values(12, 1500.0);
    WeatherPanelField panel = WeatherPanelField::make(WeatherProduct::SbEcapeDerivedCapeRatio, "ratio", values);
    // With no title set, the request must take the product's own title, as checked below.
    EXPECT_FALSE(panel.title.has_value());
    auto r = build_weather_map_request(small_grid(), small_map(), panel, 1200, 900, "left", "right",
                                       MapEnvironment{{"VORLANT_SUPERSAMPLE_FACTOR", "2"},
                                                      {"VORLANT_SUPERSAMPLE_SHARPEN", "off"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->field.name, "sb_ecape_derived_cape_ratio");
    EXPECT_EQ(r->field.units, "ratio");
    EXPECT_EQ(r->field.values, std::vector<float>(12, 1500.0f));
    EXPECT_EQ(r->title, "SB ECAPE/DERIVED CAPE RATIO");
    EXPECT_EQ(r->tick_step, 0.25);
    EXPECT_EQ(r->visual_mode, vorlant_render::presentation::ProductVisualMode::SevereDiagnostic);
    EXPECT_EQ(r->width, 1200u);
    EXPECT_EQ(r->height, 900u);
    EXPECT_EQ(r->supersample, 2u);
    EXPECT_FALSE(r->supersample_sharpen);
    ASSERT_TRUE(r->domain_frame.has_value());
    EXPECT_EQ(r->domain_frame->inset_px, 5);
    EXPECT_EQ(r->domain_frame->width, 3u);
    EXPECT_EQ(r->domain_frame->color, (vorlant_render::color::Rgba{0, 0, 0, 255}));
    EXPECT_TRUE(r->domain_frame->clip && r->domain_frame->colorbar_follows && r->domain_frame->chrome_follows);
    EXPECT_EQ(r->subtitle_left, "left");
    EXPECT_EQ(r->subtitle_right, "right");
    EXPECT_FALSE(r->subtitle_center.has_value());
    ASSERT_TRUE(r->projected_domain.has_value());
    // The extent is ordered x_min, x_max, y_min, y_max.
    EXPECT_EQ(r->projected_domain->extent, (std::array<double, 4>{-0.5, 3.5, -0.5, 2.5}));
    EXPECT_EQ(r->projected_lines.size(), 1u);

    // An explicit title wins over the product's, while the field name still follows the changed
    // product.
    panel.title = "Own title";
    panel.product = WeatherProduct::Srh01Km;
    r = build_weather_map_request(small_grid(), small_map(), panel, 1100, 850, "", "", MapEnvironment{});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->title, "Own title");
    EXPECT_EQ(r->field.name, "srh_0_1km");
    EXPECT_EQ(r->supersample, 1u);

    // Eleven values for twelve points fail the build; the message gives the grid shape, not the
    // number of values.
    panel.values.pop_back();
    r = build_weather_map_request(small_grid(), small_map(), panel, 1100, 850, "", "", MapEnvironment{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid grid shape: nx=4, ny=3");
}

TEST(SharedContext, AHugeSupersampleFactorEndsInTheCanvasLimitNotInAnAllocation) {
    // The factor has no bound of its own; the renderer refuses the canvas
    // before it sizes any buffer (a factor of 4294967295 on 1100 × 850 would
    // be 1.6e25 pixels).
    WeatherPanelField panel = WeatherPanelField::make(WeatherProduct::Sbcape, "J/kg", std::vector<double>(12, 100.0));
    auto r = build_weather_map_request(small_grid(), small_map(), panel, 1100, 850, "", "",
                                       MapEnvironment{{"VORLANT_SUPERSAMPLE_FACTOR", "4294967295"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->supersample, 4294967295u);
    const auto image = vorlant_render::OrdaneRenderer{}.render_image(*r);
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().message().find("invalid render canvas 1100x850 at supersample 4294967295"),
              std::string::npos)
        << image.error().message();
}

TEST(SharedContext, DomainRecordsInJson) {
    const DomainSpec conus{"conus", {-127, -66, 23, 51.5}};
    const std::string text = vorlant_base::json::to_pretty_text(conus);
    // The exact text is compared, so key order, two-space indentation and the decimal on whole
    // numbers (-127.0) are all fixed.
    EXPECT_EQ(text, "{\n  \"slug\": \"conus\",\n  \"bounds\": [\n    -127.0,\n    -66.0,\n    23.0,\n    51.5\n  ]\n}");
    EXPECT_EQ(vorlant_base::json::from_text<DomainSpec>(text).value(), conus);
    // A positional array is read too, with the slug first and the bounds second.
    EXPECT_EQ(vorlant_base::json::from_text<DomainSpec>(R"(["x", [1, 2, 3, 4]])").value(), (DomainSpec{"x", {1, 2, 3, 4}}));
    // Bounds need exactly four numbers, and leaving them out is an error, not a default.
    EXPECT_FALSE(vorlant_base::json::from_text<DomainSpec>(R"({"slug": "x", "bounds": [1, 2, 3]})"));
    EXPECT_FALSE(vorlant_base::json::from_text<DomainSpec>(R"({"slug": "x"})"));
}

}  // namespace
