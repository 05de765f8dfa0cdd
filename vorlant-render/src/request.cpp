/*
 * Builds and checks the input of a map render: grids, fields, colour scales, overlay layers and
 * the request that joins them, together with the JSON form of the overlay styles. Grids and fields
 * come from make functions that return an error when an array length differs from nx times ny.
 * Request factories take title, scale and tick step from tables indexed by product, and overlays
 * are accepted only on the request's own grid, because a layer keeps values and no coordinates.
 * The JSON decoders pick a member by its position in a field table, so table and switch must stay
 * in step.
 */
#include "vorlant_render/request.hpp"

#include <cmath>
#include <vector>

#include "vorlant_render/projected_map.hpp"
#include "vorlant_render/units.hpp"

namespace vorlant_render::request {

namespace {

using E = VorlantRenderError;
using weather::DerivedScalePreset;
using weather::WeatherPreset;

// A product count that overflows also cannot match any array length.
std::optional<std::size_t> cell_count(std::size_t nx, std::size_t ny) {
    std::size_t n = 0;
    // Without the overflow test, nx = ny = 2^32 would wrap to 0 on a 64-bit size and match an
    // empty array.
    if (__builtin_mul_overflow(nx, ny, &n)) return std::nullopt;
    return n;
}

// A grid with a zero side passes when its array is empty as well.
bool has_cells(std::size_t nx, std::size_t ny, std::size_t len) {
    const auto n = cell_count(nx, ny);
    return n && *n == len;
}

// Element-wise f32 equality, so a NaN coordinate matches nothing.
bool equal_values(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The comparison is exact, with no tolerance: coordinates that differ in the last bit make
        // two grids different, while 0.0 and -0.0 match.
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

// Indexed by the numeric value of WeatherProduct, so rows must follow the order of the
// enumerators. A row moved or inserted elsewhere still compiles but gives products the title,
// preset and tick step of another.
constexpr WeatherProductInfo kWeatherProducts[kWeatherProductCount] = {
    {"SBCAPE", WeatherPreset::Cape, 500},
    {"MLCAPE", WeatherPreset::Cape, 500},
    {"MUCAPE", WeatherPreset::Cape, 500},
    {"SBECAPE", WeatherPreset::Cape, 500},
    {"MLECAPE", WeatherPreset::Cape, 500},
    {"MUECAPE", WeatherPreset::Cape, 500},
    {"SB ECAPE/DERIVED CAPE RATIO", WeatherPreset::CapeRatio, 0.25},
    {"ML ECAPE/DERIVED CAPE RATIO", WeatherPreset::CapeRatio, 0.25},
    {"MU ECAPE/DERIVED CAPE RATIO", WeatherPreset::CapeRatio, 0.25},
    {"SB ECAPE/NATIVE CAPE RATIO", WeatherPreset::CapeRatio, 0.25},
    {"ML ECAPE/NATIVE CAPE RATIO", WeatherPreset::CapeRatio, 0.25},
    {"MU ECAPE/NATIVE CAPE RATIO", WeatherPreset::CapeRatio, 0.25},
    {"SBNCAPE", WeatherPreset::Cape, 500},
    {"MLNCAPE", WeatherPreset::Cape, 500},
    {"MUNCAPE", WeatherPreset::Cape, 500},
    {"SBCIN", WeatherPreset::Cin, 50},
    {"MLCIN", WeatherPreset::Cin, 50},
    {"MUCIN", WeatherPreset::Cin, 50},
    {"SBECIN", WeatherPreset::Cin, 50},
    {"MLECIN", WeatherPreset::Cin, 50},
    {"MUECIN", WeatherPreset::Cin, 50},
    {"ECAPE CAPE", WeatherPreset::Cape, 500},
    {"ECAPE CIN", WeatherPreset::Cin, 50},
    {"LCL", WeatherPreset::Lcl, 500},
    {"LFC", WeatherPreset::Lfc, 500},
    {"EL", WeatherPreset::El, 1000},
    {"ECAPE LFC", WeatherPreset::Lfc, 500},
    {"ECAPE EL", WeatherPreset::El, 1000},
    {"0-1 KM SRH", WeatherPreset::Srh, 50},
    {"0-3 KM SRH", WeatherPreset::Srh, 50},
    {"STP", WeatherPreset::Stp, 1},
    {"STP (FIXED)", WeatherPreset::Stp, 1},
    {"STP (EFFECTIVE)", WeatherPreset::Stp, 1},
    {"SCP", WeatherPreset::Scp, 1},
    {"EHI", WeatherPreset::Ehi, 1},
    {"TEHI", WeatherPreset::Stp, 1},
    {"TTS", WeatherPreset::Stp, 1},
    {"VTP MOD", WeatherPreset::Stp, 1},
    {"UH", WeatherPreset::Uh, 20},
    {"ECAPE SCP (EXP)", WeatherPreset::Scp, 1},
    {"ECAPE EHI 0-1 KM (EXP)", WeatherPreset::Ehi, 1},
    {"ECAPE EHI 0-3 KM (EXP)", WeatherPreset::Ehi, 1},
    {"ECAPE STP (EXP)", WeatherPreset::Stp, 1},
};

// Follows the same index rule, with DerivedProduct. Each row also carries its visual mode, which
// weather products do not need since their factory sets one mode for all.
constexpr DerivedProductInfo kDerivedProducts[kDerivedProductCount] = {
    {"LIFTED INDEX", DerivedScalePreset::LiftedIndex, 2, ProductVisualMode::SevereDiagnostic},
    {"700 MB TEMPERATURE ADVECTION", DerivedScalePreset::TemperatureAdvection, 2, ProductVisualMode::UpperAirAnalysis},
    {"850 MB TEMPERATURE ADVECTION", DerivedScalePreset::TemperatureAdvection, 2, ProductVisualMode::UpperAirAnalysis},
    {"0-1 KM BULK SHEAR", DerivedScalePreset::BulkShear, 5, ProductVisualMode::SevereDiagnostic},
    {"0-6 KM BULK SHEAR", DerivedScalePreset::BulkShear, 5, ProductVisualMode::SevereDiagnostic},
    {"APPARENT TEMPERATURE", DerivedScalePreset::ApparentTemperature, 5, ProductVisualMode::FilledMeteorology},
    {"HEAT INDEX", DerivedScalePreset::ApparentTemperature, 5, ProductVisualMode::FilledMeteorology},
    {"WIND CHILL", DerivedScalePreset::ApparentTemperature, 5, ProductVisualMode::FilledMeteorology},
};

// One interval from 0 to 1 in a fully transparent colour. is_blank_contour_scale recognises this
// scale by comparing its parts, so a change here must be made there too.
DiscreteColorScale blank_scale() {
    return DiscreteColorScale{{0.0, 1.0}, {Color{0, 0, 0, 0}}, ExtendMode::Neither, std::nullopt};
}

// The last argument ends up as the category; nullopt leaves the category unset. The title is
// copied because the metadata owns its string.
vorlant_core::ProductKeyMetadata make_metadata(std::string_view title, const std::string& units,
                                                  std::optional<std::string> bundle_word) {
    vorlant_core::ProductKeyMetadata m;
    m.title = std::string(title);
    m.units = units;
    m.category = std::move(bundle_word);
    return m;
}

}  // namespace

bool GeographicClipBounds::contains(double lat, double lon) const noexcept {
    // The bounds are given as west, east, south, north, but the point as latitude, then longitude;
    // swapping either would still compile.
    return projected_map::GeographicBounds{west, east, south, north}.contains(lat, lon);
}

// Coordinates are stored per cell, not per axis: a 3 by 2 grid needs six latitudes and six
// longitudes. The values themselves are not examined, so NaN is let through.
Result<LatLonGrid, VorlantRenderError> LatLonGrid::make(std::size_t nx, std::size_t ny, std::vector<float> lat,
                                                        std::vector<float> lon) {
    // The latitude count is compared with the cell count first, so matching the longitude count
    // against it covers both arrays.
    if (!has_cells(nx, ny, lat.size()) || lon.size() != lat.size()) return vorlant_base::fail(E::InvalidGridShape{nx, ny});
    return LatLonGrid{std::move(lat), std::move(lon), nx, ny};
}

// The shape is compared as well as the values, since 2 by 3 and 3 by 2 grids hold equally long
// arrays. A grid with a NaN coordinate is not even the same as itself, so no overlay can be added
// on it.
bool LatLonGrid::same_grid(const LatLonGrid& other) const noexcept {
    return nx == other.nx && ny == other.ny && equal_values(lat, other.lat) && equal_values(lon, other.lon);
}

Result<Field2D, VorlantRenderError> Field2D::make(std::string name, std::string units, LatLonGrid grid,
                                                  std::vector<float> values) {
    // The grid may have been put together without LatLonGrid::make, but only the value count is
    // checked here. The error reports the grid's shape, not the length of the array.
    if (!has_cells(grid.nx, grid.ny, values.size())) return vorlant_base::fail(E::InvalidGridShape{grid.nx, grid.ny});
    return Field2D{std::move(name), std::move(units), std::move(grid), std::move(values)};
}

Result<RgbaGridField, VorlantRenderError> RgbaGridField::make(LatLonGrid grid, std::vector<Color> rgba) {
    if (!has_cells(grid.nx, grid.ny, rgba.size())) return vorlant_base::fail(E::InvalidGridShape{grid.nx, grid.ny});
    return RgbaGridField{std::move(grid), std::move(rgba)};
}

// A discrete scale is copied as it stands, while a preset is expanded on each call. The result is
// the caller's own copy, and changing it leaves the request alone.
DiscreteColorScale ColorScale::resolved_discrete() const {
    if (const auto* d = std::get_if<Discrete>(&value)) return *d;
    return std::get<Preset>(value).scale();
}

std::string ColorScale::units() const {
    if (const auto* d = std::get_if<Discrete>(&value)) return d->units;
    return std::string(std::get<Preset>(value).units());
}

// Copies the two value arrays and drops their grids, so the caller must have compared the grids
// beforehand, as add_wind_barbs does. A stride of 0 becomes 1, because a step of 0 would never
// move on to the next cell.
WindBarbLayer WindBarbLayer::from_fields(const Field2D& u, const Field2D& v, WindBarbStyle style) {
    style.stride_x = std::max<std::size_t>(style.stride_x, 1);
    style.stride_y = std::max<std::size_t>(style.stride_y, 1);
    return WindBarbLayer{u.values, v.values, style};
}

// The product must be a declared enumerator, since its value is used as the table index without a
// range check.
WeatherProductInfo weather_product_info(WeatherProduct product) {
    return kWeatherProducts[static_cast<std::size_t>(product)];
}

DerivedProductInfo derived_product_info(DerivedProduct product) {
    return kDerivedProducts[static_cast<std::size_t>(product)];
}

// Counts the pixels of a canvas whose two sides are both enlarged by the factor, which is why it
// is multiplied in twice: 1000 by 800 with factor 2 gives 800,000 * 2 * 2 = 3,200,000. A factor of
// 0 counts as 1, and nullopt means the count does not fit in 64 bits.
std::optional<std::uint64_t> drawn_canvas_pixels(std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t factor) noexcept {
    const std::uint64_t v = std::max<std::uint32_t>(factor, 1);
    std::uint64_t pixels = std::uint64_t{width} * height;  // below 2^64
    // The first overflow ends the test, so a wrapped product is never multiplied again or
    // returned.
    if (__builtin_mul_overflow(pixels, v, &pixels) || __builtin_mul_overflow(pixels, v, &pixels)) return std::nullopt;
    return pixels;
}

// The field still supplies the grid that overlays are checked against, but its fill is
// transparent. No contour is added here; the caller does that with add_contour_field.
MapRenderRequest MapRenderRequest::contour_only(Field2D field) {
    MapRenderRequest r(std::move(field), blank_scale());
    r.fill_density = 8;
    r.fill_density_min_levels = 5;
    r.palette_density = 8;
    r.colorbar = false;
    r.visual_mode = ProductVisualMode::OverlayAnalysis;
    return r;
}

MapRenderRequest MapRenderRequest::for_palette_fill(Field2D field, weather::WeatherPalette palette,
                                                    std::vector<double> levels, ExtendMode extend) {
    // The colours come from the palette and the levels from the caller. No lower mask is set.
    DiscreteColorScale scale{std::move(levels), weather::weather_palette(palette), extend, std::nullopt};
    return MapRenderRequest(std::move(field), std::move(scale));
}

MapRenderRequest MapRenderRequest::for_weather_product(Field2D field, WeatherProduct product) {
    const WeatherProductInfo info = weather_product_info(product);
    // The preset itself is stored, so its levels and colours are worked out later, when the scale
    // is resolved.
    MapRenderRequest r(std::move(field), info.preset);
    r.tick_step = info.tick_step;
    r.title = std::string(info.title);
    r.visual_mode = ProductVisualMode::SevereDiagnostic;
    // The field was moved into the request above, so its units have to be read from there and not
    // from the parameter.
    r.product_metadata = make_metadata(info.title, r.field.units, std::nullopt);
    return r;
}

MapRenderRequest MapRenderRequest::for_derived_product(Field2D field, DerivedProduct product) {
    const DerivedProductInfo info = derived_product_info(product);
    // Here the preset is expanded at once, unlike in for_weather_product, and the request holds
    // the resulting scale.
    MapRenderRequest r(std::move(field), info.preset.scale());
    r.tick_step = info.tick_step;
    r.title = std::string(info.title);
    r.visual_mode = info.visual_mode;
    r.product_metadata = make_metadata(info.title, r.field.units, "derived");
    return r;
}

// Replaces an earlier RGBA grid instead of adding a second one.
void MapRenderRequest::set_rgba_grid(RgbaGridField rgba) { rgba_grid = std::move(rgba); }

// Returns a reference to this request so that calls can be chained. On a grid mismatch it returns
// an error and the contours stay as they were.
MapRenderRequest::Chain MapRenderRequest::add_contour_field(const Field2D& overlay, std::vector<double> levels,
                                                            ContourStyle style) {
    if (!overlay.grid.same_grid(field.grid)) return vorlant_base::fail(E::OverlayGridMismatch{"contour"});
    // The layer takes its own copy of the units, which map_units_label reads later.
    contours.push_back(ContourLayer{overlay.values, std::move(levels), style, nullptr, overlay.units});
    return std::ref(*this);
}

MapRenderRequest::Chain MapRenderRequest::add_wind_barbs(const Field2D& u, const Field2D& v, WindBarbStyle style) {
    // Both components are checked before anything is stored, so a failure leaves no half-added
    // layer. The error names the component that did not fit, u first.
    if (!u.grid.same_grid(field.grid)) return vorlant_base::fail(E::OverlayGridMismatch{"wind_barb_u"});
    if (!v.grid.same_grid(field.grid)) return vorlant_base::fail(E::OverlayGridMismatch{"wind_barb_v"});
    wind_barbs.push_back(WindBarbLayer::from_fields(u, v, style));
    return std::ref(*this);
}

// Judges by content and not by origin: a caller's discrete scale with the same parts is blank too,
// while a preset never is. The sizes are tested before the first elements are read.
bool is_blank_contour_scale(const ColorScale& scale) noexcept {
    const auto* d = std::get_if<DiscreteColorScale>(&scale.value);
    return d && d->levels.size() == 2 && d->levels[0] == 0.0 && d->levels[1] == 1.0 && d->colors.size() == 1 &&
           d->colors[0] == Color{0, 0, 0, 0} && d->extend == ExtendMode::Neither && !d->mask_below;
}

// Contour units are passed on for every layer, repeats included, but the field's units only when a
// colour bar shows them. A contour-only request with one layer in "dam" passes no field units and
// the list {"dam"}.
std::optional<std::string> map_units_label(const MapRenderRequest& r) {
    std::vector<std::string> contour_units;
    contour_units.reserve(r.contours.size());
    for (const ContourLayer& c : r.contours) contour_units.push_back(c.units);
    // The blank test matters when the colour bar has been switched on for a contour-only request:
    // the bar would have no visible colour to explain.
    const bool bar = r.colorbar && !is_blank_contour_scale(r.scale);
    return units::map_units_label(bar ? std::optional<std::string_view>(r.field.units) : std::nullopt, contour_units);
}

}  // namespace vorlant_render::request

namespace vorlant_base::json {

using vorlant_render::request::ContourPattern;
using vorlant_render::request::ContourStyle;
using vorlant_render::request::WindBarbStyle;

namespace {
// The position in this table is the index the decoder switches on, so a new field needs a matching
// case. Entries marked false may be left out, and they stay at the end because the array form can
// only be cut short there.
constexpr FieldSpec kContourStyleFields[] = {{"color"},          {"width"},          {"labels"},
                                             {"show_extrema"},   {"pattern", false}, {"major_every", false},
                                             {"major_width", false}};
// Styles are written by callers in JSON: an array may stop after the last
// required value, values past the last field are trailing characters, and a
// key the style does not take is refused (a misspelt `major_every` would
// draw every line alike).
constexpr RecordOptions kStyleRecordForm{
    .optional_tail = true, .extra_as_trailing_characters = true, .refuse_unknown_keys = true};
// Counts (strides, the major-line period) are named as sizes in messages.
constexpr std::string_view kCountName = vorlant_base::json::Codec<std::size_t>::type_name();
// Used for reading and writing alike, with the ContourPattern value as index, so the names must
// keep the order of the enumerators.
constexpr std::string_view kPatternNames[] = {"Solid", "Dashed"};
// No entry is marked optional, so a barb style has to give all five values even though the record
// form would allow a shorter tail.
constexpr FieldSpec kBarbStyleFields[] = {{"stride_x"}, {"stride_y"}, {"color"}, {"width"}, {"length_px"}};
}  // namespace

// Starts from a default style and overwrites the members that are present, so an optional field
// left out keeps its default. The first field that cannot be read ends the decoding with its
// error.
Result<ContourStyle, Error> Codec<ContourStyle>::decode(const Value& v) {
    ContourStyle s;
    // The array form may leave out the optional tail.
    VORLANT_TRY(read_record(v, "ContourStyle", kContourStyleFields, kStyleRecordForm,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
        switch (i) {
            case 0: s.color = VORLANT_TRY(read<vorlant_render::request::Color>(f)); break;
            case 1: s.width = VORLANT_TRY(read<std::uint32_t>(f)); break;
            case 2: s.labels = VORLANT_TRY(read<bool>(f)); break;
            case 3: s.show_extrema = VORLANT_TRY(read<bool>(f)); break;
            case 4: s.pattern = VORLANT_TRY(read<ContourPattern>(f)); break;
            case 5:
                // An explicit null clears the period, whereas a missing key leaves the default in
                // place.
                if (f.is_null()) s.major_every.reset();
                else s.major_every = VORLANT_TRY(read_unsigned(f, SIZE_MAX, kCountName));
                break;
            // Stands for index 6, the last table entry. A field added to the table without its own
            // case would land here and overwrite major_width.
            default: s.major_width = VORLANT_TRY(read<std::optional<std::uint32_t>>(f)); break;
        }
        return {};
    }));
    return s;
}

// Writes the object form, with the same key names the decoder looks for, so the two must be
// changed together.
void Codec<ContourStyle>::encode(Writer& w, const ContourStyle& s) {
    w.begin_object();
    w.key("color").write(s.color);
    w.key("width").u64(s.width);
    w.key("labels").boolean(s.labels);
    w.key("show_extrema").boolean(s.show_extrema);
    w.key("pattern").write(s.pattern);
    // The major-line settings are left out when not given.
    if (s.major_every) w.key("major_every").u64(*s.major_every);
    if (s.major_width) w.key("major_width").u64(*s.major_width);
    w.end_object();
}

Result<ContourPattern, Error> Codec<ContourPattern>::decode(const Value& v) {
    // The cast relies on the identifier's index in kPatternNames being the enumerator's value:
    // "Dashed" is index 1.
    return static_cast<ContourPattern>(VORLANT_TRY(read_variant_identifier(v, kPatternNames)));
}

void Codec<ContourPattern>::encode(Writer& w, ContourPattern p) { w.string(kPatternNames[static_cast<std::size_t>(p)]); }

// Works like the contour style decoder, with its own field table. No lower limit is passed for the
// strides; WindBarbLayer::from_fields is where a 0 becomes 1.
Result<WindBarbStyle, Error> Codec<WindBarbStyle>::decode(const Value& v) {
    WindBarbStyle s;
    VORLANT_TRY(read_record(v, "WindBarbStyle", kBarbStyleFields, kStyleRecordForm,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
        switch (i) {
            case 0: s.stride_x = VORLANT_TRY(read_unsigned(f, SIZE_MAX, kCountName)); break;
            case 1: s.stride_y = VORLANT_TRY(read_unsigned(f, SIZE_MAX, kCountName)); break;
            case 2: s.color = VORLANT_TRY(read<vorlant_render::request::Color>(f)); break;
            case 3: s.width = VORLANT_TRY(read<std::uint32_t>(f)); break;
            // Index 4, the last entry of kBarbStyleFields; a further field needs a case of its own
            // above.
            default: s.length_px = VORLANT_TRY(read<double>(f)); break;
        }
        return {};
    }));
    return s;
}

// Writes all five keys unconditionally, because the decoder requires each of them.
void Codec<WindBarbStyle>::encode(Writer& w, const WindBarbStyle& s) {
    w.begin_object();
    w.key("stride_x").u64(s.stride_x);
    w.key("stride_y").u64(s.stride_y);
    w.key("color").write(s.color);
    w.key("width").u64(s.width);
    w.key("length_px").f64(s.length_px);
    w.end_object();
}

}  // namespace vorlant_base::json
