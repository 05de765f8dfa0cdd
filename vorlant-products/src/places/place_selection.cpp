/*
 * Chooses which built-in cities get a label within a map's bounds. A plan and a density settle the
 * label count, spacing and allowed overlap; candidates come from the place tables in tier order,
 * and those that meet the bounds are scored by list position, closeness to the centre and distance
 * from the nearest edge. The best are then tried one by one, and each is kept only if it is clear
 * of those already kept. A plan's focus place is moved or added to the front afterwards, and the
 * list is cut back to its limit.
 */
#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <numbers>

#include "vorlant_products/places/place_labels.hpp"

namespace vorlant_products::places {

namespace {

constexpr double kEarthRadiusKm = 6371.0;
constexpr double kKmPerDegree = 111.32;
constexpr double kDegToRad = std::numbers::pi / 180.0;
// Label boxes keep a 4:3 ground aspect; near the poles the cosine stops at
// 0.25 so that boxes stay finite.
constexpr double kLabelAspect = 4.0 / 3.0;
constexpr double kMinCosine = 0.25;
// The footprint half spans of the auxiliary and dense tiers.
constexpr double kTier1HalfSpan = 1.05;
constexpr double kTier2HalfSpan = 0.58;
// Ranking weights: list priority, closeness to the centre, distance from the
// nearest edge.
constexpr double kIndexWeight = 0.1;
constexpr double kCentreWeight = 0.35;
constexpr double kEdgeWeight = 0.55;

// The floor takes over beyond about 75.5 degrees of latitude, where the cosine falls below 0.25.
// Box widths divide by this factor, so it must never reach zero.
double cos_factor(double lat) { return std::max(std::abs(std::cos(lat * kDegToRad)), kMinCosine); }

// At latitude 60 the cosine is 0.5, so a half span of 1.9 gives a half width of 1.9 * 4/3 / 0.5 =
// 5.07 degrees: a box 3.8 degrees high and about 10.1 wide.
DegreeBox box_around(double lon, double lat, double half_span) {
    const double half_width = half_span * kLabelAspect / cos_factor(lat);
    return {lon - half_width, lon + half_width, lat - half_span, lat + half_span};
}

double box_area_km2(const DegreeBox& b) {
    return (b.north - b.south) * kKmPerDegree * (b.east - b.west) * cos_factor((b.south + b.north) / 2.0) *
           kKmPerDegree;
}

// Flat distances, with the cosine taken at the place's own latitude: at latitude 40, one degree
// from the west edge is about 85 km, one degree from the south edge 111 km.
double edge_distance_km(double lon, double lat, double west, double east, double south, double north) {
    const double q = cos_factor(lat);
    return std::min({std::abs(lon - west) * q * kKmPerDegree, std::abs(east - lon) * q * kKmPerDegree,
                     std::abs(lat - south) * kKmPerDegree, std::abs(north - lat) * kKmPerDegree});
}

// Floats in total order (a NaN sorts, never breaks the ordering).
bool before_desc(double a, double b) { return std::strong_order(a, b) == std::strong_ordering::greater; }
bool before_asc(double a, double b) { return std::strong_order(a, b) == std::strong_ordering::less; }

// Moves the strings out, so the candidate must not be read afterwards. Its footprint is dropped
// here, having served the overlap test.
SelectedPlace selected(RankedPlaceCandidate&& c) {
    return {std::move(c.slug), std::move(c.label), c.lon, c.lat, c.label_box, c.index, c.centre_distance_km,
            c.edge_distance_km, c.score};
}

struct ScaledPlan {
    std::size_t max_labels;
    double spacing_km;
    double overlap;
};

// The factor k must not be zero, since it divides the limit. A product that would overflow becomes
// the largest size instead of wrapping round to a small label count.
std::size_t saturating_mul(std::size_t v, std::size_t k) {
    return v > std::numeric_limits<std::size_t>::max() / k ? std::numeric_limits<std::size_t>::max() : v * k;
}

// A plan of 8 labels, 220 km and 0.35 becomes 16 labels, 154 km and 0.53 with the auxiliary tier,
// and 32 labels, 99 km and 0.75 when dense. The caps matter for loose overlap limits: 0.8 would
// grow to 1.2 when dense and is held at 0.97.
ScaledPlan scaled(const PlaceLabelPlan& plan, PlaceLabelDensity density) {
    switch (density) {
        case PlaceLabelDensity::MajorAndAux:
            return {saturating_mul(plan.max_labels, 2), std::max(plan.min_spacing_km * 0.7, 35.0),
                    std::min(plan.max_overlap + 0.18, 0.9)};
        case PlaceLabelDensity::Dense:
            return {saturating_mul(plan.max_labels, 4), std::max(plan.min_spacing_km * 0.45, 20.0),
                    std::min(plan.max_overlap + 0.4, 0.97)};
        case PlaceLabelDensity::None:
        case PlaceLabelDensity::Major: break;
    }
    return {plan.max_labels, plan.min_spacing_km, plan.max_overlap};
}

}  // namespace

double great_circle_km(double lat1, double lon1, double lat2, double lon2) noexcept {
    const double p1 = lat1 * kDegToRad;
    const double p2 = lat2 * kDegToRad;
    const double dp = p2 - p1;
    const double dl = (lon2 - lon1) * kDegToRad;
    const double a = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    // Rounding can lift the root slightly above 1 for opposite points, where asin would give NaN,
    // hence the cap.
    return 2.0 * kEarthRadiusKm * std::asin(std::min(std::sqrt(a), 1.0));
}

DegreeBox place_label_box(const BuiltInPlace& place) noexcept { return box_around(place.lon, place.lat, place.half_span); }

// Lesser places claim less ground in the overlap test: a half span of 1.9 shrinks to 1.05 in tier
// 1 and 0.58 in tier 2. Tier 0, which an unknown slug also gets, keeps its own. The label box is
// not capped.
DegreeBox place_footprint(const BuiltInPlace& place) noexcept {
    double half_span = place.half_span;
    switch (place_tier(place.slug)) {
        case 1: half_span = std::min(half_span, kTier1HalfSpan); break;
        case 2: half_span = std::min(half_span, kTier2HalfSpan); break;
        default: break;
    }
    return box_around(place.lon, place.lat, half_span);
}

double footprint_overlap_fraction(const DegreeBox& a, const DegreeBox& b) noexcept {
    const DegreeBox i{std::max(a.west, b.west), std::min(a.east, b.east), std::max(a.south, b.south),
                      std::min(a.north, b.north)};
    // Written as a negation so that a NaN span also counts as no overlap. Boxes that merely touch
    // give 0.
    if (!(i.east - i.west > 0.0 && i.north - i.south > 0.0)) return 0.0;
    // Dividing by the smaller area makes a small footprint inside a large one count as about 1.
    // The intersection's middle latitude can have a larger cosine than the box's own, so the ratio
    // is capped; the floor of 1 square km avoids a division by zero.
    return std::min(box_area_km2(i) / std::max(std::min(box_area_km2(a), box_area_km2(b)), 1.0), 1.0);
}

std::vector<SelectedPlace> select_places_for_bounds(std::span<const BuiltInPlace> candidates, double west,
                                                    double east, double south, double north,
                                                    const PlaceSelectionOptions& options) {
    if (options.max_places && *options.max_places == 0) return {};

    const double centre_lat = (south + north) / 2.0;
    const double centre_lon = (west + east) / 2.0;
    const double diagonal = std::max(great_circle_km(south, west, north, east), 1.0);
    const double half_width = std::max(std::abs((east - west) * std::cos(centre_lat * kDegToRad)) * kKmPerDegree * 0.5, 1.0);
    const double half_height = std::max(std::abs(north - south) * kKmPerDegree * 0.5, 1.0);
    // The last list position, kept at 1 or more so that a single candidate does not divide by
    // zero. The empty case is tested first because size() - 1 would wrap.
    const double k = static_cast<double>(std::max<std::size_t>(candidates.size() > 0 ? candidates.size() - 1 : 0, 1));

    std::vector<RankedPlaceCandidate> ranked;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const BuiltInPlace& p = candidates[i];
        const DegreeBox footprint = place_footprint(p);
        const bool inside =
            options.containment == PlaceContainment::CentreInside
                ? west <= p.lon && p.lon <= east && south <= p.lat && p.lat <= north
                : footprint.west <= east && footprint.east >= west && footprint.south <= north && footprint.north >= south;
        if (!inside) continue;
        const double centre_km = great_circle_km(p.lat, p.lon, centre_lat, centre_lon);
        const double edge_km = edge_distance_km(p.lon, p.lat, west, east, south, north);
        const double centre_score = std::clamp(1.0 - centre_km / diagonal, 0.0, 1.0);
        // Bounds 10 degrees wide and 6 high at latitude 40 have half sides of about 426 and 334
        // km, so a place 167 km from its nearest edge scores 0.5.
        const double edge_score = std::clamp(edge_km / std::min(half_width, half_height), 0.0, 1.0);
        // The weights add up to 1 and each term lies in 0 to 1, so finite input scores between 0
        // and 1.
        const double score = (1.0 - static_cast<double>(i) / k) * kIndexWeight + centre_score * kCentreWeight +
                             edge_score * kEdgeWeight;
        ranked.push_back({std::string(p.slug), std::string(p.label), p.lon, p.lat, place_label_box(p), i, centre_km,
                          edge_km, score, footprint});
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const RankedPlaceCandidate& a, const RankedPlaceCandidate& b) {
        if (std::strong_order(a.score, b.score) != 0) return before_desc(a.score, b.score);
        if (std::strong_order(a.centre_distance_km, b.centre_distance_km) != 0) {
            return before_asc(a.centre_distance_km, b.centre_distance_km);
        }
        return a.index < b.index;
    });

    std::vector<RankedPlaceCandidate> accepted;
    // Greedy pass from the best score down: a place is compared with the accepted ones alone, so
    // one that was turned away blocks nobody.
    for (RankedPlaceCandidate& c : ranked) {
        if (options.max_places && accepted.size() >= *options.max_places) break;
        const bool rejected = std::any_of(accepted.begin(), accepted.end(), [&](const RankedPlaceCandidate& a) {
            return great_circle_km(c.lat, c.lon, a.lat, a.lon) < options.min_spacing_km ||
                   footprint_overlap_fraction(c.footprint, a.footprint) > options.max_overlap;
        });
        if (!rejected) accepted.push_back(std::move(c));
    }
    std::vector<SelectedPlace> out;
    out.reserve(accepted.size());
    for (RankedPlaceCandidate& c : accepted) out.push_back(selected(std::move(c)));
    return out;
}

std::vector<SelectedPlace> select_places_for_label_plan(const shared_context::DomainSpec& domain,
                                                        const PlaceLabelPlan& plan, const PlaceLabelOverlay& overlay) {
    if (overlay.density == PlaceLabelDensity::None) return {};
    const ScaledPlan s = scaled(plan, overlay.density);

    std::vector<BuiltInPlace> candidates;
    // An empty slug list lets every row through. A slug list can only narrow the tables the
    // density has opened; it does not bring in a tertiary place at Major density.
    auto take = [&](std::span<const BuiltInPlace> table) {
        for (const BuiltInPlace& p : table) {
            if (overlay.place_slugs.empty() ||
                std::find(overlay.place_slugs.begin(), overlay.place_slugs.end(), p.slug) != overlay.place_slugs.end()) {
                candidates.push_back(p);
            }
        }
    };
    take(PRIMARY_PLACES);
    if (overlay.density != PlaceLabelDensity::Major) take(SECONDARY_PLACES);
    if (overlay.density == PlaceLabelDensity::Dense) take(TERTIARY_PLACES);

    const PlaceSelectionOptions options{
        s.max_labels, std::max(s.spacing_km, 0.0), std::clamp(s.overlap, 0.0, 1.0),
        plan.kind == PlaceLabelPlanKind::Metro ? PlaceContainment::CentreInside : PlaceContainment::FootprintIntersects};
    const double w = domain.west();
    const double e = domain.east();
    const double so = domain.south();
    const double n = domain.north();
    std::vector<SelectedPlace> places = select_places_for_bounds(candidates, w, e, so, n, options);

    if (plan.focus) {
        const std::string& focus = *plan.focus;
        const auto row = std::find_if(candidates.begin(), candidates.end(),
                                      [&](const BuiltInPlace& p) { return p.slug == focus; });
        const bool selected_already = std::any_of(places.begin(), places.end(),
                                                  [&](const SelectedPlace& p) { return p.slug == focus; });
        // The focus may have lost to a close neighbour. It is added back only if it is among the
        // candidates and its centre lies inside the bounds; the infinite score marks it as above
        // any ranked place.
        if (row != candidates.end() && w <= row->lon && row->lon <= e && so <= row->lat && row->lat <= n &&
            !selected_already) {
            places.insert(places.begin(),
                          SelectedPlace{std::string(row->slug), std::string(row->label), row->lon, row->lat,
                                        place_label_box(*row), 0, 0.0, edge_distance_km(row->lon, row->lat, w, e, so, n),
                                        std::numeric_limits<double>::infinity()});
        }
        std::stable_sort(places.begin(), places.end(), [&](const SelectedPlace& a, const SelectedPlace& b) {
            const bool fa = a.slug == focus;
            const bool fb = b.slug == focus;
            if (fa != fb) return fa;
            if (std::strong_order(a.score, b.score) != 0) return before_desc(a.score, b.score);
            return before_asc(a.centre_distance_km, b.centre_distance_km);
        });
        // Trimming must follow the sort, so that an added focus pushes out the lowest-ranked place
        // and not itself: with a limit of 4 and 4 places chosen, the fifth in order goes.
        if (places.size() > s.max_labels) places.resize(s.max_labels);
    }
    return places;
}

}  // namespace vorlant_products::places
