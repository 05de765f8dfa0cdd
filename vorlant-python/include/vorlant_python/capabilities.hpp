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

[[nodiscard]] std::string agent_capabilities_document(const CapabilityCatalogs& catalogs);

// The lists of the product families of this build: the direct and derived
// recipe catalogues and the windowed product table.
[[nodiscard]] CapabilityCatalogs built_in_capability_catalogs();

// The document of this build, computed afresh at every call.
[[nodiscard]] std::string agent_capabilities_json_impl();

}  // namespace vorlant_python
