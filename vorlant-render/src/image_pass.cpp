#include "vorlant_render/image_pass.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "huge_pages.hpp"
#include "spare_images.hpp"
#include "isolated_build.hpp"
#include "page_math.hpp"
#include "vorlant_render/chrome.hpp"
#include "vorlant_render/fill.hpp"
#include "vorlant_render/resample.hpp"
#include "vorlant_render/variable_layers.hpp"
#include "shared_owner.hpp"
#include "shared_cache_sizes.hpp"

namespace vorlant_render::render {

namespace {

using namespace page;
using color::Rgba;

// --- Caches ---------------------------------------------------------------------
//
// The pixel positions of a projected grid and the static base layer depend
// only on grid, extent, frame and style, never on the map's values. They are
// built once per process and shared read-only: the maps of a batch are
// spread over several workers, and each worker building its own copy made
// the first maps of every worker redo the basemap drawing and touch tens of
// megabytes of fresh memory. Each thread keeps a reference to the entries it
// used last (the first level, lock-free); a miss there consults the shared
// entries under a mutex.

// `x` and `y` are the coordinates the entry was computed from, compared
// against the grids of later maps: a shared grid's own immutable vectors, or
// a copy of a request's.
struct PositionEntry {
    std::shared_ptr<const std::vector<double>> x;
    std::shared_ptr<const std::vector<double>> y;
    std::shared_ptr<const PixelPositions> positions;
    std::size_t nx = 0;
    std::size_t ny = 0;
    std::array<double, 4> extent{};
    std::uint32_t w = 0;
    std::uint32_t h = 0;
};

// One base layer of the shared cache. `building` is held while the layer is
// drawn, so that threads asking for the same key at once wait for the one
// drawing instead of drawing it again; `canvas` is set once, under it, and is
// read-only afterwards. A draw that throws leaves `canvas` empty, and the
// next taker draws it.
struct BaseLayerSlot {
    std::mutex building;
    std::shared_ptr<const RgbaImage> canvas;
};

using vorlant_render::detail::kSharedBaseLayers;
using vorlant_render::detail::kSharedPositionEntries;

// A shared coordinate grid known by its object: the owner and the address of
// `shared_x` and `shared_y`. Weak, so that knowing a grid keeps nothing
// alive. A grid that still holds the same owner is alive, so an equal address
// is the same immutable object, whose values need no comparison.
struct GridIdentity {
    std::weak_ptr<const std::vector<double>> x;
    std::weak_ptr<const std::vector<double>> y;
    const std::vector<double>* px = nullptr;
    const std::vector<double>* py = nullptr;

    [[nodiscard]] static GridIdentity of(const overlay::ProjectedGrid& g) {
        if (!g.shared_x || !g.shared_y) return {};
        return {g.shared_x, g.shared_y, g.shared_x.get(), g.shared_y.get()};
    }
    [[nodiscard]] bool is(const overlay::ProjectedGrid& g) const noexcept {
        const auto same = [](const std::weak_ptr<const std::vector<double>>& w, const std::vector<double>* p,
                             const std::shared_ptr<const std::vector<double>>& s) {
            return s && p == s.get() && vorlant_render::detail::same_owner(w, s);
        };
        return px != nullptr && same(x, px, g.shared_x) && same(y, py, g.shared_y);
    }
};

// How many shared grids the process remembers with their position entries.
constexpr std::size_t kKnownGrids = 8;

struct KnownGrid {
    GridIdentity grid;
    std::weak_ptr<const PositionEntry> entry;
};

struct SharedCaches {
    std::mutex m;  // guards the three lists
    std::vector<KnownGrid> known_grids;  // least recently added first
    std::vector<std::shared_ptr<const PositionEntry>> positions;                   // least recently used first
    std::vector<std::pair<std::uint64_t, std::shared_ptr<BaseLayerSlot>>> layers;  // likewise
    std::mutex position_build;  // held while a missing position entry is computed
    std::atomic<std::uint64_t> position_builds{0};
    std::atomic<std::uint64_t> base_layer_builds{0};
};

// Never destroyed: a worker may still draw while the process exits.
SharedCaches& shared_caches() {
    static SharedCaches* const s = new SharedCaches;
    return *s;
}

struct ThreadCaches {
    ThreadCaches() = default;
    ThreadCaches(const ThreadCaches&) = delete;
    ThreadCaches& operator=(const ThreadCaches&) = delete;
    // The canvas memory outlives the thread, for the next domain's threads.
    ~ThreadCaches() { vorlant_render::detail::give_spare_image(std::move(kept_canvas)); }

    std::shared_ptr<const PositionEntry> positions;
    GridIdentity positions_grid;  // the shared grid `positions` was found for, if any
    std::uint64_t base_layer_key = 0;
    std::shared_ptr<const RgbaImage> base_layer;
    RgbaImage kept_canvas;  // memory of a drawn canvas, see keep_canvas_memory
    ImagePassCacheCounters counters;
};

ThreadCaches& caches() {
    thread_local ThreadCaches c;
    return c;
}

bool same_bits(const std::array<double, 4>& a, const std::array<double, 4>& b) {
    return std::memcmp(a.data(), b.data(), sizeof a) == 0;
}

// Element-wise floating-point equality (a NaN equals nothing), as ==
// compares two vectors, in blocks without an exit inside a block so that
// the comparison of two grid-sized arrays on every map runs vectorised.
bool equal_values(std::span<const double> a, std::span<const double> b) {
    if (a.size() != b.size()) return false;
    constexpr std::size_t kBlock = 256;
    const std::size_t n = a.size();
    const double* pa = a.data();
    const double* pb = b.data();
    std::size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        bool same = true;
        for (std::size_t k = 0; k < kBlock; ++k) same &= pa[i + k] == pb[i + k];
        if (!same) return false;
    }
    for (; i < n; ++i) {
        if (!(pa[i] == pb[i])) return false;
    }
    return true;
}

// --- The base-layer key ---------------------------------------------------------------

// A 64-bit hash of a byte stream, taken eight bytes at a time (the basemap
// polygons of a map run to hundreds of thousands of points, hashed on every
// map).
class KeyHasher {
public:
    void byte(std::uint8_t b) {
        word_ |= std::uint64_t{b} << (8 * filled_);
        if (++filled_ == 8) flush();
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // A word that straddles two: its low bytes end the one being filled and
    // its high bytes start the next, as eight byte() calls would place them.
    // (The key's flags leave every later word straddling: taken a byte at a
    // time, the basemap's points were most of a map's key.)
    void u64(std::uint64_t v) {
        const int f = filled_;
        if (f == 0) {
            word_ = v;
            filled_ = 8;
            flush();
            return;
        }
        word_ |= v << (8 * f);
        filled_ = 8;
        flush();
        word_ = v >> (64 - 8 * f);
        filled_ = f;
    }
    void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    void color(Rgba c) {
        byte(c.r);
        byte(c.g);
        byte(c.b);
        byte(c.a);
    }
    [[nodiscard]] std::uint64_t finish() {
        const std::uint64_t length = bytes_ + filled_;
        if (filled_ > 0) flush();
        return mix(h_ ^ length);
    }

private:
    static std::uint64_t mix(std::uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return x;
    }
    void flush() {
        h_ = std::rotl(h_ ^ mix(word_ + 0x9e3779b97f4a7c15ULL), 27) * 0x100000001b3ULL + 0x52dce729ULL;
        bytes_ += filled_;
        word_ = 0;
        filled_ = 0;
    }

    std::uint64_t h_ = 0x243f6a8885a308d3ULL;
    std::uint64_t word_ = 0;
    std::uint64_t bytes_ = 0;
    int filled_ = 0;
};

struct FrameColors {
    Rgba canvas;
    Rgba frame;
};

std::span<const overlay::ProjectedPolygon> shared_polygons(const RenderOpts& plan) {
    if (!plan.shared_base_polygons) return {};
    return *plan.shared_base_polygons;
}

std::uint64_t base_layer_key(const RenderOpts& plan, const MapFrame& frame, FrameColors colors,
                             std::optional<LocalRect> domain_rect) {
    KeyHasher k;
    k.u32(plan.width);
    k.u32(plan.height);
    k.u64(static_cast<std::uint64_t>(plan.presentation.mode));
    k.u64(static_cast<std::uint64_t>(static_cast<presentation::StaticPlotStyle::Value>(plan.presentation.style)));
    k.u32(frame.x);
    k.u32(frame.y);
    k.u32(frame.w);
    k.u32(frame.h);
    k.color(colors.canvas);
    k.color(colors.frame);
    k.byte(plan.domain_frame ? 1 : 0);
    if (plan.domain_frame) k.byte(plan.domain_frame->clip ? 1 : 0);
    if (domain_rect) {
        k.u32(domain_rect->x0);
        k.u32(domain_rect->x1);
        k.u32(domain_rect->y0);
        k.u32(domain_rect->y1);
    }
    if (plan.projected_extent) {
        for (const double v : *plan.projected_extent) k.f64(v);
    } else {
        k.byte(0);
    }
    // The shared polygons and the plan's own as the one list they draw as.
    const std::span<const overlay::ProjectedPolygon> shared = shared_polygons(plan);
    k.u64(shared.size() + plan.base_polygons.size());
    for (const auto list : {shared, std::span<const overlay::ProjectedPolygon>(plan.base_polygons)}) {
        for (const auto& p : list) {
            k.color(Rgba::from_u32(p.color));
            k.u64(p.kind);
            k.u64(p.rings.size());
            for (const auto& ring : p.rings) {
                k.u64(ring.size());
                for (const auto& [x, y] : ring) {
                    k.f64(x);
                    k.f64(y);
                }
            }
        }
    }
    return k.finish();
}

// --- The static base layer ---------------------------------------------------------

void fill_rect(RgbaImage& canvas, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Rgba c) {
    x0 = std::max<std::int64_t>(x0, 0);
    y0 = std::max<std::int64_t>(y0, 0);
    x1 = std::min<std::int64_t>(x1, std::int64_t{canvas.width()} - 1);
    y1 = std::min<std::int64_t>(y1, std::int64_t{canvas.height()} - 1);
    for (std::int64_t y = y0; y <= y1; ++y) {
        for (std::int64_t x = x0; x <= x1; ++x) {
            canvas.set_pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), c);
        }
    }
}

// The shared base layer of `key`, drawn by `draw` when no thread has drawn
// it yet.
template <class Draw>
std::shared_ptr<const RgbaImage> shared_base_layer(std::uint64_t key, Draw&& draw) {
    SharedCaches& s = shared_caches();
    std::shared_ptr<BaseLayerSlot> slot;
    {
        const std::lock_guard lock(s.m);
        auto it = std::find_if(s.layers.begin(), s.layers.end(), [&](const auto& e) { return e.first == key; });
        if (it != s.layers.end()) {
            slot = it->second;
            std::rotate(it, it + 1, s.layers.end());
        } else {
            if (s.layers.size() >= kSharedBaseLayers) s.layers.erase(s.layers.begin());
            slot = std::make_shared<BaseLayerSlot>();
            s.layers.emplace_back(key, slot);
        }
    }
    const std::lock_guard building(slot->building);
    if (!slot->canvas) {
        // The layer's memory is kept for another when the last map lets go of it.
        slot->canvas = std::shared_ptr<const RgbaImage>(new RgbaImage(vorlant_render::detail::build_isolated(draw)),
                                                        [](const RgbaImage* layer) noexcept {
                                                            auto* owned = const_cast<RgbaImage*>(layer);
                                                            vorlant_render::detail::give_spare_image(std::move(*owned));
                                                            delete owned;
                                                        });
        s.base_layer_builds.fetch_add(1, std::memory_order_relaxed);
    }
    return slot->canvas;
}

// Canvas colour, frame area and basemap polygons: the thread's last layer
// when the key matches, else the shared one (drawn here when missing).
RgbaImage static_base_layer(const RenderOpts& plan, const MapFrame& frame, FrameColors colors,
                            std::optional<LocalRect> domain_rect, const ClipRect& polygon_clip,
                            RenderImageTiming& timing) {
    ThreadCaches& c = caches();
    const std::uint64_t key = base_layer_key(plan, frame, colors, domain_rect);
    // The copy goes into the thread's kept canvas memory when there is some
    // (copy assignment writes every byte into the capacity it has).
    const auto copy_of_layer = [&c] {
        RgbaImage canvas = std::move(c.kept_canvas);
        c.kept_canvas = RgbaImage();
        if (canvas.bytes().capacity() < c.base_layer->bytes().size()) {
            canvas = vorlant_render::detail::take_spare_image(c.base_layer->bytes().size());
        }
        canvas = *c.base_layer;
        return canvas;
    };
    if (c.base_layer && c.base_layer_key == key) {
        ++c.counters.base_layer_hits;
        return copy_of_layer();
    }
    ++c.counters.base_layer_misses;
    std::shared_ptr<const RgbaImage> layer = shared_base_layer(key, [&] {
        auto start = Clock::now();
        RgbaImage canvas = vorlant_render::detail::take_spare_image(std::size_t{plan.width} * plan.height * 4);
        canvas.assign(plan.width, plan.height, colors.canvas);
        const std::int64_t fx = frame.x;
        const std::int64_t fy = frame.y;
        if (domain_rect && plan.domain_frame->clip) {
            fill_rect(canvas, fx + domain_rect->x0, fy + domain_rect->y0, fx + domain_rect->x1,
                      fy + domain_rect->y1, colors.frame);
        } else {
            fill_rect(canvas, fx, fy, fx + frame.w - 1, fy + frame.h - 1, colors.frame);
        }
        timing.background_ms = elapsed_ms(start);
        start = Clock::now();
        if (plan.projected_extent) {
            // Each pixel takes the polygons in order: the shared ones, then the
            // plan's own, as one list would.
            draw_projected_polygons(canvas, frame, *plan.projected_extent, shared_polygons(plan), plan.presentation,
                                    polygon_clip);
            draw_projected_polygons(canvas, frame, *plan.projected_extent, plan.base_polygons, plan.presentation,
                                    polygon_clip);
        }
        timing.polygon_fill_ms = elapsed_ms(start);
        return canvas;
    });
    c.base_layer.reset();
    c.base_layer_key = key;
    c.base_layer = layer;
    return copy_of_layer();
}

std::uint32_t times(std::uint32_t v, std::uint32_t f) { return sat_mul(v, f); }

constexpr std::size_t kPositionGrain = 1 << 14;
std::uint32_t at_least_one_times(std::uint32_t v, std::uint32_t f) { return sat_mul(std::max<std::uint32_t>(v, 1), f); }

}  // namespace

PixelPositions compute_projected_pixel_positions(std::span<const double> x, std::span<const double> y,
                                                 const std::array<double, 4>& extent, std::uint32_t w,
                                                 std::uint32_t h) {
    const std::size_t count = std::min(x.size(), y.size());
    PixelPositions out;
    detail::reserve_populated(out, count);
    out.resize(count);
    const FramePixels frame(extent, w, h);
    if (frame.flat) return out;
    // Each point on its own: built once per grid and frame, while the workers
    // that need it wait, so it is spread over the cores.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, kPositionGrain),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i < r.end(); ++i) out[i] = frame.position(x[i], y[i]);
                      });
    return out;
}

namespace {

bool position_entry_matches(const PositionEntry& e, const overlay::ProjectedGrid& grid,
                            const std::array<double, 4>& extent, std::uint32_t w, std::uint32_t h) {
    return e.nx == grid.nx && e.ny == grid.ny && e.w == w && e.h == h && same_bits(e.extent, extent) &&
           equal_values(*e.x, grid.x) && equal_values(*e.y, grid.y);
}

std::shared_ptr<const PositionEntry> find_position_entry(
    const std::vector<std::shared_ptr<const PositionEntry>>& entries, const overlay::ProjectedGrid& grid,
    const std::array<double, 4>& extent, std::uint32_t w, std::uint32_t h) {
    for (const auto& e : entries) {
        if (position_entry_matches(*e, grid, extent, w, h)) return e;
    }
    return nullptr;
}

std::vector<std::shared_ptr<const PositionEntry>> shared_position_entries() {
    SharedCaches& s = shared_caches();
    const std::lock_guard lock(s.m);
    return s.positions;
}

void mark_position_entry_used(const std::shared_ptr<const PositionEntry>& entry) {
    SharedCaches& s = shared_caches();
    const std::lock_guard lock(s.m);
    auto it = std::find(s.positions.begin(), s.positions.end(), entry);
    if (it != s.positions.end()) std::rotate(it, it + 1, s.positions.end());
}

// The shared entry of the grid, computed here when no thread has it. The
// comparisons against whole grids run outside the list's mutex; the build
// mutex makes threads that miss at once compute the entry once.
std::shared_ptr<const PositionEntry> shared_position_entry(const overlay::ProjectedGrid& grid,
                                                           const std::array<double, 4>& extent, std::uint32_t w,
                                                           std::uint32_t h) {
    if (auto found = find_position_entry(shared_position_entries(), grid, extent, w, h)) {
        mark_position_entry_used(found);
        return found;
    }
    SharedCaches& s = shared_caches();
    const std::lock_guard building(s.position_build);
    if (auto found = find_position_entry(shared_position_entries(), grid, extent, w, h)) return found;
    auto entry = std::make_shared<PositionEntry>();
    entry->positions = std::make_shared<const PixelPositions>(
        vorlant_render::detail::build_isolated([&] { return compute_projected_pixel_positions(grid.x, grid.y, extent, w, h); }));
    // A shared grid's vectors are kept as they are (they never change while
    // referred to); a request's own are copied.
    const auto keep = [](const std::shared_ptr<const std::vector<double>>& shared, std::span<const double> from) {
        if (shared && shared->data() == from.data() && shared->size() == from.size()) return shared;
        auto to = std::make_shared<std::vector<double>>();
        detail::reserve_advised(*to, from.size());
        to->assign(from.begin(), from.end());
        return std::shared_ptr<const std::vector<double>>(std::move(to));
    };
    entry->x = keep(grid.shared_x, grid.x);
    entry->y = keep(grid.shared_y, grid.y);
    entry->nx = grid.nx;
    entry->ny = grid.ny;
    entry->extent = extent;
    entry->w = w;
    entry->h = h;
    s.position_builds.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<const PositionEntry> shared = std::move(entry);
    const std::lock_guard lock(s.m);
    if (s.positions.size() >= kSharedPositionEntries) s.positions.erase(s.positions.begin());
    s.positions.push_back(shared);
    return shared;
}

}  // namespace

namespace {

// The entry the process found for the shared grid on this frame, if any.
std::shared_ptr<const PositionEntry> known_grid_entry(const overlay::ProjectedGrid& grid,
                                                      const std::function<bool(const PositionEntry&)>& frame_matches) {
    SharedCaches& s = shared_caches();
    const std::lock_guard lock(s.m);
    for (auto k = s.known_grids.rbegin(); k != s.known_grids.rend(); ++k) {
        if (!k->grid.is(grid)) continue;
        if (auto entry = k->entry.lock(); entry && frame_matches(*entry)) return entry;
    }
    return nullptr;
}

void remember_grid(const GridIdentity& identity, const std::shared_ptr<const PositionEntry>& entry) {
    SharedCaches& s = shared_caches();
    const std::lock_guard lock(s.m);
    auto& known = s.known_grids;
    std::erase_if(known, [&](const KnownGrid& k) {
        return k.entry.expired() || k.grid.x.expired() || (k.grid.px == identity.px && k.grid.py == identity.py &&
                                                            vorlant_render::detail::same_owner(k.entry, entry));
    });
    if (known.size() >= kKnownGrids) known.erase(known.begin());
    known.push_back({identity, entry});
}

}  // namespace

std::shared_ptr<const PixelPositions> cached_projected_pixel_positions(const overlay::ProjectedGrid& grid,
                                                                       const std::array<double, 4>& extent,
                                                                       std::uint32_t w, std::uint32_t h) {
    ThreadCaches& c = caches();
    // A shared grid is known by its object once it has been found by its
    // values; any other grid is compared value by value.
    const GridIdentity identity = GridIdentity::of(grid);
    const bool shared = identity.px != nullptr;
    const auto frame_matches = [&](const PositionEntry& e) {
        return e.nx == grid.nx && e.ny == grid.ny && e.w == w && e.h == h && same_bits(e.extent, extent);
    };
    if (shared && c.positions && c.positions_grid.is(grid) && frame_matches(*c.positions)) {
        ++c.counters.position_hits;
        return c.positions->positions;
    }
    if (shared) {
        if (auto known = known_grid_entry(grid, frame_matches)) {
            if (known == c.positions) {
                ++c.counters.position_hits;
            } else {
                ++c.counters.position_misses;
                c.positions = std::move(known);
            }
            c.positions_grid = identity;
            return c.positions->positions;
        }
    }
    if (c.positions && position_entry_matches(*c.positions, grid, extent, w, h)) {
        ++c.counters.position_hits;
        if (shared) {
            c.positions_grid = identity;
            remember_grid(identity, c.positions);
        }
        return c.positions->positions;
    }
    ++c.counters.position_misses;
    c.positions.reset();
    c.positions_grid = {};
    // A grid holding a NaN equals no grid, not even itself: it is computed
    // for this map alone and kept nowhere.
    if (!equal_values(grid.x, grid.x) || !equal_values(grid.y, grid.y)) {
        return std::make_shared<const PixelPositions>(compute_projected_pixel_positions(grid.x, grid.y, extent, w, h));
    }
    c.positions = shared_position_entry(grid, extent, w, h);
    if (shared) {
        c.positions_grid = identity;
        remember_grid(identity, c.positions);
    }
    return c.positions->positions;
}

ImagePassCacheCounters image_pass_cache_counters() noexcept { return caches().counters; }

SharedImagePassCounters shared_image_pass_counters() noexcept {
    const SharedCaches& s = shared_caches();
    return {s.position_builds.load(std::memory_order_relaxed), s.base_layer_builds.load(std::memory_order_relaxed)};
}

RenderOpts scale_plan_for_supersample(const RenderOpts& plan, std::uint32_t factor) {
    const std::uint32_t v = std::max<std::uint32_t>(factor, 1);
    RenderOpts big = plan;
    big.width = times(plan.width, v);
    big.height = times(plan.height, v);
    if (big.domain_frame) {
        big.domain_frame->inset_px = sat_mul(plan.domain_frame->inset_px, v);
        big.domain_frame->width = at_least_one_times(plan.domain_frame->width, v);
    }
    // The chrome keeps the proportions it has on the output canvas.
    big.chrome_scale = supersampled_chrome_scale(plan.chrome_scale, plan.width, plan.height, v);
    // Line widths grow: shared lines become the plan's own, in front.
    if (big.shared_lines) {
        big.lines.insert(big.lines.begin(), big.shared_lines->begin(), big.shared_lines->end());
        big.shared_lines = nullptr;
    }
    for (auto& l : big.lines) l.width = at_least_one_times(l.width, v);
    for (auto& m : big.point_markers) {
        m.size = at_least_one_times(m.size, v);
        m.width = at_least_one_times(m.width, v);
    }
    for (auto& l : big.place_labels) {
        l.dot_radius = times(l.dot_radius, v);
        l.dot_stroke_width = times(l.dot_stroke_width, v);
        l.halo_width = times(l.halo_width, v);
        l.text_size = at_least_one_times(l.text_size, v);
        l.offset_x = sat_mul(l.offset_x, v);
        l.offset_y = sat_mul(l.offset_y, v);
    }
    for (auto& c : big.contours) {
        c.width = at_least_one_times(c.width, v);
        if (c.major_width) c.major_width = at_least_one_times(*c.major_width, v);
    }
    for (auto& b : big.barbs) {
        b.width = at_least_one_times(b.width, v);
        b.length_px *= v;
    }
    for (auto& s2 : big.streamlines) s2.width = at_least_one_times(s2.width, v);
    big.supersample = 1;
    return big;
}

std::pair<RgbaImage, RenderImageTiming> render_to_image_profile(std::span<const double> values, std::size_t ny,
                                                                std::size_t nx, const RenderOpts& plan) {
    const std::uint32_t v = plan.supersample;
    if (v < 2) return render_to_image_profile_inner(values, ny, nx, plan);
    const auto start = Clock::now();
    auto [large, timing] = [&] {
        const RenderOpts big = scale_plan_for_supersample(plan, v);
        return render_to_image_profile_inner(values, ny, nx, big);
    }();
    const auto scale_start = Clock::now();
    RgbaImage out = resize_lanczos3(large, plan.width, plan.height);
    large = RgbaImage();
    if (plan.supersample_sharpen) out = sharpen_supersampled(out);
    timing.downsample_ms = elapsed_ms(scale_start);
    timing.postprocess_ms = timing.downsample_ms;
    timing.total_ms = elapsed_ms(start);
    timing.map_x /= v;
    timing.map_y /= v;
    timing.map_w /= v;
    timing.map_h /= v;
    if (timing.domain_clip_rect) {
        auto& r = *timing.domain_clip_rect;
        r = LocalRect{r.x0 / v, r.x1 / v, r.y0 / v, r.y1 / v};
    }
    return {std::move(out), timing};
}

void keep_canvas_memory(RgbaImage&& canvas) noexcept {
    // Larger ones are not worth holding on to for the thread's lifetime.
    constexpr std::size_t kKeepBytes = std::size_t{64} << 20;
    if (canvas.bytes().capacity() > kKeepBytes) return;
    RgbaImage& kept = caches().kept_canvas;
    if (canvas.bytes().capacity() > kept.bytes().capacity()) std::swap(kept, canvas);
    vorlant_render::detail::give_spare_image(std::move(canvas));
}

std::pair<RgbaImage, RenderImageTiming> render_to_image_profile_inner(std::span<const double> values, std::size_t ny,
                                                                      std::size_t nx, const RenderOpts& plan) {
    RenderImageTiming timing;
    const auto start = Clock::now();
    const auto& p = plan.presentation;

    // 1. Layout.
    const bool has_title = plan.title || plan.subtitle_left || plan.subtitle_center || plan.subtitle_right;
    RenderLayout layout = compute_layout(plan.width, plan.height, plan.colorbar, has_title, p, plan.chrome_scale);
    if (plan.domain_frame && plan.colorbar && !p.vertical_colorbar) shorten_map_for_domain_frame(layout);
    const MapFrame frame{layout.map_x, layout.map_y, layout.map_width, layout.map_height};
    timing.layout_ms = elapsed_ms(start);

    // 2. Pixel positions of the projected grid.
    auto phase = Clock::now();
    std::shared_ptr<const PixelPositions> positions;
    if (plan.projected_grid && plan.projected_extent && plan.projected_grid->nx == nx && plan.projected_grid->ny == ny) {
        positions = cached_projected_pixel_positions(*plan.projected_grid, *plan.projected_extent, frame.w, frame.h);
    }
    timing.projected_pixel_ms = elapsed_ms(phase);

    // 3. Domain rectangle and the polygons' clip.
    const std::optional<LocalRect> domain_rect = domain_frame_rect(plan.domain_frame, frame.w, frame.h);
    const std::int64_t fx = frame.x;
    const std::int64_t fy = frame.y;
    const ClipRect polygon_clip =
        domain_rect && plan.domain_frame->clip
            ? ClipRect{clamp_i32(fx + domain_rect->x0), clamp_i32(fy + domain_rect->y0),
                       clamp_i32(fx + domain_rect->x1), clamp_i32(fy + domain_rect->y1)}
            : ClipRect{clamp_i32(fx), clamp_i32(fy), clamp_i32(fx + frame.w - 1), clamp_i32(fy + frame.h - 1)};

    // 4. Colours: an opaque white request background means the style's own.
    const FrameColors colors = plan.background == Rgba{255, 255, 255, 255}
                                   ? FrameColors{p.canvas_background, p.frame_background}
                                   : FrameColors{plan.background, plan.background};

    // 5, 6. The static base layer.
    RgbaImage canvas = static_base_layer(plan, frame, colors, domain_rect, polygon_clip, timing);

    // 7. The variable layers.
    const VariableLayerOutcome layers = draw_variable_layers(canvas, values, ny, nx, plan, frame, layout.text_step,
                                                             positions, domain_rect, polygon_clip, colors.canvas);

    // 8. Chrome and colour bar.
    const ChromeTiming chrome = draw_chrome_and_colorbar(canvas, layout, plan, positions.get(), domain_rect,
                                                         layers.data_frame, layers.footprint_masked);

    timing.rasterize_ms = layers.fill_ms;
    timing.raster_blit_ms = layers.composite_ms;
    timing.linework_ms = layers.overlay_ms;
    timing.contour_ms = layers.contour_ms;
    timing.barb_ms = layers.wind_ms;
    timing.outside_frame_clear_ms = layers.mask_ms;
    timing.chrome_ms = chrome.chrome_ms;
    timing.colorbar_ms = chrome.colorbar_ms;
    timing.total_ms = elapsed_ms(start);
    timing.map_x = frame.x;
    timing.map_y = frame.y;
    timing.map_w = frame.w;
    timing.map_h = frame.h;
    timing.has_projected_grid = plan.projected_grid.has_value() || plan.dense_field.has_value();
    timing.has_inverse_raster = plan.inverse_grid.has_value();
    timing.projection_clip_mask_present = layers.footprint_masked;
    timing.domain_clip_rect = layers.data_frame;
    return {std::move(canvas), timing};
}

}  // namespace vorlant_render::render

namespace vorlant_render::detail {

namespace {

struct SpareImages {
    std::mutex m;
    std::vector<RgbaImage> images;  // least recently given first
};

constexpr std::size_t kSpareImages = 6;
constexpr std::size_t kSpareImageBytes = std::size_t{64} << 20;

// Never destroyed: threads give their images back as they end, at exit too.
SpareImages& spare_images() {
    static SpareImages* const s = new SpareImages;
    return *s;
}

}  // namespace

void give_spare_image(RgbaImage&& image) noexcept {
    const std::size_t capacity = image.bytes().capacity();
    if (capacity == 0 || capacity > kSpareImageBytes) return;
    try {
        SpareImages& s = spare_images();
        const std::lock_guard lock(s.m);
        if (s.images.size() >= kSpareImages) s.images.erase(s.images.begin());
        s.images.push_back(std::move(image));
    } catch (...) {
        // Not kept: the memory goes with the image.
    }
}

RgbaImage take_spare_image(std::size_t bytes) noexcept {
    try {
        SpareImages& s = spare_images();
        const std::lock_guard lock(s.m);
        // The smallest that holds `bytes`.
        auto best = s.images.end();
        for (auto it = s.images.begin(); it != s.images.end(); ++it) {
            const std::size_t capacity = it->bytes().capacity();
            if (capacity >= bytes && (best == s.images.end() || capacity < best->bytes().capacity())) best = it;
        }
        if (best == s.images.end()) return RgbaImage();
        RgbaImage out = std::move(*best);
        s.images.erase(best);
        return out;
    } catch (...) {
        return RgbaImage();
    }
}

}  // namespace vorlant_render::detail
