#pragma once
// One resolved map domain of a render request: its slug and its bounds. The
// request layer makes it from a named domain or free bounds; the place labels
// and the product renders read it.

#include <array>
#include <string>

#include "vorlant_base/json.hpp"

namespace vorlant_products::shared_context {

struct DomainSpec {
    std::string slug;
    std::array<double, 4> bounds{};  // west, east, south, north, degrees

    [[nodiscard]] double west() const noexcept { return bounds[0]; }
    [[nodiscard]] double east() const noexcept { return bounds[1]; }
    [[nodiscard]] double south() const noexcept { return bounds[2]; }
    [[nodiscard]] double north() const noexcept { return bounds[3]; }

    friend bool operator==(const DomainSpec&, const DomainSpec&) = default;
};

}  // namespace vorlant_products::shared_context

namespace vorlant_base::json {

// {"slug": "conus", "bounds": [west, east, south, north]}.
template <>
struct Codec<vorlant_products::shared_context::DomainSpec> {
    static Result<vorlant_products::shared_context::DomainSpec, Error> decode(const Value& v);
    static void encode(Writer& w, const vorlant_products::shared_context::DomainSpec& d);
};

}  // namespace vorlant_base::json
