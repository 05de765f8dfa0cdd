/*
 * Turns what is known of a field's product into the short words shown in titles, labels and notes.
 * product_words gives the words of one identity; for a probability these are its event and, when
 * it has one, its window in whole hours. field_title merges them into a title after looking for
 * wording the title already has, so that nothing is said twice, while field_label gathers the
 * words of several identities behind one label. The functions keep no state between calls, and
 * each public one returns a new string.
 */
#include "vorlant_products/common/field_title.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorlant_base/float_text.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_io/message_choice.hpp"

namespace vorlant_products::common {

namespace {

using Product = FieldIdentity::Product;

// A mass of water per square metre is a depth in millimetres.
std::string_view shown_unit(std::string_view unit) {
    if (unit == "kg/m^2" || unit == "kg m-2") return "mm";
    return unit;
}

std::string amount(double value, std::string_view unit) {
    const std::string number = vorlant_base::shortest_text(value);
    const std::string_view u = shown_unit(unit);
    return u.empty() ? number : fmt::format("{} {}", number, u);
}

// The one limit of an event of code table 4.9 above or below it, with its
// sign; nothing for a type of two limits or none, or a limit not stated.
std::optional<std::pair<char, double>> one_limit(const FieldIdentity& id) {
    const auto with = [](char sign, const std::optional<double>& v) {
        return v ? std::optional(std::pair(sign, *v)) : std::nullopt;
    };
    // A missing type is read as 255, which no case takes, so it yields nothing, as type 2 does.
    // Type 3 with a lower limit of 25 gives the pair of '>' and 25.
    switch (id.probability_type.value_or(255)) {
        case 0: return with('<', id.lower_limit);
        case 1: return with('>', id.upper_limit);
        case 3: return with('>', id.lower_limit);
        case 4: return with('<', id.upper_limit);
        default: return std::nullopt;
    }
}

// Kept apart from one_limit so that event_words can tell a one-limit type whose limit is missing
// from a type of another kind.
bool has_one_limit(const FieldIdentity& id) {
    const auto type = id.probability_type.value_or(255);
    return type == 0 || type == 1 || type == 3 || type == 4;
}

// The event of code table 4.9: "> 0.254 mm", "< 273.15 K", "0.254-2.54 mm".
// The limits of a probability of precipitation are amounts of it, whatever
// the unit of the probability.
std::string event_words(const FieldIdentity& id, std::string_view unit) {
    if (id.discipline == 0 && id.category == 1 && id.number == 8) unit = "kg/m^2";
    // A one-limit type ends here even when its limit is missing: the words are then empty, and the
    // opposite limit is not read in its place.
    if (has_one_limit(id)) {
        const auto limit = one_limit(id);
        return limit ? fmt::format("{} {}", limit->first, amount(limit->second, unit)) : std::string();
    }
    const auto& lower = id.lower_limit;
    const auto& upper = id.upper_limit;
    if (lower && upper) {
        return fmt::format("{}-{}", vorlant_base::shortest_text(*lower), amount(*upper, unit));
    }
    // Under the remaining types a lone lower limit reads as above it and a lone upper limit as
    // below it.
    if (lower) return "> " + amount(*lower, unit);
    return upper ? "< " + amount(*upper, unit) : std::string();
}

std::optional<std::int64_t> window_hours(const FieldIdentity& id) {
    const std::int64_t length = id.end_seconds - id.start_seconds;
    // Needs a statistic and a positive span of whole hours: 21600 seconds give 6, while 5400
    // seconds or a single instant give nothing.
    if (!id.statistic || length <= 0 || length % 3600 != 0) return std::nullopt;
    return length / 3600;
}

// Words a title may already use for a product.
std::vector<std::string> said_as(const FieldIdentity& id) {
    switch (id.product) {
        case Product::Mean: return {"Mean", "Average", "Avg"};
        case Product::Spread:
        case Product::StandardDeviation: return {"Spread", "Sprd", "Std Dev", "Stddev", "StdDev"};
        case Product::Minimum: return {"Min", "Minimum"};
        case Product::Maximum: return {"Max", "Maximum"};
        // Both forms are listed because product_words pads to two digits: percentile 5 is P05
        // there, but a title may say P5.
        case Product::Percentile: return {fmt::format("P{:02}", id.percentile), fmt::format("P{}", id.percentile)};
        default: return {};
    }
}

// Whether `word` stands in `text` as a word of its own.
bool has_word(std::string_view text, std::string_view word) {
    // The search moves on by one character after a refused hit, so a later one still counts: in
    // "Minimum T (Min)" the word "Min" is refused at the start and then found between the
    // brackets. Case matters.
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '(';
        const std::size_t end = at + word.size();
        const bool ends = end == text.size() || text[end] == ' ' || text[end] == ')';
        if (starts && ends) return true;
    }
    return false;
}

// Whether `title` states the event of a probability above or below one
// limit in its own words: the sign and the limit to the thousandth (as the
// chooser compares them), with or without a unit ("> 25" of updraft
// helicity over 25 m^2/s^2, "> 17.4911 m/s" of a limit stated as 17.491).
bool states_limit(std::string_view title, const FieldIdentity& id) {
    const auto one = one_limit(id);
    if (!one) return false;
    const auto [sign, limit] = *one;
    // Rounding both sides to whole thousandths makes 17.4911 and 17.491 equal, since both give
    // 17491.
    const auto milli = [](double v) { return std::llround(v * 1000.0); };
    for (std::size_t at = title.find(sign); at != std::string_view::npos; at = title.find(sign, at + 1)) {
        const std::string_view rest = title.substr(at + 1);
        // from_chars does not skip blanks, so one space must stand between the sign and the
        // number: ">25" and ">= 25" are passed over. The check after the parse also refuses ">
        // 25mm", where the number runs into its unit.
        if (rest.empty() || rest.front() != ' ') continue;
        const char* first = rest.data() + 1;
        const char* last = rest.data() + rest.size();
        double value = 0.0;
        const auto [end, ec] = std::from_chars(first, last, value);
        if (ec != std::errc() || (end != last && *end != ' ')) continue;
        if (milli(value) == milli(limit)) return true;
    }
    return false;
}

std::string model_words(vorlant_core::ModelId model) {
    std::string m(model.slug());
    std::replace(m.begin(), m.end(), '-', ' ');
    return vorlant_base::ascii_uppercase(m);
}

}  // namespace

std::string product_words(const FieldIdentity& id, std::string_view unit) {
    switch (id.product) {
        case Product::Deterministic: return {};
        case Product::Control: return "Control";
        case Product::Member: return fmt::format("Member {}", id.member);
        case Product::Mean: return "Mean";
        case Product::StandardDeviation: return "Std Dev";
        case Product::Spread: return "Spread";
        case Product::Minimum: return "Min";
        case Product::Maximum: return "Max";
        case Product::OtherDerived: return fmt::format("Derived {}", id.derived_code);
        case Product::Percentile: return fmt::format("P{:02}", id.percentile);
        case Product::Probability: {
            const std::string event = event_words(id, unit);
            const auto hours = window_hours(id);
            return hours ? fmt::format("{}-h {}", *hours, event) : event;
        }
    }
    return {};
}

std::string field_title(vorlant_core::ModelId model, std::string_view title,
                        const std::optional<FieldIdentity>& identity, std::string_view unit) {
    if (!identity || identity->product == Product::Deterministic) return std::string(title);
    const FieldIdentity& id = *identity;
    if (id.product == Product::Probability) {
        std::string out(title);
        const std::string event = event_words(id, unit);
        // Two tests are needed: one for the exact event text, one for the same limit written with
        // other digits or another unit.
        if (!event.empty() && out.find(event) == std::string::npos && !states_limit(out, id)) {
            out = fmt::format("{} {}", out, event);
        }
        if (const auto hours = window_hours(id)) {
            const std::string window = fmt::format("{}-h", *hours);
            // Looked for as a whole word, since "6-h" also stands inside "36-h". A title "Rain"
            // with a lower limit of 0.254 mm and a window of 6 hours ends as "6-h Rain > 0.254
            // mm".
            if (!has_word(out, window)) out = fmt::format("{} {}", window, out);
        }
        return out;
    }
    const std::vector<std::string> own = said_as(id);
    // A title that already names its product is returned as it is, without the model's name being
    // added.
    if (std::any_of(own.begin(), own.end(), [&](const std::string& w) { return has_word(title, w); })) {
        return std::string(title);
    }
    const std::string words = product_words(id, unit);
    const std::string m = model_words(model);
    // The product goes between the model's name and the rest, so the name is not repeated: with
    // the model words "RRFS A" and a mean, both "RRFS A Temperature" and "Temperature" become
    // "RRFS A Mean Temperature".
    if (title.starts_with(m + " ")) return fmt::format("{} {} {}", m, words, title.substr(m.size() + 1));
    return fmt::format("{} {} {}", m, words, title);
}

std::string archive_view_title(std::string_view title, std::optional<std::string_view> view_label,
                               const std::optional<FieldIdentity>& identity) {
    if (view_label) return fmt::format("{} ({})", title, *view_label);
    if (!identity || identity->product == Product::Deterministic) return std::string(title);
    return fmt::format("{} ({})", title, vorlant_io::product_text(*identity));
}

std::string field_label(std::string_view label, std::span<const FieldIdentity> identities, std::string_view unit) {
    std::vector<std::string> words;
    for (const FieldIdentity& id : identities) {
        std::string w = product_words(id, unit);
        // Deterministic fields give no words and repeats are dropped, in order of first sight: a
        // mean, a second mean and percentile 90 behind "Wind" give "Wind (Mean, P90)".
        if (!w.empty() && std::find(words.begin(), words.end(), w) == words.end()) words.push_back(std::move(w));
    }
    if (words.empty()) return std::string(label);
    std::string out = fmt::format("{} (", label);
    for (std::size_t i = 0; i < words.size(); ++i) out += (i > 0 ? ", " : "") + words[i];
    return out + ")";
}

std::string duplicate_note(const vorlant_io::RefusedWant& twice, std::uint32_t forecast_hour) {
    const vorlant_core::FieldSelector* s = twice.want.selector();
    // A want without a selector must hold a Read, or std::get throws. The hour is padded to three
    // digits, so 6 reads F006.
    const std::string field = s != nullptr ? s->key() : std::string(vorlant_io::read_name(std::get<vorlant_io::Read>(twice.want.quantity)));
    return fmt::format("{} at F{:03}: {}", field, forecast_hour, twice.why ? std::string_view(*twice.why) : std::string_view("the file holds it twice"));
}

}  // namespace vorlant_products::common
