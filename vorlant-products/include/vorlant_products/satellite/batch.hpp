#pragma once
// The satellite batch's product lists.

#include <string>
#include <string_view>
#include <vector>

namespace vorlant_products::satellite::batch {

// The 23 default product slugs: seven composites, then bands 01 to 16.
[[nodiscard]] std::vector<std::string> default_satellite_products();

// The requested products, or the defaults when none were requested; a
// full-disk product id (ending in "F") without the high-resolution
// permission turns exactly the default list into band 13 alone.
[[nodiscard]] std::vector<std::string> product_inputs_for_request(const std::vector<std::string>& requested,
                                                                  std::string_view abi_product,
                                                                  bool allow_high_resolution_full_disk);

}  // namespace vorlant_products::satellite::batch
