#pragma once
// What every map product family presents the same way: the init and valid
// time labels and the model-time subtitle, the title suffix, the chrome scale
// and supersampling read from the environment (at every call), the map
// request of a weather panel field, and the projected maps of one grid per
// output size.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_core/grid.hpp"
#include "vorlant_core/ids.hpp"
#include "vorlant_products/common/error.hpp"
#include "vorlant_products/plans/domain_spec.hpp"
#include "vorlant_render/projected_map.hpp"

namespace vorlant_products::shared_context {

using common::ProductsError;
using vorlant_base::Environment;
using vorlant_base::Result;
using vorlant_render::projected_map::ProjectedMap;
using vorlant_render::request::ChromeScale;
using vorlant_render::request::MapRenderRequest;
using vorlant_render::request::WeatherProduct;

// "06/15" for 20240615; none when the text is not a real date of eight digits.
[[nodiscard]] std::optional<std::string> init_date_label(std::string_view date_yyyymmdd);
// The run time plus the forecast hour, "06/16 18Z"; none for a date that does
// not parse or a cycle hour above 23.
[[nodiscard]] std::optional<std::string> valid_time_label(std::string_view date_yyyymmdd, std::uint8_t cycle_hour,
                                                          std::uint16_t forecast_hour);
// "Init 06/15 06Z | F003 | Valid 06/15 09Z | HRRR": the raw date text when it
// does not parse, "unknown" for a valid time that cannot be told.
[[nodiscard]] std::string model_time_subtitle_with_lead_label(vorlant_core::ModelId model,
                                                              std::string_view date_yyyymmdd,
                                                              std::uint8_t cycle_hour, std::uint16_t forecast_hour,
                                                              std::string_view lead_label);

// The title and " ({suffix})" when VORLANT_TITLE_SUFFIX is set and not blank
// (trimmed), else the title unchanged.
[[nodiscard]] std::string static_title_with_suffix(std::string_view title,
                                                   const Environment& env = Environment::process());
[[nodiscard]] std::string static_title_with_suffix(std::string&& title, const Environment& env = Environment::process());
[[nodiscard]] inline std::string static_title_with_suffix(const char* title,
                                                          const Environment& env = Environment::process()) {
    return static_title_with_suffix(std::string_view(title), env);
}

// A fixed chrome scale: VORLANT_CHROME_SCALE as a number (not trimmed),
// 0.9 when unset or not a finite number, held within 0.75 .. 2.0.
[[nodiscard]] ChromeScale static_chrome_scale(const Environment& env = Environment::process());
// VORLANT_SUPERSAMPLE_FACTOR as an unsigned 32-bit number (not trimmed, an
// optional leading "+"); 1 when unset, unparsable, overflowing or 0. Not
// bounded here: the renderer refuses a canvas beyond its pixel limit before it
// allocates anything.
[[nodiscard]] std::uint32_t static_supersample_factor(const Environment& env = Environment::process());
// VORLANT_SUPERSAMPLE_SHARPEN is "1", "on", "yes" or "true" (trimmed, any case).
[[nodiscard]] bool static_supersample_sharpen(const Environment& env = Environment::process());

// The lower-case key of a weather product: "sbcape", "sb_ecape_derived_cape_ratio", "srh_0_1km", …
[[nodiscard]] std::string_view weather_product_slug(WeatherProduct product);

// One field drawn as a weather-product map.
struct WeatherPanelField {
    WeatherProduct product = WeatherProduct::Sbcape;
    std::string units;
    std::vector<double> values;  // one per grid point, row-major
    std::optional<std::string> title;  // instead of the product's title

    [[nodiscard]] static WeatherPanelField make(WeatherProduct product, std::string_view units,
                                                std::span<const double> values);
};

// The projected maps of one grid, one per output size (width, height). Filled
// on one thread before the renders, then only read.
class PreparedProjectedContext {
public:
    // Stores the map under the size, replacing any stored before.
    void insert(std::uint32_t width, std::uint32_t height, ProjectedMap map);
    [[nodiscard]] const ProjectedMap* find(std::uint32_t width, std::uint32_t height) const;
    [[nodiscard]] std::size_t size() const noexcept { return maps_.size(); }

private:
    std::map<std::pair<std::uint32_t, std::uint32_t>, ProjectedMap> maps_;
};

// The map request of a weather panel on a grid: the product's preset scale,
// tick step and title (or the panel's), its values as 32-bit floats, the
// canvas size and supersampling from the environment, a clipping domain
// frame, the subtitles, and the projected map copied in. InvalidGridShape
// (the grid's nx and ny) when the panel does not hold nx * ny values.
[[nodiscard]] Result<MapRenderRequest, ProductsError> build_weather_map_request(
    const vorlant_core::LatLonGrid& grid, const ProjectedMap& projected, const WeatherPanelField& panel,
    std::uint32_t width, std::uint32_t height, std::string subtitle_left, std::string subtitle_right,
    const Environment& env = Environment::process());

}  // namespace vorlant_products::shared_context
