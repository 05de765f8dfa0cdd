// ECMWF's JSON-lines index, read into the entries of the short inventory.

#include <fmt/format.h>

#include "../decimal.hpp"
#include "kelvane_core/download/idx.hpp"
#include "vorlant_base/json.hpp"
#include "vorlant_base/text.hpp"

namespace kelvane_core::download::idx {

namespace {

using detail::parse_decimal;

// NCEP's name and level words for ECMWF's single-level parameters (MARS
// short names, ECMWF's parameter database; NCEP's abbreviations and level
// words as wgrib2 writes them for the same quantity).
struct SingleLevel {
    std::string_view param;
    std::string_view variable;
    std::string_view level;
};
// Variable and level are replaced together because several parameters share a variable: "2t" and
// "skt" both become TMP and differ only in level. Each param appears once, so the lookup needs no
// early exit.
constexpr SingleLevel kSingleLevel[] = {
    {"2t", "TMP", "2 m above ground"},
    {"2d", "DPT", "2 m above ground"},
    {"2r", "RH", "2 m above ground"},
    {"10u", "UGRD", "10 m above ground"},
    {"10v", "VGRD", "10 m above ground"},
    {"100u", "UGRD", "100 m above ground"},
    {"100v", "VGRD", "100 m above ground"},
    {"10fg", "GUST", "10 m above ground"},
    {"msl", "PRMSL", "mean sea level"},
    {"sp", "PRES", "surface"},
    {"z", "GP", "surface"},
    {"skt", "TMP", "surface"},
    {"tp", "APCP", "surface"},
    {"tcwv", "PWAT", "entire atmosphere (considered as a single layer)"},
    {"tcc", "TCDC", "entire atmosphere"},
    {"lcc", "LCDC", "low cloud layer"},
    {"mcc", "MCDC", "middle cloud layer"},
    {"hcc", "HCDC", "high cloud layer"},
    {"vis", "VIS", "surface"},
    {"lsm", "LAND", "surface"},
};
// Pressure-level parameters: NCEP's name, the level "{levelist} mb".
struct PressureLevel {
    std::string_view param;
    std::string_view variable;
};
// No level is stored here, since it depends on the object's levelist.
constexpr PressureLevel kPressureLevel[] = {
    {"t", "TMP"}, {"u", "UGRD"}, {"v", "VGRD"}, {"gh", "HGT"}, {"r", "RH"}, {"q", "SPFH"}, {"w", "VVEL"},
};

// The view points into the parsed object and is valid only as long as that object. A missing key
// and a value of another kind both give nullopt.
std::optional<std::string_view> text_of(const vorlant_base::json::Value& object, std::string_view key) {
    const auto* v = object.find(key);
    if (v == nullptr || v->kind() != vorlant_base::json::Kind::String) return std::nullopt;
    return std::string_view(v->text());
}

// The number is parsed from its literal text, never through floating point, so large offsets stay
// exact. Fractions, negative values and values beyond 64 bits give nullopt.
std::optional<std::uint64_t> whole_number(const vorlant_base::json::Value& object, std::string_view key) {
    const auto* v = object.find(key);
    if (v == nullptr || v->kind() != vorlant_base::json::Kind::Number || !v->is_integer_literal()) return std::nullopt;
    return parse_decimal<std::uint64_t>(v->text());
}

std::optional<IdxEntry> parse_object(std::string_view line, std::uint32_t number) {
    const auto parsed = vorlant_base::json::parse(line);
    if (!parsed || parsed->kind() != vorlant_base::json::Kind::Object) return std::nullopt;
    const auto& o = *parsed;
    const auto offset = whole_number(o, "_offset");
    const auto length = whole_number(o, "_length");
    const auto param = text_of(o, "param");
    // A zero length is refused because byte_ranges computes the last byte as start + length - 1,
    // which would fall before the start. The other fields are optional.
    if (!offset || !length || *length == 0 || !param) return std::nullopt;
    IdxEntry e;
    e.message_number = number;
    e.byte_offset = *offset;
    e.byte_length = *length;
    const std::string_view time = text_of(o, "time").value_or("");
    // Date and the first two characters of time are joined: "20240101" and "0600" become
    // "2024010106", the form the short inventory carries after "d=".
    e.date = std::string(text_of(o, "date").value_or("")) + std::string(time.substr(0, 2));
    // A step of "6" becomes "6 hour fcst"; without a text step the forecast is left as
    // constructed.
    if (const auto step = text_of(o, "step")) e.forecast = fmt::format("{} hour fcst", *step);
    const std::string_view levtype = text_of(o, "levtype").value_or("");
    // These are the fallbacks: a parameter or level type that the tables do not cover keeps its
    // own words, so the entry can still be found by them.
    e.variable = std::string(*param);
    e.level = std::string(levtype);
    if (levtype == "pl") {
        const std::string_view levelist = text_of(o, "levelist").value_or("");
        // A levelist of "500" gives "500 mb". The level is rewritten even when the parameter is
        // not in the table.
        e.level = fmt::format("{} mb", levelist);
        for (const PressureLevel& p : kPressureLevel) {
            if (p.param == *param) e.variable = std::string(p.variable);
        }
    } else if (levtype == "sfc") {
        for (const SingleLevel& s : kSingleLevel) {
            if (s.param == *param) {
                e.variable = std::string(s.variable);
                e.level = std::string(s.level);
            }
        }
    }
    return e;
}

}  // namespace

std::vector<IdxEntry> parse_json_index(std::string_view text) {
    std::vector<IdxEntry> entries;
    std::uint32_t number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = vorlant_base::trim_white_space(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty()) continue;
        // Counted before parsing, so a rejected line still uses up its number and later entries
        // keep their position among the non-blank lines.
        ++number;
        if (auto e = parse_object(line, number)) entries.push_back(*std::move(e));
    }
    return entries;
}

// The first non-blank character picks the format: "{" means JSON lines, anything else the
// colon-separated form. Empty text goes to parse_idx and gives an empty list. The untrimmed text
// can be passed on because both parsers trim each line themselves.
std::vector<IdxEntry> parse_inventory(std::string_view text) {
    const std::string_view body = vorlant_base::trim_white_space(text);
    return body.starts_with('{') ? parse_json_index(text) : parse_idx(text);
}

}  // namespace kelvane_core::download::idx
