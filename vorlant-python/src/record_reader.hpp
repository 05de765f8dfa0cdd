#pragma once
// Reading request records whose fields are all optional: an object (keys in
// any order, an alias meaning its field, an unknown key refused as "unknown
// field `{}`, expected one of `{}`, ..." naming every key and alias the record
// takes, a field given twice refused as "duplicate field `{}`" naming the
// field's key) or an array
// of the values in declaration order (fewer allowed, more refused as
// "trailing characters"). The values go to a callback that reads them with
// the field's type; null means "not given" for every optional field.

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorlant_base/json.hpp"

namespace vorlant_python {

namespace json = vorlant_base::json;

struct OptionalField {
    std::string_view name;
    std::string_view alias = {};
    std::string_view alias2 = {};
};

using FieldReader = std::function<vorlant_base::Result<void, json::Error>(std::size_t, const json::Value&)>;

[[nodiscard]] vorlant_base::Result<void, json::Error> read_optional_record(const json::Value& v,
                                                                           std::string_view record,
                                                                           std::span<const OptionalField> fields,
                                                                           const FieldReader& on_field);

// Null leaves `out` empty; anything else must read as T.
template <class T>
[[nodiscard]] vorlant_base::Result<void, json::Error> read_optional(std::optional<T>& out, const json::Value& v) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    auto r = json::read<T>(v);
    if (!r) return std::unexpected(std::move(r).error());
    out = std::move(*r);
    return {};
}

// A list of any JSON values, kept as they are.
[[nodiscard]] vorlant_base::Result<void, json::Error> read_optional_values(std::optional<std::vector<json::Value>>& out,
                                                                           const json::Value& v);

// A record of optional fields read from JSON text: the i-th field's value
// goes to `reader(record, i, value)`.
template <class Record, class Reader>
[[nodiscard]] vorlant_base::Result<Record, json::Error> read_optional_record_text(std::string_view text,
                                                                                std::string_view name,
                                                                                std::span<const OptionalField> fields,
                                                                                Reader reader) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(std::move(v).error());
    Record r;
    auto read = read_optional_record(*v, name, fields, [&](std::size_t i, const json::Value& x) { return reader(r, i, x); });
    if (!read) return std::unexpected(std::move(read).error());
    return r;
}

}  // namespace vorlant_python
