/*
 * Checks which places are named on a map and how their labels are drawn. A domain slug leads to a
 * plan, and the plan together with an overlay (an allow-list and a density) drives a selection
 * that ranks candidates by score and drops those too close to, or overlapping, places already
 * accepted. Applying the overlay then projects the selected places with the grid's coordinates and
 * native projection and appends labels to the render request. The selection tests need no request;
 * the label tests build a fresh one for each case, because applying an overlay changes it. The
 * last test covers the point projection by itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>

#include "vorlant_products/places/place_labels.hpp"

using namespace vorlant_products::places;
using vorlant_core::NativeGridProjection;
using vorlant_products::shared_context::DomainSpec;
using vorlant_render::request::MapRenderRequest;
using vorlant_render::request::ProjectedPlaceLabel;

namespace {

// Bounds are west, east, south, north, in degrees.
const DomainSpec kConus{"conus", {-127.0, -66.0, 23.0, 51.5}};

// A coarse CONUS grid on the HRRR cone.
struct Grid {
    // The two arrays run in parallel: entry i of both describes one grid point.
    std::vector<float> lat;
    std::vector<float> lon;
};
const Grid& conus_grid() {
    // Built on first use and then shared by the tests, which only read it. It has 33 rows of 71
    // points, 2343 in all, running west to east and from south to north. Whole-degree steps are
    // exact in a double, so the loops do reach 53 and -60.
    static const Grid g = [] {
        Grid out;
        for (double la = 21; la <= 53; la += 1) {
            for (double lo = -130; lo <= -60; lo += 1) {
                out.lat.push_back(static_cast<float>(la));
                out.lon.push_back(static_cast<float>(lo));
            }
        }
        return out;
    }();
    return g;
}
// Both standard parallels are 38.5, so the cone touches the sphere along one latitude; -97.5 is
// the central meridian. It is optional because the functions under test also accept a grid without
// a native projection.
const std::optional<NativeGridProjection> kHrrrCone = NativeGridProjection{NativeGridProjection::LambertConformal{38.5, 38.5, -97.5}};

// The field is only a small carrier for the labels; the coordinates used for projecting are passed
// separately. The projected domain has to be set, since without one the overlay adds nothing and
// still reports success.
MapRenderRequest request_with_domain() {
    auto grid = vorlant_render::request::LatLonGrid::make(2, 2, {30, 30, 40, 40}, {-100, -90, -100, -90}).value();
    auto field = vorlant_render::request::Field2D::make("t", "K", std::move(grid), {1, 2, 3, 4}).value();
    MapRenderRequest r = MapRenderRequest::contour_only(std::move(field));
    r.projected_domain = vorlant_render::request::ProjectedDomain{{0, 1, 0, 1}, {0, 0, 1, 1}, {0, 1, 0, 1}};
    return r;
}

// Keeps the order in which places were accepted, which several tests compare.
std::vector<std::string> slugs_of(const std::vector<SelectedPlace>& places) {
    std::vector<std::string> out;
    for (const auto& p : places) out.push_back(p.slug);
    return out;
}

// The slug also serves as the label. Longitude comes before latitude here, while great_circle_km
// takes latitude first.
BuiltInPlace place(std::string_view slug, double lon, double lat) { return BuiltInPlace{slug, slug, lon, lat, 1.9}; }

}  // namespace

TEST(PlaceSelection, ConusMajorAndDense) {
    const PlaceLabelPlan plan = *place_label_plan_for_domain("conus");
    struct Case {
        PlaceLabelDensity density;
        std::size_t max_labels;
        double spacing_km;
        double overlap;
    };
    // Each step up in density doubles the label limit and loosens the other two rules: spacing
    // falls from 360 km to 0.7 and then 0.45 of that, and more overlap is allowed.
    for (const Case& c : {Case{PlaceLabelDensity::Major, 16, 360, 0.2}, Case{PlaceLabelDensity::MajorAndAux, 32, 252, 0.38},
                          Case{PlaceLabelDensity::Dense, 64, 162, 0.6}}) {
        const auto places = select_places_for_label_plan(kConus, plan, PlaceLabelOverlay{{}, c.density});
        // More than half of the limit must be used. Without this, an empty selection would pass
        // the pair checks below without testing anything.
        EXPECT_GT(places.size(), c.max_labels / 2) << int(c.density);
        EXPECT_LE(places.size(), c.max_labels) << int(c.density);
        for (std::size_t i = 0; i < places.size(); ++i) {
            if (c.density == PlaceLabelDensity::Major) {
                EXPECT_TRUE(is_primary_place(places[i].slug));
            }
            // Each pair is visited once, which is enough because distance and overlap do not
            // depend on the order of the two places.
            for (std::size_t j = 0; j < i; ++j) {
                EXPECT_GE(great_circle_km(places[i].lat, places[i].lon, places[j].lat, places[j].lon), c.spacing_km)
                    << places[i].slug << " " << places[j].slug;
                // The footprint is computed from the built-in place, so both places are looked up
                // again by slug.
                const auto a = find_built_in_place(places[i].slug);
                const auto b = find_built_in_place(places[j].slug);
                EXPECT_LE(footprint_overlap_fraction(place_footprint(*a), place_footprint(*b)), c.overlap + 1e-12);
            }
        }
        // Acceptance order is best score first.
        for (std::size_t i = 1; i < places.size(); ++i) EXPECT_GE(places[i - 1].score, places[i].score);
    }
    // With density None the plan still exists, but nothing is selected.
    EXPECT_TRUE(select_places_for_label_plan(kConus, plan, PlaceLabelOverlay{{}, PlaceLabelDensity::None}).empty());
}

TEST(PlaceSelection, RankingRules) {
    // The most permissive options: no limit on the count, no spacing, and full overlap allowed.
    // Each case below copies them and tightens one rule, so a rejected place can be put down to
    // that rule.
    const PlaceSelectionOptions open{std::nullopt, 0.0, 1.0, PlaceContainment::CentreInside};
    // One candidate in the middle of the map: K = 1, index term 0.1, centre
    // and edge terms full.
    const auto one = select_places_for_bounds(std::vector<BuiltInPlace>{place("xx_mid", -95, 35)}, -100, -90, 30, 40, open);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NEAR(one[0].score, 0.1 + 0.35 + 0.55, 1e-9);
    // The index is the position in the candidate list that was passed in, not the rank in the
    // result.
    EXPECT_EQ(one[0].index, 0u);
    EXPECT_NEAR(one[0].centre_distance_km, 0.0, 1e-9);

    // max_places 0: nothing, before any ranking.
    PlaceSelectionOptions none = open;
    none.max_places = 0;
    EXPECT_TRUE(select_places_for_bounds(std::vector<BuiltInPlace>{place("xx_mid", -95, 35)}, -100, -90, 30, 40, none).empty());

    // Two places 30 km apart under a 35 km spacing: only the better one.
    // (0.27 degrees of latitude is 30.0 km on a 6371 km sphere.)
    PlaceSelectionOptions spaced = open;
    spaced.min_spacing_km = 35.0;
    const std::vector<BuiltInPlace> close{place("xx_centre", -95, 35.0), place("xx_edge", -95, 35.27)};
    // Fixes the distance that both cases rest on: 30.02 km lies below the 35 km spacing and above
    // the 25 km one.
    EXPECT_NEAR(great_circle_km(35.0, -95, 35.27, -95), 30.02, 0.01);
    EXPECT_EQ(slugs_of(select_places_for_bounds(close, -100, -90, 30, 40, spaced)), (std::vector<std::string>{"xx_centre"}));
    spaced.min_spacing_km = 25.0;
    EXPECT_EQ(select_places_for_bounds(close, -100, -90, 30, 40, spaced).size(), 2u);

    // The same position twice: the earlier candidate ranks first (its index
    // term is higher), and keeps its index.
    const std::vector<BuiltInPlace> twins{place("xx_b", -95, 35), place("xx_a", -95, 35)};
    const auto both = select_places_for_bounds(twins, -100, -90, 30, 40, open);
    EXPECT_EQ(slugs_of(both), (std::vector<std::string>{"xx_b", "xx_a"}));
    EXPECT_EQ(both[1].index, 1u);

    // Just outside the west edge: never with CentreInside, with
    // FootprintIntersects when the footprint reaches in.
    const std::vector<BuiltInPlace> outside{place("xx_out", -100.5, 35)};
    EXPECT_TRUE(select_places_for_bounds(outside, -100, -90, 30, 40, open).empty());
    PlaceSelectionOptions footprint = open;
    footprint.containment = PlaceContainment::FootprintIntersects;
    EXPECT_EQ(select_places_for_bounds(outside, -100, -90, 30, 40, footprint).size(), 1u);
    const std::vector<BuiltInPlace> far{place("xx_far", -110, 35)};
    EXPECT_TRUE(select_places_for_bounds(far, -100, -90, 30, 40, footprint).empty());

    // Footprints overlapping by more than the limit reject the later place.
    PlaceSelectionOptions tight = open;
    tight.max_overlap = 0.5;
    const std::vector<BuiltInPlace> overlapping{place("xx_one", -95, 35), place("xx_two", -95, 36)};
    // Makes sure the pair really breaks the 0.5 limit. Spacing is still 0, so the rejection below
    // can only come from overlap.
    EXPECT_GT(footprint_overlap_fraction(place_footprint(overlapping[0]), place_footprint(overlapping[1])), 0.5);
    EXPECT_EQ(select_places_for_bounds(overlapping, -100, -90, 30, 40, tight).size(), 1u);
}

TEST(PlaceSelection, FootprintsAndOverlap) {
    // Tier footprints: 1.9, 1.05 and 0.58 degrees of latitude each way.
    const auto chicago = *find_built_in_place("il_chicago");
    const auto peoria = *find_built_in_place("il_peoria");
    const auto quincy = *find_built_in_place("il_quincy");
    EXPECT_NEAR(place_footprint(chicago).north - chicago.lat, 1.9, 1e-12);
    EXPECT_NEAR(place_footprint(peoria).north - peoria.lat, 1.05, 1e-12);
    EXPECT_NEAR(place_footprint(quincy).north - quincy.lat, 0.58, 1e-12);
    // Quincy has the smallest footprint of the three, 0.58, yet its label box is the full 1.9: the
    // box does not shrink with the tier.
    EXPECT_NEAR(place_label_box(quincy).north - quincy.lat, 1.9, 1e-12);
    const auto box = place_label_box(chicago);
    // The half-width is 4/3 of the half-height, widened by the cosine of the latitude. At 41.88
    // degrees north that is 2.533 / 0.7445, or about 3.40 degrees.
    EXPECT_NEAR(box.east - chicago.lon, 1.9 * 4 / 3 / std::cos(chicago.lat * std::numbers::pi / 180), 1e-12);
    // Identical boxes overlap fully; disjoint ones not at all; a box inside
    // a larger one covers all of the smaller.
    EXPECT_NEAR(footprint_overlap_fraction(box, box), 1.0, 1e-12);
    EXPECT_EQ(footprint_overlap_fraction({0, 1, 0, 1}, {2, 3, 0, 1}), 0.0);
    EXPECT_EQ(footprint_overlap_fraction({0, 1, 0, 1}, {1, 2, 0, 1}), 0.0);  // touching edges
    // Overlap is measured against the smaller box. The inner box has 4 square degrees, all
    // covered, which gives 1; measured against the outer 200 it would be 0.02.
    EXPECT_NEAR(footprint_overlap_fraction({-10, 10, 30, 40}, {-1, 1, 34, 36}), 1.0, 1e-12);
}

TEST(PlaceSelection, MetroFocus) {
    const PlaceLabelPlan plan = *place_label_plan_for_domain("il_chicago");
    // Chicago's own label box written out as numbers: 3.4 degrees to each side and 1.9 up and
    // down.
    const DomainSpec chicago{"il_chicago", {-87.63 - 3.4, -87.63 + 3.4, 41.88 - 1.9, 41.88 + 1.9}};
    const auto places = select_places_for_label_plan(chicago, plan, PlaceLabelOverlay{{}, PlaceLabelDensity::Dense});
    ASSERT_FALSE(places.empty());
    EXPECT_EQ(places[0].slug, "il_chicago");
    // A metro plan allows far fewer labels than the CONUS plan, 16 against 64 at the same density.
    EXPECT_LE(places.size(), 16u);

    // The same slug with bounds centred on Milwaukee: Milwaukee scores
    // higher, Chicago still comes first.
    const DomainSpec shifted{"il_chicago", {-87.91 - 3.4, -87.91 + 3.4, 43.04 - 1.9, 43.04 + 1.9}};
    const auto focus_first = select_places_for_label_plan(shifted, plan, PlaceLabelOverlay{{}, PlaceLabelDensity::Major});
    // At least two places are needed, or Chicago could be first just by being alone.
    ASSERT_GE(focus_first.size(), 2u);
    EXPECT_EQ(focus_first[0].slug, "il_chicago");
    // Ranks the primary places over the same bounds without a plan, so no focus place is known.
    // Milwaukee wins here, which shows that Chicago's first position above comes from the focus
    // rule and not from its score.
    const auto unfocused = select_places_for_bounds(std::vector<BuiltInPlace>(PRIMARY_PLACES.begin(), PRIMARY_PLACES.end()),
                                                    shifted.west(), shifted.east(), shifted.south(), shifted.north(),
                                                    {4, 55.0, 0.8, PlaceContainment::CentreInside});
    ASSERT_FALSE(unfocused.empty());
    EXPECT_EQ(unfocused[0].slug, "wi_milwaukee");

    // An allow-list without the focus: it is not inserted.
    const auto allowed = select_places_for_label_plan(
        chicago, plan, PlaceLabelOverlay{{"wi_milwaukee", "in_south_bend", "il_rockford"}, PlaceLabelDensity::MajorAndAux});
    ASSERT_FALSE(allowed.empty());
    // The focus rule reorders or favours only places that the allow-list lets through.
    for (const auto& p : allowed) EXPECT_NE(p.slug, "il_chicago");
}

TEST(PlaceLabels, AppliedLabelsTextStyleAndAnchor) {
    // Dallas-Fort Worth in full on CONUS maps, cut at the comma elsewhere.
    const PlaceLabelOverlay dfw{{"tx_dallas_fort_worth"}, PlaceLabelDensity::Major};
    struct Case {
        DomainSpec domain;
        const char* text;
    };
    // The full text depends on the domain being CONUS. Even the map centred on Dallas-Fort Worth
    // itself gets the short form.
    for (const Case& c : {Case{kConus, "Dallas-Fort Worth, TX"},
                          Case{{"southern_plains", {-109.0, -90.0, 25.0, 40.5}}, "Dallas-Fort Worth"},
                          Case{{"tx_dallas_fort_worth", {-100.5, -93.5, 31.0, 34.8}}, "Dallas-Fort Worth"}}) {
        MapRenderRequest r = request_with_domain();
        ASSERT_TRUE(apply_place_label_overlay(r, dfw, c.domain, conus_grid().lat, conus_grid().lon, kHrrrCone).has_value());
        ASSERT_EQ(r.place_labels.size(), 1u) << c.domain.slug;
        EXPECT_EQ(r.place_labels[0].text, c.text);
    }

    // The metro style of the focus place, the CONUS style of each tier.
    MapRenderRequest metro = request_with_domain();
    const DomainSpec chicago{"il_chicago", {-91.03, -84.23, 39.98, 43.78}};
    ASSERT_TRUE(apply_place_label_overlay(metro, {{}, PlaceLabelDensity::Dense}, chicago, conus_grid().lat,
                                          conus_grid().lon, kHrrrCone)
                    .has_value());
    ASSERT_FALSE(metro.place_labels.empty());
    // The focus place is selected first and labels follow the order of selection, so it is label
    // 0.
    const ProjectedPlaceLabel& focus = metro.place_labels[0];
    EXPECT_EQ(focus.text, "Chicago");
    EXPECT_TRUE(focus.bold);
    EXPECT_EQ(focus.text_size, 2u);
    EXPECT_EQ(focus.marker_radius, 4u);
    EXPECT_EQ(focus.marker_stroke_width, 2u);
    EXPECT_EQ(focus.offset_x, 8);
    EXPECT_EQ(focus.offset_y, -4);
    EXPECT_EQ(focus.text_color, (vorlant_render::color::Rgba{23, 29, 37, 255}));
    // Bold is kept for the focus place; the other labels on a metro map are plain.
    for (std::size_t i = 1; i < metro.place_labels.size(); ++i) EXPECT_FALSE(metro.place_labels[i].bold);

    MapRenderRequest conus = request_with_domain();
    conus.place_labels.push_back({});  // labels already there stay in front
    ASSERT_TRUE(apply_place_label_overlay(conus, {{}, PlaceLabelDensity::Dense}, kConus, conus_grid().lat,
                                          conus_grid().lon, kHrrrCone)
                    .has_value());
    // Repeats the selection that the overlay makes, so that labels and places can be compared one
    // by one. The label put in beforehand shifts them: place i belongs to label i + 1.
    const auto selected = select_places_for_label_plan(kConus, *place_label_plan_for_domain("conus"),
                                                       {{}, PlaceLabelDensity::Dense});
    ASSERT_EQ(conus.place_labels.size(), selected.size() + 1);
    const double centre_lat = (23.0 + 51.5) / 2;
    const double centre_lon = (-127.0 - 66.0) / 2;
    // Collects the tiers met in the loop, so the check at the end can tell whether all three rows
    // of the style tables were used.
    std::set<std::uint8_t> tiers;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const ProjectedPlaceLabel& l = conus.place_labels[i + 1];
        const SelectedPlace& p = selected[i];
        const std::uint8_t tier = place_tier(p.slug);
        tiers.insert(tier);
        // Indexed by tier, 0 to 2. Lesser tiers get a smaller marker, text closer to it and
        // fainter text.
        constexpr std::uint32_t kRadius[3] = {2, 1, 0};
        constexpr std::int32_t kOffsetX[3] = {6, 4, 2};
        constexpr std::uint8_t kTextAlpha[3] = {245, 215, 180};
        EXPECT_EQ(l.marker_radius, kRadius[tier]) << p.slug;
        EXPECT_EQ(l.offset_x, kOffsetX[tier]) << p.slug;
        EXPECT_EQ(l.text_color.a, kTextAlpha[tier]) << p.slug;
        // Emphasis stays 0 even for a dense map on this path;
        // apply_place_label_overlay_with_density_styling is the one that sets it.
        EXPECT_EQ(l.emphasis, 0);
        // The anchor depends on the quarter of the map, split at 37.25 north and 96.5 west.
        // Denver, at about 39.7 north and 105 west, is in the north-west and gets 8. A place
        // exactly on a dividing line counts as south or as west.
        const std::uint8_t anchor = p.lat > centre_lat ? (p.lon <= centre_lon ? 8 : 7) : (p.lon <= centre_lon ? 6 : 5);
        EXPECT_EQ(l.anchor, anchor) << p.slug;
    }
    EXPECT_EQ(tiers.size(), 3u) << "dense CONUS maps name places of every tier";
}

TEST(PlaceLabels, NothingToDoAndProjectionFailure) {
    // No projected domain: no labels, no error.
    MapRenderRequest bare = request_with_domain();
    bare.projected_domain.reset();
    EXPECT_TRUE(apply_place_label_overlay(bare, {}, kConus, conus_grid().lat, conus_grid().lon, kHrrrCone).has_value());
    EXPECT_TRUE(bare.place_labels.empty());
    // No plan for the domain, an allow-list that matches nothing.
    MapRenderRequest r = request_with_domain();
    // A domain without a plan counts as success, not as an error, and so does an allow-list
    // without matches below.
    EXPECT_TRUE(apply_place_label_overlay(r, {}, {"global", {-180, 180, -90, 90}}, conus_grid().lat, conus_grid().lon,
                                          kHrrrCone)
                    .has_value());
    EXPECT_TRUE(apply_place_label_overlay(r, {{"xx_none"}, PlaceLabelDensity::Dense}, kConus, conus_grid().lat,
                                          conus_grid().lon, kHrrrCone)
                    .has_value());
    EXPECT_TRUE(r.place_labels.empty());

    // A grid the renderer cannot draw: the projection's refusal, no label.
    r.place_labels.push_back({});
    const std::optional<NativeGridProjection> rotated = NativeGridProjection{NativeGridProjection::Other{1}};
    const auto failed = vorlant_products::apply_place_label_overlay_with_density_styling(
        r, {{}, PlaceLabelDensity::Major}, kConus, conus_grid().lat, conus_grid().lon, rotated);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "projection template is not supported by vorlant-render");
    EXPECT_EQ(r.place_labels.size(), 1u);
}

TEST(PlaceLabels, DensityEmphasis) {
    // Five auxiliary places far apart and two major ones: under dense the
    // first three auxiliary labels get 1, the other two 2; majors 0.
    const std::vector<std::string> allow{"wa_spokane", "ca_fresno", "tx_el_paso", "mn_duluth", "ga_savannah",
                                         "co_denver", "oh_columbus"};
    struct Case {
        PlaceLabelDensity density;
        std::vector<std::uint8_t> auxiliary;  // emphasis of the auxiliary labels in label order
    };
    for (const Case& c : {Case{PlaceLabelDensity::Dense, {1, 1, 1, 2, 2}}, Case{PlaceLabelDensity::MajorAndAux, {1, 1, 1, 1, 1}}}) {
        MapRenderRequest r = request_with_domain();
        ASSERT_TRUE(vorlant_products::apply_place_label_overlay_with_density_styling(r, {allow, c.density}, kConus,
                                                                                     conus_grid().lat, conus_grid().lon,
                                                                                     kHrrrCone)
                        .has_value());
        // All seven must survive spacing and overlap; if one were dropped, the emphasis lists
        // below would no longer line up.
        ASSERT_EQ(r.place_labels.size(), 7u);
        std::vector<std::uint8_t> auxiliary;
        for (const ProjectedPlaceLabel& l : r.place_labels) {
            // Major places are recognised by their text, which includes the state because this is
            // a CONUS map.
            const bool major = *l.text == "Denver, CO" || *l.text == "Columbus, OH";
            if (major) EXPECT_EQ(l.emphasis, 0) << *l.text;
            else auxiliary.push_back(l.emphasis);
        }
        EXPECT_EQ(auxiliary, c.auxiliary);
    }
    // Major: always 0.
    MapRenderRequest r = request_with_domain();
    ASSERT_TRUE(vorlant_products::apply_place_label_overlay_with_density_styling(r, {{}, PlaceLabelDensity::Major}, kConus,
                                                                                 conus_grid().lat, conus_grid().lon, kHrrrCone)
                    .has_value());
    ASSERT_FALSE(r.place_labels.empty());
    for (const auto& l : r.place_labels) EXPECT_EQ(l.emphasis, 0);
}

TEST(GeographicPoints, NativeProjectionsAndRefusal) {
    using vorlant_products::custom_poi::project_geographic_points;
    // Points are latitude first, then longitude.
    const std::vector<std::pair<double, double>> points{{40, -100}, {35, -90}};
    // An empty list succeeds with an empty result.
    EXPECT_TRUE(project_geographic_points({}, conus_grid().lat, conus_grid().lon, kHrrrCone)->empty());
    // Lambert: the cone of the native projection, the reference latitude in
    // the middle of the grid (21..53 → 37).
    const auto xy = project_geographic_points(points, conus_grid().lat, conus_grid().lon, kHrrrCone);
    ASSERT_TRUE(xy.has_value());
    // Builds the expected projector separately from the same cone, with 37 = (21 + 53) / 2 as the
    // reference latitude.
    const auto cone = vorlant_render::projection::ProjectionSpec(
                          vorlant_render::projection::ProjectionSpec::LambertConformal{38.5, 38.5, -97.5})
                          .build_projector(37.0, {}, {}, {})
                          .value();
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The coordinates are narrowed to float before projecting; the results are then compared
        // exactly, without a tolerance.
        const auto want = cone.project(static_cast<float>(points[i].first), static_cast<float>(points[i].second));
        EXPECT_EQ((*xy)[i], want);
    }
    // Without a native projection: inferred from the grid.
    EXPECT_TRUE(project_geographic_points(points, conus_grid().lat, conus_grid().lon, std::nullopt).has_value());
    // Another template number than in the label test, with the same message: the refusal does not
    // name the template.
    const auto refused = project_geographic_points(points, conus_grid().lat, conus_grid().lon,
                                                   NativeGridProjection{NativeGridProjection::Other{32769}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "projection template is not supported by vorlant-render");
}
