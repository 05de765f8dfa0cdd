// The colour scale of the projected-map specs: reading, writing and the
// renderer's scale.

#include <array>

#include "vorlant_python/wrf_render/spec_json.hpp"
#include "vorlant_render/weather.hpp"

namespace vorlant_python::wrf_render::spec {

namespace {

using vorlant_render::weather::WeatherPalette;

constexpr std::array<std::string_view, kPaletteSpecCount> kPaletteNames = {
    "cape",  "three_cape", "ehi",         "srh",     "stp",       "lapse_rate",
    "uh",    "ml_metric",  "reflectivity", "winds",  "temperature", "dewpoint",
    "rh",    "rel_vort",   "sim_ir",       "geopot_anomaly", "precip", "shaded_overlay",
};

// Palette number to renderer weather palette; palettes 7 (CAPE ratio) and
// 15 (diverging) of the renderer have no name here.
constexpr std::array<std::uint8_t, kPaletteSpecCount> kRendererPalette = {
    0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19,
};

}  // namespace

std::string_view palette_name(PaletteSpec palette) { return kPaletteNames[static_cast<std::size_t>(palette)]; }

WeatherPalette renderer_palette(PaletteSpec palette) {
    return static_cast<WeatherPalette>(kRendererPalette[static_cast<std::size_t>(palette)]);
}

vorlant_render::request::ColorScale to_renderer_scale(const ScaleSpec& scale) {
    if (const auto* p = std::get_if<ScaleSpec::Palette>(&scale.value)) {
        return vorlant_render::weather::palette_scale(renderer_palette(p->palette), p->levels, p->extend,
                                                      p->mask_below);
    }
    const auto& d = std::get<ScaleSpec::Discrete>(scale.value);
    return vorlant_render::request::DiscreteColorScale{d.levels, d.colors, d.extend, d.mask_below};
}

}  // namespace vorlant_python::wrf_render::spec

namespace vorlant_base::json {

using wrf_spec::PaletteSpec;
using wrf_spec::ScaleSpec;
using vorlant_render::request::Color;
using vorlant_render::request::ExtendMode;

namespace {

constexpr std::string_view kKindNames[] = {"palette", "discrete"};
constexpr std::string_view kExtendNames[] = {"Neither", "Min", "Max", "Both"};
constexpr FieldSpec kPaletteFields[] = {{"palette"}, {"levels"}, {"extend", false}, {"mask_below", false}};
constexpr FieldSpec kDiscreteFields[] = {{"levels"}, {"colors"}, {"extend", false}, {"mask_below", false}};
// The tag and the other variant's fields are skipped (callers switch variants
// by the tag alone); any other key is refused.
constexpr std::string_view kBesidesPalette[] = {"kind", "colors"};
constexpr std::string_view kBesidesDiscrete[] = {"kind", "palette"};
constexpr RecordOptions kPaletteForm{.optional_tail = true, .refuse_unknown_keys = true, .passed_over = kBesidesPalette};
constexpr RecordOptions kDiscreteForm{.optional_tail = true, .refuse_unknown_keys = true, .passed_over = kBesidesDiscrete};

// The extension of a scale taken in whole: a name, or a map of one name to
// null.
Result<ExtendMode, Error> read_buffered_extend(const Value& v) {
    if (v.kind() == Kind::String || v.kind() == Kind::Object) {
        if (v.kind() == Kind::Object && v.members().size() != 1) {
            return std::unexpected(invalid_value(v, "map with a single key"));
        }
        return static_cast<ExtendMode>(VORLANT_TRY(read_variant_identifier(v, kExtendNames)));
    }
    return std::unexpected(invalid_type(v, "string or map"));
}

// A colour of a scale taken in whole: more than four values are counted
// against the four a colour holds.
Result<Color, Error> read_buffered_color(const Value& v) {
    if (v.kind() == Kind::Array && v.items().size() > 4) {
        return std::unexpected(invalid_length(v.items().size(), "4 elements in sequence", v.end()));
    }
    return read<Color>(v);
}

Result<std::vector<Color>, Error> read_buffered_colors(const Value& v) {
    if (v.kind() != Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<Color> out;
    out.reserve(v.items().size());
    for (const Value& item : v.items()) out.push_back(VORLANT_TRY(read_buffered_color(item)));
    return out;
}

// The fields of the tagged variant, from an object without its tag or from
// the values after the tag.
template <class Fields>
Result<void, Error> read_variant_fields(const Value& v, std::size_t kind, const Fields& on_field) {
    const std::span<const FieldSpec> fields = kind == 0 ? std::span<const FieldSpec>(kPaletteFields)
                                                        : std::span<const FieldSpec>(kDiscreteFields);
    const std::string_view record = kind == 0 ? "variant ScaleSpec::Palette" : "variant ScaleSpec::Discrete";
    return read_record(v, record, fields, kind == 0 ? kPaletteForm : kDiscreteForm, on_field);
}

}  // namespace

Result<PaletteSpec, Error> Codec<PaletteSpec>::decode(const Value& v) {
    if (v.kind() == Kind::Number && v.is_integer_literal()) {
        const auto index = read_unsigned(v, UINT64_MAX, Codec<std::uint64_t>::type_name());
        if (!index || *index >= wrf_spec::kPaletteSpecCount) {
            return std::unexpected(
                invalid_value(v, fmt::format("variant index 0 <= i < {}", wrf_spec::kPaletteSpecCount)));
        }
        return static_cast<PaletteSpec>(*index);
    }
    std::array<std::string_view, wrf_spec::kPaletteSpecCount> names;
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = wrf_spec::palette_name(static_cast<PaletteSpec>(i));
    return static_cast<PaletteSpec>(VORLANT_TRY(read_variant_identifier(v, names)));
}

void Codec<PaletteSpec>::encode(Writer& w, PaletteSpec p) { w.string(wrf_spec::palette_name(p)); }

Result<ScaleSpec, Error> Codec<ScaleSpec>::decode(const Value& v) {
    // The tag is read as the value streams by: its errors stand where it is.
    // In the array form it is the first value.
    std::optional<std::size_t> kind;
    const Value* content = &v;
    Value tail;
    if (v.kind() == Kind::Object) {
        for (const Member& m : v.members()) {
            if (m.key != "kind") continue;
            if (kind) return std::unexpected(duplicate_field("kind", m.key_end));
            kind = VORLANT_TRY(read_variant_identifier(m.value, kKindNames));
        }
        if (!kind) return std::unexpected(missing_field("kind", v.end()));
    } else if (v.kind() == Kind::Array) {
        if (v.items().empty()) return std::unexpected(invalid_length(0, "tuple", v.end()));
        kind = VORLANT_TRY(read_variant_identifier(v.items().front(), kKindNames));
        std::vector<Value> rest(v.items().begin() + 1, v.items().end());
        tail = Value::array(std::move(rest));
        content = &tail;
    } else {
        return std::unexpected(invalid_type(v, "internally tagged enum ScaleSpec"));
    }

    // The rest was taken in whole: its fields are read afterwards, and every
    // failure stands at the end of the scale.
    ScaleSpec out;
    auto fields = [&]() -> Result<void, Error> {
        if (*kind == 0) {
            ScaleSpec::Palette p;
            VORLANT_TRY(read_variant_fields(*content, 0, [&](std::size_t i, const Value& f) -> Result<void, Error> {
                switch (i) {
                    case 0: p.palette = VORLANT_TRY(read<PaletteSpec>(f)); break;
                    case 1: p.levels = VORLANT_TRY(read<std::vector<double>>(f)); break;
                    case 2: p.extend = VORLANT_TRY(read_buffered_extend(f)); break;
                    default: p.mask_below = VORLANT_TRY(read<std::optional<double>>(f)); break;
                }
                return {};
            }));
            out.value = std::move(p);
        } else {
            ScaleSpec::Discrete d;
            VORLANT_TRY(read_variant_fields(*content, 1, [&](std::size_t i, const Value& f) -> Result<void, Error> {
                switch (i) {
                    case 0: d.levels = VORLANT_TRY(read<std::vector<double>>(f)); break;
                    case 1: d.colors = VORLANT_TRY(read_buffered_colors(f)); break;
                    case 2: d.extend = VORLANT_TRY(read_buffered_extend(f)); break;
                    default: d.mask_below = VORLANT_TRY(read<std::optional<double>>(f)); break;
                }
                return {};
            }));
            out.value = std::move(d);
        }
        return {};
    }();
    if (!fields) {
        Error e = std::move(fields).error();
        e.position = v.end();
        return std::unexpected(std::move(e));
    }
    return out;
}

void Codec<ScaleSpec>::encode(Writer& w, const ScaleSpec& s) {
    const auto mask = [&](const std::optional<double>& m) {
        w.key("mask_below");
        if (m) w.f64(*m);  // a non-finite mask is written as null
        else w.null();
    };
    w.begin_object();
    if (const auto* p = std::get_if<ScaleSpec::Palette>(&s.value)) {
        w.key("kind").string("palette");
        w.key("palette").write(p->palette);
        w.key("levels").write(p->levels);
        w.key("extend").write(p->extend);
        mask(p->mask_below);
    } else {
        const auto& d = std::get<ScaleSpec::Discrete>(s.value);
        w.key("kind").string("discrete");
        w.key("levels").write(d.levels);
        w.key("colors").write(d.colors);
        w.key("extend").write(d.extend);
        mask(d.mask_below);
    }
    w.end_object();
}

}  // namespace vorlant_base::json
