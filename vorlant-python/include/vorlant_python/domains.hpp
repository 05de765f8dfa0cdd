#pragma once
// Map domains as users name them: a built-in domain name (region, metro,
// country, …) or free bounds, turned into the domain record of the map
// pipeline; display labels of domain slugs; the listing of built-in domains.
// Shared by every request that draws a map.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorlant_base/result.hpp"
#include "vorlant_products/plans/domain_spec.hpp"
#include "vorlant_python/errors.hpp"

namespace vorlant_python {

using vorlant_base::Result;
using vorlant_products::shared_context::DomainSpec;

// Trims Unicode white space, lower-cases ASCII letters and turns every space
// and hyphen into '_'. Never fails.
[[nodiscard]] std::string normalize_slug(std::string_view text);

// A custom domain from [west, east, south, north]. The slug names directories
// and files of the run, so after normalisation it must be one or more of
// a-z, 0-9 and '_' (no path separators, dots or absolute paths).
[[nodiscard]] Result<DomainSpec, PyErrorValue> bounds_domain(std::string_view slug, std::span<const double> bounds);

// A built-in bounded domain by slug, else a country by slug, name or code.
[[nodiscard]] Result<DomainSpec, PyErrorValue> resolve_named_domain(std::string_view name);

// The built-in asset's label, else the slug's '_'-separated pieces with their
// first character upper-cased (full Unicode mapping), joined by spaces.
[[nodiscard]] std::string domain_label_for_slug(std::string_view slug);

// The built-in bounded domains, filtered by kind and cut at `limit`, as the
// document {"count": …, "domains": […]}.
[[nodiscard]] Result<std::string, PyErrorValue> list_domains_json(std::optional<std::string_view> kind,
                                                                  std::optional<std::uint64_t> limit);

}  // namespace vorlant_python
