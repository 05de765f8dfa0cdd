#pragma once
// How the system names a physical field at a level with a statistical
// product, and a bundle of a model run.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vorlant_core/ids.hpp"

namespace vorlant_core {

// The 33 physical quantities. The index is what the binary field cache stores.
class CanonicalField {
public:
    enum Value : std::uint8_t {
        Pressure,
        GeopotentialHeight,
        Temperature,
        RelativeHumidity,
        Dewpoint,
        PressureReducedToMeanSeaLevel,
        AbsoluteVorticity,
        RelativeVorticity,
        UWind,
        VWind,
        WindSpeed,
        WindGust,
        TotalCloudCover,
        LowCloudCover,
        MiddleCloudCover,
        HighCloudCover,
        PrecipitableWater,
        TotalPrecipitation,
        ProbabilityOfPrecipitation,
        Visibility,
        SimulatedInfraredBrightnessTemperature,
        RadarReflectivity,
        LightningFlashDensity,
        CategoricalRain,
        CategoricalFreezingRain,
        CategoricalIcePellets,
        CategoricalSnow,
        LandSeaMask,
        CompositeReflectivity,
        UpdraftHelicity,
        SmokeMassDensity,
        ColumnIntegratedSmoke,
        SpecificHumidity,
    };
    static constexpr std::size_t kCount = 33;

    constexpr CanonicalField() = default;
    constexpr CanonicalField(Value v) : v_(v) {}
    constexpr operator Value() const { return v_; }
    [[nodiscard]] constexpr std::uint8_t index() const { return v_; }
    [[nodiscard]] static std::optional<CanonicalField> from_index(std::size_t index);

    [[nodiscard]] std::string_view slug() const;       // display: "geopotential_height"
    [[nodiscard]] std::string_view type_name() const;  // debug: "GeopotentialHeight"
    [[nodiscard]] std::string_view unit() const;       // "gpm"

    [[nodiscard]] static std::span<const CanonicalField> all();

private:
    Value v_ = Pressure;
};

// The level of a field: a 16-bit tag and up to two 16-bit values. Values a
// variant does not use are zero, so that equality and hashing can compare all.
struct VerticalSelector {
    enum Kind : std::uint16_t {
        Surface,
        MeanSeaLevel,
        HeightAboveGroundMeters,
        HeightAboveGroundLayerMeters,
        HybridLevel,
        IsobaricHpa,
        EntireAtmosphere,
        NominalTop,
    };

    Kind kind = Surface;
    std::uint16_t value = 0;   // height, bottom of a layer, level number or hPa
    std::uint16_t value2 = 0;  // top of a layer

    static constexpr VerticalSelector surface() { return {Surface, 0, 0}; }
    static constexpr VerticalSelector mean_sea_level() { return {MeanSeaLevel, 0, 0}; }
    static constexpr VerticalSelector height_above_ground(std::uint16_t meters) {
        return {HeightAboveGroundMeters, meters, 0};
    }
    static constexpr VerticalSelector height_layer(std::uint16_t bottom_m, std::uint16_t top_m) {
        return {HeightAboveGroundLayerMeters, bottom_m, top_m};
    }
    static constexpr VerticalSelector hybrid_level(std::uint16_t level) { return {HybridLevel, level, 0}; }
    static constexpr VerticalSelector isobaric_hpa(std::uint16_t hpa) { return {IsobaricHpa, hpa, 0}; }
    static constexpr VerticalSelector entire_atmosphere() { return {EntireAtmosphere, 0, 0}; }
    static constexpr VerticalSelector nominal_top() { return {NominalTop, 0, 0}; }

    // "2m_agl", "0m_to_1000m_agl", "500hpa", …
    [[nodiscard]] std::string as_slug() const;
    // As the slug, except a layer displays "0-1000m_agl".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const VerticalSelector&, const VerticalSelector&) = default;
};

// The event of a probability product; thresholds in thousandths of the unit.
struct ProbabilitySelection {
    std::optional<std::uint8_t> probability_type;
    std::optional<std::int64_t> lower_limit_milli;
    std::optional<std::int64_t> upper_limit_milli;

    friend bool operator==(const ProbabilitySelection&, const ProbabilitySelection&) = default;
};

// The statistical product of a field.
struct FieldProduct {
    enum Kind : std::uint8_t {
        Default,
        EnsembleMean,
        EnsembleStandardDeviation,
        EnsembleSpread,
        EnsembleMinimum,
        EnsembleMaximum,
        Percentile,
        Probability,
    };

    Kind kind = Default;
    std::uint8_t percentile = 0;       // for Percentile
    ProbabilitySelection probability;  // for Probability

    static constexpr FieldProduct make(Kind k) { return FieldProduct{k, 0, {}}; }
    static constexpr FieldProduct make_percentile(std::uint8_t p) { return FieldProduct{Percentile, p, {}}; }
    static constexpr FieldProduct make_probability(ProbabilitySelection s) {
        return FieldProduct{Probability, 0, s};
    }

    // "default", "ensemble_mean", "p90", "prob_type3_250m_to_1000m", …
    [[nodiscard]] std::string as_slug() const;

    friend bool operator==(const FieldProduct&, const FieldProduct&) = default;
};

// One field at one level with one product: a small value that keys hash maps.
struct FieldSelector {
    CanonicalField field;
    VerticalSelector vertical;
    FieldProduct product;

    // "temperature_2m_agl", "u_wind_850hpa_ensemble_mean": names cache files,
    // direct products and point-series variables.
    [[nodiscard]] std::string key() const;
    // "temperature@2m_agl", "wind_speed@0-6000m_agl:ensemble_mean".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const FieldSelector&, const FieldSelector&) = default;
};

// Which bundle file of a run a product lives in.
class CanonicalBundleDescriptor {
public:
    enum Value : std::uint8_t { SurfaceAnalysis, PressureAnalysis, NativeAnalysis };

    constexpr CanonicalBundleDescriptor() = default;
    constexpr CanonicalBundleDescriptor(Value v) : v_(v) {}
    constexpr operator Value() const { return v_; }
    [[nodiscard]] constexpr std::uint8_t index() const { return v_; }
    [[nodiscard]] std::string_view display() const;  // "surface_analysis"

private:
    Value v_ = SurfaceAnalysis;
};

// The identity of one bundle of one run hour. Ordered field by field in the
// declaration order (texts byte by byte); the execution plans list their
// bundles in this order.
struct CanonicalBundleId {
    ModelId model;
    CycleSpec cycle;
    std::uint16_t forecast_hour = 0;
    SourceId source;
    CanonicalBundleDescriptor descriptor;
    std::string product;

    // "pressure_analysis@hrrr:2024011512z+f006:prs"; the source is not shown.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const CanonicalBundleId& a, const CanonicalBundleId& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }
    friend std::strong_ordering operator<=>(const CanonicalBundleId& a, const CanonicalBundleId& b);
};

}  // namespace vorlant_core

template <>
struct std::hash<vorlant_core::FieldSelector> {
    std::size_t operator()(const vorlant_core::FieldSelector& s) const noexcept;
};

#define VORLANT_CORE_DISPLAY_FORMATTER(Type, expr)                                   \
    template <>                                                                     \
    struct fmt::formatter<Type> : fmt::formatter<std::string_view> {                \
        auto format(const Type& x, fmt::format_context& ctx) const {                \
            return fmt::formatter<std::string_view>::format(expr, ctx);             \
        }                                                                           \
    };

VORLANT_CORE_DISPLAY_FORMATTER(vorlant_core::CanonicalField, x.slug())
VORLANT_CORE_DISPLAY_FORMATTER(vorlant_core::VerticalSelector, x.display())
VORLANT_CORE_DISPLAY_FORMATTER(vorlant_core::FieldSelector, x.display())
VORLANT_CORE_DISPLAY_FORMATTER(vorlant_core::CanonicalBundleDescriptor, x.display())
VORLANT_CORE_DISPLAY_FORMATTER(vorlant_core::CanonicalBundleId, x.display())

#undef VORLANT_CORE_DISPLAY_FORMATTER
