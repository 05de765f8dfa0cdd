/*
 * Checks four GribError values, one for each index from 0 to 3, against their expected display
 * text, debug text and variant index. Each row of the table goes through the same five
 * expectations.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnwell/error.hpp"

using tarnwell::GribError;

TEST(GribError, DisplayAndDebugForms) {
    struct Case {
        GribError error;
        std::string display, debug;
        std::size_t index;
    };
    const Case cases[] = {
        {GribError::parse("Section 1 too short"), "Parse error: Section 1 too short",
         "Parse(\"Section 1 too short\")", 1},
        {GribError::unpack("a \"quoted\"\ttext"), "Unpack error: a \"quoted\"\ttext",
         "Unpack(\"a \\\"quoted\\\"\\ttext\")", 2},
        {GribError::UnsupportedTemplate{51, "data representation"}, "Unsupported data representation template: 51",
         "UnsupportedTemplate { template: 51, detail: \"data representation\" }", 3},
        {GribError::Io{std::make_error_code(std::errc::no_such_file_or_directory)},
         "I/O error: No such file or directory",
         "Io(Os { code: 2, message: \"No such file or directory\" })", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message(), c.display);
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(c.error.debug_text(), c.debug);
        EXPECT_EQ(c.error.index(), c.index);
        // Only the I/O case, index 0, has a source to report.
        EXPECT_EQ(c.error.source().has_value(), c.index == 0);
    }
}
