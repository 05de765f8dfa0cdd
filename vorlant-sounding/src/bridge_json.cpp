// Reading the column record from JSON text.

#include "vorlant_sounding/bridge_json.hpp"

#include <fmt/format.h>

#include <limits>

namespace vorlant_sounding::bridge {

namespace {

namespace json = vorlant_base::json;
using json::Error;
using json::Value;
using Void = vorlant_base::Result<void, Error>;

// A key the column or its metadata does not take is refused: a misspelt
// `omega_pa_s` or `elevation_m` would otherwise leave it out of the page
// without a word.
constexpr json::RecordOptions kKnownKeysOnly{.refuse_unknown_keys = true};

// The byte offset of a 1-based line and column (the column counting the
// bytes of its line up to and including the character).
std::size_t offset_of(std::string_view text, json::Position p) {
    std::size_t line = 1, i = 0;
    while (i < text.size() && line < p.line) {
        if (text[i] == '\n') ++line;
        ++i;
    }
    return std::min(text.size(), i + (p.column > 0 ? p.column - 1 : 0));
}

json::Position position_of(std::string_view text, std::size_t offset) {
    json::Position p{1, 0};
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
    }
    ++p.column;
    return p;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An array holding more values than the record has fields: reading stops
// at the first value too many.
Error trailing(std::string_view text, const Value& last_read) {
    std::size_t i = offset_of(text, last_read.end()) + 1;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i < text.size() && text[i] == ',') ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    return Error{"trailing characters", position_of(text, i)};
}

// Fields of an array-form record: `required` leading values, the rest may
// be left off the end.
Void read_array_record(std::string_view text, const Value& v, std::string_view record, std::size_t fields,
                       std::size_t required, const std::function<Void(std::size_t, const Value&)>& on_field) {
    const auto& items = v.items();
    if (items.size() < required) {
        return std::unexpected(
            json::invalid_length(items.size(), fmt::format("struct {} with {} elements", record, fields), v.end()));
    }
    for (std::size_t i = 0; i < items.size() && i < fields; ++i) {
        if (auto r = on_field(i, items[i]); !r) return r;
    }
    if (items.size() > fields) return std::unexpected(trailing(text, items[fields - 1]));
    return {};
}

// A list of levels: numbers, with null where a value is missing (the form in
// which JSON carries NaN and infinities), read as NaN so that the column's
// check names the field and index of the value it refuses.
Void assign_levels(std::vector<double>& out, const Value& v) {
    if (v.kind() != json::Kind::Array) return std::unexpected(json::invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(v.items().size());
    for (const Value& x : v.items()) {
        if (x.is_null()) {
            out.push_back(std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        auto d = json::read<double>(x);
        if (!d) return std::unexpected(std::move(d).error());
        out.push_back(*d);
    }
    return {};
}

template <class T>
Void assign(T& out, const Value& v) {
    auto r = json::read<T>(v);
    if (!r) return std::unexpected(std::move(r).error());
    out = std::move(*r);
    return {};
}

vorlant_base::Result<SoundingMetadata, Error> read_metadata(std::string_view text, const Value& v) {
    SoundingMetadata m;
    const auto on_field = [&](std::size_t i, const Value& x) -> Void {
        switch (i) {
            case 0: return assign(m.station_id, x);
            case 1: return assign(m.valid_time, x);
            case 2: return assign(m.latitude_deg, x);
            case 3: return assign(m.longitude_deg, x);
            case 4: return assign(m.elevation_m, x);
            case 5: return assign(m.sample_method, x);
            case 6: return assign(m.box_radius_lat_deg, x);
            default: return assign(m.box_radius_lon_deg, x);
        }
    };
    static constexpr json::FieldSpec kFields[] = {
        {"station_id", false},   {"valid_time", false}, {"latitude_deg", false},       {"longitude_deg", false},
        {"elevation_m", false},  {"sample_method", false}, {"box_radius_lat_deg", false}, {"box_radius_lon_deg", false}};
    if (v.kind() == json::Kind::Array) {
        if (auto r = read_array_record(text, v, "SoundingMetadata", 8, 5, on_field); !r) {
            return std::unexpected(std::move(r).error());
        }
        return m;
    }
    if (auto r = json::read_record(v, "SoundingMetadata", kFields, kKnownKeysOnly, on_field); !r) {
        return std::unexpected(std::move(r).error());
    }
    return m;
}

}  // namespace

vorlant_base::Result<SoundingColumn, Error> read_sounding_column(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    const Value& v = *parsed;
    SoundingColumn c;
    std::vector<double>* arrays[] = {&c.pressure_hpa, &c.height_m_msl, &c.temperature_c, &c.dewpoint_c,
                                     &c.u_ms,         &c.v_ms,         &c.omega_pa_s};
    const auto on_field = [&](std::size_t i, const Value& x) -> Void {
        if (i < 7) return assign_levels(*arrays[i], x);
        if (x.is_null()) return std::unexpected(json::invalid_type(x, "struct SoundingMetadata"));
        auto m = read_metadata(text, x);
        if (!m) return std::unexpected(std::move(m).error());
        c.metadata = std::move(*m);
        return {};
    };
    static constexpr json::FieldSpec kFields[] = {{"pressure_hpa"}, {"height_m_msl"}, {"temperature_c"},
                                                  {"dewpoint_c"},   {"u_ms"},         {"v_ms"},
                                                  {"omega_pa_s", false}, {"metadata", false}};
    if (v.kind() == json::Kind::Array) {
        if (auto r = read_array_record(text, v, "SoundingColumn", 8, 6, on_field); !r) {
            return std::unexpected(std::move(r).error());
        }
        return c;
    }
    if (auto r = json::read_record(v, "SoundingColumn", kFields, kKnownKeysOnly, on_field); !r) {
        return std::unexpected(std::move(r).error());
    }
    return c;
}

}  // namespace vorlant_sounding::bridge
