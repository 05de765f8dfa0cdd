#pragma once
// One resolved map domain of a render request: its slug and its bounds.

#include <array>
#include <string>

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
