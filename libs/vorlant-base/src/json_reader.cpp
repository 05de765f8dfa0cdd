/*
 * Parses JSON text into a tree of Value nodes and decodes those nodes into typed results. A
 * recursive-descent Parser walks the text once; its methods share one cursor and one line counter,
 * and stamp nodes with start and end positions. Numbers stay as literal text until a decoder reads
 * them, so parsing itself loses no precision. The decoding functions reuse the stored positions,
 * so a wrong type or a missing field points into the source just as a syntax error does. Bad input
 * comes back as an unexpected Result, and the first error ends the work.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "vorlant_base/float_text.hpp"
#include "vorlant_base/json.hpp"
#include "vorlant_base/text.hpp"

namespace vorlant_base::json {

std::string Error::to_string() const {
    if (position) return fmt::format("{} at line {} column {}", message, position->line, position->column);
    return message;
}

Value Value::boolean(bool b) {
    Value v;
    // flag_ serves two kinds: on a Bool it is the value itself, on a Number it marks the text as
    // an integer literal.
    v.kind_ = Kind::Bool;
    v.flag_ = b;
    return v;
}

Value Value::number_u64(std::uint64_t n) {
    Value v;
    v.kind_ = Kind::Number;
    v.flag_ = true;
    // The number is stored as decimal text, the same form the parser produces, so the full 64-bit
    // range survives without passing through double.
    v.text_ = std::to_string(n);
    return v;
}

Value Value::number_i64(std::int64_t n) {
    Value v;
    v.kind_ = Kind::Number;
    v.flag_ = true;
    v.text_ = std::to_string(n);
    return v;
}

Value Value::number_f64(double d) {
    // JSON has no spelling for NaN or infinity, so these yield a default-constructed Value instead
    // of a Number whose text would not be a number.
    if (!std::isfinite(d)) return Value();
    Value v;
    v.kind_ = Kind::Number;
    v.flag_ = false;
    // The text carries a fraction or an exponent (1.0 gives "1.0", 1e16 gives "1e16"), which
    // agrees with flag_ being false.
    v.text_ = json_number_text(d);
    return v;
}

Value Value::string(std::string s) {
    Value v;
    v.kind_ = Kind::String;
    v.text_ = std::move(s);
    return v;
}

Value Value::array() { return array(std::vector<Value>{}); }

Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}

Value Value::object() {
    Value v;
    v.kind_ = Kind::Object;
    return v;
}

// Does not touch kind_, so the value should already be an array. The returned reference allows
// filling the new item in place, but a later push may reallocate the storage and leave it
// dangling.
Value& Value::push(Value v) {
    items_.push_back(std::move(v));
    return items_.back();
}

// Appends without looking for an equal key, so duplicates are kept in insertion order. The
// reference returned is good only until the next add, which may move the members.
Value& Value::add(std::string key, Value v) {
    members_.push_back(Member{std::move(key), std::move(v), {}});
    return members_.back().value;
}

// Linear search in insertion order: with duplicate keys the first one wins, and a value without
// members gives nullptr. The pointer refers into this value and must not outlive it or a later
// add.
const Value* Value::find(std::string_view key) const noexcept {
    for (const Member& m : members_) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    // Accepts exactly one value with optional whitespace around it. In "1 2" the value parses, but
    // the cursor then stands on the 2 and the whole text is refused.
    Result<Value, Error> document() {
        skip_ws();
        Value v;
        if (auto r = parse_value(v, 0); !r) return std::unexpected(std::move(r).error());
        skip_ws();
        if (pos_ < s_.size()) return std::unexpected(error_here("trailing characters"));
        return v;
    }

private:
    // Bounds the recursion between parse_value, parse_array and parse_object, and so the call
    // stack. The outermost container has depth 0, so 128 nested containers pass and the 129th is
    // refused.
    static constexpr int kMaxDepth = 128;

    // Uses the current line_ and line_start_, so index must lie on the line the cursor is on.
    // Columns count bytes, which means a multi-byte character takes up several of them.
    Position position_of(std::size_t index) const {
        // Line and column of the character at `index` (1-based).
        return Position{line_, index - line_start_ + 1};
    }

    Error error_at(std::size_t index, std::string message) const {
        return Error{std::move(message), position_of(index)};
    }

    // Errors at the current character; at the end of the text, at the last
    // character read.
    Error error_here(std::string message) const {
        if (pos_ >= s_.size()) {
            // This is the 1-based column of the last byte: "[1," has size 3 and reports column 3.
            // Empty text, or text ending in a newline, reports column 0.
            const std::size_t col = s_.size() - line_start_;
            return Error{std::move(message), Position{line_, col}};
        }
        return error_at(pos_, std::move(message));
    }

    // Moves one byte and keeps the line bookkeeping in step. The caller must have checked that
    // pos_ is inside the text. A newline has to be consumed through here, or later positions would
    // name the wrong line.
    void advance() {
        if (s_[pos_] == '\n') {
            ++line_;
            line_start_ = pos_ + 1;
        }
        ++pos_;
    }

    void skip_ws() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') advance();
            else break;
        }
    }

    // Must be called right after a token has been consumed: pos_ is then above zero, and the byte
    // before it is on the current line because no token ends in a newline.
    Position last_char() const { return position_of(pos_ - 1); }

    // Picks the parser from the first character alone and expects leading whitespace to be gone.
    // On success the cursor is just past the value. On failure out may be half filled, and callers
    // drop it along with the error.
    Result<void, Error> parse_value(Value& out, int depth) {
        if (pos_ >= s_.size()) return std::unexpected(error_here("EOF while parsing a value"));
        out.start_ = position_of(pos_);
        const char c = s_[pos_];
        switch (c) {
            case 'n':
                return literal("null", out, Kind::Null, false);
            case 't':
                return literal("true", out, Kind::Bool, true);
            case 'f':
                return literal("false", out, Kind::Bool, false);
            case '"': {
                out.kind_ = Kind::String;
                auto r = parse_string(out.text_);
                if (!r) return r;
                out.end_ = last_char();
                return {};
            }
            case '[':
                return parse_array(out, depth);
            case '{':
                return parse_object(out, depth);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
                return std::unexpected(error_here("expected value"));
        }
    }

    // Compares byte by byte so the error points at the first mismatch: "nul" ends too early,
    // "nulx" fails at the x. What follows the word is left to the caller, so "nullx" matches here
    // and is refused as trailing characters.
    Result<void, Error> literal(std::string_view word, Value& out, Kind kind, bool flag) {
        for (char expected : word) {
            if (pos_ >= s_.size()) return std::unexpected(error_here("EOF while parsing a value"));
            if (s_[pos_] != expected) return std::unexpected(error_here("expected ident"));
            advance();
        }
        out.kind_ = kind;
        out.flag_ = flag;
        out.end_ = last_char();
        return {};
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Checks the JSON number grammar by hand and stores the literal unchanged, since
    // std::from_chars alone would accept forms that JSON forbids, such as leading zeros. The
    // integer flag is cleared by a fraction or an exponent, so 1.0 and 1e2 count as non-integers.
    Result<void, Error> parse_number(Value& out) {
        const std::size_t start = pos_;
        bool integer = true;
        if (s_[pos_] == '-') advance();
        if (pos_ >= s_.size()) return std::unexpected(error_here("EOF while parsing a value"));
        if (s_[pos_] == '0') {
            advance();
            // A leading zero must stand alone before any fraction or exponent: 0, -0 and 0.5 pass,
            // while 01 fails at the 1.
            if (pos_ < s_.size() && is_digit(s_[pos_])) return std::unexpected(error_here("invalid number"));
        } else if (is_digit(s_[pos_])) {
            while (pos_ < s_.size() && is_digit(s_[pos_])) advance();
        } else {
            return std::unexpected(error_here("invalid number"));
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            integer = false;
            advance();
            if (pos_ >= s_.size()) return std::unexpected(error_here("EOF while parsing a value"));
            if (!is_digit(s_[pos_])) return std::unexpected(error_here("invalid number"));
            while (pos_ < s_.size() && is_digit(s_[pos_])) advance();
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            integer = false;
            advance();
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) advance();
            if (pos_ >= s_.size()) return std::unexpected(error_here("EOF while parsing a value"));
            if (!is_digit(s_[pos_])) return std::unexpected(error_here("invalid number"));
            while (pos_ < s_.size() && is_digit(s_[pos_])) advance();
        }
        out.kind_ = Kind::Number;
        out.flag_ = integer;
        out.text_.assign(s_.substr(start, pos_ - start));
        out.end_ = last_char();
        if (!integer) {
            // Underflow reads as zero; overflow has no finite value and is refused.
            double d = 0;
            // Only the range status matters here; d is thrown away and decoders convert the text
            // again when they need it.
            const auto res = std::from_chars(out.text_.data(), out.text_.data() + out.text_.size(), d);
            if (res.ec == std::errc::result_out_of_range) {
                const std::size_t e = out.text_.find_first_of("eE");
                // from_chars gives the same error code for too large and too small, so the
                // exponent's sign separates them: 1e400 is refused, 1e-400 is let through.
                const bool negative_exponent = e != std::string::npos && out.text_[e + 1] == '-';
                if (!negative_exponent) return std::unexpected(Error{"number out of range", out.end_});
            }
        }
        return {};
    }

    Result<char32_t, Error> hex4() {
        char32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ >= s_.size()) return std::unexpected(error_here("EOF while parsing a string"));
            const char c = s_[pos_];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return std::unexpected(error_here("invalid escape"));
            // Each digit shifts the earlier ones up four bits: "00e9" runs through 0, 0, 0xE and
            // ends at 0xE9.
            v = (v << 4) | static_cast<char32_t>(d);
            advance();
        }
        return v;
    }

    // Validates one UTF-8 sequence of the raw text and copies it.
    Result<void, Error> copy_utf8(std::string& out) {
        char32_t cp;
        const std::size_t len = decode_utf8(s_, pos_, cp);
        if (len == 0) return std::unexpected(error_here("invalid unicode code point"));
        out.append(s_.substr(pos_, len));
        // Skipping advance() is fine for a multi-byte sequence, because none of its bytes can be a
        // newline.
        pos_ += len;
        return {};
    }

    // Expects the cursor on the opening quote and leaves it just past the closing one. It serves
    // both values and object keys. Escapes are decoded into out as UTF-8, so the result can differ
    // in length from the source.
    Result<void, Error> parse_string(std::string& out) {
        advance();  // opening quote
        out.clear();
        while (true) {
            if (pos_ >= s_.size()) return std::unexpected(error_here("EOF while parsing a string"));
            const char c = s_[pos_];
            if (c == '"') {
                advance();
                return {};
            }
            // Raw control characters must be escaped in JSON. Refusing a raw newline also keeps a
            // string on one line, which last_char() depends on once the closing quote is read.
            if (static_cast<unsigned char>(c) < 0x20) {
                return std::unexpected(
                    error_here("control character (\\u0000-\\u001F) found while parsing a string"));
            }
            if (c == '\\') {
                advance();
                if (pos_ >= s_.size()) return std::unexpected(error_here("EOF while parsing a string"));
                const char e = s_[pos_];
                advance();
                switch (e) {
                    case '"': out.push_back('"'); break;
                    case '\\': out.push_back('\\'); break;
                    case '/': out.push_back('/'); break;
                    case 'b': out.push_back('\b'); break;
                    case 'f': out.push_back('\f'); break;
                    case 'n': out.push_back('\n'); break;
                    case 'r': out.push_back('\r'); break;
                    case 't': out.push_back('\t'); break;
                    case 'u': {
                        auto hi = hex4();
                        if (!hi) return std::unexpected(std::move(hi).error());
                        char32_t cp = *hi;
                        // A low surrogate may appear only as the second half of a pair, so meeting
                        // one first is an error.
                        if (cp >= 0xDC00 && cp <= 0xDFFF) {
                            return std::unexpected(error_here("lone leading surrogate in hex escape"));
                        }
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
                                return std::unexpected(error_here("unexpected end of hex escape"));
                            }
                            advance();
                            advance();
                            auto lo = hex4();
                            if (!lo) return std::unexpected(std::move(lo).error());
                            if (*lo < 0xDC00 || *lo > 0xDFFF) {
                                return std::unexpected(error_here("lone leading surrogate in hex escape"));
                            }
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                        }
                        append_utf8(out, cp);
                        break;
                    }
                    default:
                        // The escape letter has already been consumed, so the position steps back
                        // one to point at it.
                        return std::unexpected(error_at(pos_ - 1, "invalid escape"));
                }
                continue;
            }
            if (static_cast<unsigned char>(c) >= 0x80) {
                if (auto r = copy_utf8(out); !r) return r;
                continue;
            }
            out.push_back(c);
            advance();
        }
    }

    Result<void, Error> parse_array(Value& out, int depth) {
        // Tested before the bracket is consumed, so the error points at the container that goes
        // one level too deep.
        if (depth >= kMaxDepth) return std::unexpected(error_here("recursion limit exceeded"));
        out.kind_ = Kind::Array;
        advance();  // '['
        skip_ws();
        // The empty array is settled before the loop, which can then require a value on every
        // pass.
        if (pos_ < s_.size() && s_[pos_] == ']') {
            advance();
            out.end_ = last_char();
            return {};
        }
        while (true) {
            skip_ws();
            Value item;
            if (auto r = parse_value(item, depth + 1); !r) return r;
            out.items_.push_back(std::move(item));
            skip_ws();
            // Text that ends after an item is an unfinished list; text that ends right after '['
            // or ',' is reported by parse_value as a missing value.
            if (pos_ >= s_.size()) return std::unexpected(error_here("EOF while parsing a list"));
            if (s_[pos_] == ',') {
                advance();
                skip_ws();
                // Without this check "[1,]" would reach parse_value and be reported as "expected
                // value" instead of naming the comma.
                if (pos_ < s_.size() && s_[pos_] == ']') return std::unexpected(error_here("trailing comma"));
                continue;
            }
            if (s_[pos_] == ']') {
                advance();
                out.end_ = last_char();
                return {};
            }
            return std::unexpected(error_here("expected `,` or `]`"));
        }
    }

    Result<void, Error> parse_object(Value& out, int depth) {
        if (depth >= kMaxDepth) return std::unexpected(error_here("recursion limit exceeded"));
        out.kind_ = Kind::Object;
        advance();  // '{'
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            advance();
            out.end_ = last_char();
            return {};
        }
        while (true) {
            skip_ws();
            if (pos_ >= s_.size()) return std::unexpected(error_here("EOF while parsing an object"));
            if (s_[pos_] != '"') {
                // An empty object has already returned above, so a closing brace here can only
                // follow a comma.
                if (s_[pos_] == '}') return std::unexpected(error_here("trailing comma"));
                return std::unexpected(error_here("key must be a string"));
            }
            Member m;
            if (auto r = parse_string(m.key); !r) return r;
            // Taken before the cursor moves on to the colon, so that errors about the key itself
            // (unknown, duplicate, bad variant) can point at its closing quote.
            m.key_end = last_char();
            skip_ws();
            if (pos_ >= s_.size()) return std::unexpected(error_here("EOF while parsing an object"));
            if (s_[pos_] != ':') return std::unexpected(error_here("expected `:`"));
            advance();
            skip_ws();
            if (auto r = parse_value(m.value, depth + 1); !r) return r;
            // Repeated keys are kept rather than refused, leaving the decision to the decoder;
            // read_record reports them for the fields it knows.
            out.members_.push_back(std::move(m));
            skip_ws();
            if (pos_ >= s_.size()) return std::unexpected(error_here("EOF while parsing an object"));
            if (s_[pos_] == ',') {
                advance();
                continue;
            }
            if (s_[pos_] == '}') {
                advance();
                out.end_ = last_char();
                return {};
            }
            return std::unexpected(error_here("expected `,` or `}`"));
        }
    }

    // A view only: the text must stay alive while the parser runs. The finished tree copies its
    // strings and does not depend on it.
    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    // Byte index where the current line begins; columns are measured from it.
    std::size_t line_start_ = 0;
};

Result<Value, Error> parse(std::string_view text) { return Parser(text).document(); }

// ---------------------------------------------------------------------------

namespace {

enum class NumClass { Unsigned, Signed, Float };

// A decoded literal. Only the member that matches cls carries the value; the others stay zero.
struct Number {
    NumClass cls;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
};

// Sorts a Number by its text: a leading minus makes an integer Signed, even -0, and other integers
// are Unsigned. An integer that does not fit in 64 bits falls through to Float, so
// 18446744073709551616 (2 to the 64th) is no longer treated as an integer.
Number classify(const Value& v) {
    const std::string& t = v.text();
    Number n{};
    if (v.is_integer_literal()) {
        if (!t.empty() && t[0] == '-') {
            const auto res = std::from_chars(t.data(), t.data() + t.size(), n.i);
            if (res.ec == std::errc()) {
                n.cls = NumClass::Signed;
                return n;
            }
        } else {
            const auto res = std::from_chars(t.data(), t.data() + t.size(), n.u);
            if (res.ec == std::errc()) {
                n.cls = NumClass::Unsigned;
                return n;
            }
        }
    }
    n.cls = NumClass::Float;
    std::from_chars(t.data(), t.data() + t.size(), n.d);
    return n;
}

}  // namespace

// Produces the "found" half of the type and value errors. Scalars show their content, such as
// integer `5`, while containers are named only by kind, which keeps messages short for large
// input.
std::string describe(const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::Number: {
            const Number n = classify(v);
            switch (n.cls) {
                case NumClass::Unsigned:
                    return fmt::format("integer `{}`", n.u);
                case NumClass::Signed:
                    return fmt::format("integer `{}`", n.i);
                case NumClass::Float:
                    // Printed from the converted double, not the source text, so 1.50 shows as
                    // 1.5.
                    return fmt::format("floating point `{}`", json_number_text(n.d));
            }
            return "number";
        }
        case Kind::String: {
            std::string out = "string ";
            append_quoted(out, v.text());
            return out;
        }
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "value";
}

// For a value of the wrong kind. Like invalid_value, it reports the position of the value's last
// character, not its first.
Error invalid_type(const Value& v, std::string_view expected) {
    return Error{fmt::format("invalid type: {}, expected {}", describe(v), expected), v.end()};
}

// For a value of the right kind whose content is not acceptable, such as an integer out of range.
Error invalid_value(const Value& v, std::string_view expected) {
    return Error{fmt::format("invalid value: {}, expected {}", describe(v), expected), v.end()};
}

Error invalid_length(std::size_t length, std::string_view expected, Position where) {
    return Error{fmt::format("invalid length {}, expected {}", length, expected), where};
}

Error missing_field(std::string_view name, Position where) {
    return Error{fmt::format("missing field `{}`", name), where};
}

Error duplicate_field(std::string_view name, Position where) {
    return Error{fmt::format("duplicate field `{}`", name), where};
}

Error unknown_field(std::string_view key, std::span<const std::string_view> known, Position where) {
    std::string list;
    for (const std::string_view name : known) {
        if (!list.empty()) list += ", ";
        list += fmt::format("`{}`", name);
    }
    return Error{fmt::format("unknown field `{}`, expected one of {}", key, list), where};
}

Error custom_error(std::string message, Position where) { return Error{std::move(message), where}; }

Result<std::string, Error> Codec<std::string>::decode(const Value& v) {
    if (v.kind() != Kind::String) return std::unexpected(invalid_type(v, "a string"));
    return v.text();
}

Result<bool, Error> Codec<bool>::decode(const Value& v) {
    if (v.kind() != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
    return v.as_bool();
}

// Separates two failures: an integer outside the range is an invalid value, anything else an
// invalid type. With max 255, 300 and -1 are invalid values, while 1.0 is an invalid type because
// a fraction is never converted, even a zero one.
Result<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t max, std::string_view type_name) {
    if (v.kind() != Kind::Number) return std::unexpected(invalid_type(v, type_name));
    const Number n = classify(v);
    switch (n.cls) {
        case NumClass::Unsigned:
            if (n.u > max) return std::unexpected(invalid_value(v, type_name));
            return n.u;
        case NumClass::Signed:
            return std::unexpected(invalid_value(v, type_name));
        case NumClass::Float:
            break;
    }
    return std::unexpected(invalid_type(v, type_name));
}

// The bounds are inclusive, and failures are split as in read_unsigned. Non-negative literals
// arrive as Unsigned and negative ones as Signed, so each bound check sits in the branch that can
// exceed it.
Result<std::int64_t, Error> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                        std::string_view type_name) {
    if (v.kind() != Kind::Number) return std::unexpected(invalid_type(v, type_name));
    const Number n = classify(v);
    switch (n.cls) {
        case NumClass::Unsigned:
            // max must not be negative: the cast would turn it into a huge limit. Once the check
            // passes, the cast back to signed cannot overflow.
            if (n.u > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(v, type_name));
            return static_cast<std::int64_t>(n.u);
        case NumClass::Signed:
            if (n.i < min || n.i > max) return std::unexpected(invalid_value(v, type_name));
            return n.i;
        case NumClass::Float:
            break;
    }
    return std::unexpected(invalid_type(v, type_name));
}

Result<double, Error> Codec<double>::decode(const Value& v) {
    if (v.kind() != Kind::Number) return std::unexpected(invalid_type(v, "a number"));
    // The zero start matters: from_chars leaves d untouched when the result is out of range, which
    // is how 1e-400 decodes as 0. Integer literals are accepted here too.
    double d = 0;
    std::from_chars(v.text().data(), v.text().data() + v.text().size(), d);
    return d;
}

Result<float, Error> Codec<float>::decode(const Value& v) {
    if (v.kind() != Kind::Number) return std::unexpected(invalid_type(v, "a number"));
    double d = 0;
    std::from_chars(v.text().data(), v.text().data() + v.text().size(), d);
    // The text is read at double precision and narrowed afterwards, so the value is rounded twice.
    return static_cast<float>(d);
}

Result<void, Error> read_record(const Value& v, std::string_view record, std::span<const FieldSpec> fields,
                                const std::function<Result<void, Error>(std::size_t, const Value&)>& on_field) {
    return read_record(v, record, fields, RecordOptions{}, on_field);
}

// Reads a record from an array, matched by position, or from an object, matched by name or alias.
// on_field receives the index into fields together with the value and runs as fields are found,
// before the rest is checked. After an error the caller may therefore hold a partly filled record
// and should discard it.
Result<void, Error> read_record(const Value& v, std::string_view record, std::span<const FieldSpec> fields,
                                RecordOptions options,
                                const std::function<Result<void, Error>(std::size_t, const Value&)>& on_field) {
    if (v.kind() == Kind::Array) {
        const auto& items = v.items();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= items.size()) {
                // A short array is accepted only with optional_tail set and no required field
                // among those left. With fields a, b, c and only c optional, two items are enough
                // and one is not. Without the option even optional fields need an item.
                const bool rest_optional =
                    options.optional_tail &&
                    std::none_of(fields.begin() + static_cast<std::ptrdiff_t>(i), fields.end(),
                                 [](const FieldSpec& f) { return f.required; });
                if (rest_optional) return {};
                return std::unexpected(invalid_length(
                    items.size(), fmt::format("struct {} with {} elements", record, fields.size()), v.end()));
            }
            if (auto r = on_field(i, items[i]); !r) return r;
        }
        if (items.size() > fields.size()) {
            // Same failure, two reports: either the first surplus item's start is marked as
            // trailing characters, or the whole array is called too long at its end.
            if (options.extra_as_trailing_characters) {
                return std::unexpected(Error{"trailing characters", items[fields.size()].start()});
            }
            return std::unexpected(invalid_length(items.size(), "fewer elements in array", v.end()));
        }
        return {};
    }
    if (v.kind() != Kind::Object) return std::unexpected(invalid_type(v, fmt::format("struct {}", record)));

    std::vector<bool> seen(fields.size(), false);
    for (const Member& m : v.members()) {
        // fields.size() stands for "no match", since it is one past the last valid index.
        std::size_t index = fields.size();
        // The break in the alias loop leaves only that loop, so the second condition is what stops
        // the search after an alias match.
        for (std::size_t i = 0; i < fields.size() && index == fields.size(); ++i) {
            if (fields[i].name == m.key) {
                index = i;
                break;
            }
            for (std::string_view alias : fields[i].aliases) {
                if (alias == m.key) {
                    index = i;
                    break;
                }
            }
        }
        if (index == fields.size()) {
            // Unknown keys are skipped unless the options refuse them, and even then the keys in
            // passed_over are let through in silence.
            if (!options.refuse_unknown_keys || std::ranges::find(options.passed_over, m.key) != options.passed_over.end()) {
                continue;
            }
            // Aliases are listed right after their field's main name, so the message shows every
            // accepted spelling.
            std::vector<std::string_view> known;
            for (const FieldSpec& f : fields) {
                known.push_back(f.name);
                known.insert(known.end(), f.aliases.begin(), f.aliases.end());
            }
            return std::unexpected(unknown_field(m.key, known, m.key_end));
        }
        // Tracked by field and not by spelling, so a name and its alias in one object count as
        // duplicates. The message uses the main name, whichever spelling was repeated.
        if (seen[index]) return std::unexpected(duplicate_field(fields[index].name, m.key_end));
        seen[index] = true;
        if (auto r = on_field(index, m.value); !r) return r;
    }
    // Runs after all members, because keys may come in any order. The first missing field in the
    // order of fields is reported, at the object's closing brace. For an absent optional field
    // on_field is never called, so the caller's default stays.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) return std::unexpected(missing_field(fields[i].name, v.end()));
    }
    return {};
}

// Returns the index of the variant in names, so the order of names must match the caller's
// mapping. A variant may be written as a plain string or as an object with that single key and a
// null value: "a" and {"a": null} give the same index.
Result<std::size_t, Error> read_unit_variant(const Value& v, std::string_view enum_name,
                                             std::span<const std::string_view> names) {
    const auto lookup = [&](std::string_view name, Position where) -> Result<std::size_t, Error> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        std::string list;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) list += ", ";
            list += fmt::format("`{}`", names[i]);
        }
        return std::unexpected(
            Error{fmt::format("unknown variant `{}`, expected one of {}", name, list), where});
    };
    if (v.kind() == Kind::String) return lookup(v.text(), v.end());
    if (v.kind() == Kind::Object) {
        if (v.members().size() != 1) {
            return std::unexpected(invalid_length(v.members().size(),
                                                  fmt::format("enum {} as a map with one key", enum_name),
                                                  v.end()));
        }
        const Member& m = v.members().front();
        auto index = lookup(m.key, m.key_end);
        if (!index) return index;
        // The name is looked up first, so an unknown variant is reported ahead of a bad payload.
        if (!m.value.is_null()) return std::unexpected(invalid_type(m.value, "unit variant"));
        return index;
    }
    return std::unexpected(invalid_type(v, fmt::format("enum {}", enum_name)));
}

// Words the expected names by count: `a`, then `a` or `b`, and from three on one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0:
            return "there are no variants";
        case 1:
            return fmt::format("`{}`", names[0]);
        case 2:
            return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: {
            std::string list = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) list += ", ";
                list += fmt::format("`{}`", names[i]);
            }
            return list;
        }
    }
}

// Accepts the same two shapes as read_unit_variant but words its errors differently: the expected
// names come from one_of, and an object without exactly one key is an invalid value rather than an
// invalid length. Code that depends on message text must pick the right one.
Result<std::size_t, Error> read_variant_identifier(const Value& v, std::span<const std::string_view> names) {
    const auto lookup = [&](std::string_view name, Position where) -> Result<std::size_t, Error> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        return std::unexpected(Error{fmt::format("unknown variant `{}`, expected {}", name, one_of(names)), where});
    };
    if (v.kind() == Kind::String) return lookup(v.text(), v.end());
    if (v.kind() == Kind::Object) {
        if (v.members().size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
        const Member& m = v.members().front();
        auto index = lookup(m.key, m.key_end);
        if (!index) return index;
        if (!m.value.is_null()) return std::unexpected(invalid_type(m.value, "unit variant"));
        return index;
    }
    return std::unexpected(invalid_type(v, "variant identifier"));
}

}  // namespace vorlant_base::json
