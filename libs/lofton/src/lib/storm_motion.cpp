/*
 * Turns a storm-motion word into a StormMotionType by normalising its spelling and looking it up
 * in a fixed table of synonyms; a word not in the table becomes an InvalidParameter error.
 */
#include <array>
#include <utility>

#include "lofton/ecape.hpp"
#include "vorlant_base/text.hpp"

namespace lofton {

Result<StormMotionType, InvalidParameter> StormMotionType::parse_normalized(std::string_view text) {
    // Keys must be lower case with underscores, since the text is normalised before the
    // comparison: "Bunkers RM" is looked up as "bunkers_rm".
    static constexpr std::array<std::pair<std::string_view, Value>, 17> kWords{{
        {"right_moving", RightMoving},
        {"bunkers_rm", RightMoving},
        {"bunkers_right", RightMoving},
        {"right", RightMoving},
        {"rm", RightMoving},
        {"left_moving", LeftMoving},
        {"bunkers_lm", LeftMoving},
        {"bunkers_left", LeftMoving},
        {"left", LeftMoving},
        {"lm", LeftMoving},
        {"mean_wind", MeanWind},
        {"meanwind", MeanWind},
        {"mean", MeanWind},
        {"mw", MeanWind},
        {"user_defined", UserDefined},
        {"custom", UserDefined},
        {"user", UserDefined},
    }};
    // Only the space character and the hyphen become underscores; other white
    // space inside the word keeps it from matching.
    std::string word = vorlant_base::ascii_lowercase(vorlant_base::trim_white_space(text));
    // Replaced one for one, runs are not merged: "mean  wind" with two spaces becomes "mean__wind"
    // and is refused.
    for (char& c : word) {
        if (c == ' ' || c == '-') c = '_';
    }
    for (const auto& [accepted, value] : kWords) {
        if (word == accepted) return StormMotionType(value);
    }
    // The error carries the caller's text as passed, not the normalised word.
    return vorlant_base::fail(InvalidParameter{"storm_motion_type", std::string(text)});
}

}  // namespace lofton
