/*
 * Turns 10 m wind components that run along a model grid's axes into east and north components,
 * for single point samples and for whole lists of stored values. Both entry points first ask
 * whether either component is grid-relative, then whether the two can be paired, and only then
 * build the rotation from the shared projection. The rotation mixes both components, so neither
 * can be turned alone. Whatever cannot be turned is left out of the results, and a readable reason
 * is returned instead.
 */
#include "point_winds.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "vorlant_io/grib_decode.hpp"
#include "vorlant_products/plans/presentation.hpp"

namespace vorlant_products::point_timeseries {

namespace {

using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;

const FieldSelector kU10{CanonicalField::UWind, VerticalSelector::height_above_ground(10), {}};
const FieldSelector kV10{CanonicalField::VWind, VerticalSelector::height_above_ground(10), {}};

// A null field, or one with no projection, counts as not grid-relative, so its values pass through
// unchanged.
bool along_grid_axes(const vorlant_io::SharedGridField* f) {
    return f != nullptr && f->native_projection && f->native_projection->uv_relative_to_grid;
}

// Why the components of `u` and `v` cannot be turned together; none when
// they can (both on one grid of one projection).
std::optional<std::string> unpaired(const vorlant_io::SharedGridField* u, const vorlant_io::SharedGridField* v) {
    const vorlant_io::SharedGridField* alone = u == nullptr ? v : v == nullptr ? u : nullptr;
    if (alone != nullptr) {
        return fmt::format("{} runs along its grid's axes and cannot be turned to east and north without {}",
                           alone->selector.key(), (alone == u ? kV10 : kU10).key());
    }
    // Equal projections also mean equal axis flags, so after this check one grid-relative
    // component implies that both are.
    if (!vorlant_io::same_points(*u->grid, *v->grid) || u->native_projection != v->native_projection) {
        return fmt::format("{} and {} lie on different grids, one of them with winds along its axes",
                           kU10.key(), kV10.key());
    }
    return std::nullopt;
}

std::string unturnable(const vorlant_io::SharedGridField& f) {
    return fmt::format("{} runs along the axes of a grid whose projection cannot be turned to east and north",
                       f.selector.key());
}

}  // namespace

bool is_wind_component(const FieldSelector& selector) { return selector == kU10 || selector == kV10; }

std::vector<std::string> earth_relative_point_winds(std::span<const PointWindSample> samples,
                                                    std::unordered_map<FieldSelector, double>& values) {
    const PointWindSample* u = nullptr;
    const PointWindSample* v = nullptr;
    // Whatever is not the U component lands in v, so samples should hold only selectors accepted
    // by is_wind_component. If a component repeats, the last one wins.
    for (const PointWindSample& s : samples) (s.field->selector == kU10 ? u : v) = &s;
    const auto* uf = u ? u->field : nullptr;
    const auto* vf = v ? v->field : nullptr;
    const auto put = [&](const PointWindSample* s, double value) { values[s->field->selector] = value; };
    if (!along_grid_axes(uf) && !along_grid_axes(vf)) {
        for (const PointWindSample* s : {u, v}) {
            if (s) put(s, s->value);
        }
        return {};
    }
    if (auto why = unpaired(uf, vf)) {
        // A component east or north keeps its value; one along the axes goes.
        for (const PointWindSample* s : {u, v}) {
            if (s && !along_grid_axes(s->field)) put(s, s->value);
        }
        return {*std::move(why)};
    }
    const auto winds = direct::EarthRelativeWinds::of(uf->native_projection);
    // Neither component is written to values here, so the caller gets the reason and no
    // half-turned pair.
    if (!winds) return {unturnable(*uf)};
    // Both were read from the same points of one grid with the same weights.
    double east = 0, north = 0, total = 0;
    for (std::size_t n = 0; n < u->neighbors.size() && n < v->neighbors.size(); ++n) {
        const auto& a = u->neighbors[n];
        const auto& b = v->neighbors[n];
        // A neighbor counts only if both components are present and finite there, since each
        // turned value needs both.
        if (a.index != b.index || !a.value || !b.value || !std::isfinite(*a.value) || !std::isfinite(*b.value)) continue;
        const auto turned = (*winds)(a.lat, a.lon, *a.value, *b.value);
        if (!turned) continue;
        east += a.weight * turned->first;
        north += a.weight * turned->second;
        total += a.weight;
    }
    // Dividing by the weight actually used makes up for skipped neighbors: weights 0.5 and 0.3
    // with easts 4 and 8, a third neighbor missing, give 4.4 / 0.8 = 5.5. With no usable neighbor
    // the total stays 0, and the division is never reached.
    if (!(total > 0)) {
        return {fmt::format("{} and {} cannot be turned to east and north at their grid points", kU10.key(),
                            kV10.key())};
    }
    // As the weighted values are: in 32 bits.
    put(u, static_cast<float>(east / total));
    put(v, static_cast<float>(north / total));
    return {};
}

// Works in place: turned values overwrite the lists, and a dropped component has its list emptied
// and its selector key paired with a reason. An empty result means nothing was dropped.
std::vector<std::pair<std::string, std::string>> earth_relative_store_winds(
    const vorlant_io::SharedGridField* u, std::vector<float>* u_values, const vorlant_io::SharedGridField* v,
    std::vector<float>* v_values, std::span<const float> lats, std::span<const float> lons) {
    if (!along_grid_axes(u) && !along_grid_axes(v)) return {};
    std::vector<std::pair<std::string, std::string>> reasons;
    const auto drop = [&](const vorlant_io::SharedGridField* f, std::vector<float>* list, std::string why) {
        if (f == nullptr) return;
        list->clear();
        reasons.emplace_back(f->selector.key(), std::move(why));
    };
    if (auto why = unpaired(u, v)) {
        // Only the grid-relative component is dropped; one already east or north keeps its list.
        if (along_grid_axes(u)) drop(u, u_values, *why);
        if (along_grid_axes(v)) drop(v, v_values, *why);
        return reasons;
    }
    const auto winds = direct::EarthRelativeWinds::of(u->native_projection);
    if (!winds) {
        drop(u, u_values, unturnable(*u));
        drop(v, v_values, unturnable(*v));
        return reasons;
    }
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t k = 0; k < u_values->size() && k < v_values->size() && k < lats.size() && k < lons.size(); ++k) {
        // Both inputs are read before either is overwritten, because each output depends on the
        // two together. A point that cannot be turned becomes NaN in both lists, which keeps later
        // entries aligned with their coordinates.
        const auto turned = (*winds)(lats[k], lons[k], (*u_values)[k], (*v_values)[k]);
        (*u_values)[k] = turned ? static_cast<float>(turned->first) : kNaN;
        (*v_values)[k] = turned ? static_cast<float>(turned->second) : kNaN;
    }
    return reasons;
}

}  // namespace vorlant_products::point_timeseries
