/*
 * Reads the names GOES data files carry and formats the times found in them. A file name is cut at
 * its underscores, and each piece goes to a smaller parser for product, mode and channel,
 * satellite, or timestamp. Required pieces that are missing or malformed give a GoesParseError
 * that quotes the text, while an unknown satellite or unreadable mode is kept without failing. The
 * time helpers at the end turn a UtcTime into a compact stamp for paths or an RFC 3339 string.
 */
#include "vorlant_products/satellite/goes.hpp"

#include <fmt/format.h>

#include "vorlant_base/text.hpp"

namespace vorlant_products::satellite::goes {

namespace {

using namespace std::chrono;
using vorlant_base::fail;

// Steps through the text one character at a time. A length of 0 marks a bad sequence, and
// returning there also keeps the loop from standing still. Empty text counts as valid, so callers
// test for that themselves.
bool valid_utf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t c = 0;
        const std::size_t n = vorlant_base::decode_utf8(s, pos, c);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

// An unsigned decimal with an optional leading '+', digits only.
std::optional<std::uint64_t> read_unsigned(std::string_view s, std::uint64_t max) {
    // The sign counts towards a fixed-width field: "+12" in a three-character field reads as 12. A
    // lone "+" is refused by the next check.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after every digit keeps v small, so a long run of digits is refused before it
        // can overflow. The caller's max must stay well below the 64-bit limit for this to hold.
        if (v > max) return std::nullopt;
    }
    return v;
}

// The limit of 255 makes the narrowing cast lossless; "256" gives no value instead of wrapping to
// 0.
std::optional<std::uint8_t> read_u8(std::string_view s) {
    auto v = read_unsigned(s, 255);
    if (!v) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}

// The year allows a leading sign, which counts among its four characters.
std::optional<std::int64_t> read_year(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    auto v = read_unsigned(s, 9999);
    if (!v) return std::nullopt;
    return negative ? -static_cast<std::int64_t>(*v) : static_cast<std::int64_t>(*v);
}

}  // namespace

// Accepts GOES-16, GOES16 and G16 in any letter case, and likewise 17 to 19. It cannot fail: other
// text is kept, trimmed and uppercased, and as_str gives it back.
GoesSatellite GoesSatellite::parse(std::string_view text) {
    GoesSatellite s;
    const std::string t = vorlant_base::ascii_uppercase(vorlant_base::trim_white_space(text));
    static constexpr std::pair<std::string_view, Id> kNumbers[] = {
        {"16", Id::G16}, {"17", Id::G17}, {"18", Id::G18}, {"19", Id::G19}};
    for (const auto& [n, id] : kNumbers) {
        if (t == fmt::format("GOES-{}", n) || t == fmt::format("GOES{}", n) || t == fmt::format("G{}", n)) {
            s.id_ = id;
            return s;
        }
    }
    s.other_ = t;
    return s;
}

std::string GoesSatellite::as_str() const {
    switch (id_) {
        case Id::G16: return "G16";
        case Id::G17: return "G17";
        case Id::G18: return "G18";
        case Id::G19: return "G19";
        case Id::Other: break;
    }
    return other_;
}

// Splits at the last dash, and only if an 'M' follows: ABI-L2-CMIPC-M6C13 gives product
// ABI-L2-CMIPC, mode 6, channel 13. Otherwise the whole text is the product, and mode and channel
// stay empty. Digits that do not fit a byte also leave their field empty, without an error.
ProductModeChannel parse_product_mode_channel(std::string_view text) {
    ProductModeChannel out;
    const auto dash = text.rfind('-');
    if (dash == std::string_view::npos || dash + 1 >= text.size() || text[dash + 1] != 'M') {
        out.product = std::string(text);
        return out;
    }
    out.product = std::string(text.substr(0, dash));
    const std::string_view rest = text.substr(dash + 2);
    const auto c = rest.find('C');
    if (c == std::string_view::npos) {
        out.mode = read_u8(rest);
    } else {
        out.mode = read_u8(rest.substr(0, c));
        out.channel = read_u8(rest.substr(c + 1));
    }
    return out;
}

// Reads a prefix letter, then year (4), day of year (3), hour, minute and second (2 each) and
// tenths (1). So s20240011230456 is 2024-01-01 12:30:45.6. Characters after those fourteen are
// ignored, and the prefix is not matched to the role the caller expects.
vorlant_base::Result<UtcTime, GoesParseError> parse_goes_timestamp(std::string_view text) {
    if (text.empty() || (text[0] != 's' && text[0] != 'e' && text[0] != 'c'))
        return fail(GoesParseError{fmt::format("GOES timestamp missing prefix: {}", text)});
    const std::string_view body = text.substr(1);
    if (body.size() < 14) return fail(GoesParseError{fmt::format("GOES timestamp too short: {}", text)});
    const auto component = [&] { return GoesParseError{fmt::format("invalid GOES timestamp component in {}", text)}; };
    const auto year = read_year(body.substr(0, 4));
    const auto doy = read_unsigned(body.substr(4, 3), 999);
    const auto hour = read_unsigned(body.substr(7, 2), 99);
    const auto minute = read_unsigned(body.substr(9, 2), 99);
    const auto second = read_unsigned(body.substr(11, 2), 99);
    const auto tenths = read_unsigned(body.substr(13, 1), 9);
    if (!year || !doy || !hour || !minute || !second || !tenths) return fail(component());
    const year_month_day jan1{std::chrono::year{static_cast<int>(*year)}, January, day{1}};
    const bool leap = jan1.year().is_leap();
    // Has to come before the date sum, where day 366 of a common year would slide into the next
    // January and day 0 would wrap the unsigned subtraction.
    if (*doy < 1 || *doy > (leap ? 366u : 365u))
        return fail(GoesParseError{fmt::format("invalid GOES day-of-year timestamp: {}", text)});
    if (*hour > 23 || *minute > 59 || *second > 59)
        return fail(GoesParseError{fmt::format("invalid GOES timestamp clock: {}", text)});
    // Day 1 is January 1 itself, hence the minus one. Day 60 is February 29 in 2024 but March 1 in
    // 2023.
    const sys_days date = sys_days(jan1) + days(*doy - 1);
    return UtcTime(date) + hours(*hour) + minutes(*minute) + seconds(*second) + milliseconds(*tenths * 100);
}

// Takes a bare name or a path with '/' separators and expects OR, product, satellite, start, end
// and created, in that order. Pieces after the sixth are ignored, and the order of the three times
// is not checked.
vorlant_base::Result<GoesAbiFilename, GoesParseError> parse_goes_abi_filename(std::string_view path) {
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !valid_utf8(name))
        return fail(GoesParseError{"GOES filename is not valid UTF-8"});
    if (name.size() > 2 && name.ends_with(".nc")) name.remove_suffix(3);
    const std::string_view stem = name;
    std::vector<std::string_view> pieces;
    // Pushes before testing for the end, so there is at least one piece and pieces[0] can be read.
    // Two underscores in a row give an empty piece.
    for (std::size_t at = 0;;) {
        const auto u = stem.find('_', at);
        pieces.push_back(stem.substr(at, u == std::string_view::npos ? std::string_view::npos : u - at));
        if (u == std::string_view::npos) break;
        at = u + 1;
    }
    static constexpr std::string_view kMissing[] = {
        "GOES filename missing OR product prefix: {}", "GOES filename missing product id: {}",
        "GOES filename missing satellite id: {}",      "GOES filename missing start time: {}",
        "GOES filename missing end time: {}",          "GOES filename missing created time: {}"};
    if (pieces[0] != "OR") return fail(GoesParseError{fmt::format(fmt::runtime(kMissing[0]), stem)});
    // The message index equals the piece index, so both must keep the same order. A name that
    // stops after the satellite has three pieces and fails at i = 3, for the start time.
    for (std::size_t i = 1; i < 6; ++i)
        if (pieces.size() <= i) return fail(GoesParseError{fmt::format(fmt::runtime(kMissing[i]), stem)});
    GoesAbiFilename out;
    auto pmc = parse_product_mode_channel(pieces[1]);
    out.product = std::move(pmc.product);
    out.mode = pmc.mode;
    out.channel = pmc.channel;
    out.satellite = GoesSatellite::parse(pieces[2]);
    out.start = VORLANT_TRY(parse_goes_timestamp(pieces[3]));
    out.end = VORLANT_TRY(parse_goes_timestamp(pieces[4]));
    out.created = VORLANT_TRY(parse_goes_timestamp(pieces[5]));
    return out;
}

}  // namespace vorlant_products::satellite::goes

namespace vorlant_products::satellite {

namespace {
using namespace std::chrono;

struct Civil {
    year_month_day date;
    hh_mm_ss<nanoseconds> clock;
};

// Floor rounds towards the past, even before 1970, so the time of day stays between 0 and 24
// hours.
Civil civil(UtcTime t) {
    const sys_days d = floor<days>(t);
    return {year_month_day(d), hh_mm_ss<nanoseconds>(t - d)};
}
}  // namespace

// Drops fractions of a second and uses no ':' characters, which suits its use in directory names.
std::string scan_stamp(UtcTime t) {
    const Civil c = civil(t);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(c.date.year()),
                       static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()), c.clock.hours().count(),
                       c.clock.minutes().count(), c.clock.seconds().count());
}

std::string rfc3339(UtcTime t) {
    const Civil c = civil(t);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(c.date.year()),
                                  static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()),
                                  c.clock.hours().count(), c.clock.minutes().count(), c.clock.seconds().count());
    // Prints the shortest of 3, 6 or 9 digits that loses nothing: 600,000,000 ns becomes ".600",
    // and a whole second gets no fraction.
    const auto ns = static_cast<std::uint64_t>(c.clock.subseconds().count());
    if (ns != 0) {
        if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1'000 == 0) out += fmt::format(".{:06}", ns / 1'000);
        else out += fmt::format(".{:09}", ns);
    }
    out += 'Z';
    return out;
}

// The cast gives one nanosecond type whatever tick the system clock uses.
UtcTime utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

}  // namespace vorlant_products::satellite
