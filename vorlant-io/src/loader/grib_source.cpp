// The field loader's GRIB2 source: every want chosen by the one chooser in
// one pass over the messages, each chosen message unpacked once into the one
// row order (on a grid prepared once per run), winds assembled and turned
// into the frame each want asks for.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "../lib/grid_rows.hpp"
#include "sources.hpp"
#include "tarnwell/grib2/grid.hpp"
#include "vorlant_base/memory.hpp"
#include "vorlant_base/spare_doubles.hpp"
#include "vorlant_io/wind_assembly.hpp"

namespace vorlant_io {

using tarnwell::grib2::parser::GridDefinition;
using vorlant_base::fail;
using vorlant_core::CanonicalField;
using vorlant_core::FieldIdentity;
using vorlant_core::FieldProduct;
using vorlant_core::FieldSelector;
using vorlant_core::LatLonGrid;
using vorlant_core::NativeGridProjection;

struct RunDecoding::Kept::Prepared {
    GridDefinition grid;
    std::shared_ptr<const LatLonGrid> lat_lon;
    std::shared_ptr<const GridOrder> order;
    NativeGridProjection projection;
};

struct RunDecoding::Kept::Cut {
    GridDefinition grid;
    std::optional<GridWindow> window;
    bool coordinates = false;
    std::shared_ptr<const LatLonGrid> lat_lon;  // cut coordinates, or none (nx and ny only)
    std::shared_ptr<const GridOrder> order;
    NativeGridProjection projection;
    std::uint64_t points_key = 0;
};

RunDecoding::RunDecoding() : kept_(std::make_unique<Kept>()) {}
// The list the run unpacked into goes on to the process's next step.
RunDecoding::~RunDecoding() {
    if (kept_) vorlant_base::give_back_doubles(std::move(kept_->unpacked));
}
RunDecoding::RunDecoding(RunDecoding&&) noexcept = default;
RunDecoding& RunDecoding::operator=(RunDecoding&&) noexcept = default;

std::size_t RunDecoding::size() const noexcept { return kept_->grids.size(); }

void RunDecoding::give_back(std::vector<float> values) {
    constexpr std::size_t kMostSpareLists = 32;
    if (values.capacity() == 0 || kept_->spare.size() == kMostSpareLists) return;
    values.clear();
    kept_->spare.push_back(std::move(values));
}

namespace {

using Kept = RunDecoding::Kept;
using detail::Layout;
using detail::wrap_longitude;

// A file rarely holds more than two grids; a few more are kept for callers
// going back and forth between files.
constexpr std::size_t kMostRunDecoding = 4;

// An empty list with room for `count` values: one given back if one is
// large enough, else a fresh one.
std::vector<float> float_list_for(Kept& kept, std::size_t count) {
    auto& spare = kept.spare;
    const auto fits = std::find_if(spare.rbegin(), spare.rend(), [&](const auto& v) { return v.capacity() >= count; });
    std::vector<float> out;
    if (fits != spare.rend()) {
        out = std::move(*fits);
        spare.erase(std::next(fits).base());
    }
    vorlant_base::reserve_large(out, count);
    return out;
}

template <class T>
std::vector<T> list_for(Kept& kept, std::size_t count) {
    if constexpr (std::is_same_v<T, float>) {
        return float_list_for(kept, count);
    } else {
        std::vector<T> out;
        vorlant_base::reserve_large(out, count);
        return out;
    }
}

// Most recently used last; the oldest goes when the list is full.
template <class P, class Match>
const P* recall(std::vector<std::shared_ptr<const P>>& list, Match match) {
    const auto found = std::find_if(list.begin(), list.end(), [&](const auto& p) { return match(*p); });
    if (found == list.end()) return nullptr;
    std::rotate(found, found + 1, list.end());
    return list.back().get();
}
template <class P>
const P* remember(std::vector<std::shared_ptr<const P>>& list, P made) {
    if (list.size() == kMostRunDecoding) list.erase(list.begin());
    list.push_back(std::make_shared<const P>(std::move(made)));
    return list.back().get();
}

// --- Grids prepared once ---------------------------------------------------------

Kept::Prepared prepared(const GridDefinition& grid, LatLonGrid lat_lon, GridOrder order) {
    return Kept::Prepared{grid, std::make_shared<LatLonGrid>(std::move(lat_lon)),
                          std::make_shared<const GridOrder>(std::move(order)), native_projection(grid)};
}

// The rows of `from` (ny rows of nx doubles in storage order) appended to
// `to` in the normalised order, each value narrowed as it is written (after
// `adjust`, when given).
void append_rows(std::vector<float>& to, const double* from, std::size_t nx, std::size_t ny, bool flipped,
                 double (*adjust)(double) = nullptr) {
    for (std::size_t r = 0; r < ny; ++r) {
        const double* row = from + (flipped ? ny - 1 - r : r) * nx;
        if (adjust == nullptr) {
            to.insert(to.end(), row, row + nx);
        } else {
            for (std::size_t k = 0; k < nx; ++k) to.push_back(float(adjust(row[k])));
        }
    }
}

double wrapped(double lon) { return wrap_longitude(lon); }

// The normalised order is storage order with the rows at most flipped when
// the one row order keeps the stored rows (keeps_stored_rows) and the rows
// are not turned to start at their westernmost point (a full circle).
// Then the coordinates are written straight into the grid's lists: no
// position list to carry through the general reordering.
std::optional<bool> rows_only_flipped(const GridDefinition& grid, const tarnwell::grib2::grid::LatLonLists& c) {
    const std::size_t nx = grid.nx, ny = grid.ny;
    const std::uint8_t scan = grid.scanning_mode;
    if (grid.is_reduced || nx == 0 || ny == 0 || c.latitudes.size() != nx * ny || c.longitudes.size() != nx * ny) {
        return std::nullopt;
    }
    if (!keeps_stored_rows(scan)) return std::nullopt;
    const bool flipped = scan & 0x40;
    const std::size_t first = flipped ? (ny - 1) * nx : 0;
    const std::vector<double> leading{wrap_longitude(c.longitudes[first]),
                                      wrap_longitude(c.longitudes[first + (nx > 1 ? 1 : 0)])};
    if (nx > 1 && detail::rows_span_full_circle(grid, leading)) return std::nullopt;
    return flipped;
}

// A projected grid stored row after row with no row scanned westward: its
// rows computed over the data-parallel pool, one row at a time into a row of
// doubles each task keeps, and written straight into the normalised float
// lists: the values the whole-grid road below gives, without its grid-size
// lists of doubles, and without band-size ones either (an HRRR grid's bands
// of doubles were 30 MB of fresh, cleared memory). Nothing for other grids.
std::optional<Kept::Prepared> prepare_projected_rows(const GridDefinition& grid) {
    using tarnwell::grib2::grid::grid_latlon_rows;
    const std::size_t nx = grid.nx, ny = grid.ny;
    if (!keeps_stored_rows(grid.scanning_mode) || nx == 0 || !grid_latlon_rows(grid, 0, 0, nullptr, nullptr)) {
        return std::nullopt;
    }
    const bool flipped = grid.scanning_mode & 0x40;
    std::vector<float> lat, lon;
    vorlant_base::reserve_large(lat, nx * ny);
    vorlant_base::reserve_large(lon, nx * ny);
    lat.resize(nx * ny);
    lon.resize(nx * ny);
    constexpr std::size_t kBandRows = 16;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ny, kBandRows), [&](const tbb::blocked_range<std::size_t>& r) {
        // Every row is worked out from its own index alone, so a row computed
        // by itself is the row computed within the band.
        std::unique_ptr<double[]> row_lat(new double[nx]), row_lon(new double[nx]);
        for (std::size_t b = r.begin(); b < r.end(); ++b) {
            if (!grid_latlon_rows(grid, std::uint32_t(b), 1, row_lat.get(), row_lon.get())) {
                return;  // not reached: the grid was accepted above
            }
            const std::size_t to = (flipped ? ny - 1 - b : b) * nx;
            for (std::size_t a = 0; a < nx; ++a) {
                lat[to + a] = float(row_lat[a]);
                lon[to + a] = float(wrap_longitude(row_lon[a]));
            }
        }
    });
    auto lat_lon = LatLonGrid::make(nx, ny, std::move(lat), std::move(lon));
    if (!lat_lon) return std::nullopt;
    return prepared(grid, std::move(*lat_lon), GridOrder::whole_rows(nx, ny, flipped));
}

// Nothing when the grid has no coordinates (the caller reports that against
// its own want).
std::optional<Kept::Prepared> prepare_grid(const GridDefinition& grid) {
    if (auto rows = prepare_projected_rows(grid)) return rows;
    auto coordinates = tarnwell::grib2::grid::grid_latlon(grid);
    if (coordinates.latitudes.empty() || coordinates.longitudes.empty()) return std::nullopt;
    const std::size_t count = std::size_t(grid.nx) * grid.ny;
    if (const auto flipped = rows_only_flipped(grid, coordinates)) {
        std::vector<float> lat, lon;
        vorlant_base::reserve_large(lat, count);
        vorlant_base::reserve_large(lon, count);
        append_rows(lat, coordinates.latitudes.data(), grid.nx, grid.ny, *flipped);
        append_rows(lon, coordinates.longitudes.data(), grid.nx, grid.ny, *flipped, wrapped);
        auto lat_lon = LatLonGrid::make(grid.nx, grid.ny, std::move(lat), std::move(lon));
        if (!lat_lon) return std::nullopt;
        return prepared(grid, std::move(*lat_lon), GridOrder::whole_rows(grid.nx, grid.ny, *flipped));
    }
    // Any other order: the grid's order with its normalised coordinates.
    GridOrder order(grid, true);
    if (order.points() != count || order.lat().size() != count || order.lon().size() != count) return std::nullopt;
    const auto to_float = [](const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); };
    auto lat_lon = LatLonGrid::make(grid.nx, grid.ny, to_float(order.lat()), to_float(order.lon()));
    if (!lat_lon) return std::nullopt;
    return prepared(grid, std::move(*lat_lon), std::move(order));
}

// --- One message -------------------------------------------------------------------

// The error of a want whose message's grid has no coordinates.
using NoCoordinates = IoError (*)(const FieldWant&);
IoError no_coordinates(const FieldWant& want) {
    if (const FieldSelector* s = want.selector()) return IoError::MissingGridCoordinates{*s};
    return IoError::Grib{fmt::format("grid coordinates could not be derived for {}", want.key())};
}

template <class T>
struct Decoded {
    std::shared_ptr<const LatLonGrid> grid;
    std::vector<T> values;
    NativeGridProjection projection;
    std::optional<FieldIdentity> identity;
    std::vector<HeldWindow<T>> other_windows;
    std::uint64_t points_key = 0;
    std::optional<double> level_pa;  // for a want of each level
};

Result<void, IoError> window_fits(const GridWindow& w, std::size_t nx, std::size_t ny) {
    if (w.x0 <= w.x1 && w.x1 <= nx && w.y0 <= w.y1 && w.y1 <= ny) return {};
    return fail(IoError::Grib{
        fmt::format("grid window x {}..{}, y {}..{} does not fit the {}x{} grid", w.x0, w.x1, w.y0, w.y1, nx, ny)});
}

// The whole road of one message on its own (its coordinates computed for
// it alone), for the messages the shared grids do not take: a value count
// that does not fit the grid, a grid too large to index, a grid whose
// coordinates cannot be prepared.
template <class T>
Result<Decoded<T>, IoError> decode_alone(const Grib2Message& message, double to_unit, const Layout& layout,
                                         const FieldWant& want) {
    const GridDefinition& grid = message.grid;
    detail::WholeMessage whole =
        VORLANT_TRY(detail::decode_whole_message(message, to_unit, [&] { return no_coordinates(want); }));
    const auto to_float = [](const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); };
    LatLonGrid lat_lon = VORLANT_TRY(LatLonGrid::make(grid.nx, grid.ny, to_float(whole.lat), to_float(whole.lon)));
    std::vector<double>& values = whole.values;
    if (values.size() != lat_lon.size()) {
        return fail(IoError(vorlant_core::VorlantError::InvalidFieldDataLength{lat_lon.size(), values.size()}));
    }
    Decoded<T> out;
    if (layout.window) {
        VORLANT_TRY(window_fits(*layout.window, grid.nx, grid.ny));
        const GridWindow& w = *layout.window;
        values = cut_rows(std::span<const double>(values), grid.nx, w);
        lat_lon = LatLonGrid{cut_rows(std::span<const float>(lat_lon.lat), grid.nx, w),
                             cut_rows(std::span<const float>(lat_lon.lon), grid.nx, w), w.width(), w.height()};
    }
    if (!layout.coordinates) {
        out.points_key = grid_points_key(grid);
        lat_lon.lat.clear();
        lat_lon.lon.clear();
    }
    out.values.assign(values.begin(), values.end());
    out.grid = std::make_shared<LatLonGrid>(std::move(lat_lon));
    out.projection = native_projection(grid);
    out.identity = identity_of(message);
    return out;
}

// Where the values of a message go on the grids kept: the normalised order
// of its grid, the window of it, and the grid the field then lies on.
struct Target {
    std::shared_ptr<const LatLonGrid> grid;
    const GridOrder* order = nullptr;
    GridWindow window;
    NativeGridProjection projection;
    std::uint64_t points_key = 0;
};

// Nothing: the message takes the road of its own (decode_alone).
Result<std::optional<Target>, IoError> target_for(const Grib2Message& message, const Layout& layout, Kept& kept) {
    const GridDefinition& grid = message.grid;
    if (grid.nx == 0 || grid.ny == 0 || std::size_t(grid.nx) * grid.ny > std::numeric_limits<std::uint32_t>::max()) {
        return std::optional<Target>();
    }
    const GridWindow whole{0, grid.nx, 0, grid.ny};
    const GridWindow window = layout.window.value_or(whole);
    if (layout.window) VORLANT_TRY(window_fits(window, grid.nx, grid.ny));
    const auto refused = [&]() -> std::optional<IoError> {
        // A count the unpacking refuses is refused before the grid's
        // coordinates are computed: a 213-octet message can declare a grid
        // of tens of millions of points whose count it then contradicts.
        if (auto why = unplaced_points(message)) return IoError::Grib{tarnwell::GribError::unpack(std::move(*why)).message()};
        if (auto points = tarnwell::grib2::unpack::points_to_unpack(message); !points) {
            return IoError::Grib{points.error().message()};
        }
        return std::nullopt;
    };
    const auto prepared_of = [&]() -> Result<const Kept::Prepared*, IoError> {
        if (const auto* known = recall(kept.grids, [&](const Kept::Prepared& p) { return p.grid == grid; })) return known;
        if (auto why = refused()) return fail(std::move(*why));
        auto made = prepare_grid(grid);
        if (!made) return static_cast<const Kept::Prepared*>(nullptr);
        return remember(kept.grids, std::move(*made));
    };
    if (layout.coordinates && !layout.window) {
        const Kept::Prepared* p = VORLANT_TRY(prepared_of());
        if (p == nullptr) return std::optional<Target>();
        return std::optional<Target>(Target{p->lat_lon, p->order.get(), whole, p->projection, 0});
    }
    const auto same_cut = [&](const Kept::Cut& c) {
        return c.grid == grid && c.window == layout.window && c.coordinates == layout.coordinates;
    };
    if (const auto* known = recall(kept.cuts, same_cut)) {
        return std::optional<Target>(Target{known->lat_lon, known->order.get(), window, known->projection,
                                            known->points_key});
    }
    Kept::Cut cut;
    cut.grid = grid;
    cut.window = layout.window;
    cut.coordinates = layout.coordinates;
    cut.projection = native_projection(grid);
    if (layout.coordinates) {
        const Kept::Prepared* p = VORLANT_TRY(prepared_of());
        if (p == nullptr) return std::optional<Target>();
        cut.order = p->order;
        cut.lat_lon = std::make_shared<LatLonGrid>(LatLonGrid{
            cut_rows(std::span<const float>(p->lat_lon->lat), grid.nx, window),
            cut_rows(std::span<const float>(p->lat_lon->lon), grid.nx, window), window.width(), window.height()});
    } else {
        if (auto why = refused()) return fail(std::move(*why));
        cut.order = std::make_shared<const GridOrder>(grid, false);
        cut.lat_lon = std::make_shared<LatLonGrid>(LatLonGrid{{}, {}, window.width(), window.height()});
        cut.points_key = grid_points_key(grid);
    }
    const auto* made = remember(kept.cuts, std::move(cut));
    return std::optional<Target>(Target{made->lat_lon, made->order.get(), window, made->projection, made->points_key});
}

// A message's values in the want's unit, in the one row order (cut to the
// layout's window), on a grid kept for the run.
template <class T>
Result<Decoded<T>, IoError> decode_message(const Grib2Message& message, double to_unit, const Layout& layout,
                                           Kept& kept, const FieldWant& want) {
    const std::optional<Target> target = VORLANT_TRY(target_for(message, layout, kept));
    if (!target) return decode_alone<T>(message, to_unit, layout, want);
    auto& raw = kept.unpacked;
    if (auto unpacked = unpack_stored(message, raw); !unpacked) return fail(IoError::Grib{unpacked.error().message()});
    if (raw.size() != target->order->points()) return decode_alone<T>(message, to_unit, layout, want);
    // Built straight from the (gathered) values into reserved storage: a
    // sized list would be zero-filled first.
    std::vector<T> values = list_for<T>(kept, target->window.width() * target->window.height());
    if (to_unit != 1.0) {
        target->order->gather(raw, target->window, values, [to_unit](double v) { return v * to_unit; });
    } else {
        target->order->gather(raw, target->window, values, Same{});
    }
    return Decoded<T>{target->grid,         std::move(values), target->projection, identity_of(message), {},
                      target->points_key, std::nullopt};
}

// The list a task of the parallel decodes unpacks its messages into: the
// room of one another step of the process is done with (the same grid's
// unpacking of an earlier file, most often), handed on when the task ends
// (to the projected map's coordinates and the highs-and-lows search, which
// ask for lists of the grid's size next). `points` is the first message's.
struct UnpackList {
    tarnwell::grib2::unpack::Values values;
    explicit UnpackList(std::size_t points) noexcept : values(vorlant_base::take_spare_doubles(points)) {}
    ~UnpackList() { vorlant_base::give_back_doubles(std::move(values)); }
    UnpackList(const UnpackList&) = delete;
    UnpackList& operator=(const UnpackList&) = delete;
};

// The grid points of the first target of a range of messages; 0 when none.
std::size_t first_points(const std::vector<std::optional<Target>>& targets, const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
        if (targets[i]) return targets[i]->order->points();
    }
    return 0;
}

// `n` zeros in a buffer with the huge-page hint, its pages first written
// from the pool when more than one thread may run (one thread taking every
// page fault of a volume in turn is what a parallel decode would wait on).
std::vector<double> zeroed_values(std::size_t n) {
    std::vector<double> out;
    vorlant_base::reserve_large(out, n);
    constexpr std::size_t kChunk = std::size_t{2} << 20;
    const std::size_t bytes = n * sizeof(double);
    if (bytes >= 2 * kChunk && tbb::this_task_arena::max_concurrency() > 1) {
        auto* const at = reinterpret_cast<unsigned char*>(out.data());
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (bytes + kChunk - 1) / kChunk),
                          [&](const tbb::blocked_range<std::size_t>& r) noexcept {
                              for (std::size_t c = r.begin(); c != r.end(); ++c) {
                                  const std::size_t from = c * kChunk;
                                  std::memset(at + from, 0, std::min(kChunk, bytes - from));
                              }
                          });
    }
    out.resize(n);
    return out;
}

// The messages of a want of each level (or each wind component's levels),
// each decoded as decode_message does: their targets found in turn (a grid
// is prepared once), their values unpacked and put in order on the shared
// pool, as many levels at once as it takes. The first failure in message
// order is returned; no exception leaves a task.
//
// Given `volume` (64-bit values), the levels are written level after level
// into it when every one lies on a target of the same size, and the decoded
// levels carry no values; otherwise it is left empty and each level carries
// its own.
template <class T>
Result<std::vector<Decoded<T>>, IoError> decode_levels(std::span<const Grib2Message* const> messages,
                                                       std::span<const double> to_units, const Layout& layout,
                                                       Kept& kept, const FieldWant& want,
                                                       std::vector<T>* volume = nullptr) {
    const std::size_t n = messages.size();
    std::vector<std::optional<Target>> targets(n);
    std::vector<std::vector<T>> lists(n);
    for (std::size_t i = 0; i < n; ++i) targets[i] = VORLANT_TRY(target_for(*messages[i], layout, kept));
    // The points of every level, when they all share one size.
    std::size_t points = 0;
    if constexpr (std::is_same_v<T, double>) {
        if (volume != nullptr && n > 0 && targets[0]) {
            points = targets[0]->window.width() * targets[0]->window.height();
            const bool same = std::all_of(targets.begin(), targets.end(), [&](const std::optional<Target>& t) {
                return t && t->window.width() * t->window.height() == points;
            });
            if (!same || points == 0) points = 0;
        }
    }
    if (volume != nullptr) volume->clear();
    if (points != 0) {
        if constexpr (std::is_same_v<T, double>) *volume = zeroed_values(n * points);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            if (targets[i]) lists[i] = list_for<T>(kept, targets[i]->window.width() * targets[i]->window.height());
        }
    }
    std::vector<std::optional<Decoded<T>>> decoded(n);
    std::vector<std::optional<std::string>> failed(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& range) {
        UnpackList list(first_points(targets, range));
        tarnwell::grib2::unpack::Values& raw = list.values;
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            try {
                if (!targets[i]) continue;  // its own road, below
                const Target& target = *targets[i];
                if (auto unpacked = unpack_stored(*messages[i], raw); !unpacked) {
                    failed[i] = unpacked.error().message();
                    continue;
                }
                if (raw.size() != target.order->points()) continue;  // its own road, below
                const double to_unit = to_units[i];
                if constexpr (std::is_same_v<T, double>) {
                    if (points != 0) {
                        double* const into = volume->data() + i * points;
                        if (to_unit != 1.0) {
                            target.order->gather_to(raw, target.window, into, [to_unit](double v) { return v * to_unit; });
                        } else {
                            target.order->gather_to(raw, target.window, into, Same{});
                        }
                        decoded[i] = Decoded<T>{target.grid,         {}, target.projection, identity_of(*messages[i]), {},
                                                target.points_key, std::nullopt};
                        continue;
                    }
                }
                std::vector<T>& values = lists[i];
                if (to_unit != 1.0) {
                    target.order->gather(raw, target.window, values, [to_unit](double v) { return v * to_unit; });
                } else {
                    target.order->gather(raw, target.window, values, Same{});
                }
                decoded[i] = Decoded<T>{target.grid,         std::move(values), target.projection, identity_of(*messages[i]), {},
                                        target.points_key, std::nullopt};
            } catch (const std::exception& e) {
                failed[i] = e.what();
            } catch (...) {
                failed[i] = "unknown failure while unpacking a level";
            }
        }
    });
    std::vector<Decoded<T>> out;
    out.reserve(n);
    // A level that took its own road goes into the volume when it has the
    // volume's size; otherwise every level takes its values back out.
    bool spill = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (failed[i]) return fail(IoError::Grib{std::move(*failed[i])});
        if (decoded[i]) {
            out.push_back(std::move(*decoded[i]));
            continue;
        }
        out.push_back(VORLANT_TRY(decode_alone<T>(*messages[i], to_units[i], layout, want)));
        if (points != 0) {
            if (out.back().values.size() == points) {
                std::copy(out.back().values.begin(), out.back().values.end(), volume->begin() + i * points);
                std::vector<T>().swap(out.back().values);
            } else {
                spill = true;
            }
        }
    }
    if (spill) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!out[i].values.empty()) continue;
            const auto from = volume->begin() + static_cast<std::ptrdiff_t>(i * points);
            out[i].values.assign(from, from + static_cast<std::ptrdiff_t>(points));
        }
        std::vector<T>().swap(*volume);
    }
    return out;
}

// Messages of a load decoded ahead of their wants, side by side: each as
// decode_message decodes it (its target found in turn, so that a grid is
// prepared once; unpacked and put in order on the shared pool; the road of
// its own after), its result kept, failure included, until its want takes
// it. The wants are then served in their order, each with what it would
// have got decoding its message itself, failures in the same order.
template <class T>
class Ahead {
public:
    void add(const Grib2Message& message, double to_unit, const FieldWant& want) {
        entries_.push_back({&message, to_unit, want, std::nullopt});
    }
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

    // No exception leaves a task.
    void decode(const Layout& layout, Kept& kept) {
        const std::size_t n = entries_.size();
        std::vector<std::optional<Target>> targets(n);
        std::vector<std::vector<T>> lists(n);
        for (std::size_t i = 0; i < n; ++i) {
            auto target = target_for(*entries_[i].message, layout, kept);
            if (!target) {
                entries_[i].decoded = fail(std::move(target).error());
                continue;
            }
            targets[i] = *std::move(target);
            if (targets[i]) lists[i] = list_for<T>(kept, targets[i]->window.width() * targets[i]->window.height());
        }
        std::vector<std::optional<std::string>> failed(n);
        std::vector<char> done(n, 0);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& range) {
            UnpackList list(first_points(targets, range));
            tarnwell::grib2::unpack::Values& raw = list.values;
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                try {
                    if (!targets[i]) continue;  // failed above, or its own road below
                    const Target& target = *targets[i];
                    if (auto unpacked = unpack_stored(*entries_[i].message, raw); !unpacked) {
                        failed[i] = unpacked.error().message();
                        continue;
                    }
                    if (raw.size() != target.order->points()) continue;  // its own road, below
                    const double to_unit = entries_[i].to_unit;
                    if (to_unit != 1.0) {
                        target.order->gather(raw, target.window, lists[i], [to_unit](double v) { return v * to_unit; });
                    } else {
                        target.order->gather(raw, target.window, lists[i], Same{});
                    }
                    done[i] = 1;
                } catch (const std::exception& e) {
                    failed[i] = e.what();
                } catch (...) {
                    failed[i] = "unknown failure while unpacking a message";
                }
            }
        });
        for (std::size_t i = 0; i < n; ++i) {
            Entry& e = entries_[i];
            if (e.decoded) continue;
            if (failed[i]) {
                e.decoded = fail(IoError::Grib{std::move(*failed[i])});
            } else if (done[i]) {
                const Target& target = *targets[i];
                e.decoded = Decoded<T>{target.grid,         std::move(lists[i]), target.projection, identity_of(*e.message),
                                       {},                  target.points_key,   std::nullopt};
            } else {
                e.decoded = decode_alone<T>(*e.message, e.to_unit, layout, e.want);
            }
        }
    }

    [[nodiscard]] bool holds(const Grib2Message& message, double to_unit, const FieldWant& want) const {
        return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
            return e.message == &message && e.to_unit == to_unit && e.want == want;
        });
    }

    // What the message decoded to for the want, taken; nothing when it was
    // not decoded ahead for it.
    std::optional<Result<Decoded<T>, IoError>> take(const Grib2Message& message, double to_unit, const FieldWant& want) {
        for (Entry& e : entries_) {
            if (e.message == &message && e.to_unit == to_unit && e.want == want && e.decoded) {
                std::optional<Result<Decoded<T>, IoError>> out = std::move(e.decoded);
                e.decoded.reset();
                return out;
            }
        }
        return std::nullopt;
    }

private:
    struct Entry {
        const Grib2Message* message;
        double to_unit;
        FieldWant want;
        std::optional<Result<Decoded<T>, IoError>> decoded;
    };
    std::vector<Entry> entries_;
};

// --- Accumulations ----------------------------------------------------------------

// The hours an accumulation sums over: its statistic's range, or for a
// total valid at its hour the hours from the run's start; nothing off whole
// hours.
std::optional<AccumulationWindow> summed_window(const Grib2Message& m) {
    const auto t = message_times(m);
    if (!t) return std::nullopt;
    if (t->statistic) return accumulation_window(m);
    if (t->end < 0 || t->end % 3600 != 0) return std::nullopt;
    return AccumulationWindow{0, static_cast<std::uint32_t>(t->end / 3600)};
}

// The windows of an accumulation other than the chosen message's that its
// file holds for the same want, hour and grid: the best message of each
// window (the earlier on a tie), in file order, decoded as the chosen one.
// `twice` gets the duplicate_text of the first such window listed twice.
template <class T>
Result<std::vector<HeldWindow<T>>, IoError> other_windows(std::span<const Grib2Message> messages,
                                                         const MessageWant& want, const ReadAt& at,
                                                         const Grib2Message& chosen, const Layout& layout, Kept& kept,
                                                         const FieldWant& field_want,
                                                         std::optional<std::string>& twice) {
    struct Best {
        AccumulationWindow window;
        const Grib2Message* message;
        int score;
        const Grib2Message* duplicate = nullptr;
    };
    const auto own = summed_window(chosen);
    std::vector<Best> best;
    for (const Grib2Message& m : messages) {
        if (&m == &chosen || !want.matches(m)) continue;
        const Assessment a = assess_message(m, want, at, &chosen.grid);
        const auto window = a.score ? summed_window(m) : std::nullopt;
        if (!window || window == own) continue;
        const auto same = std::find_if(best.begin(), best.end(), [&](const Best& b) { return b.window == *window; });
        if (same == best.end()) best.push_back({*window, &m, *a.score});
        else if (*a.score < same->score) *same = Best{*window, &m, *a.score};
        else if (*a.score == same->score && same->duplicate == nullptr) same->duplicate = &m;
    }
    std::vector<HeldWindow<T>> out;
    for (const Best& b : best) {
        if (b.duplicate != nullptr && !twice) twice = duplicate_text(*b.message, *b.duplicate);
        Decoded<T> read = VORLANT_TRY(decode_message<T>(*b.message, want.to_unit(*b.message), layout, kept, field_want));
        out.push_back({*std::move(read.identity), std::move(read.values)});
    }
    return out;
}

// --- Choosing ------------------------------------------------------------------------

// A want resolved against the chooser's tables.
struct Resolved {
    std::optional<MessageWant> own;      // a selector's
    std::span<const MessageWant> table;  // a model quantity's

    [[nodiscard]] std::span<const MessageWant> alternatives() const {
        return own ? std::span<const MessageWant>(&*own, 1) : table;
    }
};

Result<Resolved, IoError> resolve(const FieldWant& want) {
    if (const FieldSelector* s = want.selector()) return Resolved{VORLANT_TRY(MessageWant::for_selector(*s)), {}};
    return Resolved{std::nullopt, wants_of(std::get<Read>(want.quantity))};
}

// The message chosen for a want of one field, and the alternative it serves.
struct Pick {
    const Grib2Message* message = nullptr;
    const MessageWant* want = nullptr;
    std::optional<std::string> why;
    std::optional<std::string> twice;  // duplicate_text of the message
};

// The key of an isobaric level (Pa).
std::optional<double> level_key(const Grib2Message& m) { return m.product.first_surface_value; }

// The key of a statistic's window (hours), an instantaneous message's from
// the run's start to the hour read.
std::function<std::optional<double>(const Grib2Message&)> window_key(const ReadAt& at) {
    return [at](const Grib2Message& m) -> std::optional<double> {
        std::optional<std::uint32_t> hours;
        if (const auto t = message_times(m); t && !t->statistic) {
            hours = at.forecast_hour;
        } else {
            hours = statistic_hours(m);
        }
        if (!hours || *hours == 0 || *hours > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
        return double(*hours);
    };
}

constexpr std::string_view kNoWholeHours = "its time range is no whole number of hours";

// The messages of a want of each level or window, in their order (highest
// pressure first; shortest window first).
struct Keyed {
    std::vector<const Grib2Message*> messages;
    std::optional<std::string> why;
    // duplicate_text of the first key the file lists twice.
    std::optional<std::string> twice;
};
Keyed choose_keyed(std::span<const Grib2Message> messages, const MessageWant& want, FieldWant::Each each,
                   const ReadAt& at, const GridDefinition* grid) {
    const bool levels = each == FieldWant::Each::Level;
    auto chosen = levels ? choose_each(messages, want, at, grid, level_key)
                         : choose_each(messages, want, at, grid, window_key(at), kNoWholeHours);
    std::stable_sort(chosen.chosen.begin(), chosen.chosen.end(), [&](const KeyedChoice& a, const KeyedChoice& b) {
        return levels ? a.key > b.key : a.key < b.key;
    });
    Keyed out;
    out.why = std::move(chosen.set_aside);
    for (const KeyedChoice& c : chosen.chosen) {
        out.messages.push_back(c.message);
        if (c.duplicate != nullptr && !out.twice) out.twice = duplicate_text(*c.message, *c.duplicate);
    }
    return out;
}

// --- Winds ------------------------------------------------------------------------------

bool is_u(const FieldWant& want) {
    if (const FieldSelector* s = want.selector()) return s->field == CanonicalField::UWind;
    const Read r = std::get<Read>(want.quantity);
    return r == Read::UWind10m || r == Read::IsobaricUWind;
}

// A wind at one level as the file holds it (components as their messages
// state them, speed and direction as east and north), before it is turned
// into the frames asked for; with why a component's message was set aside
// when the file gives it none.
template <class T>
struct StatedWind {
    std::optional<Decoded<T>> u;
    std::optional<Decoded<T>> v;
    const Grib2Message* message = nullptr;  // one of its messages, for its grid's coordinates
    std::optional<std::string> u_why;
    std::optional<std::string> v_why;
    // duplicate_text of a component's message the file lists twice.
    std::optional<std::string> u_twice;
    std::optional<std::string> v_twice;
};

// The coordinates the turning of a wind reads: the grid's own (32-bit) for
// 32-bit values, the normalised 64-bit coordinates of its order for 64-bit
// ones (what the model decodes have always turned with), cut to the window.
template <class T>
struct TurnPoints {
    std::vector<T> owned_lat, owned_lon;  // when the grid's own cannot be read
    std::span<const T> lat, lon;
};
template <class T>
std::optional<TurnPoints<T>> turn_points(const Grib2Message& message, const Decoded<T>& field, const Layout& layout) {
    TurnPoints<T> out;
    if constexpr (std::is_same_v<T, float>) {
        if (field.grid->lat.size() == field.values.size()) {
            out.lat = field.grid->lat;
            out.lon = field.grid->lon;
            return out;
        }
        auto coordinates = tarnwell::grib2::grid::grid_latlon(message.grid);
        if (coordinates.latitudes.empty()) return std::nullopt;
        std::vector<double> none(coordinates.latitudes.size());
        normalize_grid_rows(message.grid, none, coordinates.latitudes, coordinates.longitudes);
        out.owned_lat.assign(coordinates.latitudes.begin(), coordinates.latitudes.end());
        out.owned_lon.assign(coordinates.longitudes.begin(), coordinates.longitudes.end());
    } else {
        const GridOrder order(message.grid, true);
        if (order.lat().size() != order.points()) return std::nullopt;
        out.owned_lat = order.lat();
        out.owned_lon = order.lon();
    }
    if (layout.window) {
        out.owned_lat = cut_rows(std::span<const T>(out.owned_lat), message.grid.nx, *layout.window);
        out.owned_lon = cut_rows(std::span<const T>(out.owned_lon), message.grid.nx, *layout.window);
    }
    if (out.owned_lat.size() != field.values.size()) return std::nullopt;
    out.lat = out.owned_lat;
    out.lon = out.owned_lon;
    return out;
}

// The pole of a rotated grid whose winds run along its axes.
std::optional<RotatedPole> rotated_pole(const GridDefinition& grid) {
    if (!has_rotated_axes(grid)) return std::nullopt;
    return RotatedPole{grid.south_pole_lat, grid.south_pole_lon, grid.rotation_angle};
}

bool along_projected_axes(const NativeGridProjection& p) {
    return std::holds_alternative<NativeGridProjection::LambertConformal>(p.value) ||
           std::holds_alternative<NativeGridProjection::PolarStereographic>(p.value);
}

// Whether a wind stated in `stated` must turn to be in `frame`.
bool turns(const NativeGridProjection& stated, WindFrame frame) {
    switch (frame) {
        case WindFrame::Stated: return false;
        case WindFrame::EarthRelative: return stated.uv_relative_to_grid;
        case WindFrame::GridAxes: return !stated.uv_relative_to_grid && along_projected_axes(stated);
    }
    return false;
}

// Why a statistic of the ensemble's components cannot be turned into
// another frame: a turn is linear, so it takes a mean of components to the
// mean of the turned ones, but not a spread, a percentile, an extreme or a
// probability of them. Nothing for a wind or a mean.
std::optional<std::string> unturnable_statistic(const FieldWant& want) {
    const FieldSelector* s = want.selector();
    if (s == nullptr) return std::nullopt;
    switch (s->product.kind) {
        case FieldProduct::Default:
        case FieldProduct::EnsembleMean: return std::nullopt;
        case FieldProduct::EnsembleStandardDeviation: return "standard deviation";
        case FieldProduct::EnsembleSpread: return "spread";
        case FieldProduct::EnsembleMinimum: return "minimum";
        case FieldProduct::EnsembleMaximum: return "maximum";
        case FieldProduct::Probability: return "probability";
        case FieldProduct::Percentile: {
            const unsigned p = s->product.percentile;
            const char* suffix = (p % 100 >= 11 && p % 100 <= 13) ? "th"
                                 : p % 10 == 1                     ? "st"
                                 : p % 10 == 2                     ? "nd"
                                 : p % 10 == 3                     ? "rd"
                                                                   : "th";
            return fmt::format("{}{} percentile", p, suffix);
        }
    }
    return std::nullopt;
}

bool is_ensemble_statistic(const FieldWant& want) {
    const FieldSelector* s = want.selector();
    return s != nullptr && s->product.kind != FieldProduct::Default;
}

std::string name_of(const FieldWant& want) {
    if (const FieldSelector* s = want.selector()) return s->key();
    return std::string(read_name(std::get<Read>(want.quantity)));
}

// A wind's two components in one frame, or why each cannot be.
template <class T>
struct FramedWind {
    Result<Decoded<T>, std::optional<std::string>> u = fail(std::optional<std::string>());
    Result<Decoded<T>, std::optional<std::string>> v = fail(std::optional<std::string>());
};

// The winds a load asks for: each wind (its level, its u and v) read once
// as the file states it, and turned once into each frame asked for.
template <class T>
class Winds {
public:
    // `wants` are the load's wants, each once.
    Winds(std::span<const Grib2Message> messages, const ReadAt& at, const Layout& layout, Kept& kept,
          const GridDefinition* grid, std::span<const FieldWant> wants, Ahead<T>* ahead = nullptr)
        : messages_(messages), at_(at), layout_(layout), kept_(kept), grid_(grid), wants_(wants), ahead_(ahead) {}

    // The components of a wind of one level the load will read (as
    // stated_one chooses them, when both are found on one grid), to be
    // decoded ahead. A want that cannot be resolved adds nothing: it fails
    // where it is served.
    void decode_ahead(const FieldWant& want, Ahead<T>& ahead) const {
        if (!want.is_wind_component() || want.each != FieldWant::Each::One) return;
        FieldWant u_want = is_u(want) ? want : want.partner();
        u_want.wind_frame = WindFrame::Stated;
        const FieldWant v_want = u_want.partner();
        const auto u_resolved = resolve(u_want);
        const auto v_resolved = resolve(v_want);
        if (!u_resolved || !v_resolved) return;
        const WantsChoice u = choose_first(messages_, u_resolved->alternatives(), at_, grid_);
        if (!u.message) return;
        const WantsChoice v = choose_first(messages_, v_resolved->alternatives(), at_, &u.message->grid);
        if (!v.message) return;
        const auto u_unit = to_unit_of(*u.message, u_want);
        const auto v_unit = to_unit_of(*v.message, v_want);
        if (!u_unit || !v_unit) return;
        if (!ahead.holds(*u.message, *u_unit, u_want)) ahead.add(*u.message, *u_unit, u_want);
        if (!ahead.holds(*v.message, *v_unit, v_want)) ahead.add(*v.message, *v_unit, v_want);
    }

    // The fields of `want` (a u or v component; one per level of a want of
    // each level), or why it is refused. Each want is asked for once: its
    // fields are handed over, not copied.
    Result<Result<std::vector<Decoded<T>>, std::optional<std::string>>, IoError> component(const FieldWant& want) {
        using Out = Result<std::vector<Decoded<T>>, std::optional<std::string>>;
        const bool u = is_u(want);
        FieldWant u_want = u ? want : want.partner();
        u_want.wind_frame = WindFrame::Stated;
        Entry* entry = find(u_want);
        if (entry == nullptr) {
            entries_.push_back(VORLANT_TRY(stated_levels(u_want, u_want.partner())));
            entry = &entries_.back();
        }
        auto framed = entry->framed.find(want.wind_frame);
        if (framed == entry->framed.end()) {
            // The stated winds are handed over to the last frame made of them.
            const bool last = --entry->frames_left == 0;
            std::vector<FramedWind<T>> levels;
            for (StatedWind<T>& w : entry->stated) {
                levels.push_back(last ? in_frame(std::move(w), u_want, want.wind_frame)
                                      : in_frame(StatedWind<T>(w), u_want, want.wind_frame));
            }
            framed = entry->framed.emplace(want.wind_frame, std::move(levels)).first;
        }
        std::vector<Decoded<T>> fields;
        std::optional<std::string> why;
        for (FramedWind<T>& level : framed->second) {
            auto& got = u ? level.u : level.v;
            if (got) {
                fields.push_back(std::move(*got));
            } else if (!why) {
                why = got.error();
            }
        }
        if (!fields.empty()) {
            if constexpr (std::is_same_v<T, double>) {
                std::vector<T>& volume = u ? entry->u_volume : entry->v_volume;
                if (!volume.empty()) {
                    std::erase_if(layout_.volumes->volumes, [&](const LevelVolumes::Volume& v) { return v.want == want; });
                    layout_.volumes->volumes.push_back({want, std::move(volume)});
                }
            }
            return Out(std::move(fields));
        }
        if (!why) why = u ? entry->u_why : entry->v_why;
        return Out(fail(std::move(why)));
    }

    // duplicate_text of the component of `want` (asked for before by
    // component) its file lists twice.
    [[nodiscard]] std::optional<std::string> twice(const FieldWant& want) const {
        FieldWant u_want = is_u(want) ? want : want.partner();
        u_want.wind_frame = WindFrame::Stated;
        for (const Entry& e : entries_) {
            if (e.u_want == u_want) return is_u(want) ? e.u_twice : e.v_twice;
        }
        return std::nullopt;
    }

private:
    struct Entry {
        FieldWant u_want;  // in the stated frame
        std::vector<StatedWind<T>> stated;
        std::map<WindFrame, std::vector<FramedWind<T>>> framed;
        std::optional<std::string> u_why;
        std::optional<std::string> v_why;
        std::optional<std::string> u_twice;
        std::optional<std::string> v_twice;
        std::size_t frames_left = 0;  // frames asked for and not yet made
        // The levels of each component, when written into a volume
        // (LoadOptions::level_volumes): the levels' fields carry no values.
        std::vector<T> u_volume, v_volume;
    };

    // The one frame the load asks this wind in; nothing when it asks more.
    std::optional<WindFrame> only_frame(const FieldWant& u_want) const {
        std::optional<WindFrame> out;
        for (const FieldWant& w : wants_) {
            if (!w.is_wind_component()) continue;
            FieldWant key = is_u(w) ? w : w.partner();
            key.wind_frame = WindFrame::Stated;
            if (key != u_want) continue;
            if (out && *out != w.wind_frame) return std::nullopt;
            out = w.wind_frame;
        }
        return out;
    }

    // Whether the levels of a wind of each level may be written into
    // volumes: 64-bit values asked for in one frame, every level a pair of
    // components on a grid that needs no turning into that frame (a turn
    // works on each level's own values), no level made of a speed and a
    // direction.
    bool into_volumes(const FieldWant& u_want,
                      std::span<const std::pair<const Grib2Message*, const Grib2Message*>> pairs,
                      bool speed_and_direction) const {
        if constexpr (!std::is_same_v<T, double>) {
            return false;
        } else {
            if (layout_.volumes == nullptr || pairs.empty() || speed_and_direction) return false;
            const std::optional<WindFrame> frame = only_frame(u_want);
            if (!frame) return false;
            return std::all_of(pairs.begin(), pairs.end(), [&](const auto& p) {
                return p.first != nullptr && p.second != nullptr && !rotated_pole(p.first->grid) &&
                       !rotated_pole(p.second->grid) && !turns(native_projection(p.first->grid), *frame) &&
                       !turns(native_projection(p.second->grid), *frame);
            });
        }
    }

    // How many frames the load asks this wind (its u want in the stated
    // frame) in.
    std::size_t frames_asked(const FieldWant& u_want) const {
        std::vector<WindFrame> frames;
        for (const FieldWant& w : wants_) {
            if (!w.is_wind_component()) continue;
            FieldWant key = is_u(w) ? w : w.partner();
            key.wind_frame = WindFrame::Stated;
            if (key == u_want && std::find(frames.begin(), frames.end(), w.wind_frame) == frames.end()) {
                frames.push_back(w.wind_frame);
            }
        }
        return std::max<std::size_t>(frames.size(), 1);
    }

    Entry* find(const FieldWant& u_want) {
        for (Entry& e : entries_) {
            if (e.u_want == u_want) return &e;
        }
        return nullptr;
    }

    // The u and v messages of each level a wind is held at, both on one
    // grid, highest pressure first: each level's chosen u with the v on its
    // grid; a level whose chosen v lies on another grid takes the best u
    // (`u_side`) on the v's grid, when there is one. A level held by one
    // component alone gives it alone (null for the other), as a wind of one
    // level does.
    std::vector<std::pair<const Grib2Message*, const Grib2Message*>> level_pairs(
        std::span<const Grib2Message* const> us, std::span<const Grib2Message* const> vs,
        const MessageWant& u_side) const {
        const auto same_level = [](const Grib2Message& a, const Grib2Message& b) {
            return std::fabs(a.product.first_surface_value - b.product.first_surface_value) < 0.25;
        };
        std::vector<std::pair<const Grib2Message*, const Grib2Message*>> out;
        for (const Grib2Message* um : us) {
            const auto partner = std::find_if(vs.begin(), vs.end(), [&](const Grib2Message* vm) {
                return same_level(*vm, *um) && same_grid(vm->grid, um->grid);
            });
            if (partner != vs.end()) out.emplace_back(um, *partner);
        }
        for (const Grib2Message* vm : vs) {
            const bool held = std::any_of(out.begin(), out.end(), [&](const auto& p) { return same_level(*p.second, *vm); });
            if (held) continue;
            const Grib2Message* best = nullptr;
            int best_score = 0;
            for (const Grib2Message& m : messages_) {
                if (!u_side.matches(m) || !same_level(m, *vm)) continue;
                const Assessment a = assess_message(m, u_side, at_, &vm->grid);
                if (a.score && (best == nullptr || *a.score < best_score)) {
                    best = &m;
                    best_score = *a.score;
                }
            }
            if (best != nullptr) out.emplace_back(best, vm);
        }
        const auto level_of = [](const std::pair<const Grib2Message*, const Grib2Message*>& p) {
            return (p.first ? p.first : p.second)->product.first_surface_value;
        };
        const auto held = [&](const Grib2Message& m) {
            return std::any_of(out.begin(), out.end(), [&](const auto& p) {
                return (p.first && same_level(*p.first, m)) || (p.second && same_level(*p.second, m));
            });
        };
        std::vector<std::pair<const Grib2Message*, const Grib2Message*>> lone;
        for (const Grib2Message* um : us) {
            if (!held(*um)) lone.emplace_back(um, nullptr);
        }
        for (const Grib2Message* vm : vs) {
            if (!held(*vm)) lone.emplace_back(nullptr, vm);
        }
        out.insert(out.end(), lone.begin(), lone.end());
        std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return level_of(a) > level_of(b); });
        return out;
    }

    // The winds of one want (one level, or each level the file holds) as
    // the file states them, with why each component's message was set
    // aside when there is none.
    Result<Entry, IoError> stated_levels(const FieldWant& u_want, const FieldWant& v_want) {
        Entry entry{u_want, {}, {}, {}, {}, {}, {}, frames_asked(u_want)};
        std::vector<StatedWind<T>>& out = entry.stated;
        if (u_want.each != FieldWant::Each::Level) {
            StatedWind<T> w = VORLANT_TRY(stated_one(u_want, v_want));
            entry.u_why = w.u_why;
            entry.v_why = w.v_why;
            entry.u_twice = w.u_twice;
            entry.v_twice = w.v_twice;
            if (w.u || w.v) out.push_back(std::move(w));
            return entry;
        }
        const Resolved u_resolved = VORLANT_TRY(resolve(u_want));
        const Resolved v_resolved = VORLANT_TRY(resolve(v_want));
        if (u_resolved.alternatives().empty() || v_resolved.alternatives().empty()) return entry;
        const MessageWant& u_alt = u_resolved.alternatives().front();
        Keyed u = choose_keyed(messages_, u_alt, FieldWant::Each::Level, at_, grid_);
        Keyed v = choose_keyed(messages_, v_resolved.alternatives().front(), FieldWant::Each::Level, at_, grid_);
        entry.u_twice = u.twice;
        entry.v_twice = v.twice;
        const SpeedDirectionWants sd = speed_direction_wants(u_alt);
        // A statistic of speeds and one of directions make no statistic of
        // components.
        Keyed speed, direction;
        if (!is_ensemble_statistic(u_want)) {
            speed = choose_keyed(messages_, sd.speed, FieldWant::Each::Level, at_, grid_);
            direction = choose_keyed(messages_, sd.direction, FieldWant::Each::Level, at_, grid_);
        }
        const auto pairs = level_pairs(u.messages, v.messages, u_alt);
        // The components of every level decoded at once, each component's
        // levels on the pool.
        std::vector<std::optional<Decoded<T>>> us(pairs.size()), vs(pairs.size());
        {
            const bool volumes = into_volumes(u_want, pairs, !speed.messages.empty() && !direction.messages.empty());
            for (const bool is_u_side : {true, false}) {
                const FieldWant& side_want = is_u_side ? u_want : v_want;
                std::vector<const Grib2Message*> side;
                std::vector<double> to_units;
                for (const auto& p : pairs) {
                    if (const Grib2Message* m = is_u_side ? p.first : p.second) {
                        side.push_back(m);
                        to_units.push_back(VORLANT_TRY(to_unit_of(*m, side_want)));
                    }
                }
                std::vector<T>* volume = volumes ? &(is_u_side ? entry.u_volume : entry.v_volume) : nullptr;
                std::vector<Decoded<T>> decoded =
                    VORLANT_TRY(decode_levels<T>(side, to_units, layout_, kept_, side_want, volume));
                std::size_t next = 0;
                for (std::size_t k = 0; k < pairs.size(); ++k) {
                    if ((is_u_side ? pairs[k].first : pairs[k].second) != nullptr) {
                        (is_u_side ? us : vs)[k] = std::move(decoded[next++]);
                    }
                }
            }
        }
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            const auto& [um, vm] = pairs[k];
            StatedWind<T> w;
            {
                w.u = std::move(us[k]);
                w.v = std::move(vs[k]);
                w.message = um ? um : vm;
                turn_rotated(w, u_want);
            }
            // The pair's level is u's: the two share it.
            const double level = (um ? um : vm)->product.first_surface_value;
            if (w.u) w.u->level_pa = level;
            if (w.v) w.v->level_pa = level;
            out.push_back(std::move(w));
        }
        // Speed and direction (east and north) at the levels no pair of
        // components is held at: components at 700 hPa beside speed and
        // direction at 850 and 500 hide neither. A lone component gives way
        // to a whole wind at its level.
        if (!speed.messages.empty() && !direction.messages.empty()) {
            const auto level_of = [](const StatedWind<T>& w) { return (w.u ? w.u : w.v)->level_pa.value_or(0.0); };
            for (const auto& [sm, dm] : level_pairs(speed.messages, direction.messages, sd.speed)) {
                if (sm == nullptr || dm == nullptr) continue;  // a speed without a direction makes no wind
                const double level = sm->product.first_surface_value;
                const auto at_level = [&](const StatedWind<T>& w) { return std::fabs(level_of(w) - level) < 0.25; };
                if (std::any_of(out.begin(), out.end(), [&](const StatedWind<T>& w) { return w.u && w.v && at_level(w); })) {
                    continue;
                }
                std::erase_if(out, at_level);
                StatedWind<T> w = VORLANT_TRY(from_speed_and_direction(*sm, *dm, u_want, v_want));
                if (w.u) w.u->level_pa = level;
                if (w.v) w.v->level_pa = level;
                out.push_back(std::move(w));
            }
            std::stable_sort(out.begin(), out.end(),
                             [&](const StatedWind<T>& a, const StatedWind<T>& b) { return level_of(a) > level_of(b); });
        }
        entry.u_why = u.why;
        entry.v_why = v.why ? v.why : u.why;
        return entry;
    }

    // A wind at one level: its components chosen (each by its own
    // alternatives), else its speed and direction; a rotated grid's
    // components turned east and north.
    Result<StatedWind<T>, IoError> stated_one(const FieldWant& u_want, const FieldWant& v_want) {
        const Resolved u_resolved = VORLANT_TRY(resolve(u_want));
        const Resolved v_resolved = VORLANT_TRY(resolve(v_want));
        StatedWind<T> wind;
        // Both components from one grid: v on u's; when it lies elsewhere,
        // the pair on v's grid if u lies there too, else each on its own
        // grid (a point reads each at its own grid point; a map refuses the
        // pair as lying on two grids).
        WantsChoice u = choose_first(messages_, u_resolved.alternatives(), at_, grid_);
        WantsChoice v = choose_first(messages_, v_resolved.alternatives(), at_, u.message ? &u.message->grid : grid_);
        if (u.message && !v.message) {
            WantsChoice v_elsewhere = choose_first(messages_, v_resolved.alternatives(), at_, grid_);
            if (v_elsewhere.message) {
                WantsChoice u_there =
                    choose_first(messages_, u_resolved.alternatives(), at_, &v_elsewhere.message->grid);
                if (u_there.message) u = std::move(u_there);
                v = std::move(v_elsewhere);
            }
        }
        wind.u_why = u.why_text;
        wind.v_why = v.why_text;
        if (u.message) wind.u_twice = u.duplicate_text;
        if (v.message) wind.v_twice = v.duplicate_text;
        if (u.message || v.message) {
            if (u.message) wind.u = VORLANT_TRY(decode_component(*u.message, u_want));
            if (v.message) wind.v = VORLANT_TRY(decode_component(*v.message, v_want));
            wind.message = u.message ? u.message : v.message;
            turn_rotated(wind, u_want);
            return wind;
        }
        // Neither component: the speed and direction at their level (not
        // for a statistic of the ensemble: the mean of speeds and that of
        // directions make no mean of components).
        if (u_resolved.alternatives().empty() || is_ensemble_statistic(u_want)) return wind;
        const SpeedDirectionWants sd = speed_direction_wants(u_resolved.alternatives().front());
        WantsChoice speed = choose_first(messages_, std::span(&sd.speed, 1), at_, grid_);
        if (!speed.message) return wind;
        WantsChoice direction = choose_first(messages_, std::span(&sd.direction, 1), at_, &speed.message->grid);
        if (!direction.message) return wind;
        StatedWind<T> made = VORLANT_TRY(from_speed_and_direction(*speed.message, *direction.message, u_want, v_want));
        // Each component is made of both: either listed twice is each's.
        made.u_twice = made.v_twice = speed.duplicate_text ? speed.duplicate_text : direction.duplicate_text;
        return made;
    }

    // Components along a rotated grid's axes turned east and north (a
    // rotated grid is drawn as a geographic one); a lone one keeps its
    // frame, and its turn into a frame asked for is refused.
    void turn_rotated(StatedWind<T>& w, const FieldWant& u_want) {
        if (unturnable_statistic(u_want)) return;
        if (!w.u || !w.v || !same_points(*w.u->grid, *w.v->grid) || w.u->values.size() != w.v->values.size()) return;
        const auto pole = rotated_pole(w.message->grid);
        if (!pole) return;
        const TurnPoints<T>* points = points_of(*w.message, *w.u);
        if (!points) return;
        rotated_winds_to_earth<T>(*pole, points->lat, points->lon, w.u->values, w.v->values);
        w.u->projection.uv_relative_to_grid = w.v->projection.uv_relative_to_grid = false;
    }

    // The components in `frame`, each, or why it cannot be.
    FramedWind<T> in_frame(StatedWind<T> w, const FieldWant& u_want, WindFrame frame) {
        FramedWind<T> out;
        const FieldWant v_want = u_want.partner();
        const auto unturnable = [&](const FieldWant& of, std::string cause) {
            return fmt::format("{} {} and cannot be turned {} {}", name_of(of),
                               frame == WindFrame::EarthRelative ? "runs along its grid's axes" : "runs east and north",
                               frame == WindFrame::EarthRelative ? "to east and north" : "along its grid's axes",
                               cause);
        };
        const bool u_turns = w.u && turns(w.u->projection, frame);
        const bool v_turns = w.v && turns(w.v->projection, frame);
        if (!u_turns && !v_turns) {
            if (w.u) out.u = std::move(*w.u);
            if (w.v) out.v = std::move(*w.v);
            return out;
        }
        if (w.u && !u_turns) out.u = *w.u;
        if (w.v && !v_turns) out.v = *w.v;
        const auto refuse_turning = [&](std::string why_u, std::string why_v) {
            if (u_turns) out.u = fail(std::optional<std::string>(std::move(why_u)));
            if (v_turns) out.v = fail(std::optional<std::string>(std::move(why_v)));
        };
        if (const auto statistic = unturnable_statistic(u_want)) {
            const NativeGridProjection& stated = u_turns ? w.u->projection : w.v->projection;
            const std::string why =
                fmt::format("the {} of {} components cannot be turned {}", *statistic,
                            stated.uv_relative_to_grid ? "grid-relative" : "east and north",
                            frame == WindFrame::EarthRelative ? "to east and north" : "along the grid's axes");
            refuse_turning(why, why);
            return out;
        }
        if (!w.u || !w.v) {
            refuse_turning(unturnable(u_want, fmt::format("without {}", name_of(v_want))),
                           unturnable(v_want, fmt::format("without {}", name_of(u_want))));
            return out;
        }
        if (!same_points(*w.u->grid, *w.v->grid) || w.u->values.size() != w.v->values.size() ||
            w.u->projection != w.v->projection) {
            const std::string why = fmt::format("{} and {} lie on different grids, one of them with winds along its axes",
                                                name_of(u_want), name_of(v_want));
            refuse_turning(why, why);
            return out;
        }
        const TurnPoints<T>* points = points_of(*w.message, *w.u);
        if (!points) {
            refuse_turning(unturnable(u_want, "at points without coordinates"),
                           unturnable(v_want, "at points without coordinates"));
            return out;
        }
        Decoded<T> u = std::move(*w.u);
        Decoded<T> v = std::move(*w.v);
        if (frame == WindFrame::EarthRelative) {
            if (!winds_to_earth<T>(u.projection, points->lat, points->lon, u.values, v.values)) {
                const auto why = [&](const FieldWant& of) {
                    return fmt::format("{} runs along the axes of a grid whose projection cannot be turned to east and north",
                                       name_of(of));
                };
                refuse_turning(why(u_want), why(v_want));
                return out;
            }
            u.projection.uv_relative_to_grid = v.projection.uv_relative_to_grid = false;
        } else {
            winds_to_grid_axes<T>(u.projection, points->lat, points->lon, u.values, v.values);
            u.projection.uv_relative_to_grid = v.projection.uv_relative_to_grid = true;
        }
        out.u = std::move(u);
        out.v = std::move(v);
        return out;
    }

    // The coordinates a wind on `message`'s grid turns at, worked out once
    // per grid (a volume's levels share them); nothing when the grid has none.
    const TurnPoints<T>* points_of(const Grib2Message& message, const Decoded<T>& field) {
        for (const auto& [grid, points] : points_) {
            if (grid == message.grid && points && points->lat.size() == field.values.size()) {
                // The grid's own coordinates are those of this field's grid.
                if (points->owned_lat.empty() && static_cast<const void*>(points->lat.data()) !=
                                                     static_cast<const void*>(field.grid->lat.data())) {
                    continue;
                }
                return points.get();
            }
        }
        auto made = turn_points(message, field, layout_);
        if (!made) return nullptr;
        points_.emplace_back(message.grid, std::make_unique<TurnPoints<T>>(*std::move(made)));
        return points_.back().second.get();
    }

    // The factor into the want's unit of the alternative a message serves.
    static Result<double, IoError> to_unit_of(const Grib2Message& m, const FieldWant& want) {
        const Resolved r = VORLANT_TRY(resolve(want));
        for (const MessageWant& alt : r.alternatives()) {
            if (alt.matches(m)) return alt.to_unit(m);
        }
        return 1.0;
    }

    Result<Decoded<T>, IoError> decode_component(const Grib2Message& m, const FieldWant& want) {
        const double to_unit = VORLANT_TRY(to_unit_of(m, want));
        if (ahead_ != nullptr) {
            if (auto decoded = ahead_->take(m, to_unit, want)) return std::move(*decoded);
        }
        return decode_message<T>(m, to_unit, layout_, kept_, want);
    }

    // East and north (degrees true) whatever the grid says of its vectors.
    Result<StatedWind<T>, IoError> from_speed_and_direction(const Grib2Message& speed, const Grib2Message& direction,
                                                             const FieldWant& u_want, const FieldWant& v_want) {
        StatedWind<T> wind;
        Decoded<T> east = VORLANT_TRY(decode_message<T>(speed, 1.0, layout_, kept_, u_want));
        Decoded<T> north = VORLANT_TRY(decode_message<T>(direction, 1.0, layout_, kept_, v_want));
        if (east.values.size() != north.values.size()) return wind;
        components_from_speed_and_direction<T>(east.values, north.values);
        east.projection.uv_relative_to_grid = north.projection.uv_relative_to_grid = false;
        // Components made from a speed and a direction are no message's.
        east.identity.reset();
        north.identity.reset();
        north.grid = east.grid;
        wind.message = &speed;
        wind.u = std::move(east);
        wind.v = std::move(north);
        return wind;
    }

    std::span<const Grib2Message> messages_;
    const ReadAt& at_;
    const Layout& layout_;
    Kept& kept_;
    const GridDefinition* grid_;
    std::span<const FieldWant> wants_;
    std::vector<Entry> entries_;
    std::vector<std::pair<GridDefinition, std::unique_ptr<TurnPoints<T>>>> points_;
    Ahead<T>* ahead_ = nullptr;
};

template <class T>
BasicLoadedField<T> loaded(const FieldWant& want, const detail::WantUnits& units, Decoded<T> d) {
    return BasicLoadedField<T>{want,
                               units.units,
                               units.moisture,
                               std::move(d.grid),
                               std::move(d.values),
                               std::move(d.projection),
                               std::move(d.identity),
                               std::move(d.other_windows),
                               d.points_key,
                               d.level_pa};
}

}  // namespace

namespace detail {

template <class T>
Result<BasicLoadedFile<T>, IoError> load_from_grib(std::span<const Grib2Message> messages,
                                                  std::span<const FieldWant> wants, const ReadAt& at,
                                                  const Layout& layout, RunDecoding* run) {
    BasicLoadedFile<T> out;
    if (wants.empty()) return out;
    std::vector<Resolved> resolved;
    resolved.reserve(wants.size());
    for (const FieldWant& w : wants) resolved.push_back(VORLANT_TRY(resolve(w)));
    const GridDefinition* grid = nullptr;
    if (layout.one_grid) {
        std::vector<MessageWant> all;
        for (const Resolved& r : resolved) all.insert(all.end(), r.alternatives().begin(), r.alternatives().end());
        grid = combined_grid(messages, all, at);
    }
    RunDecoding own;
    Kept& kept = RunAccess::of(run ? *run : own);

    // The wants of one field and one alternative are chosen in one pass
    // over the messages.
    const auto in_pass = [&](std::size_t i) {
        return wants[i].each == FieldWant::Each::One && !wants[i].is_wind_component() &&
               resolved[i].alternatives().size() == 1;
    };
    std::vector<MessageChoice> single(wants.size());
    for (const Grib2Message& message : messages) {
        for (std::size_t i = 0; i < wants.size(); ++i) {
            if (in_pass(i)) offer_message(single[i], message, resolved[i].alternatives().front(), at, grid);
        }
    }

    // The messages of the wants of one field chosen first, and decoded side
    // by side (with the components of the winds of one level).
    std::vector<Pick> picks(wants.size());
    Ahead<T> ahead;
    Winds<T> winds(messages, at, layout, kept, grid, wants, &ahead);
    for (std::size_t i = 0; i < wants.size(); ++i) {
        const FieldWant& want = wants[i];
        if (want.is_wind_component()) {
            winds.decode_ahead(want, ahead);
            continue;
        }
        if (want.each != FieldWant::Each::One) continue;
        if (in_pass(i)) {
            const MessageWant& alternative = resolved[i].alternatives().front();
            picks[i] = Pick{single[i].message, &alternative, single[i].set_aside_text(alternative, at),
                            single[i].duplicate_text()};
        } else {
            WantsChoice c = choose_first(messages, resolved[i].alternatives(), at, grid);
            picks[i] = Pick{c.message, c.want, std::move(c.why_text), std::move(c.duplicate_text)};
        }
        if (picks[i].message) ahead.add(*picks[i].message, picks[i].want->to_unit(*picks[i].message), want);
    }
    // One message alone is decoded where its want is.
    if (ahead.size() > 1) ahead.decode(layout, kept);
    for (std::size_t i = 0; i < wants.size(); ++i) {
        const FieldWant& want = wants[i];
        const WantUnits units = units_of(want);
        const auto refuse = [&](std::optional<std::string> why) { out.refused.push_back({want, std::move(why)}); };
        if (want.is_wind_component()) {
            auto fields = VORLANT_TRY(winds.component(want));
            if (!fields) {
                refuse(std::move(fields.error()));
                continue;
            }
            for (Decoded<T>& f : *fields) out.fields.push_back(loaded(want, units, std::move(f)));
            if (auto twice = winds.twice(want)) out.duplicates.push_back({want, std::move(twice)});
            continue;
        }
        if (want.each != FieldWant::Each::One) {
            const MessageWant& alternative = resolved[i].alternatives().front();
            const Keyed keyed = choose_keyed(messages, alternative, want.each, at, grid);
            if (keyed.messages.empty()) {
                refuse(keyed.why);
                continue;
            }
            if (keyed.twice) out.duplicates.push_back({want, keyed.twice});
            std::vector<double> to_units;
            for (const Grib2Message* m : keyed.messages) to_units.push_back(alternative.to_unit(*m));
            std::vector<T> volume;
            std::vector<T>* into = nullptr;
            if constexpr (std::is_same_v<T, double>) {
                if (layout.volumes != nullptr && want.each == FieldWant::Each::Level) into = &volume;
            }
            std::vector<Decoded<T>> levels =
                VORLANT_TRY(decode_levels<T>(keyed.messages, to_units, layout, kept, want, into));
            if constexpr (std::is_same_v<T, double>) {
                if (!volume.empty()) {
                    std::erase_if(layout.volumes->volumes, [&](const LevelVolumes::Volume& v) { return v.want == want; });
                    layout.volumes->volumes.push_back({want, std::move(volume)});
                }
            }
            for (std::size_t k = 0; k < levels.size(); ++k) {
                if (want.each == FieldWant::Each::Level) levels[k].level_pa = keyed.messages[k]->product.first_surface_value;
                out.fields.push_back(loaded(want, units, std::move(levels[k])));
            }
            continue;
        }
        Pick& pick = picks[i];
        if (pick.twice) out.duplicates.push_back({want, pick.twice});
        if (!pick.message) {
            refuse(std::move(pick.why));
            continue;
        }
        const double to_unit = pick.want->to_unit(*pick.message);
        auto ahead_of = ahead.take(*pick.message, to_unit, want);
        Decoded<T> field = VORLANT_TRY(ahead_of ? std::move(*ahead_of)
                                                : decode_message<T>(*pick.message, to_unit, layout, kept, want));
        if (pick.want->quantity == Quantity::Accumulation) {
            std::optional<std::string> twice;
            field.other_windows =
                VORLANT_TRY(other_windows<T>(messages, *pick.want, at, *pick.message, layout, kept, want, twice));
            if (twice && !pick.twice) out.duplicates.push_back({want, std::move(twice)});
        }
        out.fields.push_back(loaded(want, units, std::move(field)));
    }
    return out;
}

Result<std::optional<GridPoints64>, IoError> grid_points_from_grib(std::span<const Grib2Message> messages,
                                                                 std::span<const FieldWant> wants,
                                                                 const FieldWant& want, const ReadAt& at,
                                                                 const Layout& layout) {
    const GridDefinition* grid = nullptr;
    if (layout.one_grid) {
        std::vector<MessageWant> all;
        for (const FieldWant& w : wants) {
            const Resolved r = VORLANT_TRY(resolve(w));
            all.insert(all.end(), r.alternatives().begin(), r.alternatives().end());
        }
        grid = combined_grid(messages, all, at);
    }
    const Resolved resolved = VORLANT_TRY(resolve(want));
    const WantsChoice choice = choose_first(messages, resolved.alternatives(), at, grid);
    if (!choice.message) return std::optional<GridPoints64>();
    const GridDefinition& chosen = choice.message->grid;
    const GridOrder order(chosen, true);
    if (order.lat().size() != order.points() || order.lon().size() != order.points() ||
        order.points() != std::size_t(chosen.nx) * chosen.ny) {
        return std::optional<GridPoints64>();
    }
    GridPoints64 out{chosen.nx, chosen.ny, order.lat(), order.lon(), native_projection(chosen)};
    if (layout.window) {
        const GridWindow& w = *layout.window;
        VORLANT_TRY(window_fits(w, chosen.nx, chosen.ny));
        out.lat = cut_rows(std::span<const double>(out.lat), chosen.nx, w);
        out.lon = cut_rows(std::span<const double>(out.lon), chosen.nx, w);
        out.nx = w.width();
        out.ny = w.height();
    }
    return std::optional<GridPoints64>(std::move(out));
}

template Result<BasicLoadedFile<float>, IoError> load_from_grib<float>(std::span<const Grib2Message>,
                                                                      std::span<const FieldWant>, const ReadAt&,
                                                                      const Layout&, RunDecoding*);
template Result<BasicLoadedFile<double>, IoError> load_from_grib<double>(std::span<const Grib2Message>,
                                                                        std::span<const FieldWant>, const ReadAt&,
                                                                        const Layout&, RunDecoding*);

}  // namespace detail

std::vector<float> RunDecoding::take_list(std::size_t count) { return float_list_for(*kept_, count); }

}  // namespace vorlant_io
