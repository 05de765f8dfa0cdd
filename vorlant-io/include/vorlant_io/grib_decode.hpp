#pragma once
// GRIB2 messages decoded into the one row order of this system's grids: the
// first row northernmost, rows in ascending i, full-circle rows of
// latitude/longitude grids from their westernmost point (normalize_grid_rows
// below says it in full). The order is worked out once per grid, by running
// that normaliser on the point indices, and applied to every message on the
// grid, whole or cut to a window of the normalised grid. The field loader's
// GRIB2 source (field_loader.hpp) unpacks every field through here; with
// the order come the scanning modes it cannot lay out, the projection of
// the grid a field came from, and the grids a run's hours share
// (RunDecoding).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "tarnwell/error.hpp"
#include "tarnwell/grib2/parser.hpp"
#include "tarnwell/grib2/unpack.hpp"
#include "vorlant_base/memory.hpp"
#include "vorlant_base/read_iterator.hpp"
#include "vorlant_base/result.hpp"
#include "vorlant_core/grid.hpp"

namespace vorlant_io {

using tarnwell::grib2::parser::Grib2Message;
using tarnwell::grib2::parser::GridDefinition;
using vorlant_core::FieldSelector;
using vorlant_core::SelectedField2D;

// A half-open rectangle of grid indices: columns x0 <= x < x1, rows
// y0 <= y < y1 of the normalised grid.
struct GridWindow {
    std::size_t x0 = 0;
    std::size_t x1 = 0;
    std::size_t y0 = 0;
    std::size_t y1 = 0;

    [[nodiscard]] std::size_t width() const noexcept { return x1 - x0; }
    [[nodiscard]] std::size_t height() const noexcept { return y1 - y0; }
    friend bool operator==(const GridWindow&, const GridWindow&) = default;
};

// The values of rows y0..y1-1, columns x0..x1-1 of a row-major list with
// rows of `nx` values (whole rows only). A window reaching past the list is
// cut where the list ends, never read beyond it.
template <class T>
[[nodiscard]] std::vector<T> cut_rows(std::span<const T> values, std::size_t nx, const GridWindow& w) {
    std::vector<T> out;
    if (nx == 0 || w.x0 >= std::min(w.x1, nx)) return out;
    const std::size_t x1 = std::min(w.x1, nx);
    const std::size_t rows = values.size() / nx;
    const std::size_t y1 = std::min(w.y1, rows);
    if (w.y0 >= y1) return out;
    out.reserve((x1 - w.x0) * (y1 - w.y0));
    for (std::size_t y = w.y0; y < y1; ++y) {
        const T* row = values.data() + y * nx;
        out.insert(out.end(), row + w.x0, row + x1);
    }
    return out;
}



// The conversion that keeps values as they are; copies with it are plain
// memory copies.
struct Same {
    double operator()(double x) const noexcept { return x; }
};

// The values of a run of doubles passed through `op`, for
// vorlant_base::ReadIterator: std::vector::insert appends a whole run in one
// pass without filling it first.
template <class Op>
struct MappedRead {
    using source_type = double;
    using value_type = double;
    static constexpr std::size_t kStep = 1;
    const Op* op = nullptr;
    double operator()(const double* at) const { return (*op)(*at); }
};

class GridOrder {
public:
    // With `coordinates`, also the normalised latitudes and longitudes. The
    // order of a projected grid does not depend on them; without
    // `coordinates` they are computed only for the grids whose rows may be
    // rotated (latitude/longitude templates 0 and 40).
    GridOrder(const GridDefinition& grid, bool coordinates);
    // The order of a grid whose normalised rows are its stored rows, in
    // reverse when `flipped` (rows stored south to north), each read from
    // its first point: what the normaliser gives a projected grid scanned
    // row by row in +i, worked out without it.
    [[nodiscard]] static GridOrder whole_rows(std::size_t nx, std::size_t ny, bool flipped);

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
    template <class Op, class T>
    void gather(std::span<const double> raw, const GridWindow& window, std::vector<T>& out, Op op) const;

private:
    GridOrder() = default;

    // The window's values in output order, as runs of storage: `run(from, n)`
    // for n consecutive stored values, `one(v)` for a value of a row that
    // needs `source_`.
    template <class Run, class One>
    void walk(std::span<const double> raw, const GridWindow& w, Run run, One one) const;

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

template <class Run, class One>
void GridOrder::walk(std::span<const double> raw, const GridWindow& w, Run run, One one) const {
    for (std::size_t y = w.y0; y < w.y1; ++y) {
        const Row row = identity_ ? Row{y * nx_, 0, true} : rows_[y];
        if (!row.plain) {
            for (std::size_t x = w.x0; x < w.x1; ++x) one(raw[source_[y * nx_ + x]]);
            continue;
        }
        const double* base = raw.data() + row.start;
        // Output columns x0..x1-1 come from (x + rotate) mod nx: at most two runs.
        const std::size_t first = w.x0 + row.rotate;
        if (first >= nx_) {
            run(base + first - nx_, w.x1 - w.x0);
        } else {
            const std::size_t n = std::min(w.x1 - w.x0, nx_ - first);
            run(base + first, n);
            run(base, w.x1 - w.x0 - n);
        }
    }
}

template <class Op>
double* GridOrder::gather_to(std::span<const double> raw, const GridWindow& w, double* out, Op op) const {
    walk(
        raw, w,
        [&](const double* from, std::size_t n) {
            if constexpr (std::is_same_v<Op, Same>) {
                std::copy_n(from, n, out);
            } else {
                for (std::size_t i = 0; i < n; ++i) out[i] = op(from[i]);
            }
            out += n;
        },
        [&](double v) { *out++ = op(v); });
    return out;
}

template <class Op, class T>
void GridOrder::gather(std::span<const double> raw, const GridWindow& w, std::vector<T>& out, Op op) const {
    vorlant_base::reserve_large(out, w.width() * w.height());
    // Run by run, so that each element is written once (growing the vector
    // by resize would write it twice).
    walk(
        raw, w,
        [&](const double* from, std::size_t n) {
            if constexpr (std::is_same_v<Op, Same>) {
                out.insert(out.end(), from, from + n);
            } else {
                using It = vorlant_base::ReadIterator<MappedRead<Op>>;
                out.insert(out.end(), It(from, {&op}), It(from + n, {&op}));
            }
        },
        [&](double v) { out.push_back(op(v)); });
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


// Where a grid's points lie, as one number: nx, ny and every latitude and
// longitude in the normalised order, as 32-bit floats (two to a 64-bit word,
// folded in FNV-1a fashion a word at a time). Grids whose decoded points are
// equal have equal keys; a grid stored elsewhere, or the same shape over
// another area, has another. For the decodes that keep values without
// coordinates (the windowed hours) to show they lie where their map does.
[[nodiscard]] std::uint64_t grid_points_key(std::size_t nx, std::size_t ny, std::span<const float> lat,
                                            std::span<const float> lon) noexcept;
// The key of a message's grid from its normalised coordinates (remembered
// for the few grids met last; any thread); 0 for a grid whose points the
// decoder cannot place.
[[nodiscard]] std::uint64_t grid_points_key(const GridDefinition& grid);

// Whether two decoded grids lie on the same points: the same size and the
// same coordinates, bit for bit (the same lists at once when they are one).
// Fields are combined point by point only on grids that do.
[[nodiscard]] bool same_points(const vorlant_core::LatLonGrid& a, const vorlant_core::LatLonGrid& b) noexcept;

// A GRIB2 buffer parsed into its messages (large buffers message by message
// side by side on the data-parallel pool); the parser's error otherwise.
[[nodiscard]] vorlant_base::Result<std::vector<Grib2Message>, tarnwell::GribError> parse_grib2_messages(
    std::span<const std::uint8_t> bytes);
// How many GRIB2 buffers this process has parsed through parse_grib2_messages
// (the tests count that a cache hit parses none).
[[nodiscard]] std::uint64_t grib2_parse_count() noexcept;

// A message's values in storage order (the GRIB2 decoder's unpack, into
// `values`, whose storage is reused), or the decoder's error, or the refusal
// of a message whose points the one row order cannot lay out (offset points,
// unplaced_points). Every decode into the one row order
// unpacks through here.
[[nodiscard]] vorlant_base::Result<void, tarnwell::GribError> unpack_stored(const Grib2Message& message,
                                                                          std::vector<double>& values);

// The state of one decode: the orders of the grids met so far, and the
// window every field is cut to, when it has one. For one thread at a time.
struct GribDecoding {
    std::optional<GridWindow> window;
    GridOrders orders;
};

// A message unpacked into the normalised order (cut to the decode's
// window). Values that do not make nx * ny stay in storage order (and are
// cut as they are).
[[nodiscard]] vorlant_base::Result<std::vector<double>, tarnwell::GribError> unpack_normalized(
    const Grib2Message& message, GribDecoding& decoding);
// The same with the order of the message's grid built beforehand, for the
// steps that unpack messages side by side (any thread).
[[nodiscard]] vorlant_base::Result<std::vector<double>, tarnwell::GribError> unpack_normalized(
    const Grib2Message& message, const GridOrder& order, const std::optional<GridWindow>& window);

// A message unpacked as unpack_normalized does, each value passed through
// `op` and written from `out` on, for the decodes that fill one level of a
// volume in place: false, with nothing written, when the values do not make
// `points` of them. `order` is that of the message's grid (any thread).
template <class Op>
[[nodiscard]] vorlant_base::Result<bool, tarnwell::GribError> unpack_normalized_to(
    const Grib2Message& message, const GridOrder& order, const std::optional<GridWindow>& window,
    std::size_t points, double* out, Op op) {
    std::vector<double> raw;
    if (auto unpacked = unpack_stored(message, raw); !unpacked) return vorlant_base::fail(std::move(unpacked).error());
    if (raw.size() == order.points() && order.points() > 0) {
        const GridWindow w = window ? *window : GridWindow{0, order.nx(), 0, order.ny()};
        if (w.width() * w.height() != points) return false;
        order.gather_to(raw, w, out, op);
        return true;
    }
    // Not a whole grid: in storage order, cut as it is.
    const std::vector<double> cut =
        window ? cut_rows(std::span<const double>(raw), message.grid.nx, *window) : std::move(raw);
    if (cut.size() != points) return false;
    std::transform(cut.begin(), cut.end(), out, op);
    return true;
}

namespace detail {
struct RunAccess;
}

// What the loading of several files (the hours of one run) carries from
// file to file: the coordinates of the grid definitions met so far, shared
// by the fields of later files on the same grid, and storage to decode into.
// A caller passes one to each load (field_loader.hpp); each grid is then
// computed once, and value lists the caller gives back are filled again
// instead of fresh memory (on a large grid, touching fresh memory costs more
// than decoding). Keeps the few grids used last; for one thread at a time.
class RunDecoding {
public:
    RunDecoding();
    ~RunDecoding();
    RunDecoding(RunDecoding&&) noexcept;
    RunDecoding& operator=(RunDecoding&&) noexcept;

    // How many grids are kept.
    [[nodiscard]] std::size_t size() const noexcept;

    // A field's value list the caller is done with; a later field of the
    // same size is written into its storage. At most a few dozen are kept.
    void give_back(std::vector<float> values);
    // An empty list with room for `count` values: one given back when one is
    // large enough, else a fresh one. For callers reading values elsewhere.
    [[nodiscard]] std::vector<float> take_list(std::size_t count);

    struct Kept;

private:
    friend struct detail::RunAccess;
    std::unique_ptr<Kept> kept_;
};

// The one row order of decoded grids, applied in place to the three lists
// together (values, latitudes, longitudes in the storage order of the
// message), for every scanning mode of flag table 3.4 that a regular grid
// holds: points stored column after column (scanning flag 0x20) are laid out
// row after row, rows (or columns) stored the other way every other time
// (0x10) are turned back, rows that scan in -i (0x80) are reversed, rows
// stored south to north (0x40) are flipped so that the first row is
// northernmost; longitudes above 180 lose 360, and full-circle rows of
// latitude/longitude grids (templates 0 and 40) are rotated to start at
// their westernmost point. Rows of every other grid stay whole: a projected
// grid that crosses 180 degrees keeps its neighbours. Lists that do not hold
// nx * ny entries, and grids whose points are offset (offset_points), are
// left in storage order; every decode refuses the latter (unplaced_points).
void normalize_grid_rows(const tarnwell::grib2::parser::GridDefinition& grid, std::vector<double>& values,
                         std::vector<double>& latitudes, std::vector<double>& longitudes);

// Whether a scanning mode offsets points by half a step (flags 0x08 and
// 0x04: the points of odd or even rows, 0x02: along j), which no regular
// grid holds.
[[nodiscard]] constexpr bool offset_points(std::uint8_t scanning_mode) noexcept { return (scanning_mode & 0x0E) != 0; }

// Whether the one row order keeps a grid's stored rows whole, each from its
// first point, at most in reverse order (0x40): no row scanned in -i (0x80),
// none the other way (0x10), not column after column (0x20).
[[nodiscard]] constexpr bool keeps_stored_rows(std::uint8_t scanning_mode) noexcept {
    return (scanning_mode & 0xB0) == 0 && !offset_points(scanning_mode);
}

// Why a message's points cannot be laid out in the one row order, naming the
// scanning flags and the field: "scanning mode 0x08: points of odd rows
// offset by half a step (flag 0x08), which no regular grid holds, in
// Temperature (0/0/0) at ..."; nothing for every other message.
[[nodiscard]] std::optional<std::string> unplaced_points(const tarnwell::grib2::parser::Grib2Message& message);

// The projection of the grid a message came from, with whether its winds
// are grid-relative (flag table 3.3 bit 5).
[[nodiscard]] vorlant_core::NativeGridProjection native_projection(
    const tarnwell::grib2::parser::GridDefinition& grid);

}  // namespace vorlant_io
