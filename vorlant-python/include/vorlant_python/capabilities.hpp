#pragma once
// The capabilities document: what the module offers to an automated caller
// (entry points, commands, every model with its run cadence and products,
// the built-in domains, short request schemas), as one JSON object whose
// keys print in byte order.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vorlant_core/ids.hpp"

namespace vorlant_python {

// What the document lists of the product families: each model's direct and
// derived recipe slugs, the derived recipe catalogue (slug, heavy flag) and
// the windowed product slugs, all in catalogue order.
struct CapabilityCatalogs {
    std::function<std::vector<std::string>(vorlant_core::ModelId)> direct_recipe_slugs;
    std::function<std::vector<std::string>(vorlant_core::ModelId)> derived_recipe_slugs;
    std::vector<std::pair<std::string, bool>> derived_recipes;
    std::vector<std::string> windowed_products;
};

// Whether the multi-domain run offers qpf_total for a model other than hrrr.
[[nodiscard]] bool offers_cross_model_qpf_total(vorlant_core::ModelId model) noexcept;

[[nodiscard]] std::string agent_capabilities_document(const CapabilityCatalogs& catalogs);

}  // namespace vorlant_python
