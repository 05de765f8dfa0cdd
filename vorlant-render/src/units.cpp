#include "vorlant_render/units.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "vorlant_base/text.hpp"

namespace vorlant_render::units {

namespace {

// The texts that say a number has no unit.
constexpr std::array<std::string_view, 9> kNoUnit = {"",         "1",     "-",     "none", "dimensionless",
                                                     "unitless", "ratio", "index", "0/1"};

// Superscript digits 0 to 9 in UTF-8.
constexpr std::array<std::string_view, 10> kSuperscriptDigits = {"⁰", "¹", "²", "³", "⁴",
                                                                  "⁵", "⁶", "⁷", "⁸", "⁹"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "^2" as "²", "^-1" as "⁻¹"; a caret not followed by a number stays.
std::string with_superscripts(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '^') {
            std::size_t j = i + 1;
            const bool minus = j < s.size() && s[j] == '-';
            if (minus) ++j;
            if (j < s.size() && is_digit(s[j])) {
                if (minus) out += "⁻";
                for (; j < s.size() && is_digit(s[j]); ++j) out += kSuperscriptDigits[std::size_t(s[j] - '0')];
                i = j;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

// "ug" standing as a word (or before "/") is micrograms.
void micro(std::string& s) {
    for (std::size_t at = s.find("ug"); at != std::string::npos; at = s.find("ug", at + 1)) {
        const bool starts = at == 0 || s[at - 1] == ' ';
        const bool ends = at + 2 == s.size() || s[at + 2] == '/' || s[at + 2] == ' ';
        if (starts && ends) s.replace(at, 2, "µg");
    }
}

std::string superscript_number(long n) {
    std::string out = n < 0 ? "⁻" : "";
    for (const char c : std::to_string(n < 0 ? -n : n)) out += kSuperscriptDigits[std::size_t(c - '0')];
    return out;
}

// A unit in the notation of UDUNITS and the CF conventions, words with an
// optional integer power after each ("m s-1", "kg m-2", "m2 s-2"), written
// as the other units are: the words of positive powers, then those of
// negative powers after a slash ("m/s", "kg/m²", "kg/(m² s)"). None for any
// other text, or one in which no word has a power.
std::optional<std::string> from_power_notation(std::string_view t) {
    std::vector<std::pair<std::string, long>> over, under;
    bool powered = false;
    for (std::size_t at = 0; at <= t.size();) {
        std::size_t end = t.find(' ', at);
        if (end == std::string_view::npos) end = t.size();
        const std::string_view word = t.substr(at, end - at);
        std::size_t letters = 0;
        while (letters < word.size() && ((word[letters] >= 'a' && word[letters] <= 'z') ||
                                         (word[letters] >= 'A' && word[letters] <= 'Z'))) {
            ++letters;
        }
        const std::string_view power = word.substr(letters);
        const bool negative = !power.empty() && power[0] == '-';
        const std::string_view digits = power.substr(negative ? 1 : 0);
        if (letters == 0 || (!power.empty() && digits.empty()) ||
            !std::all_of(digits.begin(), digits.end(), is_digit) || digits.size() > 2) {
            return std::nullopt;
        }
        long n = 1;
        if (!digits.empty()) {
            n = std::stol(std::string(digits));
            if (n == 0) return std::nullopt;
            powered = true;
        }
        (negative ? under : over).emplace_back(std::string(word.substr(0, letters)), n);
        at = end + 1;
    }
    if (!powered || over.empty()) return std::nullopt;
    const auto joined = [](const std::vector<std::pair<std::string, long>>& words) {
        std::string out;
        for (const auto& [w, n] : words) out += (out.empty() ? "" : " ") + w + (n == 1 ? "" : superscript_number(n));
        return out;
    };
    std::string out = joined(over);
    if (under.size() == 1) out += "/" + joined(under);
    if (under.size() > 1) out += "/(" + joined(under) + ")";
    return out;
}

}  // namespace

std::optional<std::string> display_unit(std::string_view units) {
    const std::string_view t = vorlant_base::trim_white_space(units);
    const std::string lower = vorlant_base::ascii_lowercase(t);
    if (std::find(kNoUnit.begin(), kNoUnit.end(), lower) != kNoUnit.end()) return std::nullopt;
    // A lone C or F on a map is a temperature scale, not a coulomb or a farad.
    if (t == "C") return "°C";
    if (t == "F") return "°F";
    if (auto powers = from_power_notation(t)) return powers;
    std::string s(t);
    replace_all(s, "degC", "°C");
    replace_all(s, "degF", "°F");
    if (s.ends_with("/hr")) s.replace(s.size() - 3, 3, "/h");
    micro(s);
    return with_superscripts(s);
}

bool same_unit(std::string_view a, std::string_view b) { return display_unit(a) == display_unit(b); }

std::optional<std::string> map_units_label(std::optional<std::string_view> colorbar_units,
                                           std::span<const std::string> contour_units) {
    const std::optional<std::string> bar = colorbar_units ? display_unit(*colorbar_units) : std::nullopt;
    std::vector<std::string> contours;
    for (const std::string& u : contour_units) {
        std::optional<std::string> shown = display_unit(u);
        if (!shown || shown == bar || std::find(contours.begin(), contours.end(), *shown) != contours.end()) continue;
        contours.push_back(std::move(*shown));
    }
    std::string joined;
    for (const std::string& c : contours) joined += (joined.empty() ? "" : ", ") + c;
    if (bar && contours.empty()) return bar;
    if (bar) return "shaded " + *bar + ", contours " + joined;
    if (contours.empty()) return std::nullopt;
    // A bare unit after the title would be read as the colour bar's when
    // there is one.
    if (colorbar_units || contours.size() > 1) return "contours " + joined;
    return joined;
}

}  // namespace vorlant_render::units
