// Pieces of a direct map's render request.

#include "vorlant_products/direct/map_request.hpp"

#include "buffer_pool.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "vorlant_products/common/units.hpp"
#include "vorlant_products/plans/plot_design.hpp"

namespace vorlant_products::direct {

namespace {

using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using Stat = vorlant_io::earth2_archive::Earth2EnsembleStat;
using Selector = vorlant_io::earth2_archive::Earth2EnsembleSelector;

}  // namespace

// The mean and the percentiles give false, and so does a missing selector or one that is not a
// statistic.
bool is_statistic_only(const EnsembleSelector& e) noexcept {
    return e && e->kind == Selector::Statistic &&
           (e->statistic == Stat::Std || e->statistic == Stat::Min || e->statistic == Stat::Max);
}

// Returns the message that refuses the map, or nothing when it may be drawn. The components'
// statistics are taken separately and may come from different members: winds of (10, 0) and (0,
// 10) have minima of (0, 0), a calm that no member forecasts.
std::optional<std::string> wind_statistic_blocker(const vorlant_models::PlotRecipe& recipe,
                                                  const EnsembleSelector& e) {
    if (!e || e->kind != Selector::Statistic) return std::nullopt;
    // One wind component is enough to make the recipe a wind map here.
    if (recipe.wind_u == nullptr && recipe.wind_v == nullptr) return std::nullopt;
    std::string_view what;
    switch (e->statistic) {
        case Stat::Min: what = "minimum"; break;
        case Stat::Max: what = "maximum"; break;
        case Stat::P10: what = "10th percentile"; break;
        case Stat::P50: what = "median"; break;
        case Stat::P90: what = "90th percentile"; break;
        // The mean of the components is the mean wind vector itself, so it is let through, as is
        // the standard deviation.
        case Stat::Mean:
        case Stat::Std: return std::nullopt;
    }
    return fmt::format("{}: the {} of wind components over members is no wind; ask for the mean or a member",
                       recipe.slug, what);
}

bool is_contour_only(const vorlant_models::PlotRecipe& recipe, const FieldSelector& filled, bool statistic_only) noexcept {
    return !statistic_only && recipe.contour == nullptr && filled.field == CanonicalField::GeopotentialHeight;
}

// An empty result means that this map has no wind speed fill, which is no failure. An error comes
// only from building the field at the end.
Result<std::optional<vorlant_core::Field2D>, ProductsError> wind_speed_fill(const vorlant_models::PlotRecipe& recipe,
                                                                            const FieldSelector& filled,
                                                                            const DirectFieldSet& fields,
                                                                            bool statistic_only,
                                                                            bool with_coordinates) {
    using None = std::optional<vorlant_core::Field2D>;
    if (statistic_only) return None{};
    const bool by_slug = recipe.slug == "mslp_10m_winds" || recipe.slug == "gefs_avg_mslp_10m_winds";
    const bool height = recipe.style == vorlant_models::RecipeStyle::Height &&
                        filled.field == CanonicalField::GeopotentialHeight;
    if (!by_slug && !height) return None{};
    // Speed needs both components, so a recipe that lacks one, or has one without a selector, gets
    // no fill.
    if (recipe.wind_u == nullptr || recipe.wind_v == nullptr || !recipe.wind_u->selector || !recipe.wind_v->selector) {
        return None{};
    }
    const auto* u = fields.find(*recipe.wind_u->selector);
    const auto* v = fields.find(*recipe.wind_v->selector);
    if (u == nullptr || v == nullptr) return None{};
    // Stopping at the shorter component keeps the loop from reading past the end of either.
    const std::size_t n = std::min(u->values.size(), v->values.size());
    std::vector<float> speed = pool::take_f32_for(n);
    speed.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = u->values[i], b = v->values[i];
        // The squares are summed in double and the speed goes from metres per second to knots:
        // components of 3 and 4 give 5 m/s, about 9.72 kt.
        speed[i] = static_cast<float>(std::sqrt(a * a + b * b) * common::kKnotsPerMs);
    }
    vorlant_core::LatLonGrid grid;
    // Without coordinates the grid carries its shape but empty latitude and longitude arrays, so
    // whoever passes false must take the positions from elsewhere.
    if (with_coordinates) {
        grid = pool::copy_of(u->grid);
    } else {
        grid.nx = u->grid.nx;
        grid.ny = u->grid.ny;
    }
    auto field = vorlant_core::Field2D::make(fmt::format("{}_wind_speed", recipe.slug), "kt", std::move(grid),
                                             std::move(speed));
    if (!field) return vorlant_base::fail(ProductsError(std::move(field.error())));
    return std::optional<vorlant_core::Field2D>(std::move(*field));
}

vorlant_render::request::DiscreteColorScale spread_color_scale(std::span<const float> values) {
    const double top = plot_design::spread_scale_top(values);
    // The step aims at about sixteen intervals from zero to the top, before rounding to a nice
    // number.
    double raw = top * 0.0625;
    // A field without spread has a top of zero, and the fallback keeps the step positive so that
    // the loop over the levels moves on.
    if (!std::isfinite(raw) || raw <= 0.0) raw = 0.1;
    const double step = std::max(plot_design::nice_number(raw), 0.01);
    vorlant_render::request::DiscreteColorScale scale;
    // The bound lies just under half a step above the top, so the last level is the multiple
    // nearest the top and a tie goes down. With a step of 1, a top of 8.5 ends at 8 and a top of
    // 8.6 ends at 9.
    const double bound = top + step * 0.5 - step * 1e-9;
    for (double level = 0.0; bound > 0.0 && level < bound; level += step) scale.levels.push_back(level);
    for (std::uint32_t rgb : {0xf7fbffu, 0xdeebf7u, 0xc6dbefu, 0x9ecae1u, 0x6baed6u, 0x3182bdu, 0x08519cu, 0x08306bu}) {
        // The casts keep the low eight bits of each shift, so 0xdeebf7 splits into de, eb and f7.
        scale.colors.push_back({static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                                static_cast<std::uint8_t>(rgb), 255});
    }
    scale.extend = vorlant_render::request::ExtendMode::Max;
    return scale;
}

// The selector is the only key and the values are read only on a miss. One cache must therefore
// serve one set of fields, or a map would get the contours of another.
std::optional<vorlant_render::request::ContourLayer> cached_contour_layer(const FieldSelector& selector,
                                                                          std::span<const float> values,
                                                                          ContourLayerCache& cache,
                                                                          const ContourLayerMaker& make) {
    std::shared_ptr<const std::optional<vorlant_render::request::ContourLayer>> stored = cache.find_shared(selector);
    // An empty answer from the maker is stored too, so a field that yields no layer is not tried
    // again for the next map.
    if (!stored) stored = cache.insert_first_shared(selector, make(selector, values));
    if (!*stored) return std::nullopt;
    // The maps read the cached values in place; only the short level list
    // is their own.
    const vorlant_render::request::ContourLayer& cached = **stored;
    vorlant_render::request::ContourLayer out;
    out.levels = cached.levels;
    out.style = cached.style;
    out.units = cached.units;
    // The pointer made here refers to the values inside the cached layer but shares ownership of
    // the whole entry, so they stay alive for as long as the map holds them.
    out.shared_values = cached.shared_values
                            ? cached.shared_values
                            : std::shared_ptr<const std::vector<float>>(stored, &cached.values);
    return out;
}

// Spreads each set point to its eight neighbours, clipped at the edges: an inner point becomes
// nine and a corner four. It reads the mask and writes a separate array, so newly set points do
// not spread further. A mask too short for the shape comes back unchanged.
std::vector<std::uint8_t> dilate_mask(std::span<const std::uint8_t> mask, std::size_t nx, std::size_t ny) {
    std::vector<std::uint8_t> out(mask.size(), 0);
    if (nx == 0 || ny == 0 || mask.size() < nx * ny) return std::vector<std::uint8_t>(mask.begin(), mask.end());
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            if (!mask[j * nx + i]) continue;
            for (std::size_t jj = j > 0 ? j - 1 : 0; jj <= std::min(j + 1, ny - 1); ++jj) {
                for (std::size_t ii = i > 0 ? i - 1 : 0; ii <= std::min(i + 1, nx - 1); ++ii) out[jj * nx + ii] = 1;
            }
        }
    }
    return out;
}

// Blanks the parts of a pressure level map where the level lies under the ground and covers them
// with filled polygons. Without a surface pressure field, or with arrays of differing sizes, the
// request is left as it is.
void apply_below_ground_mask(vorlant_render::request::MapRenderRequest& request, const FieldSelector& filled,
                             const DirectFieldSet& fields) {
    if (filled.vertical.kind != vorlant_core::VerticalSelector::IsobaricHpa || !request.projected_domain) return;
    const FieldSelector surface_pressure{CanonicalField::Pressure, vorlant_core::VerticalSelector::surface(), {}};
    const auto* ps = fields.find(surface_pressure);
    if (ps == nullptr) return;
    const std::size_t nx = ps->grid.nx, ny = ps->grid.ny, n = nx * ny;
    const auto& domain = *request.projected_domain;
    if (nx <= 1 || ny <= 1 || ps->values.size() != n || domain.xs().size() != n || domain.ys().size() != n) return;
    // The level is in hPa and the surface pressure in Pa, so 850 becomes 85000. A point with a
    // surface pressure of 80000 is then under the ground at that level, while a missing pressure
    // masks nothing.
    const float level_pa = static_cast<float>(filled.vertical.value) * 100.0f;
    std::vector<std::uint8_t> mask(n, 0);
    bool any = false;
    for (std::size_t k = 0; k < n; ++k) {
        const float p = ps->values[k];
        if (std::isfinite(p) && p < level_pa) mask[k] = any = true;
    }
    // Leaving here also spares the copies of the shared layers made below.
    if (!any) return;
    // The mask must grow before it is used, so that the blanked values and the polygons cover the
    // same points, one beyond those found.
    mask = dilate_mask(mask, nx, ny);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto blank = [&](std::vector<float>& values) {
        // A layer of another length does not share the mask's indexing and is left alone.
        if (values.size() != n) return;
        for (std::size_t k = 0; k < n; ++k) {
            if (mask[k]) values[k] = nan;
        }
    };
    blank(request.field.values);
    for (auto& c : request.contours) {
        // A shared field is other maps' too: this map blanks its own copy.
        if (c.shared_values) {
            c.values = pool::copy_of(std::span<const float>(*c.shared_values));
            c.shared_values = nullptr;
        }
        blank(c.values);
    }
    for (auto& b : request.wind_barbs) {
        // A layer referring to a shared pair blanks a copy of its own.
        if (b.shared_u) b.u = pool::copy_of(std::span<const float>(*std::exchange(b.shared_u, nullptr)));
        if (b.shared_v) b.v = pool::copy_of(std::span<const float>(*std::exchange(b.shared_v, nullptr)));
        blank(b.u);
        blank(b.v);
    }
    const std::span<const double> xs = domain.xs(), ys = domain.ys();
    const auto set = [&](std::size_t j, std::size_t i) { return mask[j * nx + i] != 0; };
    for (std::size_t j = 0; j + 1 < ny; ++j) {
        std::size_t i = 0;
        while (i + 1 < nx) {
            // A cell is covered only if all four of its corners are masked.
            if (!(set(j, i) && set(j, i + 1) && set(j + 1, i) && set(j + 1, i + 1))) {
                ++i;
                continue;
            }
            // Neighbouring covered cells in a row are joined into one polygon. If columns 3 to 6
            // are masked in both rows, a is 3 and b is 5, and the ring runs over 3 to 6 along the
            // first row and back from 6 to 3 along the second.
            const std::size_t a = i;
            while (i + 2 < nx && set(j, i + 1) && set(j, i + 2) && set(j + 1, i + 1) && set(j + 1, i + 2)) ++i;
            const std::size_t b = i;
            std::vector<vorlant_render::request::Point> ring;
            for (std::size_t c = a; c <= b + 1; ++c) ring.emplace_back(xs[j * nx + c], ys[j * nx + c]);
            // The test comes before the decrement, so the walk back includes column a and stops
            // correctly even when a is 0.
            for (std::size_t c = b + 2; c-- > a;) ring.emplace_back(xs[(j + 1) * nx + c], ys[(j + 1) * nx + c]);
            ring.push_back(ring.front());
            const bool finite = std::all_of(ring.begin(), ring.end(), [](const auto& p) {
                return std::isfinite(p.first) && std::isfinite(p.second);
            });
            // One corner without a finite position drops the polygon of the whole run, though the
            // values under it are still blanked.
            if (finite) request.projected_polygons.push_back({{std::move(ring)}, {0xd2, 0xc8, 0xb5, 255}, 3});
            i = b + 1;
        }
    }
}

}  // namespace vorlant_products::direct
