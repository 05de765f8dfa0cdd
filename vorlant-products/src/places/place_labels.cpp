/*
 * Adds place-name labels to a map render request. The domain's slug selects a label plan, the plan
 * and overlay select the places, their coordinates are projected with the map's own settings, and
 * each place becomes a label styled by plan kind and place tier. The density variant runs the same
 * steps and then sets the emphasis of just the labels it added. It pairs labels with places by
 * position, so selection, projection and appending must all keep the same order.
 */
#include <algorithm>

#include "vorlant_base/text.hpp"
#include "vorlant_products/places/place_labels.hpp"

namespace vorlant_products::places {

namespace {

using vorlant_render::color::Rgba;
using Color = Rgba;
using vorlant_render::request::MapRenderRequest;
using vorlant_render::request::ProjectedPlaceLabel;

// Anchors that put the text on the side of the point facing the domain's
// centre.
constexpr std::uint8_t kAboveLeft = 5;
constexpr std::uint8_t kAboveRight = 6;
constexpr std::uint8_t kBelowLeft = 7;
constexpr std::uint8_t kBelowRight = 8;

// The style tables fill this by position, so a field that is added or moved here means editing
// every row of them. A dot radius of 0 goes with fully transparent dot colours.
struct LabelStyle {
    std::uint32_t dot_radius;
    Color dot_fill;
    Color dot_stroke;
    std::uint32_t dot_stroke_width;
    Color text;
    Color halo;
    std::uint32_t halo_width;
    std::uint32_t size_step;
    std::int32_t offset_x;
    std::int32_t offset_y;
    bool bold;
};

// Major places get a dot and a strong halo, auxiliary places a smaller dot,
// dense places text only (CONUS) or a small dot; regional and metro maps
// draw a little larger, and a metro map's own place stands out in bold.
constexpr LabelStyle kStyles[3][3] = {
    {
        {2, {255, 255, 255, 220}, {38, 48, 60, 220}, 1, {28, 34, 42, 245}, {255, 255, 255, 220}, 2, 1, 6, -2, false},
        {1, {255, 255, 255, 185}, {40, 49, 61, 185}, 1, {58, 67, 77, 215}, {255, 255, 255, 190}, 1, 1, 4, -1, false},
        {0, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, {82, 92, 103, 180}, {255, 255, 255, 170}, 1, 1, 2, 0, false},
    },
    {
        {3, {255, 255, 255, 230}, {28, 34, 42, 235}, 1, {24, 31, 39, 250}, {255, 255, 255, 230}, 2, 1, 6, -2, false},
        {2, {255, 255, 255, 200}, {35, 42, 51, 200}, 1, {50, 59, 69, 225}, {255, 255, 255, 205}, 1, 1, 5, -1, false},
        {1, {255, 255, 255, 165}, {0, 0, 0, 0}, 0, {74, 83, 94, 200}, {255, 255, 255, 170}, 1, 1, 4, 0, false},
    },
    {
        {3, {255, 255, 255, 230}, {35, 44, 55, 235}, 1, {28, 34, 42, 255}, {255, 255, 255, 230}, 2, 1, 7, -3, false},
        {2, {255, 255, 255, 205}, {44, 54, 66, 205}, 1, {42, 50, 61, 230}, {255, 255, 255, 210}, 2, 1, 5, -2, false},
        {1, {255, 255, 255, 180}, {0, 0, 0, 0}, 0, {66, 74, 84, 205}, {255, 255, 255, 185}, 1, 1, 4, -1, false},
    },
};
// Used in place of the tier style, whatever the tier, for the place whose slug equals the plan's
// focus.
constexpr LabelStyle kFocusStyle{4, {255, 255, 255, 240}, {23, 29, 37, 255}, 2, {23, 29, 37, 255},
                                 {255, 255, 255, 240}, 2, 2, 8, -4, true};

// CONUS maps name the state; regional and metro maps only the city.
std::string label_text(std::string_view label, PlaceLabelPlanKind kind) {
    if (kind == PlaceLabelPlanKind::Conus) return std::string(label);
    const std::size_t comma = label.find(',');
    if (comma == std::string_view::npos) return std::string(label);
    return std::string(vorlant_base::trim_white_space(label.substr(0, comma)));
}

// For a box from -104 to -74 and 28 to 49 the centre is 38.5, -89. A place at 41.9, -87.6 lies
// north-east of it, so its text goes below left. A place exactly on the centre lines gets its text
// above right.
std::uint8_t anchor_towards_centre(const SelectedPlace& p, const shared_context::DomainSpec& d) {
    const double centre_lat = (d.south() + d.north()) / 2.0;
    const double centre_lon = (d.west() + d.east()) / 2.0;
    const bool west_of_centre = p.lon <= centre_lon;
    if (p.lat > centre_lat) return west_of_centre ? kBelowRight : kBelowLeft;
    return west_of_centre ? kAboveRight : kAboveLeft;
}

ProjectedPlaceLabel styled_label(const SelectedPlace& p, const PlaceLabelPlan& plan, double x, double y,
                                 std::uint8_t anchor) {
    const bool focus = plan.focus && *plan.focus == p.slug;
    // The numeric value of the plan kind picks the row and the place tier the column. Both must
    // stay within 0 to 2, and reordering the plan kinds means reordering the rows of kStyles.
    const LabelStyle& s = focus ? kFocusStyle : kStyles[static_cast<int>(plan.kind)][place_tier(p.slug)];
    ProjectedPlaceLabel label;
    label.text = label_text(p.label, plan.kind);
    label.x = x;
    label.y = y;
    label.marker_radius = s.dot_radius;
    label.marker_fill = s.dot_fill;
    label.marker_stroke = s.dot_stroke;
    label.marker_stroke_width = s.dot_stroke_width;
    label.text_color = s.text;
    label.halo_color = s.halo;
    label.halo_width = s.halo_width;
    label.text_size = s.size_step;
    label.offset_x = s.offset_x;
    label.offset_y = s.offset_y;
    label.anchor = anchor;
    label.bold = s.bold;
    // Neutral default; the density variant overwrites it after the labels have been appended.
    label.emphasis = 0;
    return label;
}

}  // namespace

// Appends one label per selected place and leaves labels already in the request alone. A request
// without a projected domain, a domain without a label plan and an empty selection all count as
// success with nothing added. Projection comes before the first append, so an error there leaves
// the request's labels as they were.
vorlant_base::Result<void, ProjectedMapError> apply_place_label_overlay(
    MapRenderRequest& request, const PlaceLabelOverlay& overlay, const shared_context::DomainSpec& domain,
    std::span<const float> grid_lats, std::span<const float> grid_lons,
    const custom_poi::MapPointProjection& projection) {
    if (!request.projected_domain) return {};
    const auto plan = place_label_plan_for_domain(domain.slug);
    if (!plan) return {};
    const std::vector<SelectedPlace> places = select_places_for_label_plan(domain, *plan, overlay);
    if (places.empty()) return {};

    std::vector<std::pair<double, double>> points;
    points.reserve(places.size());
    for (const SelectedPlace& p : places) points.emplace_back(p.lat, p.lon);
    const auto projected = VORLANT_TRY(custom_poi::project_geographic_points(points, grid_lats, grid_lons, projection));

    // Projection returns one point per place in the same order; the minimum keeps both index
    // accesses in range should that ever change.
    const std::size_t n = std::min(places.size(), projected.size());
    request.place_labels.reserve(request.place_labels.size() + n);
    for (std::size_t i = 0; i < n; ++i) {
        request.place_labels.push_back(styled_label(places[i], *plan, projected[i].first, projected[i].second,
                                                    anchor_towards_centre(places[i], domain)));
    }
    return {};
}

}  // namespace vorlant_products::places

namespace vorlant_products {

// Does the plain overlay's work and then grades the new labels by density. The selection is made
// here as well because the finished labels no longer carry the slug needed to tell primary places
// from the rest. It has to use the same domain, plan and overlay as the inner call, or the
// emphasis would land on the wrong labels.
vorlant_base::Result<void, places::ProjectedMapError> apply_place_label_overlay_with_density_styling(
    vorlant_render::request::MapRenderRequest& request, const places::PlaceLabelOverlay& overlay,
    const shared_context::DomainSpec& domain, std::span<const float> grid_lats, std::span<const float> grid_lons,
    const custom_poi::MapPointProjection& projection) {
    using places::PlaceLabelDensity;
    const auto plan = places::place_label_plan_for_domain(domain.slug);
    const std::vector<places::SelectedPlace> selected =
        plan ? places::select_places_for_label_plan(domain, *plan, overlay) : std::vector<places::SelectedPlace>{};
    // Must be taken before the overlay runs, as it marks where the new labels begin.
    const std::size_t before = request.place_labels.size();
    VORLANT_TRY(places::apply_place_label_overlay(request, overlay, domain, grid_lats, grid_lons, projection));

    // The non-primary places: the first f are the stronger half, at most 4.
    const std::size_t m = static_cast<std::size_t>(std::count_if(
        selected.begin(), selected.end(), [](const places::SelectedPlace& p) { return !places::is_primary_place(p.slug); }));
    // One or two non-primary places are all in the stronger group. From three on it is half,
    // rounded up: 3 gives 2, 5 gives 3, 7 gives 4, and 10 still gives 4.
    const std::size_t f = m < 3 ? m : std::min<std::size_t>((m + 1) / 2, 4);

    // Zero when the overlay added nothing, for instance without a projected domain, even though
    // the selection may hold places.
    const std::size_t added = std::min(request.place_labels.size() - before, selected.size());
    std::size_t non_primary_seen = 0;
    for (std::size_t i = 0; i < added; ++i) {
        const bool primary = places::is_primary_place(selected[i].slug);
        std::uint8_t emphasis = 0;
        switch (overlay.density) {
            case PlaceLabelDensity::None:
            case PlaceLabelDensity::Major: break;
            case PlaceLabelDensity::MajorAndAux: emphasis = primary ? 0 : 1; break;
            case PlaceLabelDensity::Dense:
                // The counter advances for non-primary places only, so primary ones in between do
                // not use up the stronger slots. With five non-primary places the first three get
                // 1 and the last two get 2, while primary places stay at 0.
                if (!primary) emphasis = non_primary_seen++ < f ? 1 : 2;
                break;
        }
        request.place_labels[before + i].emphasis = emphasis;
    }
    return {};
}

}  // namespace vorlant_products
