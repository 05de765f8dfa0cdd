// Reading the projected-map specs and the cross-section request, and writing
// the projection parameters and the cross-section report.

#include "vorlant_python/wrf_render/spec_json.hpp"

#include <algorithm>
#include <array>

namespace vorlant_python::wrf_render::spec {

namespace {
// A name's position in each of these tables is the number of its enumerator. The name functions
// index by enumerator and the readers cast the matched position back, so a table and its enum must
// be reordered together.
constexpr std::string_view kBasemapNames[] = {"filled", "white", "none"};
constexpr std::string_view kCoordinateNames[] = {"pressure", "height", "altitude"};
// No function here turns a wind frame into its name. The table serves reading alone, through
// wind_frame_names().
constexpr std::string_view kWindFrameNames[] = {"grid_relative", "earth_relative"};
}  // namespace

// The index is not checked, so the style must be a declared enumerator with a name in the table.
std::string_view basemap_style_name(BasemapStyle style) { return kBasemapNames[static_cast<std::size_t>(style)]; }
// The span views a table with static lifetime, so callers may keep it.
std::span<const std::string_view> basemap_style_names() { return kBasemapNames; }
std::span<const std::string_view> wind_frame_names() { return kWindFrameNames; }
std::string_view coordinate_name(CrossSectionCoordinate c) { return kCoordinateNames[static_cast<std::size_t>(c)]; }
std::span<const std::string_view> coordinate_names() { return kCoordinateNames; }

}  // namespace vorlant_python::wrf_render::spec

namespace vorlant_base::json {

using namespace wrf_spec;
using vorlant_render::presentation::mode_names;

namespace {

// Specs are written by hand: an array may stop after its last required
// value, a value past the last field is a trailing character, and a key the
// record does not take is refused (a misspelt `wind_frame` drew grid-relative
// barbs on a map that looked right).
constexpr RecordOptions kSpecForm{
    .optional_tail = true, .extra_as_trailing_characters = true, .refuse_unknown_keys = true};

// An enumeration that may be left out: null is "not given".
template <class E>
Result<std::optional<E>, Error> read_optional_name(const Value& v, std::span<const std::string_view> names) {
    // Null is answered before the name lookup, so it yields an empty optional and no error.
    if (v.is_null()) return std::optional<E>{};
    // The cast trusts `names` to be in the order of E's enumerators. Passing another enumeration's
    // names would still compile and give the wrong value.
    return std::optional<E>(static_cast<E>(VORLANT_TRY(read_variant_identifier(v, names))));
}

// --- Render and surface specs ------------------------------------------------------------

constexpr FieldSpec kRenderFields[] = {
    {"output_path"},          {"product_key"},           {"field_units"},           {"scale"},
    {"projection"},           {"width", false},          {"height", false},         {"colorbar", false},
    {"tick_step", false},     {"title", false},          {"subtitle_left", false},  {"subtitle_center", false},
    {"subtitle_right", false}, {"visual_mode", false},   {"basemap_style", false},  {"domain_frame", false},
    {"contour", false},       {"overlay", false},        {"wind_barbs", false},     {"wind_frame", false},
};
// The offset turns a render field's index into a setting number: `title` is field 9 of the render
// spec, and 9 - 5 = 4 is its case in read_surface_setting.
constexpr std::size_t kRenderSurfaceFirst = 5;  // width … domain_frame follow the projection
// Counts width to domain_frame, which are render fields 5 to 15. The decoder of
// ProjectedSurfaceSpec checks its own table against this number at compile time.
constexpr std::size_t kSurfaceSettingCount = 11;

// After the projection the order must equal that of render fields 5 to 15, because both tables
// feed the same numbered cases of read_surface_setting. Only the projection is required.
constexpr FieldSpec kSurfaceFields[] = {
    {"projection"},           {"width", false},          {"height", false},         {"colorbar", false},
    {"tick_step", false},     {"title", false},          {"subtitle_left", false},  {"subtitle_center", false},
    {"subtitle_right", false}, {"visual_mode", false},   {"basemap_style", false},  {"domain_frame", false},
};

// Setting k of the surface settings, in their declared order.
Result<void, Error> read_surface_setting(std::size_t k, const Value& f, SurfaceSettings& s) {
    // The caller has already taken its own offset from the field index. `title` is field 5 of the
    // surface spec and field 9 of the render spec; less 1 and less 5, both arrive here as 4.
    switch (k) {
        case 0: s.width = VORLANT_TRY(read<std::optional<std::uint32_t>>(f)); break;
        case 1: s.height = VORLANT_TRY(read<std::optional<std::uint32_t>>(f)); break;
        case 2: s.colorbar = VORLANT_TRY(read<std::optional<bool>>(f)); break;
        case 3: s.tick_step = VORLANT_TRY(read<std::optional<double>>(f)); break;
        case 4: s.title = VORLANT_TRY(read<std::optional<std::string>>(f)); break;
        case 5: s.subtitle_left = VORLANT_TRY(read<std::optional<std::string>>(f)); break;
        case 6: s.subtitle_center = VORLANT_TRY(read<std::optional<std::string>>(f)); break;
        case 7: s.subtitle_right = VORLANT_TRY(read<std::optional<std::string>>(f)); break;
        // These names come from the renderer, so their order has to follow ProductVisualMode just
        // as the local tables follow their enums.
        case 8: s.visual_mode = VORLANT_TRY(read_optional_name<ProductVisualMode>(f, mode_names())); break;
        case 9: s.basemap_style = VORLANT_TRY(read_optional_name<BasemapStyle>(f, basemap_style_names())); break;
        // Number 10, domain_frame, lands here, and so would any higher number. A new setting needs
        // a case of its own, or its value is read as the domain frame.
        default: s.domain_frame = VORLANT_TRY(read<std::optional<bool>>(f)); break;
    }
    return {};
}

// The render spec's keys that `kept` does not hold. A complete render spec is
// read as its surface and as the holder of its projection: its other keys are
// skipped there, while a key the render spec does not take is still refused.
template <std::size_t N, std::size_t K>
constexpr std::array<std::string_view, N> render_keys_besides(const FieldSpec (&kept)[K]) {
    // N must be the exact number of keys left over. Both uses are evaluated at compile time, so an
    // N that is too small fails the build, while one that is too large leaves empty names at the
    // end.
    std::array<std::string_view, N> keys{};
    std::size_t n = 0;
    for (const FieldSpec& f : kRenderFields) {
        // Fields are matched by name alone; whether either table marks them as required plays no
        // part. The keys keep the order of the render table.
        if (std::ranges::none_of(kept, [&](const FieldSpec& k) { return k.name == f.name; })) keys[n++] = f.name;
    }
    return keys;
}
// 20 render fields less 12 surface fields leave 8: output_path, product_key, field_units, scale,
// contour, overlay, wind_barbs and wind_frame. The subtraction holds only while every surface
// field is also a render field. A field added to the render table alone joins this list without
// further change.
constexpr auto kRenderOnlyKeys =
    render_keys_besides<std::size(kRenderFields) - std::size(kSurfaceFields)>(kSurfaceFields);
// The rules are those of kSpecForm with the render-only keys passed over. A misspelt `wind_fram`
// is in neither list and is still refused.
constexpr RecordOptions kSurfaceForm{.optional_tail = true,
                                     .extra_as_trailing_characters = true,
                                     .refuse_unknown_keys = true,
                                     .passed_over = kRenderOnlyKeys};

// The five fields after map_proj are stored through a pointer table in the decoder that relies on
// this order.
constexpr FieldSpec kProjectionFields[] = {{"map_proj"},       {"truelat1", false}, {"truelat2", false},
                                           {"stand_lon", false}, {"cen_lat", false},  {"cen_lon", false}};
// With one field to keep, the helper below passes over the other 19 render keys, the surface
// settings among them.
constexpr FieldSpec kHolderFields[] = {{"projection"}};
constexpr auto kBesidesProjection = render_keys_besides<std::size(kRenderFields) - 1>(kHolderFields);
// Passing over works by key, so it helps a render spec written as an object. In the array form the
// holder expects the projection as the first value, whereas a render spec's array has it fifth.
constexpr RecordOptions kHolderForm{.optional_tail = true,
                                    .extra_as_trailing_characters = true,
                                    .refuse_unknown_keys = true,
                                    .passed_over = kBesidesProjection};
// An array may hold the levels alone, since the style is optional.
constexpr FieldSpec kContourSpecFields[] = {{"levels"}, {"style", false}};
// The scale is required here, unlike that of a cross-section's main field.
constexpr FieldSpec kOverlaySpecFields[] = {{"scale"}, {"visual_mode", false}};

// --- Cross-section records ---------------------------------------------------------------

constexpr FieldSpec kRequestFields[] = {{"path"},          {"field"},       {"contours", false}, {"overlay", false},
                                        {"wind", false},   {"axis", false}, {"render", false}};
// The order is also that of the array form: two points, then the count if there is one.
constexpr FieldSpec kPathFields[] = {{"start"}, {"end"}, {"sample_count", false}};
constexpr FieldSpec kPointFields[] = {{"lat"}, {"lon"}, {"label", false}};
constexpr FieldSpec kFieldFields[] = {{"product_key"}, {"field_units", false}, {"scale", false}};
constexpr FieldSpec kContourFieldFields[] = {{"product_key"}, {"levels"}, {"field_units", false}, {"style", false}};
// The scale comes before the units because it is required, which lets an array stop after the
// second value.
constexpr FieldSpec kOverlayFieldFields[] = {{"product_key"}, {"scale"}, {"field_units", false}};
constexpr FieldSpec kWindFields[] = {{"u_product_key"}, {"v_product_key"}, {"field_units", false}, {"style", false}};
// No field is required, so an empty object is a complete axis and leaves the members at their
// defaults.
constexpr FieldSpec kAxisFields[] = {{"coordinate", false}, {"top", false}, {"bottom", false}, {"units", false},
                                     {"vertical_scale", false}};
// Positions 1 and 2 are the numeric fields and the rest are texts. read_render relies on exactly
// this layout.
constexpr FieldSpec kRenderSpecFields[] = {{"output_path", false},    {"width", false},          {"height", false},
                                           {"title", false},          {"subtitle_left", false},  {"subtitle_center", false},
                                           {"subtitle_right", false}};

}  // namespace

// --- Projection ------------------------------------------------------------------------

Result<ProjectionSpec, Error> Codec<ProjectionSpec>::decode(const Value& v) {
    ProjectionSpec p;
    // Entry i - 1 belongs to field i of kProjectionFields, as map_proj is not an optional float
    // and is read on its own: cen_lat is field 4 and is stored through entry 3. The pointers refer
    // to the local `p` and are used only while the record is read.
    std::optional<double>* floats[] = {&p.truelat1, &p.truelat2, &p.stand_lon, &p.cen_lat, &p.cen_lon};
    VORLANT_TRY(read_record(v, "ProjectionSpec", kProjectionFields, kSpecForm,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
                                if (i == 0) p.map_proj = VORLANT_TRY(read<std::int32_t>(f));
                                else *floats[i - 1] = VORLANT_TRY(read<std::optional<double>>(f));
                                return {};
                            }));
    return p;
}

// The keys are written unconditionally and in the order of kProjectionFields, so even a spec that
// gave only map_proj comes out with all six.
void Codec<ProjectionSpec>::encode(Writer& w, const ProjectionSpec& p) {
    w.begin_object();
    w.key("map_proj").i64(p.map_proj);
    w.key("truelat1").write(p.truelat1);
    w.key("truelat2").write(p.truelat2);
    w.key("stand_lon").write(p.stand_lon);
    w.key("cen_lat").write(p.cen_lat);
    w.key("cen_lon").write(p.cen_lon);
    w.end_object();
}

// Takes just the projection out of a complete render spec. The other values are not decoded here,
// so a mistake inside, say, the scale is left for the decoder of RenderSpec to report.
Result<ProjectionSpecHolder, Error> Codec<ProjectionSpecHolder>::decode(const Value& v) {
    ProjectionSpecHolder h;
    VORLANT_TRY(read_record(v, "ProjectionSpecHolder", kHolderFields, kHolderForm,
                            [&](std::size_t, const Value& f) -> Result<void, Error> {
                                // The index is ignored because the table has a single field.
                                h.projection = VORLANT_TRY(read<ProjectionSpec>(f));
                                return {};
                            }));
    return h;
}

// --- Names -------------------------------------------------------------------------------

Result<BasemapStyle, Error> Codec<BasemapStyle>::decode(const Value& v) {
    // Reading and writing share one table, so a style that is written out reads back as the same
    // enumerator.
    return static_cast<BasemapStyle>(VORLANT_TRY(read_variant_identifier(v, basemap_style_names())));
}

void Codec<BasemapStyle>::encode(Writer& w, BasemapStyle s) { w.string(basemap_style_name(s)); }

// --- Layer specs and the two map specs ---------------------------------------------------

Result<ContourSpec, Error> Codec<ContourSpec>::decode(const Value& v) {
    ContourSpec c;
    VORLANT_TRY(read_record(v, "ContourSpec", kContourSpecFields, kSpecForm,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
                                // Index 0 is the levels and the only other index is the style, so
                                // a third field would need a branch of its own.
                                if (i == 0) c.levels = VORLANT_TRY(read<std::vector<double>>(f));
                                else c.style = VORLANT_TRY(read<std::optional<ContourStyle>>(f));
                                return {};
                            }));
    return c;
}

Result<OverlaySpec, Error> Codec<OverlaySpec>::decode(const Value& v) {
    OverlaySpec o;
    VORLANT_TRY(read_record(v, "OverlaySpec", kOverlaySpecFields, kSpecForm,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
                                // The scale goes through its own codec, which places a failure
                                // among the scale's fields at the end of the scale and not at the
                                // field itself.
                                if (i == 0) o.scale = VORLANT_TRY(read<ScaleSpec>(f));
                                else o.visual_mode = VORLANT_TRY(read_optional_name<ProductVisualMode>(f, mode_names()));
                                return {};
                            }));
    return o;
}

Result<RenderSpec, Error> Codec<RenderSpec>::decode(const Value& v) {
    RenderSpec r;
    VORLANT_TRY(read_record(v, "RenderSpec", kRenderFields, kSpecForm,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
        // Fields 0 to 4 and 16 to 19 belong to the render spec itself; 5 to 15 are the settings it
        // shares with the surface spec and go to the default. The numbers are positions in
        // kRenderFields, so inserting a field there shifts every case after it.
        switch (i) {
            case 0: r.output_path = VORLANT_TRY(read<std::string>(f)); break;
            case 1: r.product_key = VORLANT_TRY(read<std::string>(f)); break;
            case 2: r.field_units = VORLANT_TRY(read<std::string>(f)); break;
            case 3: r.scale = VORLANT_TRY(read<ScaleSpec>(f)); break;
            case 4: r.projection = VORLANT_TRY(read<ProjectionSpec>(f)); break;
            case 16: r.contour = VORLANT_TRY(read<std::optional<ContourSpec>>(f)); break;
            case 17: r.overlay = VORLANT_TRY(read<std::optional<OverlaySpec>>(f)); break;
            case 18: r.wind_barbs = VORLANT_TRY(read<std::optional<WindBarbStyle>>(f)); break;
            // Null leaves the frame without a value. No frame is chosen here in its place.
            case 19: r.wind_frame = VORLANT_TRY(read_optional_name<WindFrame>(f, wind_frame_names())); break;
            // Only 5 to 15 may reach this line, which gives settings 0 to 10. A new render field
            // without a case would also arrive here and be stored as a surface setting, and an
            // index below 5 would wrap round, the subtraction being unsigned.
            default: VORLANT_TRY(read_surface_setting(i - kRenderSurfaceFirst, f, r.surface)); break;
        }
        return {};
    }));
    return r;
}

Result<ProjectedSurfaceSpec, Error> Codec<ProjectedSurfaceSpec>::decode(const Value& v) {
    // Stops the build when the table and the number of settings drift apart. It compares counts
    // only, so a changed order passes unnoticed.
    static_assert(std::size(kSurfaceFields) == 1 + kSurfaceSettingCount);
    ProjectedSurfaceSpec s;
    VORLANT_TRY(read_record(v, "ProjectedSurfaceSpec", kSurfaceFields, kSurfaceForm,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
                                // The projection takes index 0, so setting k is field k + 1.
                                if (i == 0) s.projection = VORLANT_TRY(read<ProjectionSpec>(f));
                                else VORLANT_TRY(read_surface_setting(i - 1, f, s.surface));
                                return {};
                            }));
    return s;
}

// --- Cross-section request ---------------------------------------------------------------

namespace {

// Serves both ends of the path, so start and end accept the same fields and the same array form.
Result<CrossSectionPointSpec, Error> read_point(const Value& v) {
    CrossSectionPointSpec p;
    VORLANT_TRY(read_record(v, "CrossSectionPointSpec", kPointFields, kSpecForm,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
                                if (i == 0) p.lat = VORLANT_TRY(read<double>(f));
                                else if (i == 1) p.lon = VORLANT_TRY(read<double>(f));
                                else p.label = VORLANT_TRY(read<std::optional<std::string>>(f));
                                return {};
                            }));
    return p;
}

Result<CrossSectionPathSpec, Error> read_path(const Value& v) {
    CrossSectionPathSpec p;
    VORLANT_TRY(read_record(v, "CrossSectionPathSpec", kPathFields, kSpecForm,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
                                // Both points are required. A null count leaves the member as it
                                // was constructed, and any other value is read as an unsigned
                                // integer with the full 64-bit range as its limit.
                                if (i == 0) p.start = VORLANT_TRY(read_point(f));
                                else if (i == 1) p.end = VORLANT_TRY(read_point(f));
                                else if (!f.is_null()) p.sample_count = VORLANT_TRY(read_unsigned(f, UINT64_MAX, Codec<std::uint64_t>::type_name()));
                                return {};
                            }));
    return p;
}

Result<CrossSectionFieldSpec, Error> read_field(const Value& v) {
    CrossSectionFieldSpec s;
    VORLANT_TRY(read_record(v, "CrossSectionFieldSpec", kFieldFields, kSpecForm,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
                                // Units and scale may both be left out; only the product key has
                                // to be given.
                                if (i == 0) s.product_key = VORLANT_TRY(read<std::string>(f));
                                else if (i == 1) s.field_units = VORLANT_TRY(read<std::optional<std::string>>(f));
                                else s.scale = VORLANT_TRY(read<std::optional<ScaleSpec>>(f));
                                return {};
                            }));
    return s;
}

Result<CrossSectionContourFieldSpec, Error> read_contour_field(const Value& v) {
    CrossSectionContourFieldSpec s;
    VORLANT_TRY(read_record(v, "CrossSectionContourFieldSpec", kContourFieldFields, kSpecForm,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
                                // The case numbers follow kContourFieldFields, where the required
                                // levels come before the optional units.
                                switch (i) {
                                    case 0: s.product_key = VORLANT_TRY(read<std::string>(f)); break;
                                    case 1: s.levels = VORLANT_TRY(read<std::vector<double>>(f)); break;
                                    case 2: s.field_units = VORLANT_TRY(read<std::optional<std::string>>(f)); break;
                                    default: s.style = VORLANT_TRY(read<std::optional<ContourStyle>>(f)); break;
                                }
                                return {};
                            }));
    return s;
}

Result<std::optional<CrossSectionOverlayFieldSpec>, Error> read_overlay_field(const Value& v) {
    // Null has to be caught before the record reader, which refuses it. This is what makes
    // `"overlay": null` mean no overlay.
    if (v.is_null()) return std::optional<CrossSectionOverlayFieldSpec>{};
    CrossSectionOverlayFieldSpec s;
    VORLANT_TRY(read_record(v, "CrossSectionOverlayFieldSpec", kOverlayFieldFields, kSpecForm,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
                                if (i == 0) s.product_key = VORLANT_TRY(read<std::string>(f));
                                else if (i == 1) s.scale = VORLANT_TRY(read<ScaleSpec>(f));
                                else s.field_units = VORLANT_TRY(read<std::optional<std::string>>(f));
                                return {};
                            }));
    // Reached only when the whole record has been read. A failure returns earlier, and the partly
    // filled spec is dropped.
    return std::optional<CrossSectionOverlayFieldSpec>(std::move(s));
}

Result<std::optional<CrossSectionWindSpec>, Error> read_wind(const Value& v) {
    // As with the overlay, null means no wind layer, while an object must name both wind
    // components.
    if (v.is_null()) return std::optional<CrossSectionWindSpec>{};
    CrossSectionWindSpec s;
    VORLANT_TRY(read_record(v, "CrossSectionWindSpec", kWindFields, kSpecForm,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
                                switch (i) {
                                    case 0: s.u_product_key = VORLANT_TRY(read<std::string>(f)); break;
                                    case 1: s.v_product_key = VORLANT_TRY(read<std::string>(f)); break;
                                    case 2: s.field_units = VORLANT_TRY(read<std::optional<std::string>>(f)); break;
                                    default: s.style = VORLANT_TRY(read<std::optional<WindBarbStyle>>(f)); break;
                                }
                                return {};
                            }));
    return std::optional<CrossSectionWindSpec>(std::move(s));
}

Result<CrossSectionAxisSpec, Error> read_axis(const Value& v) {
    CrossSectionAxisSpec a;
    VORLANT_TRY(read_record(v, "CrossSectionAxisSpec", kAxisFields, kSpecForm,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
                                switch (i) {
                                    case 0:
                                        // A coordinate given as null becomes pressure, because the
                                        // member is a plain enumerator and cannot hold "not
                                        // given".
                                        a.coordinate = VORLANT_TRY(read_optional_name<CrossSectionCoordinate>(f, coordinate_names()))
                                                           .value_or(CrossSectionCoordinate::Pressure);
                                        break;
                                    case 1: a.top = VORLANT_TRY(read<std::optional<double>>(f)); break;
                                    case 2: a.bottom = VORLANT_TRY(read<std::optional<double>>(f)); break;
                                    case 3: a.units = VORLANT_TRY(read<std::optional<std::string>>(f)); break;
                                    default: a.vertical_scale = VORLANT_TRY(read<std::optional<double>>(f)); break;
                                }
                                return {};
                            }));
    return a;
}

Result<CrossSectionRenderSpec, Error> read_render(const Value& v) {
    CrossSectionRenderSpec r;
    // The table is indexed by field number, so the two numeric fields keep empty places to hold
    // the texts after them in step: title is field 3 and entry 3.
    std::optional<std::string>* texts[] = {&r.output_path, nullptr, nullptr, &r.title,
                                           &r.subtitle_left, &r.subtitle_center, &r.subtitle_right};
    VORLANT_TRY(read_record(v, "CrossSectionRenderSpec", kRenderSpecFields, kSpecForm,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
                                // Indices 1 and 2 must be handled before the table is used, since
                                // their entries are null pointers and the last branch dereferences
                                // without a check.
                                if (i == 1) r.width = VORLANT_TRY(read<std::optional<std::uint32_t>>(f));
                                else if (i == 2) r.height = VORLANT_TRY(read<std::optional<std::uint32_t>>(f));
                                else *texts[i] = VORLANT_TRY(read<std::optional<std::string>>(f));
                                return {};
                            }));
    return r;
}

}  // namespace

Result<CrossSectionRequestSpec, Error> Codec<CrossSectionRequestSpec>::decode(const Value& v) {
    CrossSectionRequestSpec r;
    VORLANT_TRY(read_record(v, "CrossSectionRequestSpec", kRequestFields, kSpecForm,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
        // The numbers are positions in kRequestFields. Just path and field are required; the other
        // five may be absent.
        switch (i) {
            case 0: r.path = VORLANT_TRY(read_path(f)); break;
            case 1: r.field = VORLANT_TRY(read_field(f)); break;
            case 2: {
                // Present means an array; null is refused.
                if (f.kind() != Kind::Array) return std::unexpected(invalid_type(f, "a sequence"));
                // Contours keep the order in which they were given. An empty array is accepted and
                // adds none, and the first item that fails ends the whole request.
                for (const Value& item : f.items()) r.contours.push_back(VORLANT_TRY(read_contour_field(item)));
                break;
            }
            // The overlay and the wind return an optional and take null as absent. Path, field,
            // axis and render are plain records that refuse it.
            case 3: r.overlay = VORLANT_TRY(read_overlay_field(f)); break;
            case 4: r.wind = VORLANT_TRY(read_wind(f)); break;
            case 5: r.axis = VORLANT_TRY(read_axis(f)); break;  // null is refused as a record
            default: r.render = VORLANT_TRY(read_render(f)); break;
        }
        return {};
    }));
    return r;
}

namespace {

// The key is written even without a text, so a reader of the report finds the same set of keys
// each time and tells absence by the null.
void write_optional_text(Writer& w, std::string_view key, const std::optional<std::string>& text) {
    w.key(key);
    if (text) w.string(*text);
    else w.null();
}

void write_point(Writer& w, const CrossSectionPointSpec& p) {
    w.begin_object();
    w.key("lat").f64(p.lat);
    w.key("lon").f64(p.lon);
    write_optional_text(w, "label", p.label);
    w.end_object();
}

}  // namespace

void Codec<NormalizedCrossSectionRequest>::encode(Writer& w, const NormalizedCrossSectionRequest& n) {
    // The report wraps the request: it is repeated under its own key, and the values in
    // `n.path_metrics` are written beside it.
    const CrossSectionRequestSpec& r = n.request;
    w.begin_object();
    w.key("kind").string("cross_section_request");
    w.key("schema_version").u64(1);
    // A fixed text, like the kind and the version above it; none of the three depends on the
    // request being written.
    w.key("status").string("validated_only");
    // This object stays open across all the sections below, until the end_object marked "request".
    // Whatever is written in between becomes part of the repeated request.
    w.key("request").begin_object();

    w.key("path").begin_object();
    w.key("start");
    write_point(w, r.path.start);
    w.key("end");
    write_point(w, r.path.end);
    // This is the count from the request itself. The one under path_metrics is a separate value.
    w.key("sample_count").write(r.path.sample_count);
    w.end_object();

    w.key("field").begin_object();
    w.key("product_key").string(r.field.product_key);
    write_optional_text(w, "field_units", r.field.field_units);
    w.key("scale").write(r.field.scale);
    w.end_object();

    // Written as an array even when there are no contours, which matters because the decoder
    // refuses null for this key.
    w.key("contours").begin_array();
    for (const CrossSectionContourFieldSpec& c : r.contours) {
        w.begin_object();
        w.key("product_key").string(c.product_key);
        w.key("levels").write(c.levels);
        write_optional_text(w, "field_units", c.field_units);
        w.key("style").write(c.style);
        w.end_object();
    }
    w.end_array();

    // The key is written before the branch, so each side must write exactly one value after it: an
    // object or a null.
    w.key("overlay");
    if (r.overlay) {
        w.begin_object();
        w.key("product_key").string(r.overlay->product_key);
        w.key("scale").write(r.overlay->scale);
        write_optional_text(w, "field_units", r.overlay->field_units);
        w.end_object();
    } else {
        w.null();
    }

    w.key("wind");
    if (r.wind) {
        w.begin_object();
        w.key("u_product_key").string(r.wind->u_product_key);
        w.key("v_product_key").string(r.wind->v_product_key);
        write_optional_text(w, "field_units", r.wind->field_units);
        // The keys of each section follow the order of its field table, here kWindFields. A field
        // added to a table has to be added here by hand, as the writer does not use the tables.
        w.key("style").write(r.wind->style);
        w.end_object();
    } else {
        w.null();
    }

    // The axis and the render section are written as objects even when nothing in them was given,
    // in keeping with the decoder, which takes no null for either.
    w.key("axis").begin_object();
    // The coordinate has a name in every report, because the axis holds an enumerator and not an
    // optional.
    w.key("coordinate").string(coordinate_name(r.axis.coordinate));
    w.key("top").write(r.axis.top);
    w.key("bottom").write(r.axis.bottom);
    write_optional_text(w, "units", r.axis.units);
    w.key("vertical_scale").write(r.axis.vertical_scale);
    w.end_object();

    w.key("render").begin_object();
    write_optional_text(w, "output_path", r.render.output_path);
    w.key("width").write(r.render.width);
    w.key("height").write(r.render.height);
    write_optional_text(w, "title", r.render.title);
    write_optional_text(w, "subtitle_left", r.render.subtitle_left);
    write_optional_text(w, "subtitle_center", r.render.subtitle_center);
    write_optional_text(w, "subtitle_right", r.render.subtitle_right);
    w.end_object();

    // Closing the request here puts path_metrics beside it. Inside, it would be a key that the
    // request decoder does not take and refuses.
    w.end_object();  // request

    w.key("path_metrics").begin_object();
    w.key("sample_count").u64(n.path_metrics.sample_count);
    w.key("great_circle_km").f64(n.path_metrics.great_circle_km);
    w.key("initial_bearing_deg").f64(n.path_metrics.initial_bearing_deg);
    w.end_object();
    w.end_object();
}

}  // namespace vorlant_base::json

namespace vorlant_python::wrf_render::spec {

// Asks the same table the decoder reads by, so the answer cannot differ from what RenderSpec
// accepts. The comparison is exact and covers top-level keys only: `title` and `projection` give
// true, `map_proj` gives false because it belongs inside the projection.
bool is_render_spec_key(std::string_view key) {
    return std::ranges::any_of(vorlant_base::json::kRenderFields,
                               [&](const vorlant_base::json::FieldSpec& f) { return f.name == key; });
}

}  // namespace vorlant_python::wrf_render::spec
