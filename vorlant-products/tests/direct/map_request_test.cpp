// Pieces of a direct map's render request: spread scales, the below-ground
// mask with its ground strips, the stripping switches, the wind-speed fill
// and the contour-layer cache.

#include "vorlant_products/direct/map_request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace vorlant_products::direct;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;
using Stat = vorlant_io::earth2_archive::Earth2EnsembleStat;
using Selector = vorlant_io::earth2_archive::Earth2EnsembleSelector;

// The top of the scale follows the 99th percentile and not the largest value, so the single 50 in
// the second input leaves the top at 10. An input without a finite value still has to give a
// usable scale.
TEST(DirectMapRequest, SpreadScales) {
    const float nan = std::nanf("");
    // No finite value: top 1, step 0.1, eleven levels.
    const auto empty = spread_color_scale(std::vector<float>{nan, nan});
    // The size is asserted first because levels[1] and back() would read past an empty list.
    ASSERT_EQ(empty.levels.size(), 11u);
    // The checks are near and not exact because 0.1 has no exact binary form, so multiples of the
    // step carry rounding error.
    EXPECT_NEAR(empty.levels[1], 0.1, 1e-12);
    EXPECT_NEAR(empty.levels.back(), 1.0, 1e-9);
    // p99 7.3: top nice(7.3) = 10, step nice(0.625) = 1, levels 0 .. 10.
    std::vector<float> v(100, 1.0f);
    v[98] = 7.3f;  // index round(99 x 0.99) = 98 of the sorted values
    v[99] = 50.0f;
    v[0] = -4.0f;  // negative spreads count as 0
    const auto s = spread_color_scale(v);
    ASSERT_EQ(s.levels.size(), 11u);
    EXPECT_DOUBLE_EQ(s.levels.back(), 10.0);
    // The number of colours does not follow the number of levels: eight colours go with eleven
    // levels, which bound ten intervals.
    EXPECT_EQ(s.colors.size(), 8u);
    EXPECT_EQ(s.colors.front().r, 0xf7);
    EXPECT_EQ(s.colors.back().b, 0x6b);
    // The 50 lies above the top level 10, so the upper end is extended. With negative spreads
    // counted as 0, nothing falls below the first level 0 and the lower end needs no extension.
    EXPECT_EQ(s.extend, vorlant_render::request::ExtendMode::Max);
    EXPECT_FALSE(s.mask_below);
}

// Both recipes are looked up by slug and used through pointers, so the test stops at once if
// either lookup gives null.
TEST(DirectMapRequest, Switches) {
    const auto* height = vorlant_models::plot_recipe("500mb_height_winds");
    const auto* temp = vorlant_models::plot_recipe("2m_temperature");
    ASSERT_TRUE(height && temp);
    const FieldSelector hgt{CanonicalField::GeopotentialHeight, VerticalSelector::isobaric_hpa(500), {}};
    // Spread, minimum and maximum count as statistic-only, while the mean and the percentiles do
    // not. A single member or no ensemble selector at all does not either.
    for (Stat st : {Stat::Std, Stat::Min, Stat::Max}) EXPECT_TRUE(is_statistic_only(Selector::make_statistic(st)));
    for (Stat st : {Stat::Mean, Stat::P10, Stat::P50, Stat::P90}) EXPECT_FALSE(is_statistic_only(Selector::make_statistic(st)));
    EXPECT_FALSE(is_statistic_only(Selector::make_member(3)));
    EXPECT_FALSE(is_statistic_only(std::nullopt));
    // The expected value is taken from the recipe itself, so the check holds whether or not the
    // catalogue gives this map a contour. With true as the last argument the answer is false in
    // both cases.
    EXPECT_EQ(is_contour_only(*height, hgt, false), height->contour == nullptr);
    EXPECT_FALSE(is_contour_only(*height, hgt, true));
    EXPECT_FALSE(is_contour_only(*temp, *temp->filled->selector, false));
}

// Builds the two wind components a recipe asks for, each constant over an n x 1 grid and stored
// under the recipe's own selector. The recipe must have both wind slots with selectors, since they
// are dereferenced without a check.
DirectFields winds_on(const vorlant_models::PlotRecipe& r, float u, float v, std::size_t n = 6) {
    DirectFields fields;
    for (const auto* slot : {r.wind_u, r.wind_v}) {
        vorlant_core::SelectedField2D f;
        f.selector = *slot->selector;
        f.grid = {std::vector<float>(n, 40.f), std::vector<float>(n, -100.f), n, 1};
        // The slot is told apart by its address: the pointer equal to wind_u gets u and the other
        // one gets v.
        f.values.assign(n, slot == r.wind_u ? u : v);
        fields.emplace(f.selector, f);
    }
    return fields;
}

// The result has two layers. The outer one tells whether the call succeeded, and the inner one
// whether the map's fill is replaced by a wind speed. A map that keeps its own field is therefore
// a success with an empty inner value, which the later checks look for.
TEST(DirectMapRequest, WindSpeedFill) {
    const auto* mslp = vorlant_models::plot_recipe("mslp_10m_winds");
    ASSERT_NE(mslp, nullptr);
    const DirectFields fields = winds_on(*mslp, 3.0f, 4.0f);
    const auto speed = wind_speed_fill(*mslp, *mslp->filled->selector, fields, false);
    ASSERT_TRUE(speed);
    ASSERT_TRUE(speed->has_value());
    EXPECT_EQ((*speed)->name, "mslp_10m_winds_wind_speed");
    EXPECT_EQ((*speed)->units, "kt");
    // Components 3 and 4 m/s give sqrt(9 + 16) = 5 m/s, and the factor 1.9438445 turns that into
    // about 9.72 kt.
    EXPECT_FLOAT_EQ((*speed)->values[0], 5.0f * 1.9438445f);
    EXPECT_EQ((*speed)->grid.lat, fields.at(*mslp->wind_u->selector).grid.lat);
    EXPECT_EQ((*speed)->grid.lon, fields.at(*mslp->wind_u->selector).grid.lon);
    // A map drawn from shared projected coordinates gets the same values on a
    // grid of the same shape without coordinates.
    const auto bare = wind_speed_fill(*mslp, *mslp->filled->selector, fields, false, false);
    ASSERT_TRUE(bare && bare->has_value());
    EXPECT_EQ((*bare)->values, (*speed)->values);
    EXPECT_EQ((*bare)->grid.nx, 6u);
    EXPECT_EQ((*bare)->grid.ny, 1u);
    EXPECT_TRUE((*bare)->grid.lat.empty() && (*bare)->grid.lon.empty());
    // A statistic-only map keeps its own field.
    EXPECT_FALSE(wind_speed_fill(*mslp, *mslp->filled->selector, fields, true)->has_value());
    // Not for other recipes, and not without both components.
    const auto* t = vorlant_models::plot_recipe("2m_temperature_10m_winds");
    EXPECT_FALSE(wind_speed_fill(*t, *t->filled->selector, winds_on(*t, 3, 4), false)->has_value());
    // The component is erased from a copy, so the full pair in fields stays as it was.
    DirectFields one = fields;
    one.erase(*mslp->wind_v->selector);
    EXPECT_FALSE(wind_speed_fill(*mslp, *mslp->filled->selector, one, false)->has_value());
}

TEST(DirectMapRequest, ContourLayerCache) {
    ContourLayerCache cache;
    // The maker counts its own calls through a reference to this variable, which shows whether an
    // answer came from the cache or was made anew.
    int made = 0;
    const ContourLayerMaker maker = [&](const FieldSelector& s, std::span<const float>) {
        ++made;
        std::optional<vorlant_render::request::ContourLayer> layer;
        // Geopotential height alone gets a layer. Other fields return an empty optional, which
        // gives the cache a negative answer to keep.
        if (s.field == CanonicalField::GeopotentialHeight) layer = vorlant_render::request::ContourLayer{{1.f}, {540.0}, {}};
        return layer;
    };
    const FieldSelector hgt{CanonicalField::GeopotentialHeight, VerticalSelector::isobaric_hpa(500), {}};
    const FieldSelector t{CanonicalField::Temperature, VerticalSelector::isobaric_hpa(500), {}};
    const auto first = cached_contour_layer(hgt, {}, cache, maker);
    const auto second = cached_contour_layer(hgt, {}, cache, maker);
    ASSERT_TRUE(first && second);
    // Both maps read the one made grid in place, with their own level list.
    ASSERT_EQ(first->grid_values().size(), 1u);
    EXPECT_EQ(first->grid_values()[0], 1.f);
    // The layer's own values stay empty because its grid is held elsewhere, so readers must go
    // through grid_values() and not through values.
    EXPECT_TRUE(first->values.empty());
    // Equal addresses prove that the grid is shared; equal contents alone would also pass for a
    // copy.
    EXPECT_EQ(first->grid_values().data(), second->grid_values().data());
    EXPECT_EQ(second->levels, std::vector<double>{540.0});
    EXPECT_NE(first->levels.data(), second->levels.data());
    EXPECT_FALSE(cached_contour_layer(t, {}, cache, maker));
    EXPECT_FALSE(cached_contour_layer(t, {}, cache, maker));  // "no layer" is a cached answer too
    // Four lookups led to two calls of the maker, one for height and one for temperature.
    EXPECT_EQ(made, 2);
}

TEST(DirectMapRequest, BelowGroundMask) {
    // 8 x 6 grid; the surface pressure is below 850 hPa at column 3, row 2
    // only, so the mask is the 3 x 3 block of rows 1..3, columns 2..4.
    const std::size_t nx = 8, ny = 6, n = nx * ny;
    // The level 850 hPa is 85000 Pa. The surface pressure of 84000 Pa set below is less than that,
    // so the level lies under the ground there, while 95000 Pa leaves it above the ground.
    const FieldSelector t850{CanonicalField::Temperature, VerticalSelector::isobaric_hpa(850), {}};
    DirectFields fields;
    vorlant_core::SelectedField2D ps;
    ps.selector = {CanonicalField::Pressure, VerticalSelector::surface(), {}};
    ps.grid = {std::vector<float>(n, 40.f), std::vector<float>(n, -100.f), nx, ny};
    ps.values.assign(n, 95000.f);
    ps.values[2 * nx + 3] = 84000.f;
    ps.values[5 * nx + 7] = std::nanf("");  // not finite: never set
    fields.emplace(ps.selector, ps);

    // Masking changes the request in place, so each check starts from a newly made one.
    const auto make_request = [&] {
        auto r = vorlant_render::request::MapRenderRequest::contour_only(
            vorlant_render::request::Field2D{"t", "degC", {ps.grid.lat, ps.grid.lon, nx, ny}, std::vector<float>(n, 1.f)});
        vorlant_render::request::ProjectedDomain d;
        for (std::size_t j = 0; j < ny; ++j) {
            for (std::size_t i = 0; i < nx; ++i) {
                // Nodes are 10 apart in both directions, so column i, row j lies at (10 i, 10 j).
                // The ring coordinates expected further down follow from this.
                d.x.push_back(static_cast<double>(i) * 10);
                d.y.push_back(static_cast<double>(j) * 10);
            }
        }
        r.projected_domain = d;
        r.contours.push_back({std::vector<float>(n, 2.f), {1.0}, {}});
        r.contours.push_back({std::vector<float>(n - 1, 2.f), {1.0}, {}});  // other length: untouched
        vorlant_render::request::WindBarbLayer barb;
        barb.u.assign(n, 3.f);
        barb.v.assign(n, 4.f);
        r.wind_barbs.push_back(barb);
        return r;
    };
    auto r = make_request();
    apply_below_ground_mask(r, t850, fields);
    std::size_t masked = 0;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t k = j * nx + i;
            const bool inside = j >= 1 && j <= 3 && i >= 2 && i <= 4;
            EXPECT_EQ(std::isnan(r.field.values[k]), inside) << i << "," << j;
            EXPECT_EQ(std::isnan(r.contours[0].values[k]), inside);
            EXPECT_EQ(std::isnan(r.wind_barbs[0].u[k]), inside);
            EXPECT_EQ(std::isnan(r.wind_barbs[0].v[k]), inside);
            // Adding the bool counts the expected nodes, so the total of 9 confirms that the
            // inside test itself describes a 3 x 3 block.
            masked += inside;
        }
    }
    EXPECT_EQ(masked, 9u);
    EXPECT_FALSE(std::any_of(r.contours[1].values.begin(), r.contours[1].values.end(), [](float v) { return std::isnan(v); }));
    // Strips: rows 1 and 2, columns 2..3 (nodes 2..4), each one ring of seven points.
    ASSERT_EQ(r.projected_polygons.size(), 2u);
    for (std::size_t s = 0; s < 2; ++s) {
        const auto& poly = r.projected_polygons[s];
        EXPECT_EQ(poly.kind, 3);
        EXPECT_EQ(poly.color.r, 0xd2);
        EXPECT_EQ(poly.color.g, 0xc8);
        EXPECT_EQ(poly.color.b, 0xb5);
        EXPECT_EQ(poly.color.a, 255);
        ASSERT_EQ(poly.rings.size(), 1u);
        // Strip s runs from row s + 1 to row s + 2, so the first covers y 10 to 20 and the second
        // 20 to 30. The ring follows the first row with x rising, returns along the second and
        // ends on its starting point: 3 + 3 + 1 = 7 points.
        const double y = static_cast<double>(s + 1) * 10;
        const std::vector<vorlant_render::request::Point> want = {{20, y},      {30, y},      {40, y},     {40, y + 10},
                                                                  {30, y + 10}, {20, y + 10}, {20, y}};
        EXPECT_EQ(poly.rings[0], want);
    }
    // No mask: another level above the ground, a surface field of another
    // shape, or no projected domain.
    for (int variant = 0; variant < 3; ++variant) {
        auto q = make_request();
        DirectFields f = fields;
        FieldSelector sel = t850;
        if (variant == 0) sel = {CanonicalField::Temperature, VerticalSelector::isobaric_hpa(500), {}};
        // The map holds a single entry, the surface pressure, so begin() is that field. Its 48
        // values stay while nx becomes 4, and the shape no longer matches the request.
        if (variant == 1) f.begin()->second.grid.nx = 4;
        if (variant == 2) q.projected_domain.reset();
        if (variant == 0) f.begin()->second.values.assign(n, 95000.f);
        apply_below_ground_mask(q, sel, f);
        EXPECT_TRUE(q.projected_polygons.empty()) << variant;
        // This node is the one below the ground in the masked request, so it would be the first to
        // show a mask applied by mistake.
        EXPECT_FALSE(std::isnan(q.field.values[2 * nx + 3])) << variant;
    }
    // Barbs referring to a pair shared with other maps: the map blanks a copy
    // of its own and the shared pair stays as it was.
    auto shared = make_request();
    const auto pair_u = std::make_shared<const std::vector<float>>(n, 3.f);
    const auto pair_v = std::make_shared<const std::vector<float>>(n, 4.f);
    // The barb's own components are emptied so that the shared pair is its only source of values.
    shared.wind_barbs[0].u.clear();
    shared.wind_barbs[0].v.clear();
    shared.wind_barbs[0].shared_u = pair_u;
    shared.wind_barbs[0].shared_v = pair_v;
    apply_below_ground_mask(shared, t850, fields);
    const auto& b = shared.wind_barbs[0];
    // After masking, the barb must have let go of both shared pointers and hold its own
    // full-length u and v.
    EXPECT_FALSE(b.shared_u || b.shared_v);
    ASSERT_EQ(b.u.size(), n);
    for (std::size_t k = 0; k < n; ++k) {
        EXPECT_EQ(std::isnan(b.u[k]), std::isnan(r.wind_barbs[0].u[k])) << k;
        EXPECT_EQ(std::isnan(b.v[k]), std::isnan(r.wind_barbs[0].v[k])) << k;
    }
    EXPECT_EQ(*pair_u, std::vector<float>(n, 3.f));
    EXPECT_EQ(*pair_v, std::vector<float>(n, 4.f));
    // On a 3 x 2 grid the set corner spreads to its right, lower and diagonal neighbours, indices
    // 1, 3 and 4. Column 2 stays 0, so the spread is one node wide and does not wrap from one row
    // to the next.
    EXPECT_EQ(dilate_mask(std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0}, 3, 2), (std::vector<std::uint8_t>{1, 1, 0, 1, 1, 0}));
}

}  // namespace
