#pragma once
// The images a satellite batch or a native sequence can make from an ABI
// scan: seven composites and one product per ABI band, with their slugs,
// titles, needed channels and RGB recipes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/result.hpp"
#include "vorlant_products/common/error.hpp"

namespace vorlant_products::satellite::rgb {

// The RGB recipes, in this order (their formulas belong to the composite
// renderer).
enum class GoesAbiRgbCompositeStyle : std::uint8_t {
    GeoColor,
    FireTemperature,
    AirMass,
    Dust,
    Sandwich,
    DayCloudPhase,
    DayNightCloudMicroCombo,
    NaturalColor,
};

}  // namespace vorlant_products::satellite::rgb

namespace vorlant_products::satellite::batch {

class GoesSatelliteProduct {
public:
    enum class Kind : std::uint8_t {
        GeoColor,
        GlmFedGeoColor,
        AirMass,
        Sandwich,
        DayNightCloudMicroCombo,
        FireTemperature,
        Dust,
        Band,
    };

    // Trimmed, lower-cased, "-" and " " read as "_"; the aliases of each
    // composite, or a band 1 to 16 written goes_abi_band_N, abi_band_N,
    // band_N, bandN or cN. Else "unknown GOES satellite product: {}".
    [[nodiscard]] static vorlant_base::Result<GoesSatelliteProduct, common::ProductsError> parse(std::string_view text);
    [[nodiscard]] static GoesSatelliteProduct band(std::uint8_t channel) { return {Kind::Band, channel}; }
    [[nodiscard]] static GoesSatelliteProduct of(Kind kind) { return {kind, 0}; }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::uint8_t band_channel() const noexcept { return band_; }  // 0 unless Band
    [[nodiscard]] std::string slug() const;
    [[nodiscard]] std::string title() const;
    [[nodiscard]] std::vector<std::uint8_t> required_channels() const;
    [[nodiscard]] std::optional<rgb::GoesAbiRgbCompositeStyle> rgb_style() const;

    friend bool operator==(const GoesSatelliteProduct&, const GoesSatelliteProduct&) = default;

private:
    GoesSatelliteProduct(Kind kind, std::uint8_t band) : kind_(kind), band_(band) {}
    Kind kind_ = Kind::GeoColor;
    std::uint8_t band_ = 0;
};

}  // namespace vorlant_products::satellite::batch
