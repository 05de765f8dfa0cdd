// The lakes of the built-in basemap on the named domains around the Great
// Lakes, drawn by the renderer: before the basemap had a lake layer, the
// great_lakes map had no Great Lakes, Chicago had no Lake Michigan and the
// lake was land.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorlant_products/places/named_geometry.hpp"
#include "vorlant_render/image_pass.hpp"
#include "vorlant_render/layout.hpp"
#include "vorlant_render/projected_map.hpp"
#include "vorlant_render/renderer.hpp"

namespace pm = vorlant_render::projected_map;
namespace vr = vorlant_render;
using vorlant_base::MapEnvironment;
using vr::color::Rgba;
using vr::presentation::RenderPresentation;

namespace {

// A map of a named domain as the products frame one (HRRR's Lambert
// conformal projection, the domain's box as crop, the CONUS basemap) in the
// filled-meteorology look of most maps (no county lines), with a field drawn
// only through its overlays and none given, so that the basemap fills show;
// and the canvas pixel of any place on it.
class DomainMap {
public:
    DomainMap(const std::string& slug, const MapEnvironment& env) : DomainMap(bounds_of(slug), env) {}
    // A free box [west, east, south, north], on HRRR's cone or another
    // projection, with the basemap of a detail.
    DomainMap(const std::array<double, 4>& b, const MapEnvironment& env,
              const pm::ProjectionSpec& projection = pm::ProjectionSpec::LambertConformal{38.5, 38.5, -97.5},
              pm::BasemapDetail detail = pm::BasemapDetail::Conus)
        : env_(env), catalog_(vr::features::BasemapLocator(env_, vr::features::build_source_root())) {
        // A regular grid a little wider than the box.
        constexpr std::size_t kNx = 60, kNy = 40;
        for (std::size_t j = 0; j < kNy; ++j) {
            for (std::size_t i = 0; i < kNx; ++i) {
                lons_.push_back(float(b[0] - 0.5 + (b[1] - b[0] + 1.0) * double(i) / (kNx - 1)));
                lats_.push_back(float(b[2] - 0.5 + (b[3] - b[2] + 1.0) * double(j) / (kNy - 1)));
            }
        }
        auto grid = vr::request::LatLonGrid::make(kNx, kNy, lats_, lons_).value();
        auto field = vr::request::Field2D::make("Lakes", "", std::move(grid), std::vector<float>(kNx * kNy, 1013.0f));
        request_ = vr::request::MapRenderRequest::contour_only(std::move(field.value()));
        request_->visual_mode = vr::presentation::ProductVisualMode::FilledMeteorology;
        request_->width = 900;
        request_->height = 700;
        options_.projection = projection;
        options_.crop_bounds = pm::GeographicBounds{b[0], b[1], b[2], b[3]};
        options_.target_aspect = vr::render::map_frame_aspect_ratio_for_mode_with_chrome_scale(
            request_->visual_mode, request_->width, request_->height, request_->colorbar, true, request_->chrome_scale,
            env_);
        options_.detail = detail;
        options_.style = pm::BasemapStyle::Filled;
        auto map = pm::build_projected_map_with_options(lats_, lons_, options_, catalog_, env_);
        EXPECT_TRUE(map.has_value()) << map.error().message();
        extent_ = {map->x_min, map->x_max, map->y_min, map->y_max};
        vr::request::apply_projected_map(*request_, *map);
        auto image = vr::OrdaneRenderer(env_).render_image(*request_);
        EXPECT_TRUE(image.has_value());
        image_ = std::move(*image);
        presentation_ = RenderPresentation::for_mode_with_style(request_->visual_mode,
                                                                vr::presentation::StaticPlotStyle::from_env(env_));
        layout_ = vr::render::compute_layout(request_->width, request_->height, request_->colorbar, true,
                                             presentation_, request_->chrome_scale);
    }

    // The canvas pixel (column, row) of a place.
    [[nodiscard]] std::pair<std::int64_t, std::int64_t> pixel(double lat, double lon) const {
        const auto projector = pm::resolved_projector(lats_, lons_, options_).value();
        const auto [x, y] = projector.project(lat, lon);
        const auto p = vr::render::FramePixels(extent_, layout_.map_width, layout_.map_height).at(x, y);
        return {std::llround(p.first) + layout_.map_x, std::llround(p.second) + layout_.map_y};
    }

    [[nodiscard]] Rgba at(std::int64_t column, std::int64_t row) const {
        EXPECT_TRUE(column >= 0 && row >= 0 && column < std::int64_t(image_.width()) &&
                    row < std::int64_t(image_.height()));
        return image_.pixel(std::uint32_t(column), std::uint32_t(row));
    }
    [[nodiscard]] Rgba at(double lat, double lon) const {
        const auto [c, r] = pixel(lat, lon);
        return at(c, r);
    }

    // The lake fill, and what land shows in this look: its fill, or the
    // frame's colour where the style leaves land unfilled.
    [[nodiscard]] Rgba lake() const { return *presentation_.polygon_style(vr::presentation::kPolygonLakes, {}); }
    [[nodiscard]] Rgba land() const {
        return presentation_.polygon_style(vr::presentation::kPolygonLand, {}).value_or(presentation_.frame_background);
    }

private:
    static std::array<double, 4> bounds_of(const std::string& slug) {
        const auto asset = vorlant_products::named_geometry::find_built_in_named_geometry(slug);
        EXPECT_TRUE(asset.has_value()) << slug;
        return asset ? *asset->geometry.bounds() : std::array<double, 4>{};
    }

    const MapEnvironment& env_;
    vr::features::BasemapCatalog catalog_;
    std::vector<float> lats_, lons_;
    std::optional<vr::request::MapRenderRequest> request_;
    pm::ProjectedMapOptions options_;
    std::array<double, 4> extent_{};
    vr::RgbaImage image_;
    RenderPresentation presentation_;
    vr::render::RenderLayout layout_;
};

std::string text(Rgba c) {
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ", " +
           std::to_string(c.a) + ")";
}

}  // namespace

TEST(BasemapLakes, GreatLakesAndLakeMichiganAreFilledLakesOnTheirDomains) {
    // No VORLANT_PLOT_STYLE (the default style) and no cartopy folder.
    const MapEnvironment env{{"HOME", "/nonexistent"}};
    struct Case {
        const char* slug;
        const char* place;
        double lat, lon;
        bool lake;
    };
    // Points well inside each water body and clear of the US-Canada border
    // that runs through four of the lakes; land points on both shores, and
    // Manitoulin Island, a hole in Lake Huron.
    const Case cases[] = {
        {"great_lakes", "Lake Superior", 47.3, -88.6, true},
        {"great_lakes", "Lake Michigan", 43.6, -87.0, true},
        {"great_lakes", "Lake Huron", 44.7, -82.85, true},
        {"great_lakes", "Lake Erie", 41.9, -81.6, true},
        {"great_lakes", "Lake Ontario", 43.4, -77.6, true},
        {"great_lakes", "Manitoulin Island", 45.78, -82.2, false},
        {"great_lakes", "Lower Michigan", 43.0, -84.6, false},
        {"great_lakes", "Ontario between Huron and Erie", 43.2, -81.2, false},
        {"il_chicago", "Lake Michigan off Chicago", 41.95, -87.4, true},
        {"il_chicago", "Lake Michigan off Kenosha", 42.6, -87.2, true},
        {"il_chicago", "Chicago's western suburbs", 41.85, -88.2, false},
        {"il_chicago", "southern Wisconsin", 42.9, -88.8, false},
        {"il_chicago", "Michigan's south-west corner", 42.0, -86.2, false},
    };
    std::string last;
    std::optional<DomainMap> map;
    for (const Case& c : cases) {
        if (c.slug != last) {
            map.emplace(c.slug, env);
            last = c.slug;
        }
        const Rgba lake = map->lake();
        const Rgba land = map->land();
        ASSERT_NE(lake, land);
        const Rgba seen = map->at(c.lat, c.lon);
        EXPECT_EQ(seen, c.lake ? lake : land) << c.slug << ": " << c.place << " is " << text(seen);
    }
}

TEST(BasemapLakes, ShoresAreOutlinedAndTheWisconsinIllinoisLineStopsAtTheWater) {
    const MapEnvironment env{{"HOME", "/nonexistent"}};
    const DomainMap map("il_chicago", env);
    const Rgba lake = map.lake();
    const Rgba land = map.land();

    // Along 41.9 N from the suburbs out over the lake: land, then the shore
    // line (neither fill), then lake.
    const auto [west, row] = map.pixel(41.9, -87.95);
    const auto [east, row_east] = map.pixel(41.9, -87.35);
    std::vector<Rgba> walk;
    for (std::int64_t c = west; c <= east; ++c) {
        walk.push_back(map.at(c, row + (row_east - row) * (c - west) / (east - west)));
    }
    ASSERT_EQ(walk.front(), land);
    ASSERT_EQ(walk.back(), lake);
    const auto first_lake = std::find(walk.begin(), walk.end(), lake);
    EXPECT_TRUE(std::any_of(walk.begin(), first_lake, [&](Rgba c) { return c != land && c != lake; }))
        << "no shore line between land and lake";

    // The state line (42.49 N) is drawn on land: some pixel within two rows
    // of it is neither fill; over the water every pixel of its latitude is
    // the lake's.
    const auto line_at = [&](double lon) {
        const auto [c, r] = map.pixel(42.4925, lon);
        for (std::int64_t dr = -2; dr <= 2; ++dr) {
            if (map.at(c, r + dr) != land && map.at(c, r + dr) != lake) return true;
        }
        return false;
    };
    for (double lon : {-89.5, -88.9, -88.3}) EXPECT_TRUE(line_at(lon)) << lon;
    for (double lon = -87.7; lon <= -86.9; lon += 0.05) {
        const auto [c, r] = map.pixel(42.4925, lon);
        for (std::int64_t dr = -2; dr <= 2; ++dr) {
            EXPECT_EQ(map.at(c, r + dr), lake) << "at " << lon << " row " << dr << ": " << text(map.at(c, r + dr));
        }
    }
}

TEST(BasemapLakes, FillsReachTheFrameBeyondTheBox) {
    // The frame is wider than the box (a Lambert frame holds the box's
    // curved outline, grown to the canvas's aspect), and the lines run on to
    // its edges; the fills kept only rings with a point inside the box, so
    // lakes beside it were drawn as outlines on land, a box inside a lake
    // was land, and a box that no coast crosses had no land fill at all.
    const MapEnvironment plain{{"HOME", "/nonexistent"}};
    const MapEnvironment atlas{{"HOME", "/nonexistent"}, {"VORLANT_PLOT_STYLE", "clean_atlas"}};
    struct Case {
        const char* what;
        std::variant<std::string, std::array<double, 4>> box;
        const MapEnvironment* env;
        double lat, lon;
        bool lake;
    };
    const Case cases[] = {
        {"Lake Winnebago beside the il_chicago box", std::string("il_chicago"), &plain, 44.01, -88.42, true},
        {"Great Salt Lake beside the california box", std::string("california"), &plain, 41.19, -112.59, true},
        {"Lake Nipigon beside the midwest box", std::string("midwest"), &plain, 49.83, -88.36, true},
        {"a box inside Lake Michigan", std::array<double, 4>{-87.2, -86.8, 43.3, 43.6}, &plain, 43.45, -87.0, true},
        {"Chicago's suburbs, filled land", std::string("il_chicago"), &atlas, 41.85, -88.2, false},
        {"a box inside Kansas, filled land", std::array<double, 4>{-99.0, -98.0, 38.0, 39.0}, &atlas, 38.5, -98.5,
         false},
    };
    for (const Case& c : cases) {
        const DomainMap map = std::visit([&](const auto& b) { return DomainMap(b, *c.env); }, c.box);
        const Rgba want = c.lake ? map.lake() : map.land();
        const Rgba seen = map.at(c.lat, c.lon);
        EXPECT_EQ(seen, want) << c.what << " is " << text(seen) << ", not " << text(want);
    }
}

TEST(BasemapLakes, EveryProjectionFillsTheLakesItsFrameShows) {
    // Boxes round and inside lakes on the planes a cropped map takes: the
    // boxes inside a lake hold none of its vertices, so its fill comes from
    // the frame's reach, which depends on the projection's central meridian
    // (none on the polar plane). Islands are holes in their lake.
    const MapEnvironment env{{"HOME", "/nonexistent"}};
    using Spec = pm::ProjectionSpec;
    struct Case {
        const char* what;
        std::array<double, 4> box;
        Spec projection;
        pm::BasemapDetail detail;
        double lat, lon;
        bool lake;
    };
    const Spec lambert = Spec::LambertConformal{38.5, 38.5, -97.5};
    const Spec alaska = Spec::PolarStereographic{false, 60.0, -150.0};
    const Spec ladoga = Spec::PolarStereographic{false, 60.0, 30.0};
    const Spec victoria = Spec::Mercator{0.0, 33.0};
    const Spec titicaca = Spec::Mercator{-15.0, -69.5};
    const Spec plate = Spec::Geographic{};
    const auto conus = pm::BasemapDetail::Conus;
    const Case cases[] = {
        {"Iliamna Lake on an Alaska map", {-170, -130, 55, 72}, alaska, conus, 59.75, -154.5, true},
        {"a box inside Lake Ladoga", {31.0, 31.6, 60.8, 61.2}, ladoga, conus, 61.0, 31.3, true},
        {"Lake Victoria", {31, 35, -3.5, 1}, victoria, conus, -0.5, 32.8, true},
        {"Ukerewe Island in Lake Victoria", {31, 35, -3.5, 1}, victoria, conus, -2.05, 33.0, false},
        {"Lake Victoria, broad basemap", {31, 35, -3.5, 1}, victoria, pm::BasemapDetail::Broad, -0.5, 32.8, true},
        {"a box inside Lake Victoria", {32.9, 33.3, -1.6, -1.2}, victoria, conus, -1.4, 33.1, true},
        {"a box inside Lake Titicaca", {-69.6, -69.3, -15.9, -15.7}, titicaca, conus, -15.8, -69.45, true},
        {"a box inside Lake Baikal", {107.9, 108.2, 53.4, 53.6}, plate, conus, 53.5, 108.05, true},
        {"Great Salt Lake", {-114, -111, 40, 42}, plate, conus, 41.1, -112.5, true},
        {"Lake Superior in a box round Isle Royale", {-89.3, -88.4, 47.8, 48.2}, lambert, conus, 47.85, -89.25, true},
        {"Isle Royale", {-89.3, -88.4, 47.8, 48.2}, lambert, conus, 48.0, -88.9, false},
    };
    for (const Case& c : cases) {
        const DomainMap map(c.box, env, c.projection, c.detail);
        const Rgba want = c.lake ? map.lake() : map.land();
        const Rgba seen = map.at(c.lat, c.lon);
        EXPECT_EQ(seen, want) << c.what << " is " << text(seen) << ", not " << text(want);
    }
}
