/*
 * Builds JSON text, compact or indented, by appending to a string as calls arrive. Scalars, keys
 * and opening brackets first pass through before_value, which adds the comma and line break their
 * position needs. It relies on two pieces of state: a stack with one flag per open container, true
 * once that container has an element, and a flag that is set between a key and its value. Callers
 * must match each begin with its end and give each key one value. A whole Value tree is written by
 * recursion through these same calls.
 */
#include <algorithm>

#include "vorlant_base/float_text.hpp"
#include "vorlant_base/json.hpp"

namespace vorlant_base::json {

void append_quoted(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : s) {
        // The control-character test needs the unsigned value: where char is signed, UTF-8 bytes
        // from 0x80 up would be negative and count as below 0x20.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[u >> 4]);
                    out.push_back(kHex[u & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

void Writer::newline_indent() {
    out_.push_back('\n');
    out_.append(2 * has_elements_.size(), ' ');
}

void Writer::before_value() {
    // The key has already had its comma and indent, so its value follows the colon directly.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_elements_.empty()) return;
    if (has_elements_.back()) out_.push_back(',');
    if (style_ == Style::Pretty) newline_indent();
    has_elements_.back() = true;
}

void Writer::open(char c) {
    before_value();
    out_.push_back(c);
    // Pushed after before_value, so that the comma and indent are those of the parent.
    has_elements_.push_back(false);
}

void Writer::close(char c) {
    // Needs an open container. The pop comes before the line break so that the closing bracket
    // lines up with the line that opened it; an empty container stays {} or [].
    const bool had = has_elements_.back();
    has_elements_.pop_back();
    if (had && style_ == Style::Pretty) newline_indent();
    out_.push_back(c);
}

Writer& Writer::begin_object() {
    open('{');
    return *this;
}
Writer& Writer::end_object() {
    close('}');
    return *this;
}
Writer& Writer::begin_array() {
    open('[');
    return *this;
}
Writer& Writer::end_array() {
    close(']');
    return *this;
}

Writer& Writer::key(std::string_view k) {
    before_value();
    append_quoted(out_, k);
    out_ += style_ == Style::Pretty ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    before_value();
    append_quoted(out_, s);
    return *this;
}

Writer& Writer::u64(std::uint64_t n) {
    before_value();
    out_ += std::to_string(n);
    return *this;
}

Writer& Writer::i64(std::int64_t n) {
    before_value();
    out_ += std::to_string(n);
    return *this;
}

Writer& Writer::f64(double d) {
    before_value();
    out_ += json_number_text(d);
    return *this;
}

Writer& Writer::f32(float f) {
    before_value();
    out_ += json_number_text(f);
    return *this;
}

Writer& Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::value(const Value& v, bool sort_keys) {
    switch (v.kind()) {
        case Kind::Null:
            return null();
        case Kind::Bool:
            return boolean(v.as_bool());
        case Kind::Number:
            before_value();
            out_ += v.text();
            return *this;
        case Kind::String:
            return string(v.text());
        case Kind::Array:
            begin_array();
            for (const Value& item : v.items()) value(item, sort_keys);
            return end_array();
        case Kind::Object: {
            begin_object();
            if (sort_keys) {
                std::vector<const Member*> order;
                order.reserve(v.members().size());
                for (const Member& m : v.members()) order.push_back(&m);
                // Stable, so members with equal keys keep their order. Only pointers move, and v
                // stays as it was.
                std::stable_sort(order.begin(), order.end(),
                                 [](const Member* a, const Member* b) { return a->key < b->key; });
                for (const Member* m : order) {
                    key(m->key);
                    value(m->value, sort_keys);
                }
            } else {
                for (const Member& m : v.members()) {
                    key(m.key);
                    value(m.value, sort_keys);
                }
            }
            return end_object();
        }
    }
    return *this;
}

}  // namespace vorlant_base::json
