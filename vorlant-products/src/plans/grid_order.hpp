#pragma once
// The row order of decoded grids, worked out once per grid and applied to
// every message on that grid. The order itself is vorlant-io's one
// normaliser (normalize_grid_rows): it is run once on the point indices of
// the grid, together with the coordinates, and the indices it returns say
// where each value of a message comes from.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tarnwell/grib2/parser.hpp"
#include "vorlant_base/memory.hpp"
#include "vorlant_products/plans/crop.hpp"

namespace vorlant_products::gridded::detail {

using tarnwell::grib2::parser::GridDefinition;

// The conversion that keeps values as they are; copies with it are plain
// memory copies.
struct Same {
    double operator()(double x) const noexcept { return x; }
};

// A pointer walked through `op`, as a random-access iterator so that
// std::vector::insert appends a whole run in one pass without filling it
// first.
template <class Op>
class MappedPointer {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = const double*;
    using reference = double;

    MappedPointer(const double* at, const Op* op) : at_(at), op_(op) {}
    double operator*() const { return (*op_)(*at_); }
    double operator[](difference_type n) const { return (*op_)(at_[n]); }
    MappedPointer& operator++() { ++at_; return *this; }
    MappedPointer operator++(int) { MappedPointer old = *this; ++at_; return old; }
    MappedPointer& operator--() { --at_; return *this; }
    MappedPointer operator--(int) { MappedPointer old = *this; --at_; return old; }
    MappedPointer& operator+=(difference_type n) { at_ += n; return *this; }
    MappedPointer& operator-=(difference_type n) { at_ -= n; return *this; }
    friend MappedPointer operator+(MappedPointer it, difference_type n) { return it += n; }
    friend MappedPointer operator+(difference_type n, MappedPointer it) { return it += n; }
    friend MappedPointer operator-(MappedPointer it, difference_type n) { return it -= n; }
    friend difference_type operator-(const MappedPointer& a, const MappedPointer& b) { return a.at_ - b.at_; }
    friend bool operator==(const MappedPointer& a, const MappedPointer& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const MappedPointer& a, const MappedPointer& b) { return a.at_ <=> b.at_; }

private:
    const double* at_;
    const Op* op_;
};

class GridOrder {
public:
    // With `coordinates`, also the normalised latitudes and longitudes. The
    // order of a projected grid does not depend on them; without
    // `coordinates` they are computed only for the grids whose rows may be
    // rotated (latitude/longitude templates 0 and 40).
    GridOrder(const GridDefinition& grid, bool coordinates);

    [[nodiscard]] std::size_t nx() const noexcept { return nx_; }
    [[nodiscard]] std::size_t ny() const noexcept { return ny_; }
    [[nodiscard]] std::size_t points() const noexcept { return points_; }
    // Normalised coordinates (empty when not asked for, or when the decoder
    // cannot place this grid).
    [[nodiscard]] const std::vector<double>& lat() const noexcept { return lat_; }
    [[nodiscard]] const std::vector<double>& lon() const noexcept { return lon_; }

    // Values in storage order put into the normalised order, in place. A
    // list without exactly nx * ny values stays in storage order.
    void apply(std::vector<double>& values) const;

    // The normalised values of rows y0..y1-1, columns x0..x1-1, each passed
    // through `op`, from `raw` in storage order with nx * ny values: written
    // from `out` on (returns the end), or appended to a vector.
    template <class Op>
    double* gather_to(std::span<const double> raw, const GridWindow& window, double* out, Op op) const;
    template <class Op>
    void gather(std::span<const double> raw, const GridWindow& window, std::vector<double>& out, Op op) const;

private:
    struct Row {
        std::size_t start = 0;   // storage index of output column 0's source run
        std::size_t rotate = 0;  // output column j comes from column (j + rotate) % nx of that run
        bool plain = true;       // false: the row needs `source_`
    };

    std::size_t nx_ = 0, ny_ = 0, points_ = 0;
    bool identity_ = true;
    std::vector<Row> rows_;
    std::vector<std::size_t> source_;  // storage index of every output point (empty when every row is plain)
    std::vector<double> lat_, lon_;
};

template <class Op>
double* GridOrder::gather_to(std::span<const double> raw, const GridWindow& w, double* out, Op op) const {
    const auto copy = [&](const double* from, std::size_t n) {
        if constexpr (std::is_same_v<Op, Same>) {
            std::copy_n(from, n, out);
        } else {
            for (std::size_t i = 0; i < n; ++i) out[i] = op(from[i]);
        }
        out += n;
    };
    for (std::size_t y = w.y0; y < w.y1; ++y) {
        const Row row = identity_ ? Row{y * nx_, 0, true} : rows_[y];
        if (!row.plain) {
            for (std::size_t x = w.x0; x < w.x1; ++x) *out++ = op(raw[source_[y * nx_ + x]]);
            continue;
        }
        const double* base = raw.data() + row.start;
        // Output columns x0..x1-1 come from (x + rotate) mod nx: at most two runs.
        const std::size_t first = w.x0 + row.rotate;
        if (first >= nx_) {
            copy(base + first - nx_, w.x1 - w.x0);
        } else {
            const std::size_t run = std::min(w.x1 - w.x0, nx_ - first);
            copy(base + first, run);
            copy(base, w.x1 - w.x0 - run);
        }
    }
    return out;
}

template <class Op>
void GridOrder::gather(std::span<const double> raw, const GridWindow& w, std::vector<double>& out, Op op) const {
    vorlant_base::reserve_large(out, w.width() * w.height());
    // Run by run, so that each element is written once (growing the vector
    // by resize would write it twice).
    const auto copy = [&](const double* from, std::size_t n) {
        if constexpr (std::is_same_v<Op, Same>) {
            out.insert(out.end(), from, from + n);
        } else {
            out.insert(out.end(), MappedPointer<Op>(from, &op), MappedPointer<Op>(from + n, &op));
        }
    };
    for (std::size_t y = w.y0; y < w.y1; ++y) {
        const Row row = identity_ ? Row{y * nx_, 0, true} : rows_[y];
        if (!row.plain) {
            for (std::size_t x = w.x0; x < w.x1; ++x) out.push_back(op(raw[source_[y * nx_ + x]]));
            continue;
        }
        const double* base = raw.data() + row.start;
        const std::size_t first = w.x0 + row.rotate;
        if (first >= nx_) {
            copy(base + first - nx_, w.x1 - w.x0);
        } else {
            const std::size_t run = std::min(w.x1 - w.x0, nx_ - first);
            copy(base + first, run);
            copy(base, w.x1 - w.x0 - run);
        }
    }
}

// The orders of the grids met in one decode, built on first use. Not
// thread-safe: build every order a parallel step needs before it starts.
class GridOrders {
public:
    const GridOrder& of(const GridDefinition& grid, bool coordinates = false);

private:
    struct Entry {
        GridDefinition grid;
        bool coordinates = false;
        std::unique_ptr<GridOrder> order;
    };
    std::vector<Entry> entries_;
};

}  // namespace vorlant_products::gridded::detail
