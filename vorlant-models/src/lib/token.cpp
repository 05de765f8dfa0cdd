/*
 * Brings product words to one spelling, so "PGRB2 0.25" becomes "pgrb2_0_25", and tests whether a
 * word may stand in a path.
 */
#include "vorlant_base/text.hpp"
#include "vorlant_models/token.hpp"

namespace vorlant_models {

std::string normalize_token(std::string_view text) {
    std::string out = vorlant_base::ascii_lowercase(vorlant_base::trim_white_space(text));
    for (char& c : out) {
        if (c == ' ' || c == '-' || c == '.') c = '_';
    }
    return out;
}

bool is_safe_path_word(std::string_view word) noexcept {
    if (word.empty()) return false;
    for (char c : word) {
        // Neither '/' nor '.' passes, so a word cannot add a path segment.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace vorlant_models
