/*
 * Exercises JSON parsing, typed reading and writing. Text goes through parse into a tree of
 * values, which the read functions turn into C++ values or into an Error whose wording and
 * position are compared exactly. The record tests share Sample, its field table and sample_reader,
 * which depend on one another through the order of the fields. The last test compares the writer's
 * output, built first call by call and then from a parsed tree.
 */
#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorlant_base/json.hpp"

namespace json = vorlant_base::json;

namespace {

// Success gives the marker "<parsed>", so a text that is wrongly accepted shows up as a mismatch
// in the caller's table instead of a request for an error that does not exist.
std::string parse_error(std::string_view text) {
    auto r = json::parse(text);
    if (r) return "<parsed>";
    return r.error().to_string();
}

// A record with a required text, a required byte and an optional flag with an
// alias, read the way every record of the system is read.
struct Sample {
    std::string name;
    std::uint8_t hour = 0;
    // Keeps an absent flag apart from one given as false; the tests rely on all three states.
    std::optional<bool> flag;
};

constexpr std::string_view kFlagAliases[] = {"switch"};
// The position in this table is the index handed to sample_reader, so a reordered or inserted
// field needs the same change in its switch. A field that gives no second value is required; the
// false on flag makes it optional.
constexpr json::FieldSpec kSampleFields[] = {
    {"name"},
    {"hour"},
    {"flag", false, kFlagAliases},
};

// The field reader of a Sample for read_record: each field by its index.
auto sample_reader(Sample& s) {
    // The lambda holds the Sample by reference, so that Sample must outlive the read_record call
    // it is passed to. A failed read leaves the lambda with its own error, which is how a bad byte
    // in hour reaches the caller with its position.
    return [&s](std::size_t i, const json::Value& f) -> vorlant_base::Result<void, json::Error> {
        switch (i) {
            case 0: s.name = VORLANT_TRY(json::read<std::string>(f)); break;
            case 1: s.hour = VORLANT_TRY(json::read<std::uint8_t>(f)); break;
            // Reading as an optional lets an explicit null stand for an unset flag, where a plain
            // bool would have to refuse it.
            case 2: s.flag = VORLANT_TRY(json::read<std::optional<bool>>(f)); break;
        }
        return {};
    };
}

// Expects a text that parses but does not fit the record, so a syntax error here means the test
// case itself is wrong.
json::Error read_sample_error(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    Sample s;
    auto r = json::read_record(*v, "Sample", kSampleFields, sample_reader(s));
    EXPECT_FALSE(r.has_value()) << text;
    // A read that wrongly succeeds has already failed the expectation above; the default Error
    // just gives the caller something to compare.
    return r ? json::Error{} : r.error();
}

}  // namespace

TEST(JsonParse, SyntaxErrorsCarryLineAndColumn) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\n  \"a\": tru\n}", "expected ident at line 2 column 11"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
        {"NaN", "expected value at line 1 column 1"},
        {"'a'", "expected value at line 1 column 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.expected) << c.text;
}

TEST(JsonParse, ValuesAndEscapes) {
    auto v = json::parse(" {\"s\": \"a\\u00e9\\ud83d\\ude00\\n\", \"n\": -12.5e1, \"i\": 18446744073709551615,"
                         " \"b\": [true, false, null], \"u\": 1e-400} ");
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(v->find("s")->text(), "a\u00e9\U0001F600\n");
    EXPECT_EQ(json::read<double>(*v->find("n")).value(), -125.0);
    EXPECT_EQ(json::read<std::uint64_t>(*v->find("i")).value(), 18446744073709551615ull);
    EXPECT_EQ(json::read<double>(*v->find("u")).value(), 0.0);
    EXPECT_EQ(v->find("b")->items().size(), 3u);
    // An absent key is a null pointer and not an error, so a caller must test the result before
    // using it.
    EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(JsonParse, DeepNestingIsRefusedNotCrashed) {
    // 128 open arrays are the deepest nesting accepted here. The 129th bracket is refused at its
    // own column, so the remaining levels of the second text are not descended into and cannot use
    // up the stack.
    EXPECT_TRUE(json::parse(std::string(128, '[') + std::string(128, ']')).has_value());
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonRead, PrimitiveTypeErrors) {
    struct Case {
        std::string_view text;
        std::string expected;
    };
    // Takes the error without checking, so it suits only texts that parse and then fail to read as
    // a byte.
    const auto u8_error = [](std::string_view t) { return json::read<std::uint8_t>(*json::parse(t)).error().message; };
    // A whole number outside the range is an invalid value; anything of another kind is an invalid
    // type. The notation decides the kind: 1e2 equals 100, which would fit, but its exponent makes
    // it floating point.
    EXPECT_EQ(u8_error("256"), "invalid value: integer `256`, expected a whole number from 0 to 255");
    EXPECT_EQ(u8_error("-1"), "invalid value: integer `-1`, expected a whole number from 0 to 255");
    EXPECT_EQ(u8_error("1.5"), "invalid type: floating point `1.5`, expected a whole number from 0 to 255");
    EXPECT_EQ(u8_error("1e2"), "invalid type: floating point `100.0`, expected a whole number from 0 to 255");
    EXPECT_EQ(u8_error("\"6\""), "invalid type: string \"6\", expected a whole number from 0 to 255");
    EXPECT_EQ(u8_error("null"), "invalid type: null, expected a whole number from 0 to 255");
    EXPECT_EQ(u8_error("true"), "invalid type: boolean `true`, expected a whole number from 0 to 255");
    EXPECT_EQ(u8_error("[]"), "invalid type: sequence, expected a whole number from 0 to 255");
    EXPECT_EQ(u8_error("{}"), "invalid type: map, expected a whole number from 0 to 255");
    // 2^64 is one more than the largest unsigned 64-bit integer, so it is held as a double and
    // fails by type, not by range.
    EXPECT_EQ(json::read<std::uint64_t>(*json::parse("18446744073709551616")).error().message,
              "invalid type: floating point `1.8446744073709552e19`, expected a whole number from 0 to 18446744073709551615");
    // The magnitude of this number is one more than INT64_MAX, so code that read the digits as a
    // signed value and then negated it would overflow.
    EXPECT_EQ(json::read<std::int64_t>(*json::parse("-9223372036854775808")).value(), INT64_MIN);
    EXPECT_EQ(json::read<std::int16_t>(*json::parse("40000")).error().message,
              "invalid value: integer `40000`, expected a whole number from -32768 to 32767");
    EXPECT_EQ(json::read<std::string>(*json::parse("5")).error().message,
              "invalid type: integer `5`, expected a string");
    // The position is that of the bad element, whose last digit is at column 12, not the end of
    // the array.
    EXPECT_EQ(json::read<std::vector<std::uint16_t>>(*json::parse("[1, 2, 70000]")).error().to_string(),
              "invalid value: integer `70000`, expected a whole number from 0 to 65535 at line 1 column 12");
    // The outer value is the success of the read, the inner one is the optional: null reads
    // successfully as no value.
    EXPECT_FALSE(json::read<std::optional<std::uint8_t>>(*json::parse("null")).value().has_value());
}

TEST(JsonRead, RecordForms) {
    // Object form: unknown keys ignored, alias accepted.
    auto v = json::parse(R"({"extra": [1], "hour": 6, "switch": true, "name": "x"})");
    ASSERT_TRUE(v);
    Sample s;
    auto ok = json::read_record(*v, "Sample", kSampleFields, sample_reader(s));
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(s.name, "x");
    EXPECT_EQ(s.hour, 6);
    EXPECT_EQ(s.flag, std::optional<bool>(true));

    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // A missing field is reported at the closing brace, since only there is it known to be
    // missing; a duplicate is reported at the closing quote of the repeated key. An alias counts
    // as its field, so "switch" after "flag" is a duplicate named `flag`. In the array form a
    // wrong length is reported at the closing bracket.
    const Case cases[] = {
        {R"({"hour": 6})", "missing field `name` at line 1 column 11"},
        {R"({"name": "x"})", "missing field `hour` at line 1 column 13"},
        {R"({"name": "x", "hour": 1, "name": "y"})", "duplicate field `name` at line 1 column 31"},
        {R"({"name": "x", "hour": 1, "flag": true, "switch": false})",
         "duplicate field `flag` at line 1 column 47"},
        // Duplicates are found in document order, before a missing field.
        {R"({"hour": 1, "hour": 2})", "duplicate field `hour` at line 1 column 18"},
        // A bad value is reported where it stands, before later keys are seen.
        {R"({"hour": 300, "hour": 2})", "invalid value: integer `300`, expected a whole number from 0 to 255 at line 1 column 12"},
        {R"(["x"])", "invalid length 1, expected struct Sample with 3 elements at line 1 column 5"},
        {R"(["x", 1, null, 4])", "invalid length 4, expected fewer elements in array at line 1 column 17"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {R"(7)", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_sample_error(c.text).to_string(), c.expected) << c.text;
}

// The array form as the projected-map specs read it: the optional tail may be
// left off, and values beyond the last field are trailing characters at the
// first of them (the streaming reader stops there).
TEST(JsonRead, RecordArrayFormWithOptionalTail) {
    const json::RecordOptions options{.optional_tail = true, .extra_as_trailing_characters = true};
    const auto read = [&](std::string_view text) -> vorlant_base::Result<Sample, json::Error> {
        auto v = json::parse(text);
        EXPECT_TRUE(v.has_value()) << text;
        Sample s;
        VORLANT_TRY(json::read_record(*v, "Sample", kSampleFields, options, sample_reader(s)));
        return s;
    };
    const auto short_form = read(R"(["x", 3])");
    ASSERT_TRUE(short_form) << short_form.error().to_string();
    EXPECT_EQ(short_form->hour, 3);
    EXPECT_FALSE(short_form->flag.has_value());
    // The optional tail covers flag alone: one value still leaves the required hour without one.
    // The message counts all three fields even so.
    EXPECT_EQ(read(R"(["x"])").error().to_string(),
              "invalid length 1, expected struct Sample with 3 elements at line 1 column 5");
    EXPECT_EQ(read(R"(["x", 1, null,
  {"a": 4}])").error().to_string(),
              "trailing characters at line 2 column 3");
}

// Records written by hand refuse a key they do not take, naming it where it
// stands and every key they do take (aliases after their field's name): a
// misspelt optional key was skipped and left its field at the default.
TEST(JsonRead, RecordRefusingUnknownKeys) {
    constexpr std::string_view kOtherReaders[] = {"output_path"};
    const json::RecordOptions refusing{.refuse_unknown_keys = true};
    // Keys in passed_over are accepted without being read, and they do not appear among the names
    // listed in the error.
    const json::RecordOptions passing{.refuse_unknown_keys = true, .passed_over = kOtherReaders};
    const json::RecordOptions skipping{};
    // Folds both outcomes into one string so that a single table can hold them: the error text, or
    // name, hour and flag in that order. A flag given as false prints "off" and a flag never given
    // prints "unset".
    const auto read = [](std::string_view text, json::RecordOptions options) -> std::string {
        auto v = json::parse(text);
        EXPECT_TRUE(v.has_value()) << text;
        Sample s;
        auto r = json::read_record(*v, "Sample", kSampleFields, options, sample_reader(s));
        if (!r) return r.error().to_string();
        return fmt::format("{} {} {}", s.name, s.hour, s.flag ? (*s.flag ? "on" : "off") : "unset");
    };
    constexpr std::string_view kKnown = "expected one of `name`, `hour`, `flag`, `switch`";
    struct Case {
        std::string_view text;
        json::RecordOptions options;
        std::string expected;
    };
    // Keys are compared whole: passing over "output_path" does not let "path" through. An empty
    // key is refused like any other and named by an empty pair of backquotes.
    const Case cases[] = {
        // Column by hand: the closing quote of the key.
        {R"({"name": "x", "hour": 1, "flg": true})", refusing,
         fmt::format("unknown field `flg`, {} at line 1 column 30", kKnown)},
        {R"({"name": "x", "hour": 1, "flg": true})", skipping, "x 1 unset"},
        {R"({"name": "x", "hour": 1, "switch": false})", refusing, "x 1 off"},
        // Keys are judged in document order: before a missing field, after a
        // bad value or a repeated field that stands before them.
        {R"({"nme": "x", "hour": 1})", refusing, fmt::format("unknown field `nme`, {} at line 1 column 6", kKnown)},
        {R"({"hour": 300, "Hour": 1})", refusing,
         "invalid value: integer `300`, expected a whole number from 0 to 255 at line 1 column 12"},
        {R"({"hour": 1, "hour": 2, "x": 0})", refusing, "duplicate field `hour` at line 1 column 18"},
        {"{\n  \"name\": \"x\",\n  \"\": 1}", refusing, fmt::format("unknown field ``, {} at line 3 column 4", kKnown)},
        // A key another reader of the same object takes is skipped, not named.
        {R"({"output_path": 5, "name": "x", "hour": 2})", passing, "x 2 unset"},
        {R"({"output_path": 5, "path": 1, "name": "x", "hour": 2})", passing,
         fmt::format("unknown field `path`, {} at line 1 column 25", kKnown)},
        {R"({"output_path": 5, "name": "x", "hour": 2})", refusing,
         fmt::format("unknown field `output_path`, {} at line 1 column 14", kKnown)},
        // The array form has no keys.
        {R"(["x", 3, true])", refusing, "x 3 on"},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.text, c.options), c.expected) << c.text;
}

TEST(JsonRead, UnknownFieldText) {
    constexpr std::string_view one[] = {"only"};
    constexpr std::string_view three[] = {"a", "b_alias", "c"};
    // The message alone has no position; to_string adds it. Even a single known name is introduced
    // by "one of", unlike the variant errors tested below.
    EXPECT_EQ(json::unknown_field("x", one, {2, 7}).to_string(), "unknown field `x`, expected one of `only` at line 2 column 7");
    EXPECT_EQ(json::unknown_field("x", three, {1, 1}).message, "unknown field `x`, expected one of `a`, `b_alias`, `c`");
}

TEST(JsonRead, VariantIdentifiers) {
    // Lists of one, two and three names are needed because the wording of the error changes with
    // the count: a bare name, two joined by "or", or "one of" and a list.
    constexpr std::string_view two[] = {"Solid", "Dashed"};
    constexpr std::string_view three[] = {"filled", "white", "none"};
    constexpr std::string_view one[] = {"only"};
    const auto read = [](std::span<const std::string_view> names, std::string_view t) {
        return json::read_variant_identifier(*json::parse(t), names);
    };
    // The result is the position of the name in the list passed in. A variant may be a plain
    // string or an object whose one key is the name and whose value is null.
    EXPECT_EQ(read(two, R"({"Dashed": null})").value(), 1u);
    EXPECT_EQ(read(three, R"("none")").value(), 2u);
    struct Case {
        std::span<const std::string_view> names;
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {two, R"("dotted")", "unknown variant `dotted`, expected `Solid` or `Dashed` at line 1 column 8"},
        {three, R"("Filled")", "unknown variant `Filled`, expected one of `filled`, `white`, `none` at line 1 column 8"},
        {one, R"("x")", "unknown variant `x`, expected `only` at line 1 column 3"},
        {two, "null", "invalid type: null, expected variant identifier at line 1 column 4"},
        {two, "[1]", "invalid type: sequence, expected variant identifier at line 1 column 3"},
        {two, R"({"Solid": 1})", "invalid type: integer `1`, expected unit variant at line 1 column 11"},
        {two, R"({"Solid": null, "Dashed": null})", "invalid value: map, expected map with a single key at line 1 column 31"},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.names, c.text).error().to_string(), c.expected) << c.text;
}

TEST(JsonRead, UnitVariants) {
    constexpr std::string_view names[] = {"Aws", "Nomads", "Google"};
    // The type name is used in the message for a value that is neither a string nor an object, as
    // with 3 below.
    const auto read = [&](std::string_view t) { return json::read_unit_variant(*json::parse(t), "SourceId", names); };
    EXPECT_EQ(read("\"Nomads\"").value(), 1u);
    EXPECT_EQ(read("{\"Google\": null}").value(), 2u);
    EXPECT_EQ(read("\"nomads\"").error().message,
              "unknown variant `nomads`, expected one of `Aws`, `Nomads`, `Google`");
    EXPECT_EQ(read("{\"Aws\": 1}").error().message, "invalid type: integer `1`, expected unit variant");
    // The object form must hold exactly one key, so two keys and none are both refused, even when
    // the names are known.
    EXPECT_FALSE(read("{\"Aws\": null, \"Google\": null}").has_value());
    EXPECT_FALSE(read("{}").has_value());
    EXPECT_EQ(read("3").error().message, "invalid type: integer `3`, expected enum SourceId");
}

TEST(JsonWrite, PrettyCompactAndSorted) {
    json::Writer w;
    // Members come out in the order of the calls, so "b" stays before "a". The writer places
    // commas and indentation itself, and each key must be followed by its value or by a whole
    // nested array or object.
    w.begin_object()
        .key("b").u64(1)
        .key("a").begin_array().f64(1.0).f64(0.5).null().end_array()
        .key("empty_list").begin_array().end_array()
        .key("empty_map").begin_object().end_object()
        .key("s").string("q\"\\\n\t\x01é")
        .key("nan").f64(std::nan(""))
        .key("neg").i64(-3)
        .end_object();
    EXPECT_EQ(w.text(),
              "{\n"
              "  \"b\": 1,\n"
              "  \"a\": [\n"
              "    1.0,\n"
              "    0.5,\n"
              "    null\n"
              "  ],\n"
              "  \"empty_list\": [],\n"
              "  \"empty_map\": {},\n"
              "  \"s\": \"q\\\"\\\\\\n\\t\\u0001é\",\n"
              "  \"nan\": null,\n"
              "  \"neg\": -3\n"
              "}");

    auto tree = json::parse(R"({"b": {"z": 1, "a": [true]}, "B": 2, "a": "x", "\u00e9": 0})");
    ASSERT_TRUE(tree);
    json::Writer compact(json::Style::Compact);
    // Sorting reaches nested objects as well: inside "b" the keys z, a come out as a, z.
    compact.value(*tree, /*sort_keys=*/true);
    // Byte order: upper case before lower case, UTF-8 after ASCII.
    EXPECT_EQ(compact.text(), R"({"B":2,"a":"x","b":{"a":[true],"z":1},"é":0})");
    json::Writer kept(json::Style::Compact);
    kept.value(*tree);
    EXPECT_EQ(kept.text(), R"({"b":{"z":1,"a":[true]},"B":2,"a":"x","é":0})");
}
