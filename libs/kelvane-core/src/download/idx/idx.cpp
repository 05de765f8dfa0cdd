/*
 * Turns the colon-separated text index of a GRIB archive into a list of entries, then picks
 * entries by pattern and works out which bytes to fetch for them. Each line is cut into fields by
 * parse_line, which hands the forecast text and the seventh field to small helpers that derive the
 * statistic, hour range and ensemble member. The list keeps file order, and byte_ranges relies on
 * it to find where a message ends. Selection returns pointers into that list, so it must outlive
 * them and stay unchanged while they are used.
 */
#include <algorithm>
#include <array>

#include "../decimal.hpp"
#include "kelvane_core/download/idx.hpp"
#include "vorlant_base/text.hpp"

namespace kelvane_core::download::idx {

namespace {

using detail::parse_decimal;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) { return vorlant_base::trim_white_space(s); }

std::string_view strip_trailing_colons(std::string_view s) {
    while (!s.empty() && s.back() == ':') s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Matches a statistic only as a whole word after a blank: " acc " inside the text, or " acc" at
// its very end. So "0-6 hour acc fcst" gives "acc". With several present, the order of kWords
// decides, not their place in the text.
std::optional<std::string> statistic_of(std::string_view forecast) {
    const std::string text = lower(forecast);
    constexpr std::string_view kWords[] = {"acc", "avg", "max", "min"};
    constexpr std::string_view kInner[] = {" acc ", " avg ", " max ", " min "};
    for (std::size_t i = 0; i < 4; ++i) {
        if (text.find(kInner[i]) != std::string::npos || std::string_view(text).ends_with(kInner[i].substr(0, 4)))
            return std::string(kWords[i]);
    }
    return std::nullopt;
}

// The returned views point into the caller's text, which must stay alive while they are used.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        // Trailing blanks end the scan with nothing collected, and no empty word is stored for
        // them.
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// Looks for a word with exactly one dash followed by a word starting with "hr": "0-6 hr" gives {0,
// 6}. A candidate whose halves are not both numbers is passed over and the search goes on. The
// order of the two hours is not checked.
std::optional<std::pair<std::uint32_t, std::uint32_t>> hour_range_of(std::string_view forecast) {
    const auto w = words(forecast);
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
        const auto dash = w[i].find('-');
        if (dash == std::string_view::npos || !w[i + 1].starts_with("hr")) continue;
        if (w[i].find('-', dash + 1) != std::string_view::npos) continue;
        const auto a = parse_decimal<std::uint32_t>(w[i].substr(0, dash));
        const auto b = parse_decimal<std::uint32_t>(w[i].substr(dash + 1));
        if (a && b) return std::pair{*a, *b};
    }
    return std::nullopt;
}

// Signs are dropped before parsing, so "ENS=+5" gives 5. Text that is not a number after "ENS="
// gives no member, and the entry itself is still kept.
std::optional<std::uint32_t> member_of(std::string_view seventh) {
    std::string_view s = strip_trailing_colons(trim(seventh));
    if (!s.starts_with("ENS=")) return std::nullopt;
    s.remove_prefix(4);
    while (!s.empty() && s.front() == '+') s.remove_prefix(1);
    while (!s.empty() && s.front() == '-') s.remove_prefix(1);
    return parse_decimal<std::uint32_t>(s);
}

std::optional<IdxEntry> parse_line(std::string_view line) {
    line = trim(line);
    if (line.empty()) return std::nullopt;
    std::array<std::string_view, 7> field{};
    std::size_t count = 0;
    // At most six cuts are made. "1:0:d=2024010100:TMP:surface:anl:" has six colons, so it yields
    // seven fields with the last one empty; without the final colon it yields six.
    while (count < 6) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) break;
        field[count++] = line.substr(0, colon);
        line.remove_prefix(colon + 1);
    }
    // The text after the last cut is one more field: the sixth when only five
    // colons were found, the seventh (which keeps its own colons) otherwise.
    field[count++] = line;
    if (count < 6) return std::nullopt;

    IdxEntry e;
    // A submessage number such as "12.2" is reduced to 12; without a dot, find returns npos and
    // the whole field is taken.
    const std::string_view number = field[0].substr(0, field[0].find('.'));
    const auto message = parse_decimal<std::uint32_t>(number);
    const auto offset = parse_decimal<std::uint64_t>(field[1]);
    if (!message || !offset) return std::nullopt;
    e.message_number = *message;
    e.byte_offset = *offset;
    std::string_view date = field[2];
    if (date.starts_with("d=")) date.remove_prefix(2);
    e.date = std::string(date);
    e.variable = std::string(field[3]);
    e.level = std::string(field[4]);
    e.forecast = std::string(strip_trailing_colons(field[5]));
    if (count == 7) e.ensemble_member = member_of(field[6]);
    e.statistic = statistic_of(e.forecast);
    e.hour_range = hour_range_of(e.forecast);
    return e;
}

}  // namespace

std::vector<IdxEntry> parse_idx(std::string_view text) {
    std::vector<IdxEntry> entries;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // On a last line without a newline, end is npos and substr takes all that remains.
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Lines that do not parse are skipped, so one damaged line does not lose the rest of the
        // index.
        if (auto e = parse_line(line)) entries.push_back(*std::move(e));
    }
    return entries;
}

// The part before the first colon must equal the variable; the rest need only occur within the
// level. "TMP:2 m" finds TMP at "2 m above ground", while plain "TMP" has an empty level text,
// which every level contains.
std::vector<const IdxEntry*> find_entries(const std::vector<IdxEntry>& entries, std::string_view pattern) {
    const auto colon = pattern.find(':');
    const std::string_view variable = pattern.substr(0, colon);
    const std::string_view level = colon == std::string_view::npos ? std::string_view() : pattern.substr(colon + 1);
    std::vector<const IdxEntry*> found;
    for (const IdxEntry& e : entries) {
        if (e.variable == variable && e.level.find(level) != std::string::npos) found.push_back(&e);
    }
    return found;
}

std::vector<ByteRange> byte_ranges(const std::vector<IdxEntry>& entries, const std::vector<const IdxEntry*>& chosen) {
    std::vector<ByteRange> ranges;
    ranges.reserve(chosen.size());
    for (const IdxEntry* c : chosen) {
        const std::uint64_t start = c->byte_offset;
        if (c->byte_length) {
            // Both ends are inclusive: offset 100 with length 50 gives 100 to 149.
            ranges.emplace_back(start, start + *c->byte_length - 1);
            continue;
        }
        // Without a stored length, the message ends one byte before the next larger offset.
        // Comparing offsets rather than taking the next entry skips submessages that share this
        // one's offset. With offsets 0, 0, 500, both first entries get 0 to 499.
        const auto next = std::find_if(entries.begin(), entries.end(),
                                       [start](const IdxEntry& e) { return e.byte_offset > start; });
        ranges.emplace_back(start, next == entries.end() ? kOpenEnd : next->byte_offset - 1);
    }
    return ranges;
}

}  // namespace kelvane_core::download::idx
