// Grid-sized buffers kept per thread between direct maps.

#include "buffer_pool.hpp"

#include "vorlant_base/memory.hpp"

namespace vorlant_products::direct::pool {

namespace {

// A wind map hands back nine float buffers (fill, grid, contour, two wind
// layers) and two coordinate buffers; a few more than that leave room for a
// composite's panels without keeping memory nobody takes.
constexpr std::size_t kKeepF32 = 12;
// Counted separately from the float limit, so spare coordinate buffers never crowd out float ones,
// or the reverse.
constexpr std::size_t kKeepF64 = 4;

// Both lists work as stacks. Every entry has nonzero capacity, because keep() turns the others
// away, and may still hold old values until take() clears it.
struct Kept {
    std::vector<std::vector<float>> f32;
    std::vector<std::vector<double>> f64;
};

Kept& kept() {
    // One instance per thread, so no lock is needed. A buffer belongs to the list of the thread
    // that gives it back, whichever thread took it.
    thread_local Kept k;
    return k;
}

template <class T>
std::vector<T> take(std::vector<std::vector<T>>& from) {
    if (from.empty()) return {};
    // The buffer given last goes out first. Moving it out before pop_back leaves only an empty
    // shell to destroy, so the allocation survives.
    std::vector<T> out = std::move(from.back());
    from.pop_back();
    // Drops the old values but leaves the capacity, which is the whole point of keeping the
    // buffer.
    out.clear();
    return out;
}

template <class T>
void keep(std::vector<std::vector<T>>& into, std::vector<T>&& buffer, std::size_t limit) {
    // With 12 float buffers kept, a thirteenth is not moved from: it stays with the caller and is
    // freed when the caller's vector goes.
    if (buffer.capacity() == 0 || into.size() >= limit) return;
    into.push_back(std::move(buffer));
}

}  // namespace

std::vector<float> take_f32() { return take(kept().f32); }
std::vector<double> take_f64() { return take(kept().f64); }
void give(std::vector<float>&& buffer) { keep(kept().f32, std::move(buffer), kKeepF32); }
void give(std::vector<double>&& buffer) { keep(kept().f64, std::move(buffer), kKeepF64); }

std::vector<float> take_f32_for(std::size_t n) {
    std::vector<float> out = take_f32();
    // Buffers are taken by recency, not size, so the one at hand may be too small for n. The size
    // stays zero: callers must assign or resize before indexing.
    vorlant_base::reserve_large(out, n);
    return out;
}

std::vector<float> copy_of(std::span<const float> values) {
    std::vector<float> out = take_f32_for(values.size());
    out.assign(values.begin(), values.end());
    return out;
}

vorlant_core::LatLonGrid copy_of(const vorlant_core::LatLonGrid& grid) {
    vorlant_core::LatLonGrid out;
    out.lat = take_f32_for(grid.lat.size());
    out.lon = take_f32_for(grid.lon.size());
    out = grid;  // member-wise: each vector copied into the capacity it has
    return out;
}

vorlant_render::request::WindBarbLayer copy_of(const vorlant_render::request::WindBarbLayer& layer) {
    vorlant_render::request::WindBarbLayer out;
    out.u = take_f32_for(layer.u.size());
    out.v = take_f32_for(layer.v.size());
    // Copies the remaining members too. The two takes must come first, so that this assignment
    // finds room in u and v instead of allocating.
    out = layer;
    return out;
}

vorlant_render::request::WindStreamlineLayer copy_of(const vorlant_render::request::WindStreamlineLayer& layer) {
    vorlant_render::request::WindStreamlineLayer out;
    out.u = take_f32_for(layer.u.size());
    out.v = take_f32_for(layer.v.size());
    out = layer;
    return out;
}

// Call this only once drawing is over. Afterwards the vectors handed back must not be read: some
// are emptied, while those over the limit keep their values until the request is destroyed.
void give_back(vorlant_render::request::MapRenderRequest& r) {
    give(std::move(r.field.values));
    give(std::move(r.field.grid.lat));
    give(std::move(r.field.grid.lon));
    if (r.projected_domain) {
        give(std::move(r.projected_domain->x));
        give(std::move(r.projected_domain->y));
    }
    for (auto& c : r.contours) give(std::move(c.values));
    for (auto& b : r.wind_barbs) {
        give(std::move(b.u));
        give(std::move(b.v));
    }
    for (auto& s : r.wind_streamlines) {
        give(std::move(s.u));
        give(std::move(s.v));
    }
}

}  // namespace vorlant_products::direct::pool
