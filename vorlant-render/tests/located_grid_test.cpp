// A base field on a located grid (each pixel taken back to its place on the
// grid) against the same field drawn forward from every grid point's
// projected position, and the layers such a request cannot carry.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include "../src/located_turns.hpp"
#include "render_test_support.hpp"
#include "vorlant_render/image_pass.hpp"
#include "vorlant_render/renderer.hpp"

namespace {

using namespace vorlant_render;
using request::MapRenderRequest;

// The half-degree latitude/longitude grid of test_support::projected_request,
// located by its own arithmetic. On a Lambert map its parallels bend by far
// less than a thousandth of a cell within a cell.
//
// Bent, its rows' latitudes grow faster northwards and its columns' longitudes
// shift with the square of the row: the places between lattice pixels stray
// from their bilinear mix, which the located fill must cover with the
// lattice's interpolation error.
class HalfDegreeGrid final : public request::LocatedGrid {
public:
    HalfDegreeGrid(std::size_t nx, std::size_t ny, bool colored, bool bent = false)
        : nx_(nx), ny_(ny), colored_(colored), bent_(bent) {}
    [[nodiscard]] std::size_t nx() const noexcept override { return nx_; }
    [[nodiscard]] std::size_t ny() const noexcept override { return ny_; }
    [[nodiscard]] std::optional<request::GridLocation> locate(double lat, double lon) const noexcept override {
        if (!bent_) return request::GridLocation{(lon + 100.0) / 0.5, (lat - 30.0) / 0.5, 0.002};
        // The row solves lat = 30 + 0.5·row + kBendLat·row², then the column
        // lon = -100 + 0.5·column + kBendLon·(row − 40)².
        const double row = (-0.5 + std::sqrt(0.25 + 4.0 * kBendLat * (lat - 30.0))) / (2.0 * kBendLat);
        const double column = (lon + 100.0 - kBendLon * (row - 40.0) * (row - 40.0)) / 0.5;
        // The straight cells of the forward drawing stray from the bent
        // ones by an eighth of the second differences within a cell.
        return request::GridLocation{column, row, 0.004};
    }
    [[nodiscard]] std::optional<std::pair<float, float>> point(std::size_t column,
                                                               std::size_t row) const noexcept override {
        if (!bent_) return std::pair{30.0f + 0.5f * static_cast<float>(row), -100.0f + 0.5f * static_cast<float>(column)};
        const double r = double(row), c = double(column);
        return std::pair{static_cast<float>(30.0 + 0.5 * r + kBendLat * r * r),
                         static_cast<float>(-100.0 + 0.5 * c + kBendLon * (r - 40.0) * (r - 40.0))};
    }
    [[nodiscard]] bool colored() const noexcept override { return colored_; }
    [[nodiscard]] color::Rgba color(std::size_t column, std::size_t row) const noexcept override {
        // Opaque bands with a transparent hole in the middle.
        if (column > nx_ / 3 && column < nx_ / 2 && row > ny_ / 3 && row < ny_ / 2) return {};
        return {static_cast<std::uint8_t>(column * 7), static_cast<std::uint8_t>(row * 11), 90, 255};
    }

private:
    static constexpr double kBendLat = 0.0015, kBendLon = 0.003;
    std::size_t nx_, ny_;
    bool colored_;
    bool bent_;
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
MapRenderRequest forward_map(bool colored, Frame frame = Frame::BorderCrosses, bool bent = false) {
    MapRenderRequest r = test_support::projected_request(kNx, kNy);
    if (bent) {
        const HalfDegreeGrid grid(kNx, kNy, false, true);
        for (std::size_t k = 0; k < kNx * kNy; ++k) {
            std::tie(r.field.grid.lat[k], r.field.grid.lon[k]) = *grid.point(k % kNx, k / kNx);
        }
    }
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
        const HalfDegreeGrid grid(kNx, kNy, true, bent);
        std::vector<color::Rgba> colors(kNx * kNy);
        for (std::size_t k = 0; k < colors.size(); ++k) colors[k] = grid.color(k % kNx, k / kNx);
        r.set_rgba_grid(request::RgbaGridField::make(r.field.grid, std::move(colors)).value());
    }
    return r;
}

// The same map with the grid located: no coordinates in the request.
MapRenderRequest located_map(bool colored, Frame frame = Frame::BorderCrosses, bool bent = false) {
    MapRenderRequest r = forward_map(false, frame, bent);
    r.field.grid.lat.clear();
    r.field.grid.lon.clear();
    r.projected_domain->x.clear();
    r.projected_domain->y.clear();
    r.located_grid = std::make_shared<const HalfDegreeGrid>(kNx, kNy, colored, bent);
    return r;
}

TEST(LocatedGrid, DrawsWhatTheForwardDrawingDraws) {
    // Before, the located drawing left out the cells across the frame's
    // edge: pixels along it stayed empty where the forward map is filled.
    for (const bool bent : {false, true})
    for (const Frame frame : {Frame::BorderCrosses, Frame::InsideOneCell})
    for (const bool colored : {false, true}) {
        for (const std::uint32_t supersample : {1u, 2u}) {
            MapRenderRequest forward = forward_map(colored, frame, bent);
            MapRenderRequest located = located_map(colored, frame, bent);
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
            EXPECT_EQ(differ, 0u) << "bent " << bent << ", frame " << int(frame) << ", colored " << colored
                                  << ", supersample " << supersample;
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

// The turn sum's sign from blocks settled by their corners against the sum
// over every sampled cell, on maps of a grid that turn one way, the other,
// both (a fold), not at all, jump (a projection's cut) or end at a limb.
TEST(LocatedGrid, TheTurnSumHasTheSignOfTheSumOverEveryWalkedCell) {
    using Place = std::optional<overlay::Point>;
    struct Case {
        const char* name;
        std::size_t nx, ny;
        std::uint32_t w, h;
        std::function<Place(double, double)> place;
        int want;          // the sign
        bool few_points;   // most blocks settled from their corners
    };
    const auto limb = [](double i, double j) -> Place {
        // A sphere seen from afar (the grid's disk) on a latitude/longitude
        // frame: the longitude's steps grow without bound at the limb.
        const double u = (i - 350.0) / 340.0, v = (j - 280.0) / 270.0;
        if (u * u + v * v >= 1.0) return std::nullopt;
        const double lon = std::atan2(u, std::sqrt(1.0 - u * u - v * v)), lat = std::asin(v);
        return overlay::Point{300.0 + 120.0 * lon, 150.0 - 120.0 * lat};
    };
    const Case cases[] = {
        {"turning one way", 700, 560, 200, 150,
         [](double i, double j) { return Place{{0.31 * i + 0.02 * j + 1e-5 * i * j - 15.0, 0.03 * i + 0.29 * j - 8e-6 * j * j - 10.0}}; },
         1, true},
        {"mirrored", 700, 560, 200, 150,
         [](double i, double j) { return Place{{214.0 - 0.31 * i - 0.02 * j, 0.03 * i + 0.29 * j - 10.0}}; }, -1, true},
        {"a small frame in the middle", 700, 560, 30, 20,
         [](double i, double j) { return Place{{0.3 * i - 90.0, 80.0 - 0.25 * j}}; }, -1, true},
        {"folded, the larger side on the frame turning on", 700, 560, 120, 120,
         [](double i, double j) { return Place{{20.0 + 0.3 * std::abs(i - 250.0), 0.2 * j}}; }, 1, false},
        {"folded, the larger side on the frame turning back", 700, 560, 120, 120,
         [](double i, double j) { return Place{{20.0 + 0.3 * std::abs(i - 460.0), 0.2 * j}}; }, -1, false},
        {"folded evenly: the sides cancel", 700, 560, 90, 120,
         [](double i, double j) { return Place{{20.0 + 0.3 * std::abs(i - 460.0), 0.2 * j}}; }, 0, false},
        {"flat: every cell on a line", 300, 200, 100, 100,
         [](double i, double j) { return Place{{0.25 * i + 0.25 * j, 0.125 * i + 0.125 * j}}; }, 0, false},
        {"a jump at a cut", 700, 560, 120, 150,
         [](double i, double j) { return Place{{0.3 * i - (i > 336.0 ? 100.0 : 0.0), 0.25 * j}}; }, 1, false},
        {"a limb across the frame", 700, 560, 420, 300, limb, -1, false},
    };
    for (const Case& c : cases) {
        const render::FramePixels frame({0.0, double(c.w - 1), 0.0, double(c.h - 1)}, c.w, c.h);
        std::atomic<std::size_t> calls{0};
        const auto pixel = [&](std::size_t i, std::size_t j, overlay::Point& at) {
            ++calls;
            at = {NAN, NAN};
            const Place p = c.place(double(i), double(j));
            return p && frame.locate(p->first, double(c.h - 1) - p->second, at);
        };
        std::int64_t want = 0;
        std::size_t every = 0;
        for (std::size_t j = 0; j + 1 < c.ny; ++j) {
            for (std::size_t i = 0; i + 1 < c.nx; i += render::kTurnSampleStride) {
                overlay::Point a, b, cc, d;
                every += 4;
                if (pixel(i, j, a) && pixel(i + 1, j, b) && pixel(i + 1, j + 1, cc) && pixel(i, j + 1, d)) {
                    want += render::cell_turn(a, b, cc, d);
                }
            }
        }
        ASSERT_EQ((want > 0) - (want < 0), c.want) << c.name << ": the case's own sum " << want;
        calls = 0;
        const std::int64_t got = render::located::walked_turn_sum(c.nx, c.ny, c.w, c.h, pixel);
        EXPECT_EQ((got > 0) - (got < 0), c.want) << c.name << ": " << got << " against " << want;
        if (c.few_points) {
            EXPECT_LT(calls.load() * 4, every) << c.name;
        }
    }
}

}  // namespace
