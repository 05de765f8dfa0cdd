/*
 * Builds the text, settings and render request behind a weather map. Label functions turn a cycle
 * date and hours into short strings; a date that fails parsing comes back empty, and the subtitle
 * builder substitutes readable text for it. Settings such as the supersample factor are read from
 * the Environment at each call and fall back to defaults when unset or unusable.
 * build_weather_map_request joins these with a panel's values, its product slug and an already
 * projected map, while PreparedProjectedContext keeps projected maps by pixel size. The JSON codec
 * at the end reads and writes DomainSpec.
 */
#include "vorlant_products/plans/shared_context.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "env_numbers.hpp"
#include "vorlant_base/text.hpp"

namespace vorlant_products::shared_context {

namespace {

using namespace std::chrono;
using vorlant_render::request::DomainFrame;
using W = WeatherProduct;

// The text must pass validation before the lambda runs, because it subtracts '0' from characters
// at fixed positions without checking them. For "20240309" the three calls give 2024, 3 and 9.
std::optional<year_month_day> parse_date(std::string_view text) {
    if (!vorlant_core::validate_cycle_date(text)) return std::nullopt;
    const auto digits = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    return year_month_day{year{digits(0, 4)}, month{static_cast<unsigned>(digits(4, 2))},
                          day{static_cast<unsigned>(digits(6, 2))}};
}

std::string month_day(const year_month_day& d) {
    return fmt::format("{:02}/{:02}", static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

}  // namespace

std::optional<std::string> init_date_label(std::string_view date_yyyymmdd) {
    const auto d = parse_date(date_yyyymmdd);
    if (!d) return std::nullopt;
    return month_day(*d);
}

// Counts hours from midnight of the cycle date, then splits them into whole days and an hour of
// day. For 20240228, cycle 18 and forecast hour 30 the total is 48, so two days are added and the
// result is "03/01 00Z". A bad date or a cycle hour above 23 gives nothing.
std::optional<std::string> valid_time_label(std::string_view date_yyyymmdd, std::uint8_t cycle_hour,
                                            std::uint16_t forecast_hour) {
    const auto d = parse_date(date_yyyymmdd);
    if (!d || cycle_hour > 23) return std::nullopt;
    const unsigned total = unsigned{cycle_hour} + forecast_hour;
    // Going through sys_days makes the added days carry over month ends, year ends and leap days;
    // a year_month_day has no day arithmetic of its own.
    const year_month_day valid{sys_days{*d} + days{total / 24}};
    return fmt::format("{} {:02}Z", month_day(valid), total % 24);
}

// A subtitle comes out even for bad input. An unreadable date is shown as it was given and the
// valid time reads "unknown"; a cycle hour above 23 with a good date spoils just the valid time.
std::string model_time_subtitle_with_lead_label(vorlant_core::ModelId model, std::string_view date_yyyymmdd,
                                                std::uint8_t cycle_hour, std::uint16_t forecast_hour,
                                                std::string_view lead_label) {
    return fmt::format("Init {} {:02}Z | {} | Valid {} | {}",
                       init_date_label(date_yyyymmdd).value_or(std::string(date_yyyymmdd)), cycle_hour, lead_label,
                       valid_time_label(date_yyyymmdd, cycle_hour, forecast_hour).value_or("unknown"),
                       vorlant_base::ascii_uppercase(model.slug()));
}

std::string static_title_with_suffix(std::string_view title, const Environment& env) {
    // The temporary string selects the rvalue overload below, so this call does not recurse into
    // itself.
    return static_title_with_suffix(std::string(title), env);
}

// An unset suffix, or one that is blank after trimming, hands the title back unchanged. Otherwise
// the title "Wind" with the suffix " test " becomes "Wind (test)".
std::string static_title_with_suffix(std::string&& title, const Environment& env) {
    const auto suffix = env.get("VORLANT_TITLE_SUFFIX");
    if (!suffix) return std::move(title);
    const std::string_view trimmed = vorlant_base::trim_white_space(*suffix);
    if (trimmed.empty()) return std::move(title);
    return fmt::format("{} ({})", title, trimmed);
}

// An unset or unparsable value gives 0.9, and a parsed one is held between 0.75 and 2.0: "3" gives
// 2.0 and "0.1" gives 0.75.
ChromeScale static_chrome_scale(const Environment& env) {
    float scale = 0.9f;
    if (const auto text = env.get("VORLANT_CHROME_SCALE")) {
        // NaN would pass the clamp and reach the layout as a scale; it counts
        // as unparsable.
        if (const auto v = detail::parse_whole_number<float>(*text); v && !std::isnan(*v)) scale = *v;
    }
    return ChromeScale::Fixed{std::clamp(scale, 0.75f, 2.0f)};
}

std::uint32_t static_supersample_factor(const Environment& env) {
    const auto text = env.get("VORLANT_SUPERSAMPLE_FACTOR");
    if (!text) return 1;
    const auto v = detail::parse_whole_number<std::uint32_t>(*text);
    // Zero is treated like an unparsable value, so the factor handed to the renderer is at least
    // 1.
    return v && *v > 0 ? *v : 1;
}

bool static_supersample_sharpen(const Environment& env) {
    const auto text = env.get("VORLANT_SUPERSAMPLE_SHARPEN");
    return text && vorlant_base::env_truthy(*text);
}

// The slug also names the field in build_weather_map_request, so changing one changes that name
// too. The switch has no default case, which lets a compiler warn when a new enumerator lacks a
// slug.
std::string_view weather_product_slug(WeatherProduct product) {
    switch (product) {
        case W::Sbcape: return "sbcape";
        case W::Mlcape: return "mlcape";
        case W::Mucape: return "mucape";
        case W::Sbecape: return "sbecape";
        case W::Mlecape: return "mlecape";
        case W::Muecape: return "muecape";
        case W::SbEcapeDerivedCapeRatio: return "sb_ecape_derived_cape_ratio";
        case W::MlEcapeDerivedCapeRatio: return "ml_ecape_derived_cape_ratio";
        case W::MuEcapeDerivedCapeRatio: return "mu_ecape_derived_cape_ratio";
        case W::SbEcapeNativeCapeRatio: return "sb_ecape_native_cape_ratio";
        case W::MlEcapeNativeCapeRatio: return "ml_ecape_native_cape_ratio";
        case W::MuEcapeNativeCapeRatio: return "mu_ecape_native_cape_ratio";
        case W::Sbncape: return "sbncape";
        case W::Mlncape: return "mlncape";
        case W::Muncape: return "muncape";
        case W::Sbcin: return "sbcin";
        case W::Mlcin: return "mlcin";
        case W::Mucin: return "mucin";
        case W::Sbecin: return "sbecin";
        case W::Mlecin: return "mlecin";
        case W::Muecin: return "muecin";
        case W::EcapeCape: return "ecape_cape";
        case W::EcapeCin: return "ecape_cin";
        case W::Lcl: return "lcl";
        case W::Lfc: return "lfc";
        case W::El: return "el";
        case W::EcapeLfc: return "ecape_lfc";
        case W::EcapeEl: return "ecape_el";
        case W::Srh01Km: return "srh_0_1km";
        case W::Srh03Km: return "srh_0_3km";
        case W::Stp: return "stp";
        case W::StpFixed: return "stp_fixed";
        case W::StpEffective: return "stp_effective";
        case W::Scp: return "scp";
        case W::Ehi: return "ehi";
        case W::Tehi: return "tehi";
        case W::Tts: return "tts";
        case W::VtpMod: return "vtp_mod";
        case W::Uh: return "uh";
        // The enumerators ending in Exp drop that ending in their slugs, so a slug cannot be
        // derived mechanically from the enumerator's name.
        case W::EcapeScpExp: return "ecape_scp";
        case W::EcapeEhi01KmExp: return "ecape_ehi_0_1km";
        case W::EcapeEhi03KmExp: return "ecape_ehi_0_3km";
        case W::EcapeStpExp: return "ecape_stp";
    }
    return "weather";
}

// Copies the units and the values, so the panel does not depend on the caller's buffers staying
// alive.
WeatherPanelField WeatherPanelField::make(WeatherProduct product, std::string_view units,
                                          std::span<const double> values) {
    return WeatherPanelField{product, std::string(units), {values.begin(), values.end()}, std::nullopt};
}

void PreparedProjectedContext::insert(std::uint32_t width, std::uint32_t height, ProjectedMap map) {
    // A second map of the same size replaces the first instead of being ignored.
    maps_.insert_or_assign({width, height}, std::move(map));
}

// Matches the exact width and height, with no nearest size, and gives null when none was stored.
// The pointer refers to the map held by this context, so it must not outlive that entry.
const ProjectedMap* PreparedProjectedContext::find(std::uint32_t width, std::uint32_t height) const {
    auto it = maps_.find({width, height});
    return it == maps_.end() ? nullptr : &it->second;
}

Result<MapRenderRequest, ProductsError> build_weather_map_request(const vorlant_core::LatLonGrid& grid,
                                                                  const ProjectedMap& projected,
                                                                  const WeatherPanelField& panel, std::uint32_t width,
                                                                  std::uint32_t height, std::string subtitle_left,
                                                                  std::string subtitle_right, const Environment& env) {
    // Checked before any conversion: a 3 by 2 grid needs exactly 6 values. A mismatch is reported
    // with the grid's shape.
    if (panel.values.size() != grid.nx * grid.ny) {
        return vorlant_base::fail(ProductsError(vorlant_core::VorlantError::InvalidGridShape{grid.nx, grid.ny}));
    }
    // The field is built from floats while the panel holds doubles, so values are narrowed here to
    // about seven significant digits.
    std::vector<float> values(panel.values.size());
    std::transform(panel.values.begin(), panel.values.end(), values.begin(),
                   [](double v) { return static_cast<float>(v); });
    auto render_grid = VORLANT_TRY(vorlant_render::request::LatLonGrid::make(grid.nx, grid.ny, grid.lat, grid.lon));
    auto field = VORLANT_TRY(vorlant_render::request::Field2D::make(std::string(weather_product_slug(panel.product)),
                                                                    panel.units, std::move(render_grid),
                                                                    std::move(values)));
    // The product's own settings come first, so that the assignments below override them and not
    // the reverse.
    MapRenderRequest request = MapRenderRequest::for_weather_product(std::move(field), panel.product);
    request.width = width;
    request.height = height;
    request.supersample = static_supersample_factor(env);
    request.supersample_sharpen = static_supersample_sharpen(env);
    request.domain_frame = DomainFrame{5, {0, 0, 0, 255}, 3, true, true, true};
    // A panel without a title keeps whatever title the request already has.
    if (panel.title) request.title = *panel.title;
    request.subtitle_left = std::move(subtitle_left);
    request.subtitle_right = std::move(subtitle_right);
    // Comes after the size and frame are set, so that whatever it writes to the request is not
    // overwritten by the assignments above.
    vorlant_render::request::apply_projected_map(request, projected);
    return request;
}

}  // namespace vorlant_products::shared_context

namespace vorlant_base::json {

namespace {
// The order is part of the decoder, which recognises a field by its index here: 0 is the slug and
// 1 the bounds. Reordering the table without changing decode would swap them.
constexpr FieldSpec kDomainSpecFields[] = {{"slug"}, {"bounds"}};
}  // namespace

Result<vorlant_products::shared_context::DomainSpec, Error> Codec<vorlant_products::shared_context::DomainSpec>::decode(
    const Value& v) {
    vorlant_products::shared_context::DomainSpec d;
    VORLANT_TRY(read_record(v, "DomainSpec", kDomainSpecFields, [&](std::size_t i, const Value& f) -> Result<void, Error> {
        if (i == 0) {
            d.slug = VORLANT_TRY(read<std::string>(f));
            return {};
        }
        const auto bounds = VORLANT_TRY(read<std::vector<double>>(f));
        // The length must be checked before the copy, since std::copy writes into the fixed bounds
        // of the spec without a limit of its own. An array of 3 or 5 numbers is an error, not
        // padded or cut.
        if (bounds.size() != 4) return std::unexpected(invalid_length(bounds.size(), "an array of 4 numbers", f.end()));
        std::copy(bounds.begin(), bounds.end(), d.bounds.begin());
        return {};
    }));
    return d;
}

// Writes the same two keys that decode looks for, with the bounds in their stored order, so that
// the output can be read back.
void Codec<vorlant_products::shared_context::DomainSpec>::encode(Writer& w,
                                                                 const vorlant_products::shared_context::DomainSpec& d) {
    w.begin_object();
    w.key("slug").string(d.slug);
    w.key("bounds").begin_array();
    for (double b : d.bounds) w.f64(b);
    w.end_array();
    w.end_object();
}

}  // namespace vorlant_base::json
