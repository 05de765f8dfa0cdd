#pragma once
// The JSON layer of the whole system.
//
// Reading: `parse` turns a text into a `Value` tree that remembers where each
// value ends in the text, so that later checks can report "… at line L column
// C". Typed reading goes through `Codec<T>::read`; records use `read_record`,
// which accepts an object (unknown keys ignored unless the options refuse
// them, duplicates refused, missing keys reported in declaration order) or an
// array of the fields in order.
// Enumerations written by type name use `read_unit_variant`, which also takes
// the one-key object form `{"Name": null}`.
//
// Writing: `Writer` streams a document, pretty-printed with two-space
// indentation (or compact), keeping the order in which the caller writes the
// keys. Trees built as `Value` can be written with their keys in byte order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorlant_base/result.hpp"

namespace vorlant_base::json {

// 1-based line and column of a character of the parsed text.
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
    std::string message;
    std::optional<Position> position;

    // "{} at line {} column {}" when the position is known, else the message.
    [[nodiscard]] std::string to_string() const;
};

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

class Value {
public:
    Value() = default;  // null

    // Nothing here makes or destroys a Value inside the class (no default
    // list argument, no body that returns one): that needs the destructor of
    // the member list while Member is still incomplete, which clang with
    // libstdc++ refuses. Such bodies follow Member below.
    static Value null();
    static Value boolean(bool b);
    static Value number_u64(std::uint64_t n);
    static Value number_i64(std::int64_t n);
    static Value number_f64(double d);  // non-finite becomes null
    static Value string(std::string s);
    static Value array();
    static Value array(std::vector<Value> items);
    static Value object();

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] bool is_null() const noexcept { return kind_ == Kind::Null; }
    [[nodiscard]] bool as_bool() const noexcept { return flag_; }
    // The content of a string, or the literal text of a number.
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    // For numbers: true when the literal has no fraction and no exponent.
    [[nodiscard]] bool is_integer_literal() const noexcept { return flag_; }

    [[nodiscard]] const std::vector<Value>& items() const noexcept { return items_; }
    [[nodiscard]] const std::vector<Member>& members() const noexcept { return members_; }

    // Building: append an element to an array, a member to an object.
    Value& push(Value v);
    Value& add(std::string key, Value v);
    // First member with this key, if any.
    [[nodiscard]] const Value* find(std::string_view key) const noexcept;

    // Where the value starts and ends in the parsed text (its first and last
    // character); zero for values that were built, not parsed.
    [[nodiscard]] Position start() const noexcept { return start_; }
    [[nodiscard]] Position end() const noexcept { return end_; }

private:
    friend class Parser;
    Kind kind_ = Kind::Null;
    bool flag_ = false;
    std::string text_;
    std::vector<Value> items_;
    std::vector<Member> members_;
    Position start_;
    Position end_;
};

struct Member {
    std::string key;
    Value value;
    Position key_end;  // the closing quote of the key
};

inline Value Value::null() { return Value(); }

// Parses one JSON document (surrounding white space allowed). Nesting deeper
// than 128 levels is refused so that hostile input cannot exhaust the stack.
[[nodiscard]] Result<Value, Error> parse(std::string_view text);

// --- Generic reader errors -------------------------------------------------

// How a value is named in "invalid type" errors: null, boolean `true`,
// integer `5`, floating point `1.5`, string "abc", sequence, map.
[[nodiscard]] std::string describe(const Value& v);
[[nodiscard]] Error invalid_type(const Value& v, std::string_view expected);
[[nodiscard]] Error invalid_value(const Value& v, std::string_view expected);
[[nodiscard]] Error invalid_length(std::size_t length, std::string_view expected,
                                   Position where);
[[nodiscard]] Error missing_field(std::string_view name, Position where);
[[nodiscard]] Error duplicate_field(std::string_view name, Position where);
// "unknown field `{key}`, expected one of `a`, `b`, ..." naming the keys a
// record takes, in the order given.
[[nodiscard]] Error unknown_field(std::string_view key, std::span<const std::string_view> known, Position where);
[[nodiscard]] Error custom_error(std::string message, Position where);

// --- Typed reading -----------------------------------------------------------

template <class T, class Enable = void>
struct Codec;  // specialised per type: static Result<T, Error> decode(const Value&);
               //                      static void encode(Writer&, const T&);

template <class T>
[[nodiscard]] Result<T, Error> read(const Value& v) {
    return Codec<T>::decode(v);
}

// Parses the text and reads it as T.
template <class T>
[[nodiscard]] Result<T, Error> from_text(std::string_view text) {
    auto v = parse(text);
    if (!v) return std::unexpected(std::move(v).error());
    return Codec<T>::decode(*v);
}

struct FieldSpec {
    std::string_view name;
    bool required = true;                        // absent optional fields keep their default
    std::span<const std::string_view> aliases{};  // other keys meaning the same field
};

// How the array form of a record treats its length.
struct RecordOptions {
    // An array may end after the last required field; the optional fields
    // after its end are not given.
    bool optional_tail = false;
    // Values beyond the last field fail with "trailing characters" at the
    // first of them, as a streaming reader sees them, instead of "invalid
    // length {}, expected fewer elements in array".
    bool extra_as_trailing_characters = false;
    // An object key naming no field fails with unknown_field (each field's
    // name, then its aliases, in declared order) where the key stands: a
    // misspelt optional key would otherwise leave its field at the default
    // without a word.
    bool refuse_unknown_keys = false;
    // Keys other readers of the same object take: skipped, neither read nor
    // refused, and not named among the expected ones.
    std::span<const std::string_view> passed_over{};
};

// Reads a record named `record` (as in "struct CycleSpec"). For an object,
// every key naming a field calls `on_field(index, value)` in document order;
// unknown keys are skipped unless the options refuse them; a field given
// twice (also through an alias) fails with "duplicate field `{}`"; then the
// first absent required field in declaration order fails with "missing field
// `{}`". For an array, element i is field i and every field must be present.
// Anything else is an invalid type.
[[nodiscard]] Result<void, Error> read_record(
    const Value& v, std::string_view record, std::span<const FieldSpec> fields,
    const std::function<Result<void, Error>(std::size_t, const Value&)>& on_field);
[[nodiscard]] Result<void, Error> read_record(
    const Value& v, std::string_view record, std::span<const FieldSpec> fields, RecordOptions options,
    const std::function<Result<void, Error>(std::size_t, const Value&)>& on_field);

// Reads an enumeration without data written by its type name: "Name" or
// {"Name": null}. Returns the index of the name in `names`; an unknown name
// fails with "unknown variant `{}`, expected one of `A`, `B`, …".
[[nodiscard]] Result<std::size_t, Error> read_unit_variant(const Value& v,
                                                           std::string_view enum_name,
                                                           std::span<const std::string_view> names);

// The expectation of an "unknown variant" message: "`A`" for one name,
// "`A` or `B`" for two, "one of `A`, `B`, `C`" for more.
[[nodiscard]] std::string one_of(std::span<const std::string_view> names);

// Reads a variant name the way a streaming reader takes an enumeration: "Name"
// or {"Name": null}. An unknown name fails with "unknown variant `{}`, expected
// {one_of}", any other kind of value with "invalid type: {}, expected variant
// identifier", an object without exactly one key with "invalid value: map,
// expected map with a single key".
[[nodiscard]] Result<std::size_t, Error> read_variant_identifier(const Value& v,
                                                                 std::span<const std::string_view> names);

// --- Writing -----------------------------------------------------------------

enum class Style : std::uint8_t { Pretty, Compact };

class Writer {
public:
    explicit Writer(Style style = Style::Pretty) : style_(style) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);

    Writer& string(std::string_view s);
    Writer& u64(std::uint64_t n);
    Writer& i64(std::int64_t n);
    Writer& f64(double d);  // non-finite values are written as null
    Writer& f32(float f);
    Writer& boolean(bool b);
    Writer& null();
    // Writes a tree; with `sort_keys` the members of every object are written
    // in ascending byte order of their keys (stable for equal keys).
    Writer& value(const Value& v, bool sort_keys = false);

    template <class T>
    Writer& write(const T& x) {
        Codec<T>::encode(*this, x);
        return *this;
    }

    [[nodiscard]] const std::string& text() const noexcept { return out_; }
    [[nodiscard]] std::string take() && { return std::move(out_); }

private:
    void before_value();
    void open(char c);
    void close(char c);
    void newline_indent();

    Style style_;
    std::string out_;
    std::vector<bool> has_elements_;  // one per open container
    bool after_key_ = false;
};

// Appends `s` as a JSON string literal (quotes included) to `out`.
void append_quoted(std::string& out, std::string_view s);

// The pretty-printed text of a value of type T.
template <class T>
[[nodiscard]] std::string to_pretty_text(const T& x) {
    Writer w(Style::Pretty);
    Codec<T>::encode(w, x);
    return std::move(w).take();
}

// --- Codecs of the basic types ---------------------------------------------

template <>
struct Codec<std::string> {
    static Result<std::string, Error> decode(const Value& v);
    static void encode(Writer& w, const std::string& s) { w.string(s); }
};

template <>
struct Codec<bool> {
    static Result<bool, Error> decode(const Value& v);
    static void encode(Writer& w, bool b) { w.boolean(b); }
};

// Reads an integer literal into the range of a `bits`-bit integer, naming the
// type as `type_name` ("a whole number from 0 to 255", …) in errors.
[[nodiscard]] Result<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t max,
                                                         std::string_view type_name);
[[nodiscard]] Result<std::int64_t, Error> read_signed(const Value& v, std::int64_t min,
                                                      std::int64_t max, std::string_view type_name);

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    // What a value must be, in the words of the one who wrote the text
    // (not the name of the type that holds it).
    static constexpr std::string_view type_name() {
        if constexpr (std::is_unsigned_v<T>) {
            if constexpr (sizeof(T) == 1) return "a whole number from 0 to 255";
            else if constexpr (sizeof(T) == 2) return "a whole number from 0 to 65535";
            else if constexpr (sizeof(T) == 4) return "a whole number from 0 to 4294967295";
            else return "a whole number from 0 to 18446744073709551615";
        } else {
            if constexpr (sizeof(T) == 1) return "a whole number from -128 to 127";
            else if constexpr (sizeof(T) == 2) return "a whole number from -32768 to 32767";
            else if constexpr (sizeof(T) == 4) return "a whole number from -2147483648 to 2147483647";
            else return "a whole number from -9223372036854775808 to 9223372036854775807";
        }
    }
    static Result<T, Error> decode(const Value& v) {
        if constexpr (std::is_unsigned_v<T>) {
            auto r = read_unsigned(v, std::numeric_limits<T>::max(), type_name());
            if (!r) return std::unexpected(std::move(r).error());
            return static_cast<T>(*r);
        } else {
            auto r = read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 type_name());
            if (!r) return std::unexpected(std::move(r).error());
            return static_cast<T>(*r);
        }
    }
    static void encode(Writer& w, T n) {
        if constexpr (std::is_unsigned_v<T>) w.u64(n);
        else w.i64(n);
    }
};

template <>
struct Codec<double> {
    static Result<double, Error> decode(const Value& v);
    static void encode(Writer& w, double d) { w.f64(d); }
};

template <>
struct Codec<float> {
    static Result<float, Error> decode(const Value& v);
    static void encode(Writer& w, float f) { w.f32(f); }
};

// Absent and null read as nullopt; nullopt is written as null.
template <class T>
struct Codec<std::optional<T>> {
    static Result<std::optional<T>, Error> decode(const Value& v) {
        if (v.is_null()) return std::optional<T>{};
        auto r = Codec<T>::decode(v);
        if (!r) return std::unexpected(std::move(r).error());
        return std::optional<T>(std::move(*r));
    }
    static void encode(Writer& w, const std::optional<T>& x) {
        if (x) Codec<T>::encode(w, *x);
        else w.null();
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static Result<std::vector<T>, Error> decode(const Value& v) {
        if (v.kind() != Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.items().size());
        for (const Value& item : v.items()) {
            auto r = Codec<T>::decode(item);
            if (!r) return std::unexpected(std::move(r).error());
            out.push_back(std::move(*r));
        }
        return out;
    }
    static void encode(Writer& w, const std::vector<T>& xs) {
        w.begin_array();
        for (const T& x : xs) Codec<T>::encode(w, x);
        w.end_array();
    }
};

}  // namespace vorlant_base::json
