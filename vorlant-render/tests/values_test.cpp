/*
 * Pins texts that users and other programs can see: what a VorlantRenderError says, and how Color
 * and ExtendMode look in JSON. The error tests build each alternative by hand and compare its
 * message, debug form and cause. The JSON tests read and write values and compare refusals word
 * for word, for colours with the line and column too, so a change of wording or of the reported
 * position fails here.
 */
#include <gtest/gtest.h>

#include "vorlant_render/error.hpp"
#include "vorlant_render/scale.hpp"

namespace json = vorlant_base::json;
using vorlant_render::error::VorlantRenderError;
using vorlant_render::request::Color;
using vorlant_render::request::ExtendMode;
using E = VorlantRenderError;

TEST(RenderError, DisplayTexts) {
    struct Case {
        VorlantRenderError error;
        std::string_view text;
    };
    // One row for each alternative of the variant, in the order of its declaration, because the
    // loop compares the row number with index(). A new alternative needs its row at the matching
    // place.
    const Case cases[] = {
        {E::InvalidGridShape{3, 0}, "invalid grid shape: nx=3, ny=0"},
        {E::LayerShapeMismatch{"contours", 12, 11},
         "field grid shape does not match render layer length for contours: expected 12, got 11"},
        {E::OverlayGridMismatch{"wind barbs"}, "render request overlay grid does not match base field grid for wind barbs"},
        {E::DegenerateProjectedGrid{}, "render request requires at least two x/y points per dimension"},
        {E::InvalidProjectedGrid{}, "render request requires matching projected x/y arrays"},
        {E::ContourTopology{"ring not closed"}, "failed to build projected contour topology: ring not closed"},
        {E::InvalidPanelLayout{0, 2, 400, 300}, "invalid panel layout: rows=0, columns=2, panel_width=400, panel_height=300"},
        {E::PanelLayoutOverflow{}, "panel layout dimensions overflowed u32 canvas bounds"},
        {E::TooManyPanels{7, 6}, "panel count 7 exceeds layout capacity 6"},
        // Index, then the actual size, then the expected size.
        {E::PanelSizeMismatch{2, 400, 300, 401, 300}, "panel 2 had size 401x300, expected 400x300"},
        {E::DecodeRenderedPng{"bad CRC"}, "failed to decode rendered PNG into an RGBA image: bad CRC"},
        {E::ComposePanel{1, "out of bounds"}, "failed to copy panel 1 into the composed canvas: out of bounds"},
        {E::WriteFile{"/x/map.png", std::make_error_code(std::errc::no_such_file_or_directory)},
         "failed to write rendered PNG to /x/map.png: No such file or directory"},
        {E::InvalidCanvasSize{0, 850, 1, 134217728},
         "invalid render canvas 0x850 at supersample 1: the drawn canvas must have 1 to 134217728 pixels"},
        {E::ScaleUnitMismatch{"total_precipitation_surface", "mm", "in"},
         R"(colour scale in "in" cannot colour field total_precipitation_surface in "mm")"},
    };
    // Fails as soon as an alternative is added without a row, and stops before the loop compares
    // rows that are out of step.
    ASSERT_EQ(std::size(cases), std::variant_size_v<E::Variant>);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].error.index(), i);
        EXPECT_EQ(cases[i].error.message(), cases[i].text);
        // Formatting through fmt has to give the same text as message(), so either can be used in
        // a log.
        EXPECT_EQ(fmt::format("{}", cases[i].error), cases[i].text);
    }
}

TEST(RenderError, DebugFormAndCause) {
    // The fields are the index, then expected width and height, then actual width and height. The
    // debug form keeps this order, while the message puts the actual size first.
    const VorlantRenderError mismatch = E::PanelSizeMismatch{2, 400, 300, 401, 300};
    EXPECT_EQ(mismatch.debug_text(),
              "PanelSizeMismatch { index: 2, expected_width: 400, expected_height: 300, actual_width: 401, "
              "actual_height: 300 }");
    // Only an error that carries an underlying failure has a cause. The size mismatch has none,
    // while a failed write gives the text of its error code and the decode and compose errors give
    // the string they hold.
    EXPECT_EQ(mismatch.cause(), std::nullopt);
    const VorlantRenderError layer = E::LayerShapeMismatch{"fill", 4, 5};
    EXPECT_EQ(layer.debug_text(), R"(LayerShapeMismatch { layer: "fill", expected: 4, actual: 5 })");
    // The quote inside the path shows that the debug form escapes strings, and the error code
    // appears there as its text, not its number.
    const VorlantRenderError write = E::WriteFile{"a\"b.png", std::make_error_code(std::errc::permission_denied)};
    EXPECT_EQ(write.debug_text(), R"(WriteFile { path: "a\"b.png", source: "Permission denied" })");
    EXPECT_EQ(write.cause(), "Permission denied");
    EXPECT_EQ(VorlantRenderError(E::ComposePanel{0, "too big"}).cause(), "too big");
    EXPECT_EQ(VorlantRenderError(E::DecodeRenderedPng{"eof"}).cause(), "eof");
    // A field without units is named as such.
    EXPECT_EQ(VorlantRenderError(E::ScaleUnitMismatch{"lifted_index", "", "degC"}).message(),
              R"(colour scale in "degC" cannot colour field lifted_index in no unit)");
}

// A colour is read from an object or from an array of four numbers, but it is written as an object
// with the keys in the order r, g, b, a.
TEST(RenderValuesJson, ColorForms) {
    const Color expected{1, 2, 3, 4};
    EXPECT_EQ(json::from_text<Color>(R"({"r": 1, "g": 2, "b": 3, "a": 4})").value(), expected);
    EXPECT_EQ(json::from_text<Color>("[1, 2, 3, 4]").value(), expected);
    json::Writer w(json::Style::Compact);
    w.write(expected);
    EXPECT_EQ(w.text(), R"({"r":1,"g":2,"b":3,"a":4})");

    struct Bad {
        std::string_view text;
        std::string_view error;
    };
    // The column is that of the last character read when the fault is known: the closing brace
    // (24) for a missing key, the last digit (9) for 256, and the closing quote of the name (40)
    // for an unknown key.
    const Bad bad[] = {
        {R"({"r": 1, "g": 2, "b": 3})", "missing field `a` at line 1 column 24"},
        {"[1, 2, 3]", "invalid length 3, expected struct Color with 4 elements at line 1 column 9"},
        {R"({"r": 256, "g": 2, "b": 3, "a": 4})", "invalid value: integer `256`, expected a whole number from 0 to 255 at line 1 column 9"},
        {R"({"r": -1, "g": 2, "b": 3, "a": 4})", "invalid value: integer `-1`, expected a whole number from 0 to 255 at line 1 column 8"},
        // A key a colour does not take was skipped.
        {R"({"r": 1, "g": 2, "b": 3, "a": 4, "alpha": 9})",
         "unknown field `alpha`, expected one of `r`, `g`, `b`, `a` at line 1 column 40"},
    };
    for (const Bad& b : bad) {
        const auto r = json::from_text<Color>(b.text);
        // Has to stop the test, because the next line reads the error, which is there only when
        // parsing failed.
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().to_string(), b.error);
    }
}

TEST(RenderValuesJson, ExtendModeNamesAreExact) {
    const std::pair<std::string_view, ExtendMode> names[] = {
        {"\"Neither\"", ExtendMode::Neither}, {"\"Min\"", ExtendMode::Min},
        {"\"Max\"", ExtendMode::Max},         {"\"Both\"", ExtendMode::Both}};
    // Checks both directions with one table, so each name read must also be the name written. The
    // pretty style adds nothing to a lone string.
    for (const auto& [text, mode] : names) {
        EXPECT_EQ(json::from_text<ExtendMode>(text).value(), mode);
        EXPECT_EQ(json::to_pretty_text(mode), text);
    }
    // Names are matched by case. This compares the bare message, which has no position, unlike
    // to_string() in ColorForms, which ends with the line and column.
    EXPECT_EQ(json::from_text<ExtendMode>("\"both\"").error().message,
              "unknown variant `both`, expected one of `Neither`, `Min`, `Max`, `Both`");
}
