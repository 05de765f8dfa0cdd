#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "vorlant_base/text.hpp"

using vorlant_base::ascii_lowercase;
using vorlant_base::trim_white_space;

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    const Case cases[] = {
        {"  hrrr\n", "hrrr"},
        {"\t\v\f\r hrrr ak \n", "hrrr ak"},
        {"", ""},
        {" \t\n ", ""},
        {"\u00A0gfs\u3000", "gfs"},              // no-break space, ideographic space
        {"\u2009\u200Aecmwf\u2028\u2029", "ecmwf"},  // thin/hair space, line/paragraph separators
        {"\u0085nam\u202F\u205F", "nam"},        // next line, narrow no-break, math space
        {"\u1680rap", "rap"},                    // ogham space mark
        {"\u200Bhrrr", "\u200Bhrrr"},            // zero width space is not White_Space
        {"\uFEFFhrrr", "\uFEFFhrrr"},            // nor is the byte order mark
        {"a\u00A0b", "a\u00A0b"},                // inner white space stays
        {"\xff hrrr \xfe", "\xff hrrr \xfe"},    // invalid UTF-8 is not white space
        {"hrrr \xc2", "hrrr \xc2"},              // truncated sequence at the end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_white_space(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(AsciiLowercase, OnlyAsciiLettersChange) {
    EXPECT_EQ(ascii_lowercase("HRRR-AK_0.25"), "hrrr-ak_0.25");
    EXPECT_EQ(ascii_lowercase("ÄB\u0130"), "Äb\u0130");  // non-ASCII letters unchanged
    EXPECT_TRUE(vorlant_base::all_ascii_digits("20240229"));
    EXPECT_FALSE(vorlant_base::all_ascii_digits("2024022\uFF19"));
    EXPECT_FALSE(vorlant_base::all_ascii_digits(""));
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlBytes) {
    EXPECT_EQ(vorlant_base::debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(vorlant_base::debug_quoted("\n\r\t"), "\"\\n\\r\\t\"");
    EXPECT_EQ(vorlant_base::debug_quoted(std::string_view("\x01\x1f\0", 3)), "\"\\u{1}\\u{1f}\\u{0}\"");
    EXPECT_EQ(vorlant_base::debug_quoted("\x7f\u00e9"), "\"\x7f\u00e9\"");
}

// The JSON reader's \u escapes and the module's upper-casing both write
// through append_utf8: each width's first and last code point, against the
// compiler's own UTF-8 encoding of the same literal, and read back whole.
TEST(AppendUtf8, EveryWidthMatchesTheCompilersEncoding) {
    struct Case {
        char32_t cp;
        std::string_view utf8;
    };
    const Case cases[] = {
        {U'\u0000', std::string_view("\0", 1)}, {U'\u007f', "\u007f"},      {U'\u0080', "\u0080"},
        {U'\u07ff', "\u07ff"},                  {U'\u0800', "\u0800"},      {U'\u20ac', "\u20ac"},
        {U'\uffff', "\uffff"},                  {U'\U00010000', "\U00010000"}, {U'\U0010ffff', "\U0010ffff"},
    };
    for (const Case& c : cases) {
        std::string out = "x";
        vorlant_base::append_utf8(out, c.cp);
        EXPECT_EQ(out.substr(1), c.utf8) << static_cast<std::uint32_t>(c.cp);
        char32_t back = 0;
        EXPECT_EQ(vorlant_base::decode_utf8(out, 1, back), c.utf8.size());
        EXPECT_EQ(back, c.cp);
    }
}
