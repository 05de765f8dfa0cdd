/*
 * Pins the variant index, the message and the debug text of one example of each of five error
 * kinds, and checks that formatting an error through fmt gives the same words as its message.
 */
#include <gtest/gtest.h>

#include "vorlant_calc/error.hpp"

using vorlant_calc::error::CalcError;

TEST(CalcError, DisplayAndDebugTexts) {
    struct Case {
        CalcError error;
        std::size_t index;
        std::string_view text, debug;
    };
    const Case cases[] = {
        {CalcError::LengthMismatch{"pressure_pa", 24, 4}, 0, "length mismatch for pressure_pa: expected 24, got 4",
         R"(LengthMismatch { field: "pressure_pa", expected: 24, actual: 4 })"},
        {CalcError::EmptyWindowInputs{"max"}, 1, "max requires at least one input field",
         R"(EmptyWindowInputs { operation: "max" })"},
        {CalcError::InvalidStormMotionPair{}, 2, "storm_u and storm_v must either both be provided or both be omitted",
         "InvalidStormMotionPair"},
        {CalcError::InvalidConfig{"entrainment_rate", "must be finite"}, 3, "invalid entrainment_rate: must be finite",
         R"(InvalidConfig { field: "entrainment_rate", reason: "must be finite" })"},
        {CalcError::Corvane{"ECAPE \"3-D\" inputs\n"}, 4, "corvane error: ECAPE \"3-D\" inputs\n",
         R"(Corvane("ECAPE \"3-D\" inputs\n"))"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.index(), c.index);
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        // The debug form escapes what the message keeps raw: the last case ends in a real newline
        // in its message, but in a backslash and an n here.
        EXPECT_EQ(c.error.debug_text(), c.debug);
    }
}
