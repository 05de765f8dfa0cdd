#include "vorlant_core/moisture.hpp"

#include <algorithm>

namespace vorlant_core {

double mixing_ratio_from_specific_humidity(double q) noexcept {
    // std::max passes a NaN through when it is the first operand.
    return std::max(q / std::max(1.0 - q, 1e-12), 1e-10);
}

MixingRatio to_mixing_ratio(SpecificHumidity q) {
    MixingRatio r{std::move(q.kgkg)};
    for (double& x : r.kgkg) x = mixing_ratio_from_specific_humidity(x);
    return r;
}

void to_mixing_ratio_in_place(MoistureKind kind, std::span<double> kgkg) noexcept {
    if (kind == MoistureKind::MixingRatio) return;
    for (double& x : kgkg) x = mixing_ratio_from_specific_humidity(x);
}

}  // namespace vorlant_core
