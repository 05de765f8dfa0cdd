#include "grid_order.hpp"

#include <algorithm>
#include <numeric>

#include "tarnwell/grib2/grid.hpp"
#include "vorlant_io/extract.hpp"

namespace vorlant_products::gridded::detail {

namespace {

// The GRIB2 decoder unpacks no grid larger than this; larger grids get no
// order (their messages fail to unpack anyway).
constexpr std::uint64_t kMaxPoints = 100'000'000;

}  // namespace

GridOrder::GridOrder(const GridDefinition& grid, bool coordinates) {
    nx_ = grid.nx;
    ny_ = grid.ny;
    const std::uint64_t points = std::uint64_t{grid.nx} * grid.ny;
    if (points == 0 || points > kMaxPoints) return;
    points_ = static_cast<std::size_t>(points);

    const bool rows_may_rotate = !grid.is_reduced && (grid.template_number == 0 || grid.template_number == 40);
    const bool with_coordinates = coordinates || rows_may_rotate;
    std::vector<double> lat, lon;
    if (with_coordinates) {
        auto lists = tarnwell::grib2::grid::grid_latlon(grid);
        lat = std::move(lists.latitudes);
        lon = std::move(lists.longitudes);
        if (lat.size() != points_ || lon.size() != points_) {
            // A grid the decoder cannot place: values stay in storage order,
            // and the coordinates (wrapped only) are what the decoder gave.
            for (double& l : lon) l = l > 180.0 ? l - 360.0 : l;
            lat_ = std::move(lat);
            lon_ = std::move(lon);
            return;
        }
    } else {
        // Only the scanning flags decide a projected grid's order, when the
        // decoder can place the grid at all (as the coordinates would say).
        constexpr std::uint16_t kPlaceable[] = {1, 10, 20, 30, 90};
        if (std::find(std::begin(kPlaceable), std::end(kPlaceable), grid.template_number) == std::end(kPlaceable)) {
            return;
        }
        lat.assign(points_, 0.0);
        lon.assign(points_, 0.0);
    }
    std::vector<double> index(points_);
    std::iota(index.begin(), index.end(), 0.0);
    vorlant_io::normalize_grid_rows(grid, index, lat, lon);
    if (with_coordinates) {
        lat_ = std::move(lat);
        lon_ = std::move(lon);
    }

    rows_.resize(ny_);
    bool any_general = false;
    for (std::size_t y = 0; y < ny_; ++y) {
        const double* row = index.data() + y * nx_;
        // A plain row is one stored row read from some column on, wrapping
        // round: every step is +1 except at most one step back by nx - 1.
        const auto first = static_cast<std::size_t>(row[0]);
        const std::size_t start = first - first % nx_;
        const std::size_t rotate = first % nx_;
        bool plain = true;
        for (std::size_t x = 0; x < nx_ && plain; ++x) {
            plain = static_cast<std::size_t>(row[x]) == start + (rotate + x) % nx_;
        }
        rows_[y] = Row{start, rotate, plain};
        any_general |= !plain;
        identity_ = identity_ && plain && start == y * nx_ && rotate == 0;
    }
    if (any_general) source_.assign(index.begin(), index.end());
}

void GridOrder::apply(std::vector<double>& values) const {
    if (identity_ || values.size() != points_ || points_ == 0) return;
    std::vector<double> out;
    gather(values, GridWindow{0, nx_, 0, ny_}, out, Same{});
    values = std::move(out);
}

const GridOrder& GridOrders::of(const GridDefinition& grid, bool coordinates) {
    for (const Entry& e : entries_) {
        if ((e.coordinates || !coordinates) && e.grid == grid) return *e.order;
    }
    entries_.push_back(Entry{grid, coordinates, std::make_unique<GridOrder>(grid, coordinates)});
    return *entries_.back().order;
}

}  // namespace vorlant_products::gridded::detail
