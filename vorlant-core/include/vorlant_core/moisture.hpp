#pragma once
// Water vapour is given two ways, and the two are not the same number: a
// specific humidity q is kilograms of vapour per kilogram of moist air (what
// GRIB2 parameter 0/1/0 and the AIFS archives' q hold), a mixing ratio r per
// kilogram of dry air (what the thermodynamic kernels take). r = q / (1 - q):
// 1.6 % apart at 16 g/kg, about 0.5 K of theta-e. A grid of either is a
// type of its own, so that one cannot be handed where the other is read;
// the one conversion between them is chosen by type.

#include <cstdint>
#include <span>
#include <vector>

namespace vorlant_core {

enum class MoistureKind : std::uint8_t {
    MixingRatio,       // kg of vapour per kg of dry air
    SpecificHumidity,  // kg of vapour per kg of moist air
};

// A grid of water vapour of one kind, kg/kg (NaN where missing).
template <MoistureKind Kind>
struct Moisture {
    static constexpr MoistureKind kind = Kind;
    std::vector<double> kgkg;

    friend bool operator==(const Moisture&, const Moisture&) = default;
};

using MixingRatio = Moisture<MoistureKind::MixingRatio>;
using SpecificHumidity = Moisture<MoistureKind::SpecificHumidity>;

// r = q / (1 - q) (the denominator kept above 1e-12, so that q = 1 gives a
// finite number), and never below 1e-10 kg/kg: the kernels take the
// logarithm of the vapour pressure it makes. NaN stays NaN.
[[nodiscard]] double mixing_ratio_from_specific_humidity(double q) noexcept;

// The one conversion into a mixing ratio: a specific humidity is converted
// point by point, a mixing ratio is already one.
[[nodiscard]] MixingRatio to_mixing_ratio(SpecificHumidity q);
[[nodiscard]] inline MixingRatio to_mixing_ratio(MixingRatio r) { return r; }

// Values of a stated kind into a mixing ratio, in place: what a field that
// carries its kind as a value (a loaded field) goes through.
void to_mixing_ratio_in_place(MoistureKind kind, std::span<double> kgkg) noexcept;

}  // namespace vorlant_core
