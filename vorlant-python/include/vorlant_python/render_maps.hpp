#pragma once
// The render-maps request turned into a plan: defaults applied, names
// parsed, domains resolved and the products routed to the direct, derived
// (light or heavy) and windowed families, with every refusal made here in a
// fixed order before anything is fetched or written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_base/result.hpp"
#include "vorlant_core/ids.hpp"
#include "vorlant_io/earth2_archive/ensemble.hpp"
#include "vorlant_products/orchestration/real_services.hpp"
#include "vorlant_products/places/place_tables.hpp"
#include "vorlant_products/windowed/catalogue.hpp"
#include "vorlant_python/errors.hpp"
#include "vorlant_python/render_maps_request.hpp"

namespace vorlant_python {

using vorlant_base::Result;
using vorlant_products::windowed::HrrrWindowedProduct;

// The hour request is the orchestration's own, run as it is.
using RenderMapsHourRequest = vorlant_products::orchestration::NonEcapeMultiDomainRequest;

// The resolved request: the multi-domain hour request (direct, light derived
// and windowed products) and the heavy derived recipes that run apart.
struct RenderMapsPlan {
    RenderMapsHourRequest hour_request;
    std::vector<std::string> heavy_derived_recipes;
    vorlant_products::places::PlaceLabelDensity place_label_density =
        vorlant_products::places::PlaceLabelDensity::MajorAndAux;
};

struct RoutedRenderProducts {
    std::vector<std::string> direct_recipes;
    std::vector<std::string> derived_recipes;        // light, or not parsable (the hour preparation refuses those)
    std::vector<std::string> heavy_derived_recipes;  // the entraining-CAPE family
    std::vector<HrrrWindowedProduct> windowed_products;
};

// A windowed product by any of its names (slug, short forms, the two-metre
// families' prefixes and window words).
[[nodiscard]] Result<HrrrWindowedProduct, PyErrorValue> parse_windowed_product(std::string_view name);

[[nodiscard]] Result<vorlant_io::earth2_archive::Earth2EnsembleStat, PyErrorValue> parse_earth2_stat(
    std::string_view name);

[[nodiscard]] Result<RoutedRenderProducts, PyErrorValue> route_requested_products(
    vorlant_core::ModelId model, const RenderMapsRequestJson& request);

[[nodiscard]] Result<std::optional<vorlant_io::earth2_archive::Earth2EnsembleSelector>, PyErrorValue>
parse_render_maps_ensemble_selector(vorlant_core::ModelId model, const RenderMapsRequestJson& request,
                                    const RoutedRenderProducts& routed);

// The request's hour; else, for aifs read from the local archive, the
// archive's default lead; else 0.
[[nodiscard]] Result<std::uint16_t, PyErrorValue> resolve_render_maps_forecast_hour(
    vorlant_core::ModelId model, vorlant_core::SourceId source, std::string_view date_yyyymmdd,
    const RenderMapsRequestJson& request, const vorlant_base::Environment& env = vorlant_base::Environment::process());

// Every step of the resolution up to the assembled plan; the first failing
// step's error.
[[nodiscard]] Result<RenderMapsPlan, PyErrorValue> resolve_render_maps_request(RenderMapsRequestJson request);

}  // namespace vorlant_python
