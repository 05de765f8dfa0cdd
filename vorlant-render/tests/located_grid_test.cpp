// A base field on a located grid (each pixel taken back to its place on the
// grid) against the same field drawn forward from every grid point's
// projected position, and the layers such a request cannot carry.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>

#include "render_test_support.hpp"
#include "vorlant_render/renderer.hpp"

namespace {

using namespace vorlant_render;
using request::MapRenderRequest;

// The half-degree latitude/longitude grid of test_support::projected_request,
// located by its own arithmetic. On a Lambert map its parallels bend by far
// less than a thousandth of a cell within a cell.
class HalfDegreeGrid final : public request::LocatedGrid {
public:
    HalfDegreeGrid(std::size_t nx, std::size_t ny, bool colored) : nx_(nx), ny_(ny), colored_(colored) {}
    [[nodiscard]] std::size_t nx() const noexcept override { return nx_; }
    [[nodiscard]] std::size_t ny() const noexcept override { return ny_; }
    [[nodiscard]] std::optional<request::GridLocation> locate(double lat, double lon) const noexcept override {
        return request::GridLocation{(lon + 100.0) / 0.5, (lat - 30.0) / 0.5, 0.002};
    }
    [[nodiscard]] std::optional<std::pair<float, float>> point(std::size_t column,
                                                               std::size_t row) const noexcept override {
        return std::pair{30.0f + 0.5f * static_cast<float>(row), -100.0f + 0.5f * static_cast<float>(column)};
    }
    [[nodiscard]] bool colored() const noexcept override { return colored_; }
    [[nodiscard]] color::Rgba color(std::size_t column, std::size_t row) const noexcept override {
        // Opaque bands with a transparent hole in the middle.
        if (column > nx_ / 3 && column < nx_ / 2 && row > ny_ / 3 && row < ny_ / 2) return {};
        return {static_cast<std::uint8_t>(column * 7), static_cast<std::uint8_t>(row * 11), 90, 255};
    }

private:
    std::size_t nx_, ny_;
    bool colored_;
};

constexpr std::size_t kNx = 120, kNy = 80;

// Where the frame lies on the grid.
enum class Frame {
    // A little inside the grid on the left and beyond it on the right: the
    // grid's border crosses the map, and the cells across the frame's edge
    // are drawn after the others.
    BorderCrosses,
    // Inside one cell: no cell the walk draws tells which way the grid
    // turns, every corner lies outside the frame.
    InsideOneCell,
};

// The forward map on a Lambert frame (every point projected), with missing
// values in a few cells.
MapRenderRequest forward_map(bool colored, Frame frame = Frame::BorderCrosses) {
    MapRenderRequest r = test_support::projected_request(kNx, kNy);
    for (const std::size_t k : {std::size_t{1205}, std::size_t{4000}, std::size_t{4001}, std::size_t{7300}}) {
        r.field.values[k] = NAN;
    }
    const projection::ProjectionSpec lambert(projection::ProjectionSpec::LambertConformal{30.0, 60.0, -75.0});
    const auto projector = lambert.build_projector(45.0, std::nullopt, r.field.grid.lat, r.field.grid.lon).value();
    auto& d = *r.projected_domain;
    double xmin = INFINITY, xmax = -INFINITY, ymin = INFINITY, ymax = -INFINITY;
    for (std::size_t k = 0; k < d.x.size(); ++k) {
        std::tie(d.x[k], d.y[k]) = projector.project(r.field.grid.lat[k], r.field.grid.lon[k]);
        xmin = std::min(xmin, d.x[k]), xmax = std::max(xmax, d.x[k]);
        ymin = std::min(ymin, d.y[k]), ymax = std::max(ymax, d.y[k]);
    }
    d.extent = {xmin + 0.1 * (xmax - xmin), xmax + 0.05 * (xmax - xmin), ymin, ymax};
    if (frame == Frame::InsideOneCell) {
        const std::size_t k = 40 * kNx + 60;
        const double cx = 0.25 * (d.x[k] + d.x[k + 1] + d.x[k + 1 + kNx] + d.x[k + kNx]);
        const double cy = 0.25 * (d.y[k] + d.y[k + 1] + d.y[k + 1 + kNx] + d.y[k + kNx]);
        const double half = 0.1 * std::abs(d.x[k + 1] - d.x[k]);
        d.extent = {cx - half, cx + half, cy - half, cy + half};
    }
    d.projection = projector;
    if (colored) {
        const HalfDegreeGrid grid(kNx, kNy, true);
        std::vector<color::Rgba> colors(kNx * kNy);
        for (std::size_t k = 0; k < colors.size(); ++k) colors[k] = grid.color(k % kNx, k / kNx);
        r.set_rgba_grid(request::RgbaGridField::make(r.field.grid, std::move(colors)).value());
    }
    return r;
}

// The same map with the grid located: no coordinates in the request.
MapRenderRequest located_map(bool colored, Frame frame = Frame::BorderCrosses) {
    MapRenderRequest r = forward_map(false, frame);
    r.field.grid.lat.clear();
    r.field.grid.lon.clear();
    r.projected_domain->x.clear();
    r.projected_domain->y.clear();
    r.located_grid = std::make_shared<const HalfDegreeGrid>(kNx, kNy, colored);
    return r;
}

TEST(LocatedGrid, DrawsWhatTheForwardDrawingDraws) {
    // Before, the located drawing left out the cells across the frame's
    // edge: pixels along it stayed empty where the forward map is filled.
    for (const Frame frame : {Frame::BorderCrosses, Frame::InsideOneCell})
    for (const bool colored : {false, true}) {
        for (const std::uint32_t supersample : {1u, 2u}) {
            MapRenderRequest forward = forward_map(colored, frame);
            MapRenderRequest located = located_map(colored, frame);
            forward.supersample = located.supersample = supersample;
            const auto want = OrdaneRenderer().render_image(forward);
            const auto got = OrdaneRenderer().render_image(located);
            ASSERT_TRUE(want) << want.error().message();
            ASSERT_TRUE(got) << got.error().message();
            ASSERT_EQ(got->bytes().size(), want->bytes().size());
            std::size_t differ = 0;
            for (std::size_t i = 0; i < got->bytes().size(); i += 4) {
                differ += std::memcmp(&got->bytes()[i], &want->bytes()[i], 4) != 0;
            }
            EXPECT_EQ(differ, 0u) << "frame " << int(frame) << ", colored " << colored << ", supersample "
                                  << supersample;
        }
    }
}

// Layers that need every grid point's position cannot be drawn over a
// located grid; nor can a located grid of another size.
TEST(LocatedGrid, RefusesLayersThatNeedEveryPointsPosition) {
    using E = error::VorlantRenderError;
    const auto refused = [](const MapRenderRequest& r) {
        const auto image = OrdaneRenderer().render_image(r);
        return image ? std::string("drawn") : image.error().message();
    };
    const MapRenderRequest forward = forward_map(false);
    struct Case {
        const char* name;
        std::function<void(MapRenderRequest&)> change;
        E want;
    };
    const Case cases[] = {
        {"contours",
         [&](MapRenderRequest& r) {
             MapRenderRequest with = forward;
             ASSERT_TRUE(with.add_contour_field(with.field, {500, 1000}, {}));
             r.contours = with.contours;
         },
         E::OverlayGridMismatch{"contour"}},
        {"an RGBA grid", [&](MapRenderRequest& r) { r.rgba_grid = forward_map(true).rgba_grid; },
         E::OverlayGridMismatch{"rgba_grid"}},
        {"another size",
         [](MapRenderRequest& r) { r.located_grid = std::make_shared<const HalfDegreeGrid>(kNx - 1, kNy, false); },
         E::OverlayGridMismatch{"located_grid"}},
        {"no projection", [](MapRenderRequest& r) { r.projected_domain->projection.reset(); },
         E::InvalidProjectedGrid{}},
    };
    for (const Case& c : cases) {
        MapRenderRequest r = located_map(false);
        c.change(r);
        EXPECT_EQ(refused(r), c.want.message()) << c.name;
    }
}

}  // namespace
