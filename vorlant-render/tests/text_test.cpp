/*
 * Checks how faces are found and how text is measured and drawn, both with outline faces and with
 * the bitmap font that stands in when a pair has no faces. The font tests go from raw bytes
 * through Face::parse and load_font to a chosen face, whose source tells where it came from. The
 * text tests then compare line heights, widths and drawn pixels with numbers worked out in tables
 * or with a second drawing of the same text. Several of them read DejaVu files from the system
 * font folder and one reads a font through a relative path, so results depend on the machine and
 * the working directory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "temp_dir.hpp"
#include "vorlant_render/text.hpp"

using namespace vorlant_render;
using namespace vorlant_render::text;
using vorlant_base::MapEnvironment;
namespace fs = std::filesystem;
using vorlant_render::test_support::TempDir;

namespace {

// With neither face set, measuring and drawing fall back to the bitmap font, whose sizes are exact
// multiples of 8.
const FontPair kNoFaces{};
constexpr std::uint32_t kBlack = 0xFF000000u;
// SearchOrder expects the search of the system folders to end at exactly these paths, so they
// serve both as input files and as expected results.
const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const fs::path kDejaVuBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// A file that cannot be opened gives an empty vector and no error, so a caller has to notice the
// missing bytes itself, as DamagedFontFilesNeverCrash does with its size check.
std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parses the embedded bytes directly instead of going through load_font, so the expected pixel
// counts do not depend on which face a search would pick.
FontPair builtin_pair() {
    FontPair p;
    p.regular = Face::parse(builtin_face_bytes(false), nullptr, std::nullopt);
    p.bold = Face::parse(builtin_face_bytes(true), nullptr, std::nullopt);
    return p;
}

}  // namespace

TEST(Fonts, BuiltInFacesAreTheCommittedFiles) {
    EXPECT_EQ(builtin_face_bytes(false).size(), 431196u);
    EXPECT_EQ(builtin_face_bytes(true).size(), 425904u);
    // The path is resolved against the working directory. If the file is not found the vector is
    // empty, and the comparison below fails because the four-iterator form of std::equal compares
    // lengths too.
    const auto committed = read_file("../assets/fonts/SourceSans3-Semibold.ttf");
    const auto bold = builtin_face_bytes(true);
    EXPECT_TRUE(std::equal(bold.begin(), bold.end(), committed.begin(), committed.end()));
    const FontPair& fonts = FONTS();
    for (const auto* face : {&fonts.regular, &fonts.bold}) {
        ASSERT_TRUE(face->has_value());
        const auto& m = (*face)->metrics();
        EXPECT_EQ(m.units_per_em, 1000);
        EXPECT_EQ(m.ascender, 1000);
        EXPECT_EQ(m.descender, -326);
        EXPECT_EQ(m.line_gap, 0);
        EXPECT_FALSE(m.legacy_kerning);
        // No source path means the face came from the embedded bytes; SearchOrder relies on the
        // same rule to report "built-in".
        EXPECT_EQ((*face)->source(), std::nullopt);
    }
}

// Each row of the table gives load_font its own environment, so the variables of the process
// running the test play no part. The expected text is the path of the face found, or "built-in".
TEST(Fonts, SearchOrder) {
    TempDir dir;
    const fs::path xdg = dir.path() / "xdg";
    fs::create_directories(xdg / "fonts");
    // The copies give the same fonts a second path, so the result shows whether the XDG folder or
    // the system folder was taken.
    fs::copy_file(kDejaVuBold, xdg / "fonts/DejaVuSans-Bold.ttf");
    fs::copy_file(kDejaVu, xdg / "fonts/DejaVuSans.ttf");
    const fs::path broken = dir.path() / "broken.ttf";
    std::ofstream(broken) << "not a font";
    const auto source = [](const std::optional<Face>& f) -> std::string {
        if (!f) return "none";
        return f->source() ? f->source()->string() : "built-in";
    };
    const std::vector<std::uint8_t> bytes = read_file(kDejaVuBold);
    // A prefix of a real font that the rows below rely on not parsing. The span only points into
    // bytes, which therefore has to outlive the table.
    const std::span<const std::uint8_t> damaged_builtin(bytes.data(), 2000);
    const std::string xdg_bold = (xdg / "fonts/DejaVuSans-Bold.ttf").string();
    const std::string padded = std::string(" ").append(kDejaVuBold.string());

    struct Case {
        std::string what;
        MapEnvironment env;
        bool bold;
        // Replaces the embedded bytes for one row: nullopt keeps the real ones, while an empty
        // span is a built-in face with no data, which cannot parse.
        std::optional<std::span<const std::uint8_t>> builtin;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing set", {}, true, std::nullopt, "built-in"},
        {"override", {{"VORLANT_RENDER_FONT_BOLD", kDejaVuBold.string()}}, true, std::nullopt, kDejaVuBold.string()},
        {"a missing override skips the WRF variable",
         {{"VORLANT_RENDER_FONT_BOLD", "/nonexistent.ttf"}, {"WRF_RENDER_FONT_BOLD", kDejaVuBold.string()}}, true,
         std::nullopt, "built-in"},
        {"WRF variable", {{"WRF_RENDER_FONT_REGULAR", kDejaVu.string()}}, false, std::nullopt, kDejaVu.string()},
        {"regular ignores the bold variables", {{"VORLANT_RENDER_FONT_BOLD", kDejaVuBold.string()}}, false,
         std::nullopt, "built-in"},
        {"not trimmed", {{"VORLANT_RENDER_FONT_BOLD", padded}}, true, std::nullopt, "built-in"},
        {"a damaged file", {{"VORLANT_RENDER_FONT_BOLD", broken.string()}}, true, std::nullopt, "built-in"},
        {"a directory", {{"VORLANT_RENDER_FONT_BOLD", dir.path().string()}}, true, std::nullopt, "built-in"},
        {"a device", {{"VORLANT_RENDER_FONT_BOLD", "/dev/zero"}}, true, std::nullopt, "built-in"},
        // Only a built-in face that does not parse opens the directory search.
        {"damaged built-in: XDG first", {{"XDG_DATA_HOME", xdg.string()}, {"HOME", "/nonexistent"}}, true,
         damaged_builtin, xdg_bold},
        {"damaged built-in: system folders", {}, true, damaged_builtin, kDejaVuBold.string()},
        {"damaged built-in and nothing else to find", {{"HOME", dir.path().string()}}, true,
         std::span<const std::uint8_t>{}, kDejaVuBold.string()},
    };
    for (const Case& c : cases) EXPECT_EQ(source(load_font(c.bold, c.env, c.builtin)), c.expected) << c.what;
}

TEST(Fonts, DamagedFontFilesNeverCrash) {
    // Truncations of a real face at many points: each is refused or, when
    // the parser accepts what is left, measured and drawn without a fault.
    const std::vector<std::uint8_t> bytes = read_file(kDejaVu);
    // Also protects the loop below: the largest fixed cut is 100000, and a shorter file would put
    // the end iterator past the data.
    ASSERT_GT(bytes.size(), 100000u);
    RgbaImage canvas(200, 40);
    std::size_t parsed = 0;
    for (std::size_t cut : {0ul, 12ul, 100ul, 1000ul, 20000ul, 100000ul, bytes.size() / 2, bytes.size() - 1}) {
        // The view points into this vector, so the vector is passed to parse as its owner together
        // with the view.
        auto owned = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        const std::span<const std::uint8_t> view(*owned);
        auto face = Face::parse(view, owned, std::nullopt);
        if (!face) continue;
        ++parsed;
        FontPair pair{face, face};
        (void)measure_text(pair, "Denver 1013 hPa", 3, false, 1.0f);
        draw_text_inner(pair, canvas, "Denver 1013 hPa", 5, 5, kBlack, 3, false, 1.0f);
    }
    // Scrambled table data: the directory survives, offsets and glyphs do not.
    std::vector<std::uint8_t> scrambled = bytes;
    // XOR with a non-zero value changes each byte it touches, here every seventh from offset 300
    // on. Parsing may succeed or fail; either is accepted.
    for (std::size_t i = 300; i < scrambled.size(); i += 7) scrambled[i] ^= 0x5A;
    if (auto face = Face::parse(scrambled, nullptr, std::nullopt)) {
        FontPair pair{face, face};
        (void)measure_text(pair, "WAVE", 4, true, 2.0f);
        draw_text_inner(pair, canvas, "WAVE", -3, 2, kBlack, 4, true, 2.0f);
    }
    // Eight cuts are tried, so at least one of them must have been refused. The scrambled face is
    // not counted.
    EXPECT_LT(parsed, 8u);
}

TEST(Text, LineHeights) {
    const FontPair fonts = builtin_pair();
    struct Case {
        std::uint32_t step;
        bool bold;
        float scale;
        std::uint32_t height;
    };
    // The scale rows follow from the rows at scale 1: 27 × 2 = 54 for bold step 4, and 24 × 0.65 =
    // 15.6 for regular.
    const Case cases[] = {
        {4, true, 1.0f, 27}, {4, false, 1.0f, 24}, {1, true, 1.0f, 16},  // 15 plus one from f32 rounding
        {1, false, 1.0f, 12}, {2, true, 1.0f, 19}, {2, false, 1.0f, 16}, {9, true, 1.0f, 48}, {9, false, 1.0f, 45},
        {4, true, 3.0f, 54},  // scale 3 is 2
        {4, true, 2.0f, 54},  {4, false, 0.1f, 16},  // scale 0.1 is 0.65: 15.6 → 16
        {0, false, 1.0f, 12},  // step 0 reads as 1
    };
    for (const Case& c : cases) {
        EXPECT_EQ(line_height(fonts, c.step, c.bold, c.scale), c.height) << c.step << c.bold << c.scale;
    }
    // The bitmap font: 8 × the cell, and 12 below 16.
    const Case bitmap[] = {{1, true, 1.0f, 12}, {2, false, 1.0f, 16}, {3, true, 1.0f, 24}, {2, false, 0.65f, 12},
                           {4, false, 0.1f, 24}, {2, false, 3.0f, 32}};
    for (const Case& c : bitmap) {
        EXPECT_EQ(line_height(kNoFaces, c.step, c.bold, c.scale), c.height) << c.step << c.bold << c.scale;
    }
}

TEST(Text, BitmapFallbackWidthsAndCells) {
    struct Case {
        std::string_view text;
        std::uint32_t step;
        float scale;
        std::uint32_t width;
    };
    // Width is characters × 8 × the cell. "A" at scale 2.5 is limited to scale 2 and so measures 1
    // × 8 × 2 = 16.
    const Case cases[] = {{"AB", 2, 1.0f, 32}, {"", 2, 1.0f, 0},          {"A", 1, 1.0f, 8},
                          {"A", 1, 2.5f, 16}, {"\xc3\xa9t\xc3\xa9", 1, 1.0f, 24},  // characters, not bytes
                          {"AB", 3, 0.65f, 32}};                                   // round(1.95) = 2
    for (const Case& c : cases) EXPECT_EQ(measure_text(kNoFaces, c.text, c.step, false, c.scale), c.width) << c.text;

    // "AB" at step 2: two 16 × 16 cells of 2 × 2 squares in the exact colour.
    RgbaImage canvas(40, 20);
    const std::uint32_t red = 0x800000FFu;  // alpha 128 is still set exactly
    draw_text_inner(kNoFaces, canvas, "AB", 3, 1, red, 2, false, 1.0f);
    // One byte per glyph row, top row first, with bit 0 as the leftmost column, which is why the
    // test below shifts right by the column.
    const std::uint8_t rows_a[8] = {0x0C, 0x1E, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x00};
    const std::uint8_t rows_b[8] = {0x3F, 0x66, 0x66, 0x3E, 0x66, 0x66, 0x3F, 0x00};
    for (std::uint32_t y = 0; y < 20; ++y) {
        for (std::uint32_t x = 0; x < 40; ++x) {
            bool set = false;
            if (x >= 3 && x < 35 && y >= 1 && y < 17) {
                // Undoes the start at (3, 1) and the doubling. For example x = 19 gives column 8,
                // the first column of "B", read as bit 0 of rows_b.
                const std::uint32_t col = (x - 3) / 2, row = (y - 1) / 2;
                const std::uint8_t bits = col < 8 ? rows_a[row] : rows_b[row];
                set = (bits >> (col % 8)) & 1;
            }
            EXPECT_EQ(canvas.pixel(x, y), set ? color::Rgba::from_u32(red) : color::Rgba{}) << x << "," << y;
        }
    }
}

TEST(Text, MeasuringAgreesWithDrawing) {
    const FontPair fonts = builtin_pair();
    EXPECT_EQ(measure_text(fonts, "", 3, true, 1.0f), 0u);
    // If a space advances by a, one is a rounded up and four is 4a rounded up, which can fall
    // short of 4 × one by at most 3. With a = 5.25 that is 6 and 21, exactly 24 − 3.
    const std::uint32_t one = measure_text(fonts, " ", 3, false, 1.0f);
    const std::uint32_t four = measure_text(fonts, "    ", 3, false, 1.0f);
    EXPECT_GT(one, 0u);
    EXPECT_LE(four, 4 * one);  // the sum of advances, rounded up once
    EXPECT_GE(four, 4 * one - 3);

    // The last literal is split because a hex escape takes every hex digit that follows, and F
    // would be read as part of it.
    for (const char* text : {"SBCAPE", "0-3 KM SRH (m2/s2)", "Wind Chill -40", "\xc2\xb0" "F"}) {
        for (bool bold : {false, true}) {
            const std::uint32_t w = measure_text(fonts, text, 4, bold, 1.0f);
            RgbaImage canvas(400, 40);
            draw_text_inner(fonts, canvas, text, 0, 5, kBlack, 4, bold, 1.0f);
            // Signed and starting at −1, so a drawing that leaves no ink fails the check against w
            // − 2 below. Drawing starts at x = 0, which makes the last column of a width w equal
            // to w − 1.
            std::int64_t right = -1;
            std::uint32_t top = 40;
            for (std::uint32_t y = 0; y < 40; ++y) {
                for (std::uint32_t x = 0; x < 400; ++x) {
                    const color::Rgba p = canvas.pixel(x, y);
                    // Black on transparent: untouched or opaque black.
                    ASSERT_TRUE(p == color::Rgba{} || p.a == 255) << text;
                    if (p.a == 255) {
                        right = std::max<std::int64_t>(right, x);
                        top = std::min(top, y);
                    }
                }
            }
            // Ink ends in the last column the measurement covers (or the
            // one before, where coverage there rounds to nothing).
            EXPECT_GE(right, std::int64_t{w} - 2) << text;
            EXPECT_LE(right, std::int64_t{w} - 1) << text;
            EXPECT_GE(top, 5u) << text;  // nothing above the ascender line
        }
    }
}

// The calls in the loop have no expectations of their own: they must return without a fault for
// starts beyond each side, including starts far outside the canvas. Measuring at the largest step
// must stop at the largest 32-bit value instead of wrapping round.
TEST(Text, TextIsClippedToTheCanvas) {
    const FontPair fonts = builtin_pair();
    RgbaImage canvas(30, 12, {255, 255, 255, 255});
    for (auto [x, y] : {std::pair{-50, -5}, {20, 8}, {-2000000000, 2000000000}, {25, -30}}) {
        draw_text_inner(fonts, canvas, "Clipped text", x, y, kBlack, 6, true, 2.0f);
        draw_text_inner(kNoFaces, canvas, "Clipped text", x, y, kBlack, 6, true, 2.0f);
    }
    // A huge size step is measured without overflow and drawn only where the
    // canvas is.
    EXPECT_EQ(measure_text(kNoFaces, "AB", std::numeric_limits<std::uint32_t>::max(), false, 2.0f),
              std::numeric_limits<std::uint32_t>::max());
    draw_text_inner(fonts, canvas, "W", 0, 0, kBlack, 100000, true, 2.0f);
    draw_text_inner(kNoFaces, canvas, "W", 0, 0, kBlack, 100000, true, 2.0f);
    // At step 100000 and scale 2 one square of the bitmap glyph is 200000 pixels wide, so the
    // whole 30 × 12 canvas lies inside the first one and its corner turns from white to black.
    EXPECT_EQ(canvas.pixel(0, 0), (color::Rgba{0, 0, 0, 255}));
}

TEST(Text, FormatTick) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        std::string_view text;
    };
    // Whole values are printed as integers, which is why −0.0 loses its sign; others are rounded
    // to one decimal and a trailing ".0" is dropped, so −0.04 keeps the sign as "-0". Exact halves
    // go to the even digit (0.25 to 0.2, 0.75 to 0.8), while 0.05 is stored slightly above the
    // half and goes up.
    const Case cases[] = {
        {500.0, "500"}, {-0.0, "0"},   {-2.0, "-2"}, {0.25, "0.2"},  {0.35, "0.3"},  // 0.35 is just below
        {2.5, "2.5"},   {1.04, "1"},   {-0.04, "-0"}, {0.05, "0.1"},  {7.96, "8"},
        {0.75, "0.8"},  {-12.25, "-12.2"}, {1e20, "9223372036854775807"},  // whole values convert saturating
        {inf, "9223372036854775807"}, {-inf, "-9223372036854775808"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_tick(c.value), c.text) << c.value;
    }
}

TEST(Text, CenteredLine) {
    RgbaImage canvas(1100, 40, {255, 255, 255, 255});
    const std::string_view title = "700 MB TEMPERATURE ADVECTION";
    draw_centered_text_line(canvas, title, 6, kBlack, 4);
    const std::uint32_t w = measure_text(title, 4, true, 1.0f);
    RgbaImage expected(1100, 40, {255, 255, 255, 255});
    // The subtraction is unsigned, so the title has to measure less than 1100 pixels here or the
    // start would wrap round.
    draw_text_inner(expected, title, static_cast<std::int32_t>((1100 - w) / 2), 6, kBlack, 4, true, 1.0f);
    EXPECT_EQ(canvas, expected);

    // Wider than the canvas: a negative start, truncated toward zero.
    RgbaImage narrow(21, 30, {255, 255, 255, 255});
    draw_centered_text_line(narrow, title, 0, kBlack, 4);
    RgbaImage narrow_expected(21, 30, {255, 255, 255, 255});
    // The width is made signed before subtracting, so that the start can be negative. A width of
    // 400, say, gives −379 / 2 = −189, where rounding down would give −190 and shift the text by a
    // pixel.
    const std::int32_t x = (21 - static_cast<std::int32_t>(w)) / 2;
    // Makes sure the title really is wider than the narrow canvas; otherwise the comparison would
    // not reach the negative start.
    EXPECT_LT(x, 0);
    draw_text_inner(narrow_expected, title, x, 0, kBlack, 4, true, 1.0f);
    EXPECT_EQ(narrow, narrow_expected);
}
