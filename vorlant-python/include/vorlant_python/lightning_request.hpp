#pragma once
// The lightning map request of the module (`render_glm_lightning_json`, also
// the command render-lightning): reads its JSON record, resolves the domain
// and the defaults, draws the map from a directory of GLM files and returns
// the map's report.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/json.hpp"
#include "vorlant_python/errors.hpp"

namespace vorlant_products::lightning {
struct GlmLightningRenderReport;
}

namespace vorlant_python {

// Every key optional; `out` is another name of `out_dir`.
struct RenderGlmLightningRequestJson {
    std::optional<std::string> domain;
    std::optional<std::vector<double>> bounds;
    std::optional<std::string> label;
    std::optional<std::string> data_dir;
    std::optional<std::string> out_dir;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<double> max_age_min;
    std::optional<bool> high_speed_png;
};

[[nodiscard]] vorlant_base::Result<RenderGlmLightningRequestJson, vorlant_base::json::Error>
read_render_glm_lightning_request(std::string_view text);

// The report as pretty-printed JSON; a path that is not UTF-8 cannot be
// written and gives the writer's error.
[[nodiscard]] vorlant_base::Result<std::string, vorlant_base::json::Error> write_glm_lightning_report(
    const vorlant_products::lightning::GlmLightningRenderReport& report);

// The body of render_glm_lightning_json and of the command line: domain
// (bounds, else a named domain, "california" by default), defaults, the map.
[[nodiscard]] vorlant_base::Result<std::string, PyErrorValue> render_glm_lightning_json_impl(
    RenderGlmLightningRequestJson request);

}  // namespace vorlant_python
