/*
 * Converts colours and extend modes to and from JSON: a colour is an object of four 8-bit
 * channels, an extend mode a bare name looked up in a table that both directions share.
 */
#include "vorlant_render/scale.hpp"

namespace vorlant_base::json {

using vorlant_render::color::Rgba;
using vorlant_render::request::ExtendMode;

namespace {
// Same order as `channels` in decode, which picks the byte to write by field index.
constexpr FieldSpec kColorFields[] = {{"r"}, {"g"}, {"b"}, {"a"}};
// Indexed by the enumerator's value, so the order must follow ExtendMode: "Max", at index 2,
// decodes to the enumerator of value 2.
constexpr std::string_view kExtendNames[] = {"Neither", "Min", "Max", "Both"};
}  // namespace

Result<Rgba, Error> Codec<Rgba>::decode(const Value& v) {
    Rgba c;
    std::uint8_t* channels[] = {&c.r, &c.g, &c.b, &c.a};
    // A channel that fails to read as an 8-bit integer ends the decode with its error, and the
    // partly filled `c` is dropped.
    VORLANT_TRY(read_record(v, "Color", kColorFields, RecordOptions{.extra_as_trailing_characters = true, .refuse_unknown_keys = true},
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
        *channels[i] = VORLANT_TRY(read<std::uint8_t>(f));
        return {};
    }));
    return c;
}

void Codec<Rgba>::encode(Writer& w, const Rgba& c) {
    w.begin_object();
    w.key("r").u64(c.r);
    w.key("g").u64(c.g);
    w.key("b").u64(c.b);
    w.key("a").u64(c.a);
    w.end_object();
}

Result<ExtendMode, Error> Codec<ExtendMode>::decode(const Value& v) {
    const std::size_t i = VORLANT_TRY(read_unit_variant(v, "ExtendMode", kExtendNames));
    return static_cast<ExtendMode>(i);
}

// The index is not checked: `m` must be one of the four named values.
void Codec<ExtendMode>::encode(Writer& w, ExtendMode m) { w.string(kExtendNames[static_cast<std::size_t>(m)]); }

}  // namespace vorlant_base::json
