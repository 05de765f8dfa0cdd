/*
 * Gives fields, levels, products and bundles their text, orders bundle ids and hashes field
 * selectors. Field names and units come from one table indexed by the enum value, while level and
 * product slugs are built from a kind and its numbers. FieldSelector joins these parts into a key
 * or a display text, which differ in their separators and in how a height layer is written.
 */
#include <array>

#include <fmt/format.h>

#include "vorlant_base/fnv.hpp"
#include "vorlant_core/field.hpp"

namespace vorlant_core {

namespace {

struct FieldRow {
    std::string_view slug;
    std::string_view type_name;
    std::string_view unit;
};

// Rows stand in the order of CanonicalField's values, because v_ is used directly as the index. A
// row inserted or moved without the same change in the enum gives fields the names and units of
// others. A row too many does not compile, but a missing one does: the last element is then left
// with empty texts.
constexpr FieldRow kFields[CanonicalField::kCount] = {
    {"pressure", "Pressure", "Pa"},
    {"geopotential_height", "GeopotentialHeight", "gpm"},
    {"temperature", "Temperature", "K"},
    {"relative_humidity", "RelativeHumidity", "%"},
    {"dewpoint", "Dewpoint", "K"},
    {"pressure_reduced_to_mean_sea_level", "PressureReducedToMeanSeaLevel", "Pa"},
    {"absolute_vorticity", "AbsoluteVorticity", "s^-1"},
    {"relative_vorticity", "RelativeVorticity", "s^-1"},
    {"u_wind", "UWind", "m/s"},
    {"v_wind", "VWind", "m/s"},
    {"wind_speed", "WindSpeed", "m/s"},
    {"wind_gust", "WindGust", "m/s"},
    {"total_cloud_cover", "TotalCloudCover", "%"},
    {"low_cloud_cover", "LowCloudCover", "%"},
    {"middle_cloud_cover", "MiddleCloudCover", "%"},
    {"high_cloud_cover", "HighCloudCover", "%"},
    {"precipitable_water", "PrecipitableWater", "kg/m^2"},
    {"total_precipitation", "TotalPrecipitation", "kg/m^2"},
    {"probability_of_precipitation", "ProbabilityOfPrecipitation", "%"},
    {"visibility", "Visibility", "m"},
    {"simulated_infrared_brightness_temperature", "SimulatedInfraredBrightnessTemperature", "K"},
    {"radar_reflectivity", "RadarReflectivity", "dBZ"},
    {"lightning_flash_density", "LightningFlashDensity", "km^-2 day^-1"},
    {"categorical_rain", "CategoricalRain", "0/1"},
    {"categorical_freezing_rain", "CategoricalFreezingRain", "0/1"},
    {"categorical_ice_pellets", "CategoricalIcePellets", "0/1"},
    {"categorical_snow", "CategoricalSnow", "0/1"},
    {"land_sea_mask", "LandSeaMask", "fraction"},
    {"composite_reflectivity", "CompositeReflectivity", "dBZ"},
    {"updraft_helicity", "UpdraftHelicity", "m^2/s^2"},
    {"smoke_mass_density", "SmokeMassDensity", "kg/m^3"},
    {"column_integrated_smoke", "ColumnIntegratedSmoke", "kg/m^2"},
    {"specific_humidity", "SpecificHumidity", "kg/kg"},
};

// Made by casting 0 to kCount - 1, so the enum values must run from 0 without gaps. The array has
// static storage, which lets all() hand out a span of it.
constexpr auto kAllFields = [] {
    std::array<CanonicalField, CanonicalField::kCount> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<CanonicalField::Value>(i);
    return out;
}();

}  // namespace

// An index at or above kCount is refused here because the name lookups below read the table
// without a bounds check.
std::optional<CanonicalField> CanonicalField::from_index(std::size_t index) {
    if (index >= kCount) return std::nullopt;
    return CanonicalField(static_cast<Value>(index));
}

std::string_view CanonicalField::slug() const { return kFields[v_].slug; }
std::string_view CanonicalField::type_name() const { return kFields[v_].type_name; }
std::string_view CanonicalField::unit() const { return kFields[v_].unit; }
std::span<const CanonicalField> CanonicalField::all() { return kAllFields; }

// The number goes into the slug as stored: an isobaric level of 500 gives "500hpa", and a layer
// from 0 to 3000 gives "0m_to_3000m_agl". Kinds without a number in their slug ignore value and
// value2.
std::string VerticalSelector::as_slug() const {
    switch (kind) {
        case Surface: return "surface";
        case MeanSeaLevel: return "mean_sea_level";
        case HeightAboveGroundMeters: return fmt::format("{}m_agl", value);
        case HeightAboveGroundLayerMeters: return fmt::format("{}m_to_{}m_agl", value, value2);
        case HybridLevel: return fmt::format("hybrid_level_{}", value);
        case IsobaricHpa: return fmt::format("{}hpa", value);
        case EntireAtmosphere: return "entire_atmosphere";
        case NominalTop: return "nominal_top";
    }
    // Reached when kind holds a number that matches no case above; without it the function would
    // end without returning a string.
    return "unknown_level";
}

// Differs from the slug for a height layer alone: 0 to 3000 reads "0-3000m_agl".
std::string VerticalSelector::display() const {
    if (kind == HeightAboveGroundLayerMeters) return fmt::format("{}-{}m_agl", value, value2);
    return as_slug();
}

std::string FieldProduct::as_slug() const {
    switch (kind) {
        case Default: return "default";
        case EnsembleMean: return "ensemble_mean";
        case EnsembleStandardDeviation: return "ensemble_stddev";
        case EnsembleSpread: return "ensemble_spread";
        case EnsembleMinimum: return "ensemble_min";
        case EnsembleMaximum: return "ensemble_max";
        case Percentile: return fmt::format("p{}", percentile);
        // Limits are printed as the stored integers, without scaling. Type 1 with a lower limit of
        // 25400 gives "prob_type1_gt_25400m"; with no type and no limits the result is "prob_any".
        case Probability: {
            std::string out = "prob_";
            // An absent type adds nothing, while type 0 adds "type0_", so the two keep different
            // slugs.
            if (probability.probability_type) out += fmt::format("type{}_", *probability.probability_type);
            const auto& lo = probability.lower_limit_milli;
            const auto& hi = probability.upper_limit_milli;
            if (lo && hi) out += fmt::format("{}m_to_{}m", *lo, *hi);
            else if (lo) out += fmt::format("gt_{}m", *lo);
            else if (hi) out += fmt::format("lt_{}m", *hi);
            else out += "any";
            return out;
        }
    }
    return "unknown_product";
}

std::string FieldSelector::key() const {
    std::string out = fmt::format("{}_{}", field.slug(), vertical.as_slug());
    // The default product adds no suffix: temperature at 500 hPa is "temperature_500hpa", and its
    // ensemble mean "temperature_500hpa_ensemble_mean".
    if (product.kind != FieldProduct::Default) out = fmt::format("{}_{}", out, product.as_slug());
    return out;
}

std::string FieldSelector::display() const {
    if (product.kind == FieldProduct::Default) return fmt::format("{}@{}", field.slug(), vertical.display());
    return fmt::format("{}@{}:{}", field.slug(), vertical.display(), product.as_slug());
}

std::string_view CanonicalBundleDescriptor::display() const {
    switch (v_) {
        case SurfaceAnalysis: return "surface_analysis";
        case PressureAnalysis: return "pressure_analysis";
        case NativeAnalysis: return "native_analysis";
    }
    return "unknown_analysis";
}

// Hours are padded with zeros: cycle hour 6 and forecast hour 18 give "06z+f018". The source is
// left out of the text although the ordering below compares it, so ids that differ in source alone
// display alike.
std::string CanonicalBundleId::display() const {
    return fmt::format("{}@{}:{}{:02}z+f{:03}:{}", descriptor.display(), model.slug(), cycle.date_yyyymmdd,
                       cycle.hour_utc, forecast_hour, product);
}

// Members are compared one after another and the first difference decides. Models, sources and
// descriptors compare by index, so the order of their enum values sets the sort order.
std::strong_ordering operator<=>(const CanonicalBundleId& a, const CanonicalBundleId& b) {
    if (auto c = a.model.index() <=> b.model.index(); c != 0) return c;
    // Dates of eight digits sort by time when compared as text. compare() returns an int, which
    // has to be turned into a strong_ordering by hand.
    if (auto c = a.cycle.date_yyyymmdd.compare(b.cycle.date_yyyymmdd); c != 0) {
        return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (auto c = a.cycle.hour_utc <=> b.cycle.hour_utc; c != 0) return c;
    if (auto c = a.forecast_hour <=> b.forecast_hour; c != 0) return c;
    if (auto c = a.source.index() <=> b.source.index(); c != 0) return c;
    if (auto c = a.descriptor.index() <=> b.descriptor.index(); c != 0) return c;
    const int c = a.product.compare(b.product);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return std::strong_ordering::equal;
}

}  // namespace vorlant_core

std::size_t std::hash<vorlant_core::FieldSelector>::operator()(const vorlant_core::FieldSelector& s) const noexcept {
    // FNV-1a over every member, with a marker for absent optional values so
    // that "absent" and "zero" hash apart (they also compare apart).
    vorlant_base::Fnv1a64 h;
    // Each value is widened to eight bytes, so neighbouring small values cannot run together in
    // the hashed bytes.
    const auto mix = [&h](std::uint64_t v) { h.add_le(v, 8); };
    // Adds two words in either case: 0, 0 for an absent value and 1, 0 for a present zero.
    const auto mix_opt = [&](const auto& o) {
        mix(o.has_value());
        mix(o ? static_cast<std::uint64_t>(*o) : 0);
    };
    // Selectors that compare equal must hash equal, so mix in nothing here that the comparison
    // does not read.
    mix(s.field.index());
    mix(s.vertical.kind);
    mix(s.vertical.value);
    mix(s.vertical.value2);
    mix(s.product.kind);
    mix(s.product.percentile);
    mix_opt(s.product.probability.probability_type);
    mix_opt(s.product.probability.lower_limit_milli);
    mix_opt(s.product.probability.upper_limit_milli);
    return static_cast<std::size_t>(h.value());
}
