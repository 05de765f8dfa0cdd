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
