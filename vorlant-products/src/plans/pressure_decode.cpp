#include "vorlant_products/plans/pressure_decode.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "decode_internal.hpp"
#include "tarnwell/grib2/unpack.hpp"
#include "vorlant_base/float_text.hpp"
#include "vorlant_base/text.hpp"

namespace vorlant_products::gridded {

using vorlant_base::fail;
using Values = std::vector<double>;

namespace detail {

namespace {

constexpr std::uint8_t kIsobaric = 100;
// m2/s2 of geopotential to geopotential metres: 1 / g0, g0 = 9.80665 m/s2.
constexpr double kInverseGravity = 0.10197162129779283;

// One collected level. Values stay in storage order (with the order of their
// grid) until they are copied into a volume, so that a level is put into
// order and stacked in one pass; `order` is null once the values are in
// their final order (normalised, or cut to a window).
struct Pending {
    double level = 0;
    Values values;
    const GridOrder* order = nullptr;

    void settle() {
        if (!order) return;
        order->apply(values);
        order = nullptr;
    }
};
using Pendings = std::vector<Pending>;

// The first error text offered by the tasks of one collection. A task that
// finds the slot busy drops its text: another failure is being recorded.
class FirstError {
public:
    void offer(std::string text) {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (lock && !text_) text_ = std::move(text);
        stop_.store(true, std::memory_order_relaxed);
    }
    [[nodiscard]] bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::optional<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::move(text_);
    }

private:
    std::mutex mutex_;
    std::optional<std::string> text_;
    std::atomic<bool> stop_{false};
};

Result<Pendings, ProductsError> collect_pending(std::span<const Grib2Message> messages, ParameterTriple triple,
                                                DecodeContext& ctx) {
    std::vector<const Grib2Message*> selected;
    std::vector<const GridOrder*> orders;
    for (const Grib2Message& m : messages) {
        if (m.discipline == triple.discipline && m.product.parameter_category == triple.category &&
            m.product.parameter_number == triple.number && m.product.first_surface_type == kIsobaric) {
            selected.push_back(&m);
            orders.push_back(&ctx.orders.of(m.grid));
        }
    }
    std::vector<std::optional<Pending>> slots(selected.size());
    FirstError first_error;
    const std::optional<GridWindow> window = ctx.window;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, selected.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              if (first_error.stopped()) return;
                              try {
                                  const Grib2Message& m = *selected[i];
                                  auto values = tarnwell::grib2::unpack::unpack_message(m);
                                  if (!values) {
                                      first_error.offer(values.error().message());
                                      return;
                                  }
                                  const GridOrder& order = *orders[i];
                                  const bool whole = values->size() == order.points() && order.points() > 0;
                                  Pending p{m.product.first_surface_value, {}, nullptr};
                                  if (!window) {
                                      p.values = *std::move(values);
                                      p.order = whole ? &order : nullptr;
                                  } else if (whole) {
                                      p.values.reserve(window->width() * window->height());
                                      order.gather(*values, *window, p.values, [](double v) { return v; });
                                  } else {
                                      p.values = crop_2d_values(*values, m.grid.nx, *window);
                                  }
                                  slots[i] = std::move(p);
                              } catch (const std::exception& e) {
                                  first_error.offer(e.what());
                                  return;
                              } catch (...) {
                                  first_error.offer("unknown failure while unpacking a level");
                                  return;
                              }
                          }
                      });
    if (auto text = first_error.take()) return fail(ProductsError::message(*std::move(text)));
    if (selected.empty()) {
        return fail(ProductsError::message(fmt::format("missing GRIB records for discipline={} category={} number={} level_type={}",
                                                       triple.discipline, triple.category, triple.number, kIsobaric)));
    }
    Pendings out;
    out.reserve(slots.size());
    for (auto& s : slots) out.push_back(*std::move(s));
    std::stable_sort(out.begin(), out.end(), [](const Pending& a, const Pending& b) { return a.level > b.level; });
    return out;
}

std::optional<Pendings> collect_optional_pending(std::span<const Grib2Message> messages, ParameterTriple triple,
                                                 DecodeContext& ctx) {
    auto collected = collect_pending(messages, triple, ctx);
    if (!collected) return std::nullopt;
    return *std::move(collected);
}

std::optional<Pendings> collect_optional_pending_any(std::span<const Grib2Message> messages, ParameterTriple first,
                                                     ParameterTriple second, DecodeContext& ctx) {
    if (auto p = collect_optional_pending(messages, first, ctx)) return p;
    return collect_optional_pending(messages, second, ctx);
}

Result<Pendings, ProductsError> heights_pending(std::span<const Grib2Message> messages, DecodeContext& ctx) {
    if (auto h = collect_pending(messages, {0, 3, 5}, ctx)) return h;
    if (auto g = collect_pending(messages, {0, 3, 4}, ctx)) {
        for (Pending& p : *g) {
            for (double& v : p.values) v *= kInverseGravity;
        }
        return g;
    }
    return fail(ProductsError::message("missing pressure-level height/geopotential field"));
}

// Bolton (1980), eq. 10: saturation vapour pressure over water, hPa.
double saturation_vapour_pressure_hpa(double t_celsius) {
    return 6.112 * std::exp(17.67 * t_celsius / (t_celsius + 243.5));
}

// r = 0.622 e / (p - e) with e kept between 0 and p - 1 hPa, at least 1e-10;
// the value first in max/min, so that a missing input stays missing.
double mixing_ratio_from_vapour_pressure(double e_hpa, double p_hpa) {
    const double e = std::min(std::max(e_hpa, 0.0), std::max(p_hpa - 1.0, 0.0));
    return std::max(0.622 * e / std::max(p_hpa - e, 1e-6), 1e-10);
}

Result<Pendings, ProductsError> moisture_pending(std::span<const Grib2Message> messages, Pendings& temperature,
                                                 DecodeContext& ctx) {
    if (auto q = collect_pending(messages, {0, 1, 0}, ctx)) {
        for (Pending& p : *q) {
            for (double& x : p.values) x = std::max(x / std::max(1.0 - x, 1e-12), 1e-10);
        }
        return q;
    }
    if (auto td = collect_pending(messages, {0, 0, 6}, ctx)) {
        for (Pending& p : *td) {
            const double p_hpa = p.level / 100.0;
            for (double& x : p.values) x = mixing_ratio_from_vapour_pressure(saturation_vapour_pressure_hpa(x - 273.15), p_hpa);
        }
        return td;
    }
    if (auto rh = collect_pending(messages, {0, 1, 1}, ctx)) {
        for (Pending& p : *rh) {
            const auto t = std::find_if(temperature.begin(), temperature.end(),
                                        [&](const Pending& e) { return levels_match(e.level, p.level); });
            if (t == temperature.end()) {
                return fail(ProductsError::message(
                    fmt::format("missing temperature level {} for RH fallback", vorlant_base::shortest_text(p.level))));
            }
            // Point by point: both lists must be in one order.
            if (t->order != p.order) {
                t->settle();
                p.settle();
            }
            const double p_hpa = p.level / 100.0;
            const std::size_t n = std::min(p.values.size(), t->values.size());
            p.values.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                const double f = std::min(std::max(p.values[i] / 100.0, 0.0), 1.5);
                const double e = saturation_vapour_pressure_hpa(t->values[i] - 273.15) * f;
                p.values[i] = mixing_ratio_from_vapour_pressure(e, p_hpa);
            }
        }
        return rh;
    }
    return fail(
        ProductsError::message("missing pressure-level specific humidity/dewpoint/RH field for thermodynamics"));
}

template <class Collection>
std::vector<double> common_levels_of(const Collection& base, std::span<const Collection* const> others) {
    std::vector<double> out;
    for (const auto& entry : base) {
        const bool everywhere = std::all_of(others.begin(), others.end(), [&](const Collection* other) {
            return std::any_of(other->begin(), other->end(),
                               [&](const auto& e) { return levels_match(e.level, entry.level); });
        });
        if (everywhere) out.push_back(entry.level);
    }
    return out;
}

// The volume of a collection on the common levels; a missing level or a
// level of the wrong size is the text it returns.
template <class Op>
Result<Values, std::string> stack(const Pendings& collection, std::span<const double> levels, std::size_t points,
                                  std::string_view size_error, Op op) {
    Values volume;
    for (const double level : levels) {
        const auto entry = std::find_if(collection.begin(), collection.end(),
                                        [&](const Pending& e) { return levels_match(e.level, level); });
        if (entry == collection.end()) {
            return fail(fmt::format("missing aligned pressure level {}", vorlant_base::shortest_text(level)));
        }
        if (entry->values.size() != points) return fail(std::string(size_error));
    }
    volume.reserve(levels.size() * points);
    for (const double level : levels) {
        const Pending& e = *std::find_if(collection.begin(), collection.end(),
                                         [&](const Pending& p) { return levels_match(p.level, level); });
        if (e.order) {
            e.order->gather(e.values, GridWindow{0, e.order->nx(), 0, e.order->ny()}, volume, op);
        } else {
            volume.insert(volume.end(), MappedPointer<Op>(e.values.data(), &op),
                          MappedPointer<Op>(e.values.data() + e.values.size(), &op));
        }
    }
    return volume;
}

}  // namespace

Result<std::pair<PressureFields, GridShape>, ProductsError> decode_pressure_messages(
    std::span<const Grib2Message> messages, DecodeContext& ctx, const vorlant_base::Environment& env) {
    const Grib2Message* first = nullptr;
    for (const Grib2Message& m : messages) {
        if (m.product.first_surface_type != kIsobaric) continue;
        if (!first) first = &m;
        else if (m.grid.nx != first->grid.nx || m.grid.ny != first->grid.ny) {
            return fail(ProductsError::message("pressure family contained inconsistent grid shapes"));
        }
    }
    if (!first) return fail(ProductsError::message("pressure family had no isobaric GRIB messages"));
    GridShape shape{first->grid.nx, first->grid.ny};
    if (ctx.window) {
        VORLANT_TRY(check_window(*ctx.window, first->grid.nx, first->grid.ny));
        shape = GridShape{ctx.window->width(), ctx.window->height()};
    }
    const std::size_t points = static_cast<std::size_t>(shape.nx * shape.ny);

    Pendings temperature = VORLANT_TRY(collect_pending(messages, {0, 0, 0}, ctx));
    Pendings u = VORLANT_TRY(collect_pending(messages, {0, 2, 2}, ctx));
    Pendings v = VORLANT_TRY(collect_pending(messages, {0, 2, 3}, ctx));
    Pendings heights = VORLANT_TRY(heights_pending(messages, ctx));
    Pendings moisture = VORLANT_TRY(moisture_pending(messages, temperature, ctx));

    std::optional<Pendings> optional[7];
    if (pressure_optional_decode_enabled(env)) {
        optional[0] = collect_optional_pending(messages, {0, 2, 8}, ctx);
        optional[1] = collect_optional_pending(messages, {0, 2, 10}, ctx);
        optional[2] = collect_optional_pending(messages, {0, 1, 22}, ctx);
        optional[3] = collect_optional_pending_any(messages, {0, 1, 82}, {0, 1, 23}, ctx);
        optional[4] = collect_optional_pending(messages, {0, 1, 24}, ctx);
        optional[5] = collect_optional_pending(messages, {0, 1, 25}, ctx);
        optional[6] = collect_optional_pending_any(messages, {0, 1, 32}, {0, 1, 74}, ctx);
    }

    const Pendings* others[] = {&moisture, &u, &v, &heights};
    const std::vector<double> common = common_levels_of<Pendings>(temperature, others);
    if (common.empty()) return fail(ProductsError::message("pressure family had no common thermodynamic levels"));

    PressureFields r;
    r.levels_hpa.reserve(common.size());
    for (double level : common) r.levels_hpa.push_back(level / 100.0);

    const std::string_view size_error = ctx.window ? "decoded cropped pressure field had unexpected grid size"
                                                   : "decoded pressure field had unexpected grid size";
    const auto same = [](double x) { return x; };
    // Each collection is let go as soon as its volume is built.
    const auto required = [&](Pendings& collection, auto op) -> Result<Values, ProductsError> {
        auto volume = stack(collection, common, points, size_error, op);
        Pendings().swap(collection);
        if (!volume) return fail(ProductsError::message(std::move(volume).error()));
        return std::move(*volume);
    };
    r.temperature_c_3d = VORLANT_TRY(required(temperature, [](double k) { return k - 273.15; }));
    r.qvapor_kgkg_3d = VORLANT_TRY(required(moisture, same));
    r.u_ms_3d = VORLANT_TRY(required(u, same));
    r.v_ms_3d = VORLANT_TRY(required(v, same));
    r.gh_m_3d = VORLANT_TRY(required(heights, same));
    std::optional<Values>* targets[] = {&r.omega_pa_s_3d,   &r.absolute_vorticity_s_3d, &r.cloud_liquid_kgkg_3d,
                                        &r.cloud_ice_kgkg_3d, &r.rain_kgkg_3d,          &r.snow_kgkg_3d,
                                        &r.graupel_kgkg_3d};
    for (std::size_t i = 0; i < 7; ++i) {
        if (!optional[i]) continue;
        // An optional field that lacks a level, or has one of the wrong
        // size, is left out whole.
        if (auto volume = stack(*optional[i], common, points, size_error, same)) *targets[i] = std::move(*volume);
        optional[i].reset();
    }
    return std::pair<PressureFields, GridShape>{std::move(r), shape};
}

Result<LevelCollection, ProductsError> collect_levels_in(std::span<const Grib2Message> messages, ParameterTriple triple,
                                                         DecodeContext& ctx) {
    Pendings pending = VORLANT_TRY(collect_pending(messages, triple, ctx));
    LevelCollection out;
    out.reserve(pending.size());
    for (Pending& p : pending) {
        p.settle();
        out.push_back(LevelValues{p.level, std::move(p.values)});
    }
    return out;
}

}  // namespace detail

Result<LevelCollection, ProductsError> collect_levels(std::span<const Grib2Message> messages, std::uint8_t discipline,
                                                      std::uint8_t category, std::uint8_t number) {
    detail::DecodeContext ctx;
    return detail::collect_levels_in(messages, {discipline, category, number}, ctx);
}

Result<LevelCollection, ProductsError> collect_levels_cropped(std::span<const Grib2Message> messages,
                                                              std::uint8_t discipline, std::uint8_t category,
                                                              std::uint8_t number, const GridWindow& window) {
    detail::DecodeContext ctx;
    ctx.window = window;
    return detail::collect_levels_in(messages, {discipline, category, number}, ctx);
}

std::optional<LevelCollection> collect_optional_levels(std::span<const Grib2Message> messages, std::uint8_t category,
                                                       std::uint8_t number) {
    auto collected = collect_levels(messages, 0, category, number);
    if (!collected) return std::nullopt;
    return *std::move(collected);
}

std::optional<LevelCollection> collect_optional_levels_any(std::span<const Grib2Message> messages,
                                                           ParameterTriple first, ParameterTriple second) {
    if (auto c = collect_levels(messages, first.discipline, first.category, first.number)) return *std::move(c);
    if (auto c = collect_levels(messages, second.discipline, second.category, second.number)) return *std::move(c);
    return std::nullopt;
}

std::vector<double> common_isobaric_levels(const LevelCollection& base, std::span<const LevelCollection* const> others) {
    return detail::common_levels_of<LevelCollection>(base, others);
}

namespace {

// The public collections are settled; the internal steps take them as
// pending levels already in their final order.
detail::Pendings as_pending(LevelCollection collection) {
    detail::Pendings out;
    out.reserve(collection.size());
    for (LevelValues& l : collection) out.push_back(detail::Pending{l.level, std::move(l.values), nullptr});
    return out;
}

LevelCollection as_collection(detail::Pendings pending) {
    LevelCollection out;
    out.reserve(pending.size());
    for (detail::Pending& p : pending) {
        p.settle();
        out.push_back(LevelValues{p.level, std::move(p.values)});
    }
    return out;
}

}  // namespace

Result<LevelCollection, ProductsError> decode_height_levels(std::span<const Grib2Message> messages) {
    detail::DecodeContext ctx;
    return as_collection(VORLANT_TRY(detail::heights_pending(messages, ctx)));
}

Result<LevelCollection, ProductsError> decode_pressure_mixing_ratio_levels(std::span<const Grib2Message> messages,
                                                                           const LevelCollection& temperature) {
    detail::DecodeContext ctx;
    detail::Pendings t = as_pending(temperature);
    return as_collection(VORLANT_TRY(detail::moisture_pending(messages, t, ctx)));
}

bool pressure_optional_decode_enabled(const vorlant_base::Environment& env) {
    const auto value = env.get("VORLANT_PRESSURE_OPTIONAL_FIELDS");
    if (!value) return true;
    const std::string word = vorlant_base::ascii_lowercase(vorlant_base::trim_white_space(*value));
    return word != "0" && word != "no" && word != "off" && word != "false";
}

Result<std::pair<PressureFields, GridShape>, ProductsError> decode_pressure_with_shape(
    std::span<const std::uint8_t> bytes, const vorlant_base::Environment& env) {
    const auto messages = VORLANT_TRY(detail::parse_messages(bytes));
    detail::DecodeContext ctx;
    return detail::decode_pressure_messages(messages, ctx, env);
}

Result<void, ProductsError> validate_pressure_decode_against_surface(const PressureFields& p,
                                                                     const std::optional<GridShape>& decoded_shape,
                                                                     std::uint64_t nx, std::uint64_t ny) {
    if (decoded_shape && (decoded_shape->nx != nx || decoded_shape->ny != ny)) {
        return fail(ProductsError::message(fmt::format("pressure decode shape {}x{} did not match surface shape {}x{}",
                                                       decoded_shape->nx, decoded_shape->ny, nx, ny)));
    }
    const std::uint64_t w = nx * ny * p.levels_hpa.size();
    for (const Values* v : {&p.temperature_c_3d, &p.qvapor_kgkg_3d, &p.u_ms_3d, &p.v_ms_3d, &p.gh_m_3d}) {
        if (v->size() != w) {
            return fail(ProductsError::message("pressure decode fields did not match the surface grid shape"));
        }
    }
    const std::pair<const char*, const std::optional<Values>*> optional[] = {
        {"omega_pa_s_3d", &p.omega_pa_s_3d},       {"absolute_vorticity_s_3d", &p.absolute_vorticity_s_3d},
        {"cloud_liquid_kgkg_3d", &p.cloud_liquid_kgkg_3d}, {"cloud_ice_kgkg_3d", &p.cloud_ice_kgkg_3d},
        {"rain_kgkg_3d", &p.rain_kgkg_3d},         {"snow_kgkg_3d", &p.snow_kgkg_3d},
        {"graupel_kgkg_3d", &p.graupel_kgkg_3d}};
    for (const auto& [name, v] : optional) {
        if (*v && (*v)->size() != w) {
            return fail(ProductsError::message(
                fmt::format("pressure decode optional field {} did not match the surface grid shape", name)));
        }
    }
    return {};
}

}  // namespace vorlant_products::gridded
