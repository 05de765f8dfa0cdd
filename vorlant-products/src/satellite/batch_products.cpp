/*
 * Decides which products a satellite batch draws. A caller's list passes through unchanged and an
 * empty one becomes the built-in list, unless the ABI product is full disk without the
 * high-resolution permission. Names are not checked or deduplicated here.
 */
#include <fmt/format.h>

#include "vorlant_base/text.hpp"
#include "vorlant_products/satellite/batch.hpp"

namespace vorlant_products::satellite::batch {

std::vector<std::string> default_satellite_products() {
    std::vector<std::string> out = {"goes_geocolor",
                                    "goes_glm_fed_geocolor",
                                    "goes_airmass_rgb",
                                    "goes_sandwich_rgb",
                                    "goes_day_night_cloud_micro_combo_rgb",
                                    "goes_fire_temperature_rgb",
                                    "goes_dust_rgb"};
    // Adds goes_abi_band_01 to goes_abi_band_16 after the seven composites, 23 names in all.
    for (int band = 1; band <= 16; ++band) out.push_back(fmt::format("goes_abi_band_{:02}", band));
    return out;
}

std::vector<std::string> product_inputs_for_request(const std::vector<std::string>& requested,
                                                    std::string_view abi_product,
                                                    bool allow_high_resolution_full_disk) {
    const std::vector<std::string> defaults = default_satellite_products();
    std::vector<std::string> candidates = requested.empty() ? defaults : requested;
    const std::string product = vorlant_base::ascii_uppercase(vorlant_base::trim_white_space(abi_product));
    // Only the last letter counts, after trimming and uppercasing, so " abi-l2-cmipf " is full
    // disk too.
    const bool full_disk = !product.empty() && product.back() == 'F';
    // Full-disk composites need the 0.5 and 1 km channels: a batch that asked
    // for nothing in particular draws the clean longwave band only.
    if (!allow_high_resolution_full_disk && full_disk && candidates == defaults) return {"goes_abi_band_13"};
    // An explicit list that differs from the defaults, even only in order, comes back whole.
    return candidates;
}

}  // namespace vorlant_products::satellite::batch
