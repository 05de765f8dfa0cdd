#pragma once
// The built-in US places in three tiers (major, auxiliary, dense), the label
// plan of each map domain, and the request-side switch for place labels.
// Pure constant data; nothing here fails.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlant_products::places {

// One row of a place table. The label is "City, ST"; `half_span` is the half
// height in degrees of latitude of the place's label footprint.
struct BuiltInPlace {
    std::string_view slug;  // state code, underscore, city words: tx_dallas_fort_worth
    std::string_view label;
    double lon = 0;  // degrees east
    double lat = 0;  // degrees north
    double half_span = 1.9;
};

// 58 major places (they also seed the metro domains), 138 auxiliary and 50
// dense places, each in table order; every slug appears once in the three.
extern const std::array<BuiltInPlace, 58> PRIMARY_PLACES;
extern const std::array<BuiltInPlace, 138> SECONDARY_PLACES;
extern const std::array<BuiltInPlace, 50> TERTIARY_PLACES;

// 0 primary, 1 secondary, 2 tertiary; a slug in no table counts as 0.
[[nodiscard]] std::uint8_t place_tier(std::string_view slug) noexcept;
[[nodiscard]] bool is_primary_place(std::string_view slug) noexcept;

// The first row with this slug in the three tables, in tier order.
[[nodiscard]] std::optional<BuiltInPlace> find_built_in_place(std::string_view slug) noexcept;

// Chooses the candidates and the label style of a domain's map.
enum class PlaceLabelPlanKind : std::uint8_t { Conus, Regional, Metro };

struct PlaceLabelPlan {
    std::size_t max_labels = 0;
    double min_spacing_km = 0;  // great-circle distance between two labelled places
    double max_overlap = 0;     // of two footprints, as a fraction of the smaller one
    std::optional<std::string> focus;  // the place always labelled first (metro plans)
    PlaceLabelPlanKind kind = PlaceLabelPlanKind::Conus;

    friend bool operator==(const PlaceLabelPlan&, const PlaceLabelPlan&) = default;
};

// How many places a map gets and from which tiers. Request key
// place_label_density: "none", "major", "major-and-aux", "dense".
enum class PlaceLabelDensity : std::uint8_t { None, Major, MajorAndAux, Dense };

struct PlaceLabelOverlay {
    std::vector<std::string> place_slugs;  // allow-list; empty: every place
    PlaceLabelDensity density = PlaceLabelDensity::MajorAndAux;

    friend bool operator==(const PlaceLabelOverlay&, const PlaceLabelOverlay&) = default;
};

// The plan of a domain slug (exact, case-sensitive): `conus`, the regional
// domains, and one metro plan per primary place; none for any other slug,
// whose maps get no place labels.
[[nodiscard]] std::optional<PlaceLabelPlan> place_label_plan_for_domain(std::string_view slug);

}  // namespace vorlant_products::places
