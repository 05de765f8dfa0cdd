/*
 * Parses GRIB2 buffers into messages and unpacks their values in one common row order. A GridOrder
 * works that order out once per grid: it sends a list of point indices through normalize_grid_rows
 * and records where each output row is stored, so later messages of the grid only have their
 * values gathered. GridOrders caches these orders, and unpack_normalized uses one to reorder a
 * whole field or to cut a window from it. Apart from that, grid_points_key hashes a grid's shape
 * and normalized coordinates, so that grids storing the same points in different scanning orders
 * get the same key; a process-wide list under a mutex keeps recent keys.
 */
#include "vorlant_io/grib_decode.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <iterator>
#include <numeric>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "tarnwell/grib2/grid.hpp"
#include "tarnwell/grib2/limits.hpp"
#include "tarnwell/grib2/unpack.hpp"

namespace vorlant_io {


namespace {

// The GRIB2 decoder unpacks no grid larger than this; larger grids get no
// order (their messages fail to unpack anyway).
constexpr std::uint64_t kMaxPoints = tarnwell::grib2::kMaxDecodedGridPoints;

}  // namespace

GridOrder::GridOrder(const GridDefinition& grid, bool coordinates) {
    nx_ = grid.nx;
    ny_ = grid.ny;
    // Widened before the multiplication, so that the limit check below sees the product in 64
    // bits.
    const std::uint64_t points = std::uint64_t{grid.nx} * grid.ny;
    if (points == 0 || points > kMaxPoints) return;
    points_ = static_cast<std::size_t>(points);

    // These are the templates rows_span_full_circle accepts. Where their rows start depends on the
    // longitudes, so the coordinates are computed even when the caller did not ask for them.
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
        // Templates 0 and 40 get here only when the grid is reduced; like any template outside the
        // list they leave with the point count set but no rows.
        if (std::find(std::begin(kPlaceable), std::end(kPlaceable), grid.template_number) == std::end(kPlaceable)) {
            return;
        }
        // Placeholders: normalize_grid_rows reorders only when all three lists have the same size.
        // The zeros are never read as longitudes to rotate by, because these templates fail its
        // full-circle test first.
        lat.assign(points_, 0.0);
        lon.assign(points_, 0.0);
    }
    // Once normalized, index[i] is the storage position of the value that belongs at place i. A
    // grid of 3 by 2 points stored south to north gives 3 4 5 0 1 2.
    std::vector<double> index(points_);
    std::iota(index.begin(), index.end(), 0.0);
    normalize_grid_rows(grid, index, lat, lon);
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
        // With nx = 4, the row 6 7 4 5 gives start 4 and rotate 2, and each step matches, so it is
        // plain. The reversed row 7 6 5 4 gives rotate 3, expects 4 after 7 and is not.
        const std::size_t start = first - first % nx_;
        const std::size_t rotate = first % nx_;
        bool plain = true;
        for (std::size_t x = 0; x < nx_ && plain; ++x) {
            plain = static_cast<std::size_t>(row[x]) == start + (rotate + x) % nx_;
        }
        rows_[y] = Row{start, rotate, plain};
        any_general |= !plain;
        // Holds only while each row so far is its own stored row, unrotated; apply then returns
        // without copying.
        identity_ = identity_ && plain && start == y * nx_ && rotate == 0;
    }
    // One row that is not plain is enough to keep the full index list; otherwise start and rotate
    // describe every row and the memory is spared.
    if (any_general) source_.assign(index.begin(), index.end());
}

// An order made from a shape alone, with no coordinates. Flipped, output row y reads stored row ny
// - 1 - y: for nx = 4 and ny = 3 the starts are 8, 4, 0. Unflipped, rows_ stays empty, so
// identity_ has to be tested before rows_ is used.
GridOrder GridOrder::whole_rows(std::size_t nx, std::size_t ny, bool flipped) {
    GridOrder out;
    out.nx_ = nx;
    out.ny_ = ny;
    out.points_ = nx * ny;
    out.identity_ = !flipped;
    if (flipped) {
        out.rows_.resize(ny);
        for (std::size_t y = 0; y < ny; ++y) out.rows_[y] = Row{(ny - 1 - y) * nx, 0, true};
    }
    return out;
}

// Leaves the values in storage order when their count is not the grid's. The gather needs a second
// list, since writing in place would overwrite values still to be read.
void GridOrder::apply(std::vector<double>& values) const {
    if (identity_ || values.size() != points_ || points_ == 0) return;
    std::vector<double> out;
    gather(values, GridWindow{0, nx_, 0, ny_}, out, Same{});
    values = std::move(out);
}

const GridOrder& GridOrders::of(const GridDefinition& grid, bool coordinates) {
    for (const Entry& e : entries_) {
        // An entry with coordinates also serves a request without them, but not the reverse, so
        // one grid may have two entries. The order sits behind a unique_ptr, so references handed
        // out earlier stay valid as entries are added. No lock is taken here.
        if ((e.coordinates || !coordinates) && e.grid == grid) return *e.order;
    }
    entries_.push_back(Entry{grid, coordinates, std::make_unique<GridOrder>(grid, coordinates)});
    return *entries_.back().order;
}


namespace {

std::atomic<std::uint64_t> g_parse_count{0};

class PointsKey {
public:
    void add(std::uint64_t word) noexcept { h_ = (h_ ^ word) * kPrime; }
    template <class T>
    void add_list(std::span<const T> list) noexcept {
        std::size_t i = 0;
        for (; i + 1 < list.size(); i += 2) add(bits(list[i]) | (std::uint64_t{bits(list[i + 1])} << 32));
        // An odd last element fills only the low half of its word, so {a} and {a, 0.0} add the
        // same word; points_key hashes each list's size first to keep them apart.
        if (i < list.size()) add(bits(list[i]));
    }
    [[nodiscard]] std::uint64_t value() const noexcept { return h_; }

private:
    template <class T>
    static std::uint32_t bits(T v) noexcept {
        // Narrowing to float lets the double coordinates of a GridOrder give the same key as a
        // grid that holds them as floats.
        return std::bit_cast<std::uint32_t>(static_cast<float>(v));
    }
    static constexpr std::uint64_t kPrime = 0x100000001b3ULL;
    std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

template <class T>
std::uint64_t points_key(std::size_t nx, std::size_t ny, std::span<const T> lat, std::span<const T> lon) noexcept {
    PointsKey k;
    k.add(nx);
    k.add(ny);
    k.add(lat.size());
    k.add_list(lat);
    k.add(lon.size());
    k.add_list(lon);
    return k.value();
}

// The keys of the grids met last, most recent last.
struct KnownKeys {
    std::mutex mutex;
    std::vector<std::pair<GridDefinition, std::uint64_t>> keys;
};
KnownKeys& known_keys() {
    static KnownKeys* known = new KnownKeys;  // never destroyed: threads may ask at exit
    return *known;
}

// The messages of a buffer parsed side by side, one range per task: parsing
// copies every data section, which for an hour's isobaric file is hundreds
// of MiB of fresh memory. Nothing when a header or a message fails (or
// anything throws): the caller then parses the whole buffer in one go, which
// gives that failure's own text.
std::optional<std::vector<Grib2Message>> parse_side_by_side(std::span<const std::uint8_t> bytes) {
    using tarnwell::grib2::parser::Grib2File;
    auto ranges = Grib2File::message_ranges(bytes);
    if (!ranges || ranges->size() < 2) return std::nullopt;
    // One slot per range: tasks write without a lock, and joining the slots in order keeps the
    // messages in file order.
    std::vector<std::vector<Grib2Message>> parts(ranges->size());
    std::atomic<bool> failed{false};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ranges->size()), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end() && !failed.load(std::memory_order_relaxed); ++i) {
            try {
                auto file = Grib2File::from_bytes((*ranges)[i]);
                if (file) parts[i] = std::move(file->messages);
                else failed.store(true, std::memory_order_relaxed);
            } catch (...) {
                failed.store(true, std::memory_order_relaxed);
            }
        }
    });
    // parallel_for has returned, so every task is done and the relaxed stores are visible here.
    if (failed) return std::nullopt;
    std::size_t count = 0;
    for (const auto& p : parts) count += p.size();
    std::vector<Grib2Message> out;
    out.reserve(count);
    for (auto& p : parts) std::move(p.begin(), p.end(), std::back_inserter(out));
    return out;
}

// Below this a buffer is parsed on the calling thread.
constexpr std::size_t kSideBySideParseBytes = std::size_t{16} << 20;

}  // namespace

vorlant_base::Result<std::vector<Grib2Message>, tarnwell::GribError> parse_grib2_messages(
    std::span<const std::uint8_t> bytes) {
    // Counts calls, failed ones included; falling back from the parallel parse to the serial one
    // does not count twice.
    g_parse_count.fetch_add(1, std::memory_order_relaxed);
    if (bytes.size() >= kSideBySideParseBytes) {
        if (auto messages = parse_side_by_side(bytes)) return *std::move(messages);
    }
    auto file = tarnwell::grib2::parser::Grib2File::from_bytes(bytes);
    if (!file) return vorlant_base::fail(std::move(file).error());
    return std::move(file->messages);
}

std::uint64_t grib2_parse_count() noexcept { return g_parse_count.load(std::memory_order_relaxed); }

std::uint64_t grid_points_key(std::size_t nx, std::size_t ny, std::span<const float> lat,
                              std::span<const float> lon) noexcept {
    return points_key(nx, ny, lat, lon);
}

// Compares bits, as the key does: 0.0 and -0.0 differ, and a NaN equals one of the same bits.
// Grids found the same here therefore share a key.
bool same_points(const vorlant_core::LatLonGrid& a, const vorlant_core::LatLonGrid& b) noexcept {
    const auto same = [](const std::vector<float>& x, const std::vector<float>& y) {
        return x.size() == y.size() &&
               (x.data() == y.data() || x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0);
    };
    return &a == &b || (a.nx == b.nx && a.ny == b.ny && same(a.lat, b.lat) && same(a.lon, b.lon));
}

std::uint64_t grid_points_key(const GridDefinition& grid) {
    KnownKeys& known = known_keys();
    {
        std::lock_guard lock(known.mutex);
        for (const auto& [g, key] : known.keys) {
            if (g == grid) return key;
        }
    }
    // Computed outside the lock, so that a slow grid does not hold up other threads. Two threads
    // missing the same grid both compute it and arrive at the same key.
    const GridOrder order(grid, true);
    const std::uint64_t key =
        order.lat().empty() || order.lat().size() != order.points()
            ? 0
            : points_key(grid.nx, grid.ny, std::span<const double>(order.lat()), std::span<const double>(order.lon()));
    constexpr std::size_t kKept = 8;
    std::lock_guard lock(known.mutex);
    // The oldest addition goes first; a lookup that hits does not move its key up.
    if (known.keys.size() == kKept) known.keys.erase(known.keys.begin());
    known.keys.emplace_back(grid, key);
    return key;
}

vorlant_base::Result<std::vector<double>, tarnwell::GribError> unpack_normalized(const Grib2Message& message,
                                                                                GribDecoding& decoding) {
    return unpack_normalized(message, decoding.orders.of(message.grid), decoding.window);
}

vorlant_base::Result<void, tarnwell::GribError> unpack_stored(const Grib2Message& message, std::vector<double>& values) {
    // Checked before unpacking: offset points have no place in the row order, so the message is
    // refused instead of returned misplaced.
    if (auto why = unplaced_points(message)) return vorlant_base::fail(tarnwell::GribError::unpack(std::move(*why)));
    return tarnwell::grib2::unpack::unpack_message_into(message, values);
}

vorlant_base::Result<std::vector<double>, tarnwell::GribError> unpack_normalized(
    const Grib2Message& message, const GridOrder& order, const std::optional<GridWindow>& window) {
    std::vector<double> values;
    if (auto unpacked = unpack_stored(message, values); !unpacked) return vorlant_base::fail(std::move(unpacked).error());
    if (!window) {
        order.apply(values);
        return values;
    }
    // The order does not fit these values, so the window is cut from the rows as they are stored.
    if (values.size() != order.points() || order.points() == 0) {
        return cut_rows(std::span<const double>(values), message.grid.nx, *window);
    }
    std::vector<double> out;
    out.reserve(window->width() * window->height());
    order.gather(values, *window, out, Same{});
    return out;
}

}  // namespace vorlant_io
