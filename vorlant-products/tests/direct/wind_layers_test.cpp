// Wind barb and streamline layers: strides for the map's extent and density,
// the knot conversion, styles from the settings, and the caches.

#include "vorlant_products/direct/wind_layers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using namespace vorlant_products::direct;
using vorlant_base::MapEnvironment;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;

using Strides = std::pair<std::size_t, std::size_t>;

const FieldSelector kU{CanonicalField::UWind, VerticalSelector::height_above_ground(10), {}};
const FieldSelector kV{CanonicalField::VWind, VerticalSelector::height_above_ground(10), {}};

vorlant_core::LatLonGrid mesh(std::size_t nx, std::size_t ny, double lat0, double lat1, double lon0, double lon1) {
    vorlant_core::LatLonGrid g;
    g.nx = nx;
    g.ny = ny;
    g.lat.reserve(nx * ny);
    g.lon.reserve(nx * ny);
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            g.lat.push_back(static_cast<float>(lat0 + (lat1 - lat0) * static_cast<double>(j) / static_cast<double>(ny - 1)));
            g.lon.push_back(static_cast<float>(lon0 + (lon1 - lon0) * static_cast<double>(i) / static_cast<double>(nx)));
        }
    }
    return g;
}

// A u/v pair on a small mesh over the central plains: u is a * k - 9 and v
// a * k - 4 at point k.
DirectFields wind_pair(const FieldSelector& us, const FieldSelector& vs, std::size_t nx, std::size_t ny, float a) {
    DirectFields fields;
    for (const FieldSelector& s : {us, vs}) {
        vorlant_core::SelectedField2D f;
        f.selector = s;
        f.grid = mesh(nx, ny, 30, 40, -100, -90);
        for (std::size_t k = 0; k < nx * ny; ++k) f.values.push_back(a * float(k) - (s == us ? 9 : 4));
        fields.emplace(s, std::move(f));
    }
    return fields;
}

TEST(DirectWindLayers, Strides) {
    const MapBounds conus{-125, -66, 24, 50};
    const auto hrrr = mesh(1799, 1059, 25, 49, -120, -70);
    struct Case {
        const char* density;
        std::pair<std::size_t, std::size_t> want;
    };
    // 1799 / 23 = 78.2 and 1059 / 14 = 75.6; density 10 is held to 4:
    // 1799 / 92 = 19.6 and 1059 / 56 = 18.9.
    for (const Case& c : {Case{"1", {78, 76}}, Case{"10", {20, 19}}}) {
        BarbStrideCache cache;
        EXPECT_EQ(cached_barb_strides(kU, kV, hrrr, conus, cache, true, MapEnvironment{{"VORLANT_BARB_DENSITY", c.density}}),
                  c.want)
            << c.density;
    }
    const MapBounds globe{-180, 180, -90, 90};
    const auto gfs = mesh(1440, 721, -90, 90, -180, 180);
    BarbStrideCache cache;
    EXPECT_EQ(cached_barb_strides(kU, kV, gfs, globe, cache, false, MapEnvironment{}), (Strides{42, 45}));
    EXPECT_EQ(cached_streamline_strides(kU, kV, gfs, globe, cache, false, MapEnvironment{}),
              (Strides{42, 45}));
    // Streamline density 3: 42 / 3 = 14, 45 / 3 = 15.
    EXPECT_EQ(cached_streamline_strides(kU, kV, gfs, globe, cache, false, MapEnvironment{{"VORLANT_STREAMLINE_DENSITY", "3"}}),
              (Strides{14, 15}));
    // Cached per key: a changed density reaches new keys only.
    EXPECT_EQ(cached_barb_strides(kU, kV, gfs, globe, cache, false, MapEnvironment{{"VORLANT_BARB_DENSITY", "4"}}),
              (Strides{42, 45}));
    EXPECT_EQ(cache.size(), 1u);
    // Bounds outside the grid: the extent falls back to the whole grid.
    EXPECT_EQ(visible_extent(hrrr, MapBounds{10, 20, -40, -30}), (Strides{1799, 1059}));
    // A grid with fewer points across the box than the targets (28 x 18 on a
    // box this small) keeps every point. Before, strides never went below 2,
    // and the Fiji map of the 2.5-degree example (4 x 3 points) had no barb.
    BarbStrideCache small;
    EXPECT_EQ(cached_barb_strides(kU, kV, mesh(10, 8, 30, 31, -100, -99), MapBounds{-101, -98, 29, 32}, small, true,
                                  MapEnvironment{}),
              (Strides{1, 1}));
}

TEST(DirectWindLayers, TargetsAndSpans) {
    EXPECT_DOUBLE_EQ(longitude_span({170, -170, 0, 10}), 20.0);
    EXPECT_DOUBLE_EQ(longitude_span({-180, 180, 0, 10}), 360.0);
    EXPECT_EQ(barb_targets({-180, 180, -90, 90}, false), std::make_pair(34.0, 16.0));
    EXPECT_EQ(barb_targets({-170, -50, 10, 70}, false), std::make_pair(26.0, 13.0));
    EXPECT_EQ(barb_targets({-100, -85, 35, 45}, true), std::make_pair(28.0, 18.0));
    EXPECT_EQ(barb_targets({-125, -66, 24, 50}, true), std::make_pair(23.0, 14.0));
}

TEST(DirectWindLayers, LayersInKnotsWithStylesAndCaches) {
    const auto* recipe = vorlant_models::plot_recipe("2m_temperature_10m_winds");
    ASSERT_NE(recipe, nullptr);
    const auto grid = mesh(40, 30, 30, 40, -100, -90);
    DirectFields fields;
    for (const auto& s : {kU, kV}) {
        vorlant_core::SelectedField2D f;
        f.selector = s;
        f.grid = grid;
        f.values.assign(40 * 30, s == kU ? 10.0f : -5.0f);
        fields.emplace(s, f);
    }
    const MapBounds b{-101, -89, 29, 41};
    DirectRenderCaches caches;
    const MapEnvironment plain{{"VORLANT_BARB_WIDTH", "12"}, {"VORLANT_BARB_LENGTH_PX", "3"}};
    const WindLayers one = build_wind_layers(*recipe, fields, b, caches, false, true, plain);
    EXPECT_TRUE(one.streamlines.empty());  // a rectilinear mesh draws no streamlines unless asked
    ASSERT_EQ(one.barbs.size(), 1u);
    EXPECT_FLOAT_EQ(one.barbs[0].u[0], 19.438445f);
    EXPECT_FLOAT_EQ(one.barbs[0].v[0], -9.7192225f);
    EXPECT_EQ(one.barbs[0].style.width, 8u);
    EXPECT_EQ(one.barbs[0].style.length_px, 6.0);
    EXPECT_EQ(one.barbs[0].style.color.a, 255);

    const WindLayers two = build_wind_layers(*recipe, fields, b, caches, false, true,
                                             MapEnvironment{{"VORLANT_WIND_STREAMLINES", "On "}});
    ASSERT_EQ(two.streamlines.size(), 1u);
    const auto& s = two.streamlines[0];
    EXPECT_EQ(s.max_steps, 14u);
    EXPECT_DOUBLE_EQ(s.step, 0.8);
    EXPECT_DOUBLE_EQ(s.min_speed, 2.5);
    EXPECT_EQ(s.color.r, 0x12);
    EXPECT_EQ(s.color.a, 72);
    EXPECT_GE(s.stride_x, 1u);
    EXPECT_EQ(two.barbs[0].style.width, 8u);  // the cached layer, not the new settings
    // A curvilinear grid draws streamlines by default, "maybe" keeps that rule, "off" stops it.
    EXPECT_EQ(build_wind_layers(*recipe, fields, b, caches, false, false,
                                MapEnvironment{{"VORLANT_WIND_STREAMLINES", "maybe"}}).streamlines.size(), 1u);
    EXPECT_TRUE(build_wind_layers(*recipe, fields, b, DirectRenderCaches{}, false, false,
                                  MapEnvironment{{"VORLANT_WIND_STREAMLINES", "off"}}).streamlines.empty());
    // Without the v component no overlay.
    fields.erase(kV);
    const WindLayers none = build_wind_layers(*recipe, fields, b, DirectRenderCaches{}, false, false, MapEnvironment{});
    EXPECT_TRUE(none.barbs.empty());
    EXPECT_TRUE(none.streamlines.empty());
}

TEST(DirectWindLayers, GridRelativeWindsNameTheGridsAxes) {
    // The renderer turns earth-relative winds to the map's north and
    // grid-relative ones from their grid's axes: the layers say which.
    const auto* recipe = vorlant_models::plot_recipe("2m_temperature_10m_winds");
    ASSERT_NE(recipe, nullptr);
    using P = vorlant_core::NativeGridProjection;
    using Spec = vorlant_render::projection::ProjectionSpec;
    struct Case {
        const char* what;
        std::optional<P> native;
        std::optional<Spec> axes;
    };
    const Case cases[] = {
        {"HRRR: grid-relative Lambert", P{P::LambertConformal{38.5, 38.5, -97.5}, true},
         Spec(Spec::LambertConformal{38.5, 38.5, -97.5})},
        {"earth-relative Lambert", P{P::LambertConformal{25, 25, -95}, false}, std::nullopt},
        {"grid-relative polar", P{P::PolarStereographic{60, -135, false}, true},
         Spec(Spec::PolarStereographic{false, 60, -135})},
        {"GFS: latitude/longitude", P{P::Geographic{}, false}, std::nullopt},
        {"no projection", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DirectFields fields = wind_pair(kU, kV, 20, 12, 0.5f);
        for (auto& [s, f] : fields) f.native_projection = c.native;
        const WindLayers layers = build_wind_layers(*recipe, fields, {-101, -89, 29, 41}, DirectRenderCaches{}, false,
                                                    false, MapEnvironment{{"VORLANT_WIND_STREAMLINES", "on"}});
        ASSERT_EQ(layers.barbs.size(), 1u);
        ASSERT_EQ(layers.streamlines.size(), 1u);
        EXPECT_EQ(layers.barbs[0].grid_axes, c.axes);
        EXPECT_EQ(layers.streamlines[0].grid_axes, c.axes);
    }
}

TEST(DirectWindLayers, BarbLayersHoldKnotsAtTheDrawnPointsOnly) {
    // The barb drawer reads every stride_y-th row and every stride_x-th point
    // of it; the layer holds those in knots, exactly as a whole-grid
    // conversion gives them, and NaN elsewhere. A second map of the pair
    // gets the same layer from the cache.
    const auto* recipe = vorlant_models::plot_recipe("500mb_height_winds");
    ASSERT_NE(recipe, nullptr);
    constexpr std::size_t nx = 41, ny = 23;
    const auto grid = mesh(nx, ny, 30, 40, -100, -90);
    DirectFields fields;
    for (const auto* slot : {recipe->wind_u, recipe->wind_v}) {
        vorlant_core::SelectedField2D f;
        f.selector = *slot->selector;
        f.grid = grid;
        for (std::size_t k = 0; k < nx * ny; ++k) f.values.push_back(0.37f * float(k) - (slot == recipe->wind_u ? 9 : 4));
        fields.emplace(f.selector, f);
    }
    const auto& u_ms = fields.at(*recipe->wind_u->selector).values;
    const auto& v_ms = fields.at(*recipe->wind_v->selector).values;
    const std::vector<float> u_kt = to_knots(u_ms), v_kt = to_knots(v_ms);
    DirectRenderCaches caches;
    const MapEnvironment env{{"VORLANT_BARB_DENSITY", "0.5"}};  // strides of 3 on this small grid
    const MapBounds b{-101, -89, 29, 41};
    const WindLayers one = build_wind_layers(*recipe, fields, b, caches, false, true, env);
    ASSERT_EQ(one.barbs.size(), 1u);
    const auto& layer = one.barbs[0];
    const std::size_t sx = layer.style.stride_x, sy = layer.style.stride_y;
    ASSERT_GE(sx, 2u);
    ASSERT_GE(sy, 2u);
    ASSERT_EQ(layer.u.size(), nx * ny);
    ASSERT_EQ(layer.v.size(), nx * ny);
    std::size_t drawn = 0;
    for (std::size_t k = 0; k < nx * ny; ++k) {
        if ((k % nx) % sx == 0 && (k / nx) % sy == 0) {
            ++drawn;
            EXPECT_EQ(layer.u[k], u_kt[k]) << k;
            EXPECT_EQ(layer.v[k], v_kt[k]) << k;
        } else {
            EXPECT_TRUE(std::isnan(layer.u[k]) && std::isnan(layer.v[k])) << k;
        }
    }
    EXPECT_EQ(drawn, ((nx + sx - 1) / sx) * ((ny + sy - 1) / sy));
    const WindLayers two = build_wind_layers(*recipe, fields, b, caches, false, true, MapEnvironment{});
    ASSERT_EQ(two.barbs.size(), 1u);
    EXPECT_EQ(two.barbs[0].style, layer.style);
    EXPECT_EQ(std::memcmp(two.barbs[0].u.data(), layer.u.data(), nx * ny * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(two.barbs[0].v.data(), layer.v.data(), nx * ny * sizeof(float)), 0);
}

TEST(DirectWindLayers, MapsOfAPairShareItsKnotsAndOtherFieldsNeverFindThem) {
    const auto* recipe = vorlant_models::plot_recipe("500mb_height_winds");
    ASSERT_NE(recipe, nullptr);
    const FieldSelector us = *recipe->wind_u->selector, vs = *recipe->wind_v->selector;
    const auto pair = [&](std::size_t nx, std::size_t ny, float scale) {
        DirectFields fields;
        for (const FieldSelector& s : {us, vs}) {
            vorlant_core::SelectedField2D f;
            f.selector = s;
            f.grid = mesh(nx, ny, 30, 40, -100, -90);
            for (std::size_t k = 0; k < nx * ny; ++k) f.values.push_back(scale * (0.37f * float(k) - (s == us ? 9 : 4)));
            fields.emplace(s, f);
        }
        return fields;
    };
    const MapBounds b{-101, -89, 29, 41};
    const MapEnvironment env{{"VORLANT_BARB_DENSITY", "3"}};
    DirectRenderCaches caches;
    const DirectFields first = pair(41, 23, 1.0f);
    const WindLayers one = build_wind_layers(*recipe, first, b, caches, false, false, env);
    ASSERT_EQ(one.streamlines.size(), 1u);
    ASSERT_EQ(one.barbs.size(), 1u);
    const auto& s1 = one.streamlines[0];
    ASSERT_TRUE(s1.shared_u && s1.shared_v);
    EXPECT_TRUE(s1.u.empty() && s1.v.empty());  // nothing copied into the request
    EXPECT_EQ(*s1.shared_u, to_knots(first.at(us).values));
    EXPECT_EQ(*s1.shared_v, to_knots(first.at(vs).values));
    // The barbs read the same pair, and at every drawn point it holds what
    // the layer of drawn points alone holds (a rectilinear map's barbs).
    EXPECT_EQ(one.barbs[0].shared_u, s1.shared_u);
    EXPECT_EQ(one.barbs[0].shared_v, s1.shared_v);
    const WindLayers drawn_only = build_wind_layers(*recipe, first, b, DirectRenderCaches{}, false, true, env);
    ASSERT_TRUE(drawn_only.streamlines.empty());
    const auto& d = drawn_only.barbs[0];
    ASSERT_EQ(d.style, one.barbs[0].style);
    std::size_t drawn = 0;
    for (std::size_t k = 0; k < d.u.size(); ++k) {
        if (std::isnan(d.u[k])) continue;
        ++drawn;
        EXPECT_EQ(one.barbs[0].us()[k], d.u[k]) << k;
        EXPECT_EQ(one.barbs[0].vs()[k], d.v[k]) << k;
    }
    EXPECT_GT(drawn, 20u);
    // A second map of the pair converts nothing: it refers to the same pair.
    const WindLayers again = build_wind_layers(*recipe, first, b, caches, false, false, env);
    EXPECT_EQ(again.streamlines[0].shared_u, s1.shared_u);
    EXPECT_EQ(again.barbs[0].shared_v, s1.shared_v);
    EXPECT_EQ(caches.streamline_layers->size(), 1u);

    // Other fields under the same selectors, in the same caches, get layers
    // of their own: values of their own, and strides of their own grid.
    struct Case {
        const char* what;
        std::size_t nx, ny;
        float scale;
    };
    for (const Case& c : {Case{"other values, same grid", 41, 23, 2.0f}, Case{"other grid", 401, 231, 1.0f}}) {
        const DirectFields other = pair(c.nx, c.ny, c.scale);
        const WindLayers layers = build_wind_layers(*recipe, other, b, caches, false, false, env);
        ASSERT_EQ(layers.streamlines.size(), 1u) << c.what;
        EXPECT_EQ(*layers.streamlines[0].shared_u, to_knots(other.at(us).values)) << c.what;
        EXPECT_EQ(*layers.barbs[0].shared_v, to_knots(other.at(vs).values)) << c.what;
        const auto strides = cached_barb_strides(us, vs, other.at(us).grid, b, *caches.barb_strides, false, env);
        EXPECT_EQ(layers.barbs[0].style.stride_x, strides.first) << c.what;
        EXPECT_EQ(layers.barbs[0].style.stride_y, strides.second) << c.what;
    }
    // The grid of 401 x 231 points gets wider strides than the first one.
    EXPECT_NE(cached_barb_strides(us, vs, mesh(401, 231, 30, 40, -100, -90), b, *caches.barb_strides, false, env),
              cached_barb_strides(us, vs, mesh(41, 23, 30, 40, -100, -90), b, *caches.barb_strides, false, env));
}

TEST(DirectWindLayers, OwnedFieldsAreReadInPlaceWithTheKnotsFactor) {
    // A set that owns its fields (a cut) hands out their values: the layers
    // refer to the pair in m/s with the factor as their scale and nothing is
    // converted; every value read equals the whole-grid conversion.
    const auto* recipe = vorlant_models::plot_recipe("500mb_height_winds");
    ASSERT_NE(recipe, nullptr);
    const FieldSelector us = *recipe->wind_u->selector, vs = *recipe->wind_v->selector;
    constexpr std::size_t nx = 41, ny = 23;
    DirectFieldSet set;
    DirectFields pair = wind_pair(us, vs, nx, ny, 0.37f);
    const std::vector<float> u_ms = pair.at(us).values, v_ms = pair.at(vs).values;
    for (auto& [s, f] : pair) set.own(std::move(f));
    const MapBounds b{-101, -89, 29, 41};
    DirectRenderCaches caches;
    for (const bool rectilinear : {false, true}) {
        const WindLayers layers = build_wind_layers(*recipe, set, b, caches, false, rectilinear, MapEnvironment{});
        ASSERT_EQ(layers.barbs.size(), 1u);
        ASSERT_EQ(layers.streamlines.size(), rectilinear ? 0u : 1u);
        std::vector<std::span<const float>> u_read{layers.barbs[0].us()}, v_read{layers.barbs[0].vs()};
        std::vector<float> scales{layers.barbs[0].scale};
        EXPECT_EQ(layers.barbs[0].shared_u.get(), &set.find(us)->values);
        EXPECT_EQ(layers.barbs[0].shared_v.get(), &set.find(vs)->values);
        for (const auto& l : layers.streamlines) {
            EXPECT_EQ(l.shared_u.get(), &set.find(us)->values);
            u_read.push_back(l.us());
            v_read.push_back(l.vs());
            scales.push_back(l.scale);
        }
        const std::vector<float> u_kt = to_knots(u_ms), v_kt = to_knots(v_ms);
        for (std::size_t l = 0; l < u_read.size(); ++l) {
            ASSERT_EQ(u_read[l].size(), nx * ny);
            for (std::size_t k = 0; k < nx * ny; ++k) {
                EXPECT_EQ(u_read[l][k] * scales[l], u_kt[k]) << rectilinear << " " << l << " " << k;
                EXPECT_EQ(v_read[l][k] * scales[l], v_kt[k]) << rectilinear << " " << l << " " << k;
            }
        }
    }
    EXPECT_EQ(caches.streamline_layers->size(), 0u);  // no pair was converted
    // A set referring to fields it does not own shares none of them.
    DirectFields held;
    held.emplace(us, *set.find(us));
    EXPECT_EQ(DirectFieldSet(held).shared_values(us), nullptr);
    EXPECT_EQ(set.shared_values(FieldSelector{CanonicalField::Temperature, VerticalSelector::surface(), {}}), nullptr);
}

TEST(DirectWindLayers, LentFieldsAreReadInPlaceLikeOwnedOnes) {
    // The lane's uncut prepared fields: after lending, the maps read the
    // pair where it is instead of converting it into knots once per pair.
    const auto* recipe = vorlant_models::plot_recipe("500mb_height_winds");
    ASSERT_NE(recipe, nullptr);
    const FieldSelector us = *recipe->wind_u->selector, vs = *recipe->wind_v->selector;
    constexpr std::size_t nx = 41, ny = 23;
    const DirectFields held = wind_pair(us, vs, nx, ny, 0.29f);
    vorlant_core::SelectedField2D cut = held.at(vs);
    cut.values.assign(cut.values.size(), 1.5f);
    const MapBounds b{-101, -89, 29, 41};
    DirectFieldSet set(held);
    EXPECT_EQ(set.shared_values(us), nullptr);
    set.lend_referred();
    set.lend_referred();  // lending twice shares the same values
    ASSERT_NE(set.shared_values(us), nullptr);
    EXPECT_EQ(set.shared_values(us).get(), &held.at(us).values);
    EXPECT_EQ(set.shared_values(us), set.shared_values(us));
    DirectRenderCaches caches;
    const WindLayers lent = build_wind_layers(*recipe, set, b, caches, false, false, MapEnvironment{});
    ASSERT_EQ(lent.streamlines.size(), 1u);
    ASSERT_EQ(lent.barbs.size(), 1u);
    EXPECT_EQ(lent.streamlines[0].shared_u.get(), &held.at(us).values);
    EXPECT_EQ(lent.barbs[0].shared_v.get(), &held.at(vs).values);
    EXPECT_EQ(caches.streamline_layers->size(), 0u);
    // Every value read equals what the converted pair of a set that only
    // refers to the fields holds.
    const WindLayers converted = build_wind_layers(*recipe, held, b, DirectRenderCaches{}, false, false, MapEnvironment{});
    ASSERT_EQ(converted.streamlines.size(), 1u);
    for (std::size_t k = 0; k < nx * ny; ++k) {
        EXPECT_EQ(lent.streamlines[0].us()[k] * lent.streamlines[0].scale, converted.streamlines[0].us()[k]) << k;
        EXPECT_EQ(lent.barbs[0].vs()[k] * lent.barbs[0].scale, converted.barbs[0].vs()[k]) << k;
    }
    // A field the set owns stays its own after lending: its values, not the
    // prepared field's it replaced.
    set.own(std::move(cut));
    set.lend_referred();
    ASSERT_NE(set.shared_values(vs), nullptr);
    EXPECT_EQ(set.shared_values(vs).get(), &set.find(vs)->values);
    EXPECT_NE(set.shared_values(vs).get(), &held.at(vs).values);
    EXPECT_EQ((*set.shared_values(vs))[0], 1.5f);
}

}  // namespace
