/*
 * Walks a parsed JSON value as a record and hands each value, with its index in `fields`, to a
 * callback that does the typed reading. Arrays match by position, objects by key or alias, and the
 * first error ends the walk. Values delivered before that error are not taken back, so a caller
 * must drop its half-filled record.
 */
#include "record_reader.hpp"

#include <fmt/format.h>

namespace vorlant_python {

namespace {

// A misspelt key ("product" for "products") would otherwise leave its field
// at the default and draw another map than the one asked for without a word.
json::Error unknown_field(std::string_view key, std::span<const OptionalField> fields, json::Position where) {
    std::vector<std::string_view> known;
    for (const OptionalField& f : fields) {
        for (const std::string_view name : {f.name, f.alias, f.alias2}) {
            if (!name.empty()) known.push_back(name);
        }
    }
    return json::unknown_field(key, known, where);
}

}  // namespace

vorlant_base::Result<void, json::Error> read_optional_record(const json::Value& v, std::string_view record,
                                                             std::span<const OptionalField> fields,
                                                             const FieldReader& on_field) {
    if (v.kind() == json::Kind::Array) {
        const auto& items = v.items();
        // Tested before the loop, so an overlong array is refused with no callback made. With 3
        // fields and 5 items the error sits at the end of items[3].
        if (items.size() > fields.size()) {
            return std::unexpected(json::custom_error("trailing characters", items[fields.size()].end()));
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (auto r = on_field(i, items[i]); !r) return r;
        }
        return {};
    }
    if (v.kind() != json::Kind::Object) return std::unexpected(json::invalid_type(v, fmt::format("struct {}", record)));
    // Marked by field index, not key text, so a field given by name and again by alias counts as a
    // duplicate.
    std::vector<bool> seen(fields.size(), false);
    for (const json::Member& m : v.members()) {
        std::size_t index = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const OptionalField& f = fields[i];
            if (f.name == m.key || (!f.alias.empty() && f.alias == m.key) || (!f.alias2.empty() && f.alias2 == m.key)) {
                index = i;
                break;
            }
        }
        if (index == fields.size()) return std::unexpected(unknown_field(m.key, fields, m.key_end));
        if (seen[index]) return std::unexpected(json::duplicate_field(fields[index].name, m.key_end));
        seen[index] = true;
        if (auto r = on_field(index, m.value); !r) return r;
    }
    return {};
}

vorlant_base::Result<void, json::Error> read_optional_values(std::optional<std::vector<json::Value>>& out,
                                                             const json::Value& v) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (v.kind() != json::Kind::Array) return std::unexpected(json::invalid_type(v, "a sequence"));
    // An empty array gives an engaged, empty vector, which stays distinct from null.
    out = v.items();
    return {};
}

}  // namespace vorlant_python
