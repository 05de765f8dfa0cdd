/*
 * Folds the render times of the domains into sums and maxima, with conus kept apart from the city
 * domains.
 */
#include "vorlant_products/orchestration/multi_domain.hpp"

#include <algorithm>

namespace vorlant_products::orchestration {

NonEcapeFanoutTiming fanout_timing(std::uint64_t wall_ms,
                                   std::span<const std::pair<std::string_view, std::uint64_t>> domains) {
    NonEcapeFanoutTiming t;
    t.domain_fanout_wall_ms = wall_ms;
    bool conus_seen = false;
    for (const auto& [slug, total] : domains) {
        t.domain_render_sum_ms += total;
        t.domain_render_max_ms = std::max(t.domain_render_max_ms, total);
        if (slug == "conus") {
            // Only the first conus entry sets the wall time, but a repeat still adds to the
            // overall sum.
            if (!conus_seen) t.conus_wall_ms = total;
            conus_seen = true;
        } else {
            t.city_domains_sum_ms += total;
            t.city_domains_max_ms = std::max(t.city_domains_max_ms, total);
        }
    }
    return t;
}

}  // namespace vorlant_products::orchestration
