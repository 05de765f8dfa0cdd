#include "vorlant_products/plans/pressure_decode.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <tuple>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "decode_internal.hpp"
#include "vorlant_io/wind_assembly.hpp"
#include "vorlant_products/plans/crop.hpp"
#include "zeroed_volume.hpp"
#include "vorlant_base/float_text.hpp"
#include "vorlant_base/memory.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_products/plans/surface_decode.hpp"

namespace vorlant_products::gridded {

using vorlant_base::fail;
using Values = std::vector<double>;
using vorlant_io::Read;

namespace detail {

namespace {

constexpr std::uint8_t kIsobaric = 100;

// What every level of the record is combined with, point by point.
constexpr std::initializer_list<Read> kPressureQuantities = {
    Read::IsobaricTemperature,      Read::IsobaricUWind,        Read::IsobaricVWind,
    Read::IsobaricHeight,           Read::IsobaricGeopotential, Read::IsobaricSpecificHumidity,
    Read::IsobaricDewPoint,         Read::IsobaricRelativeHumidity};
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
using kelvane_math::thermo::kInverseGravity;

double mixing_from_specific(double q) { return mixing_ratio_from_specific_humidity(q); }

// What happens to a field's values on their way into a volume.
enum class Conversion { None, Celsius, SpecificHumidity, DewPoint, Geopotential };

// Calls f with the conversion of a message at `level` as a function object.
template <class F>
void with_conversion(Conversion c, double level, F&& f) {
    switch (c) {
        case Conversion::None: return f(Same{});
        case Conversion::Celsius: return f([](double k) { return k - 273.15; });
        case Conversion::SpecificHumidity: return f([](double q) { return mixing_from_specific(q); });
        case Conversion::DewPoint: return f([level](double td) { return mixing_from_dew_point(td, level); });
        case Conversion::Geopotential: return f([](double g) { return g * kInverseGravity; });
    }
}

// --- Selections ------------------------------------------------------------------

// The isobaric messages of one field that the chooser takes, one per level
// (vorlant-io's choose_each), highest level first; and the first message of
// the field set aside, with why.
struct Selection {
    const vorlant_io::MessageWant* want;
    std::vector<const Grib2Message*> messages;
    std::optional<std::string> set_aside;

    [[nodiscard]] bool empty() const noexcept { return messages.empty(); }
    [[nodiscard]] double level(std::size_t i) const noexcept { return messages[i]->product.first_surface_value; }
    [[nodiscard]] std::size_t entry_at(double level) const noexcept {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (levels_match(this->level(i), level)) return i;
        }
        return kNone;
    }
};

// What a decode reads: its run and hour, and the grid every level lies on
// (none: any).
struct Reading {
    vorlant_io::ReadAt at;
    const tarnwell::grib2::parser::GridDefinition* grid = nullptr;
};

Selection select(std::span<const Grib2Message> messages, const vorlant_io::MessageWant& want, const Reading& reading) {
    auto chosen = vorlant_io::choose_each(messages, want, reading.at, reading.grid,
                                          [](const Grib2Message& m) { return m.product.first_surface_value; });
    std::stable_sort(chosen.chosen.begin(), chosen.chosen.end(),
                     [](const auto& a, const auto& b) { return a.key > b.key; });
    Selection s{&want, {}, std::move(chosen.set_aside)};
    for (const vorlant_io::KeyedChoice& c : chosen.chosen) s.messages.push_back(c.message);
    return s;
}

Selection select(std::span<const Grib2Message> messages, Read quantity, const Reading& reading) {
    return select(messages, vorlant_io::wants_of(quantity).front(), reading);
}

ProductsError no_records(const Selection& s) {
    const vorlant_io::ParameterCode& t = s.want->candidates.front();
    std::string text = fmt::format("missing GRIB records for discipline={} category={} number={} level_type={}",
                                   t.discipline, t.category, t.number, kIsobaric);
    if (s.set_aside) text += fmt::format("; one was set aside: {}", *s.set_aside);
    return ProductsError::message(std::move(text));
}

// --- Unpacking on the pool ----------------------------------------------------------

// The first error text offered by the tasks of one field. A task that finds
// the slot busy drops its text: another failure is being recorded.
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

// Runs `unpack` (which unpacks message i of a selection through
// vorlant-io, with the order of its grid, and returns the failure's text if
// any) for every message of the selection on the shared pool. The first
// failure stops the others and is returned. No exception leaves a task.
template <class Unpack>
std::optional<std::string> unpack_each(const Selection& s, DecodeContext& ctx, Unpack unpack) {
    std::vector<const GridOrder*> orders;
    orders.reserve(s.messages.size());
    for (const Grib2Message* m : s.messages) orders.push_back(&ctx.orders.of(m->grid));
    FirstError first_error;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, s.messages.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              if (first_error.stopped()) return;
                              try {
                                  if (std::optional<std::string> failure = unpack(i, *orders[i])) {
                                      first_error.offer(std::move(*failure));
                                      return;
                                  }
                              } catch (const std::exception& e) {
                                  first_error.offer(e.what());
                                  return;
                              } catch (...) {
                                  first_error.offer("unknown failure while unpacking a level");
                                  return;
                              }
                          }
                      });
    return first_error.take();
}

struct FieldFailure {
    bool unpack = false;  // an unpack failure (text), else a level of the wrong size
    std::string text;
};

// The volume of a field on the common levels: every message of the selection
// is unpacked; the entry of each common level (`entries`, one per level) is
// put in order, cut, converted and written into its level of the volume.
Result<Values, FieldFailure> stream_volume(const Selection& s, std::span<const std::size_t> entries, Conversion c,
                                           std::size_t points, DecodeContext& ctx) {
    std::vector<std::size_t> slot_of(s.messages.size(), kNone);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (slot_of[entries[k]] == kNone) slot_of[entries[k]] = k;
    }
    Values volume = zeroed_volume(entries.size() * points);
    std::atomic<bool> wrong_size{false};
    const std::optional<GridWindow> window = ctx.window;
    // Only the messages of the common levels are unpacked.
    const auto unpack_failure = unpack_each(s, ctx, [&](std::size_t i, const GridOrder& order) {
        std::optional<std::string> failure;
        if (slot_of[i] == kNone) return failure;
        with_conversion(c, s.level(i), [&](auto op) {
            const auto fits = vorlant_io::unpack_normalized_to(*s.messages[i], order, window, points,
                                                               volume.data() + slot_of[i] * points, op);
            if (!fits) failure = fits.error().message();
            else if (!*fits) wrong_size.store(true, std::memory_order_relaxed);
        });
        return failure;
    });
    if (unpack_failure) return fail(FieldFailure{true, *unpack_failure});
    if (wrong_size) return fail(FieldFailure{false, {}});
    // A level that is the entry of two common levels (two levels within
    // 0.25 of one message) is copied to the second.
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const std::size_t first = slot_of[entries[k]];
        if (first != k) std::copy_n(volume.data() + first * points, points, volume.data() + k * points);
    }
    return volume;
}

std::vector<std::size_t> entries_for(const Selection& s, std::span<const double> levels) {
    std::vector<std::size_t> out;
    out.reserve(levels.size());
    for (double level : levels) out.push_back(s.entry_at(level));
    return out;
}

bool complete(std::span<const std::size_t> entries) {
    return std::none_of(entries.begin(), entries.end(), [](std::size_t e) { return e == kNone; });
}

// Relative humidity into mixing ratio, level by level, with the temperature
// of the same level (C): from the temperature volume when that message made
// one of its levels, else unpacked on its own.
Result<void, FieldFailure> relative_to_mixing(const Selection& rh, std::span<const std::size_t> rh_entries,
                                              const Selection& t, std::span<const std::size_t> t_entries,
                                              const Values& t_volume, std::size_t points, Values& volume,
                                              DecodeContext& ctx) {
    for (std::size_t k = 0; k < rh_entries.size(); ++k) {
        const double level = rh.level(rh_entries[k]);
        const std::size_t te = t.entry_at(level);  // present: checked when the source was chosen
        const auto in_volume = std::find(t_entries.begin(), t_entries.end(), te);
        const double* tc = nullptr;
        Values own;
        if (in_volume != t_entries.end()) {
            tc = t_volume.data() + static_cast<std::size_t>(in_volume - t_entries.begin()) * points;
        } else {
            const Selection one{t.want, {t.messages[te]}, std::nullopt};
            const std::size_t only[] = {0};
            auto v = stream_volume(one, only, Conversion::Celsius, points, ctx);
            if (!v) return fail(std::move(v).error());
            own = *std::move(v);
            tc = own.data();
        }
        double* r = volume.data() + k * points;
        for (std::size_t i = 0; i < points; ++i) r[i] = mixing_from_relative(r[i], tc[i], level);
    }
    return {};
}

}  // namespace

Result<std::pair<PressureFields, GridShape>, ProductsError> decode_pressure_messages(
    std::span<const Grib2Message> messages, const vorlant_io::ReadAt& at, DecodeContext& ctx,
    const vorlant_base::Environment& env) {
    const bool any_isobaric = std::any_of(messages.begin(), messages.end(), [](const Grib2Message& m) {
        return m.product.first_surface_type == kIsobaric;
    });
    if (!any_isobaric) return fail(ProductsError::message("pressure family had no isobaric GRIB messages"));
    // Every level lies on the one grid of the fields combined point by point
    // (vorlant-io's combined_grid); a stray message on any other grid, of
    // whatever shape, is set aside wherever it stands in the file.
    Reading reading{at, vorlant_io::combined_grid(messages, kPressureQuantities, at)};
    const tarnwell::grib2::parser::GridDefinition* grid = reading.grid;
    if (grid == nullptr) {
        // Nothing serves; the selections below say why.
        grid = &std::find_if(messages.begin(), messages.end(), [](const Grib2Message& m) {
                    return m.product.first_surface_type == kIsobaric;
                })->grid;
    }
    GridShape shape{grid->nx, grid->ny};
    if (ctx.window) {
        VORLANT_TRY(check_window(*ctx.window, grid->nx, grid->ny));
        shape = GridShape{ctx.window->width(), ctx.window->height()};
    }
    const std::size_t points = static_cast<std::size_t>(shape.nx * shape.ny);
    const std::string size_error = ctx.window ? "decoded cropped pressure field had unexpected grid size"
                                              : "decoded pressure field had unexpected grid size";

    const Selection temperature = select(messages, Read::IsobaricTemperature, reading);
    // The winds by the one wind rule: the components, else the speed and
    // direction, at the temperature's levels: components at other levels
    // only (700 hPa beside speed and direction at 850 and 500) do not hide
    // the speed and direction there.
    Selection u = select(messages, Read::IsobaricUWind, reading);
    Selection v = select(messages, Read::IsobaricVWind, reading);
    const vorlant_io::SpeedDirectionWants speed_direction =
        vorlant_io::speed_direction_wants(vorlant_io::wants_of(Read::IsobaricUWind).front());
    {
        const auto temperature_levels_of = [&](const Selection& a, const Selection& b) {
            std::size_t n = 0;
            for (std::size_t i = 0; i < temperature.messages.size(); ++i) {
                const double level = temperature.level(i);
                n += a.entry_at(level) != kNone && b.entry_at(level) != kNone ? 1 : 0;
            }
            return n;
        };
        Selection speed = select(messages, speed_direction.speed, reading);
        Selection direction = select(messages, speed_direction.direction, reading);
        const bool components = !u.empty() && !v.empty();
        if (!speed.empty() && !direction.empty() &&
            (!components || temperature_levels_of(speed, direction) > temperature_levels_of(u, v))) {
            u = std::move(speed);
            v = std::move(direction);
        }
    }
    for (const Selection* s : std::initializer_list<const Selection*>{&temperature, &u, &v}) {
        if (s->empty()) return fail(no_records(*s));
    }
    struct Source {
        Selection selection;
        Conversion conversion;
        bool failed = false;
    };
    Source heights[] = {{select(messages, Read::IsobaricHeight, reading), Conversion::None},
                        {select(messages, Read::IsobaricGeopotential, reading), Conversion::Geopotential}};
    Source moisture[] = {{select(messages, Read::IsobaricSpecificHumidity, reading), Conversion::SpecificHumidity},
                         {select(messages, Read::IsobaricDewPoint, reading), Conversion::DewPoint},
                         {select(messages, Read::IsobaricRelativeHumidity, reading), Conversion::None}};
    const Source& relative_humidity = moisture[2];
    const auto usable = [](Source* begin, Source* end) -> Source* {
        for (Source* s = begin; s != end; ++s) {
            if (!s->failed && !s->selection.empty()) return s;
        }
        return nullptr;
    };
    const auto required_failure = [&](FieldFailure f) {
        return ProductsError::message(f.unpack ? std::move(f.text) : size_error);
    };

    // A height or moisture source whose messages fail to unpack gives way to
    // the next one, which may have other levels: the decode starts again.
    for (;;) {
        Source* h = usable(std::begin(heights), std::end(heights));
        if (!h) return fail(ProductsError::message("missing pressure-level height/geopotential field"));
        Source* q = usable(std::begin(moisture), std::end(moisture));
        if (!q) {
            return fail(ProductsError::message(
                "missing pressure-level specific humidity/dewpoint/RH field for thermodynamics"));
        }
        if (q == &relative_humidity) {
            for (std::size_t i = 0; i < q->selection.messages.size(); ++i) {
                if (temperature.entry_at(q->selection.level(i)) == kNone) {
                    return fail(ProductsError::message(fmt::format("missing temperature level {} for RH fallback",
                                                                   vorlant_base::shortest_text(q->selection.level(i)))));
                }
            }
        }

        // The temperature levels that every other core field has.
        std::vector<double> common;
        const Selection* others[] = {&q->selection, &u, &v, &h->selection};
        for (std::size_t i = 0; i < temperature.messages.size(); ++i) {
            const double level = temperature.level(i);
            const bool everywhere = std::all_of(std::begin(others), std::end(others),
                                                [&](const Selection* s) { return s->entry_at(level) != kNone; });
            if (everywhere) common.push_back(level);
        }
        if (common.empty()) return fail(ProductsError::message("pressure family had no common thermodynamic levels"));

        PressureFields r;
        r.levels_hpa.reserve(common.size());
        for (double level : common) r.levels_hpa.push_back(level / 100.0);

        const auto t_entries = entries_for(temperature, common);
        auto t_volume = stream_volume(temperature, t_entries, Conversion::Celsius, points, ctx);
        if (!t_volume) return fail(required_failure(std::move(t_volume).error()));
        r.temperature_c_3d = *std::move(t_volume);

        const auto q_entries = entries_for(q->selection, common);
        auto q_volume = stream_volume(q->selection, q_entries, q->conversion, points, ctx);
        if (q_volume && q == &relative_humidity) {
            auto done = relative_to_mixing(q->selection, q_entries, temperature, t_entries, r.temperature_c_3d, points,
                                           *q_volume, ctx);
            if (!done) q_volume = fail(std::move(done).error());
        }
        if (!q_volume && q_volume.error().unpack) {
            q->failed = true;
            continue;
        }
        if (!q_volume) return fail(required_failure(std::move(q_volume).error()));
        r.qvapor_kgkg_3d = *std::move(q_volume);

        const auto u_entries = entries_for(u, common), v_entries = entries_for(v, common);
        for (auto [selection, entries, target] :
             {std::tuple{&u, &u_entries, &r.u_ms_3d}, std::tuple{&v, &v_entries, &r.v_ms_3d}}) {
            auto volume = stream_volume(*selection, *entries, Conversion::None, points, ctx);
            if (!volume) return fail(required_failure(std::move(volume).error()));
            *target = *std::move(volume);
        }
        // Level by level, each by the frame its own messages state
        // (finish_decoded_wind), and into the first level's frame, which the
        // record keeps: one volume holds one frame.
        const bool components = u.want == &vorlant_io::wants_of(Read::IsobaricUWind).front();
        const auto level_wind = [&](std::size_t k) {
            vorlant_io::WindMessages w;
            (components ? w.u : w.speed) = u.messages[u_entries[k]];
            (components ? w.v : w.direction) = v.messages[v_entries[k]];
            return w;
        };
        std::optional<vorlant_core::NativeGridProjection> record_frame;
        std::optional<std::pair<Values, Values>> at_points;
        for (std::size_t k = 0; k < common.size(); ++k) {
            const vorlant_io::WindMessages w = level_wind(k);
            const vorlant_core::NativeGridProjection frame = decoded_wind_frame(w);
            if (!record_frame) record_frame = frame;
            const bool turns = decoded_wind_turns(w) || frame.uv_relative_to_grid != record_frame->uv_relative_to_grid;
            if (!turns) continue;
            if (!at_points) {
                const vorlant_io::GridOrder& order = ctx.orders.of(*grid, true);
                Values lat(order.lat().begin(), order.lat().end()), lon(order.lon().begin(), order.lon().end());
                if (ctx.window) {
                    lat = crop_2d_values(lat, grid->nx, *ctx.window);
                    lon = crop_2d_values(lon, grid->nx, *ctx.window);
                }
                at_points.emplace(std::move(lat), std::move(lon));
            }
            const auto level_u = std::span(r.u_ms_3d).subspan(k * points, points);
            const auto level_v = std::span(r.v_ms_3d).subspan(k * points, points);
            (void)finish_decoded_wind(w, at_points->first, at_points->second, level_u, level_v);
            winds_into_frame(frame, record_frame->uv_relative_to_grid, at_points->first, at_points->second, level_u,
                             level_v);
        }
        r.uv_relative_to_grid = record_frame && record_frame->uv_relative_to_grid;

        auto h_volume = stream_volume(h->selection, entries_for(h->selection, common), h->conversion, points, ctx);
        if (!h_volume && h_volume.error().unpack) {
            h->failed = true;
            continue;
        }
        if (!h_volume) return fail(required_failure(std::move(h_volume).error()));
        r.gh_m_3d = *std::move(h_volume);

        // The optional fields: a field whose messages cannot be unpacked gives
        // way to its alternative; one that lacks a common level, or has one
        // of the wrong size, is left out.
        if (pressure_optional_decode_enabled(env)) {
            struct Optional {
                std::optional<Values>* target;
                Read first;
                std::optional<Read> second;
            };
            const Optional optional[] = {
                {&r.omega_pa_s_3d, Read::IsobaricOmega, std::nullopt},
                {&r.absolute_vorticity_s_3d, Read::IsobaricAbsoluteVorticity, std::nullopt},
                {&r.cloud_liquid_kgkg_3d, Read::IsobaricCloudWater, std::nullopt},
                {&r.cloud_ice_kgkg_3d, Read::IsobaricCloudIce, Read::IsobaricIceWater},
                {&r.rain_kgkg_3d, Read::IsobaricRain, std::nullopt},
                {&r.snow_kgkg_3d, Read::IsobaricSnow, std::nullopt},
                {&r.graupel_kgkg_3d, Read::IsobaricGraupel, Read::IsobaricGraupelMixingRatio}};
            for (const Optional& o : optional) {
                const std::optional<Read> quantities[] = {o.first, o.second};
                for (std::size_t t = 0; t < 2 && quantities[t]; ++t) {
                    const Selection s = select(messages, *quantities[t], reading);
                    if (s.empty()) continue;
                    const bool alternative_left = t == 0 && quantities[1];
                    auto entries = entries_for(s, common);
                    if (!complete(entries)) {
                        // Left out; its messages still decide, by failing to
                        // unpack, whether the alternative is tried.
                        if (!alternative_left) break;
                        entries.clear();
                    }
                    auto volume = stream_volume(s, entries, Conversion::None, points, ctx);
                    if (!volume && volume.error().unpack) continue;
                    if (volume && !entries.empty()) *o.target = *std::move(volume);
                    break;
                }
            }
        }
        return std::pair<PressureFields, GridShape>{std::move(r), shape};
    }
}

// --- Level collections ------------------------------------------------------------

Result<LevelCollection, ProductsError> collect_levels_in(std::span<const Grib2Message> messages,
                                                         const vorlant_io::MessageWant& want, DecodeContext& ctx) {
    const Selection s = select(messages, want, Reading{});
    std::vector<Values> values(s.messages.size());
    const std::optional<GridWindow> window = ctx.window;
    const auto failure = unpack_each(s, ctx, [&](std::size_t i, const GridOrder& order) {
        std::optional<std::string> text;
        auto v = vorlant_io::unpack_normalized(*s.messages[i], order, window);
        if (v) values[i] = *std::move(v);
        else text = v.error().message();
        return text;
    });
    if (failure) return fail(ProductsError::message(*failure));
    if (s.empty()) return fail(no_records(s));
    LevelCollection out;
    out.reserve(s.messages.size());
    for (std::size_t i = 0; i < s.messages.size(); ++i) out.push_back(LevelValues{s.level(i), std::move(values[i])});
    return out;
}

}  // namespace detail

namespace {

Result<LevelCollection, ProductsError> collect_code(std::span<const Grib2Message> messages,
                                                    vorlant_io::ParameterCode code,
                                                    const std::optional<GridWindow>& window) {
    const vorlant_io::ParameterCode codes[] = {code};
    const vorlant_io::MessageWant want{codes, {vorlant_io::LevelRule::SurfaceType, 100}, {},
                                       vorlant_io::Quantity::Value};
    detail::DecodeContext ctx;
    ctx.window = window;
    return detail::collect_levels_in(messages, want, ctx);
}

Result<LevelCollection, ProductsError> collect_quantity(std::span<const Grib2Message> messages, Read quantity) {
    detail::DecodeContext ctx;
    return detail::collect_levels_in(messages, vorlant_io::wants_of(quantity).front(), ctx);
}

}  // namespace

Result<LevelCollection, ProductsError> collect_levels(std::span<const Grib2Message> messages, std::uint8_t discipline,
                                                      std::uint8_t category, std::uint8_t number) {
    return collect_code(messages, {discipline, category, number}, std::nullopt);
}

Result<LevelCollection, ProductsError> collect_levels_cropped(std::span<const Grib2Message> messages,
                                                              std::uint8_t discipline, std::uint8_t category,
                                                              std::uint8_t number, const GridWindow& window) {
    return collect_code(messages, {discipline, category, number}, window);
}

std::optional<LevelCollection> collect_optional_levels(std::span<const Grib2Message> messages, std::uint8_t category,
                                                       std::uint8_t number) {
    auto collected = collect_levels(messages, 0, category, number);
    if (!collected) return std::nullopt;
    return *std::move(collected);
}

std::optional<LevelCollection> collect_optional_levels_any(std::span<const Grib2Message> messages,
                                                           vorlant_io::ParameterCode first,
                                                           vorlant_io::ParameterCode second) {
    if (auto c = collect_levels(messages, first.discipline, first.category, first.number)) return *std::move(c);
    if (auto c = collect_levels(messages, second.discipline, second.category, second.number)) return *std::move(c);
    return std::nullopt;
}

std::vector<double> common_isobaric_levels(const LevelCollection& base, std::span<const LevelCollection* const> others) {
    std::vector<double> out;
    for (const LevelValues& entry : base) {
        const bool everywhere = std::all_of(others.begin(), others.end(), [&](const LevelCollection* other) {
            return std::any_of(other->begin(), other->end(),
                               [&](const LevelValues& e) { return levels_match(e.level, entry.level); });
        });
        if (everywhere) out.push_back(entry.level);
    }
    return out;
}

Result<LevelCollection, ProductsError> decode_height_levels(std::span<const Grib2Message> messages) {
    if (auto h = collect_quantity(messages, Read::IsobaricHeight)) return h;
    if (auto g = collect_quantity(messages, Read::IsobaricGeopotential)) {
        for (LevelValues& l : *g) {
            for (double& x : l.values) x *= kelvane_math::thermo::kInverseGravity;
        }
        return g;
    }
    return fail(ProductsError::message("missing pressure-level height/geopotential field"));
}

Result<LevelCollection, ProductsError> decode_pressure_mixing_ratio_levels(std::span<const Grib2Message> messages,
                                                                           const LevelCollection& temperature) {
    if (auto q = collect_quantity(messages, Read::IsobaricSpecificHumidity)) {
        for (LevelValues& l : *q) {
            for (double& x : l.values) x = detail::mixing_from_specific(x);
        }
        return q;
    }
    if (auto td = collect_quantity(messages, Read::IsobaricDewPoint)) {
        for (LevelValues& l : *td) {
            for (double& x : l.values) x = detail::mixing_from_dew_point(x, l.level);
        }
        return td;
    }
    if (auto rh = collect_quantity(messages, Read::IsobaricRelativeHumidity)) {
        for (LevelValues& l : *rh) {
            const auto t = std::find_if(temperature.begin(), temperature.end(),
                                        [&](const LevelValues& e) { return levels_match(e.level, l.level); });
            if (t == temperature.end()) {
                return fail(ProductsError::message(
                    fmt::format("missing temperature level {} for RH fallback", vorlant_base::shortest_text(l.level))));
            }
            l.values.resize(std::min(l.values.size(), t->values.size()));
            for (std::size_t i = 0; i < l.values.size(); ++i) {
                l.values[i] = detail::mixing_from_relative(l.values[i], t->values[i] - 273.15, l.level);
            }
        }
        return rh;
    }
    return fail(
        ProductsError::message("missing pressure-level specific humidity/dewpoint/RH field for thermodynamics"));
}

bool pressure_optional_decode_enabled(const vorlant_base::Environment& env) {
    const auto value = env.get("VORLANT_PRESSURE_OPTIONAL_FIELDS");
    if (!value) return true;
    const std::string word = vorlant_base::ascii_lowercase(vorlant_base::trim_white_space(*value));
    return word != "0" && word != "no" && word != "off" && word != "false";
}

Result<std::pair<PressureFields, GridShape>, ProductsError> decode_pressure_with_shape(
    std::span<const std::uint8_t> bytes, const vorlant_io::ReadAt& at, const vorlant_base::Environment& env) {
    const auto messages = VORLANT_TRY(vorlant_io::parse_grib2_messages(bytes));
    detail::DecodeContext ctx;
    return detail::decode_pressure_messages(messages, at, ctx, env);
}

void winds_in_surface_frame(const SurfaceFields& surface, PressureFields& pressure) {
    if (!surface.native_projection || surface.native_projection->uv_relative_to_grid == pressure.uv_relative_to_grid) {
        return;
    }
    const std::size_t points = surface.lat.size();
    if (points == 0 || surface.lon.size() != points || pressure.u_ms_3d.size() != pressure.v_ms_3d.size() ||
        pressure.u_ms_3d.size() % points != 0) {
        return;
    }
    vorlant_core::NativeGridProjection from = *surface.native_projection;
    from.uv_relative_to_grid = pressure.uv_relative_to_grid;
    for (std::size_t at = 0; at < pressure.u_ms_3d.size(); at += points) {
        detail::winds_into_frame(from, surface.native_projection->uv_relative_to_grid, surface.lat, surface.lon,
                                 std::span(pressure.u_ms_3d).subspan(at, points),
                                 std::span(pressure.v_ms_3d).subspan(at, points));
    }
    pressure.uv_relative_to_grid = surface.native_projection->uv_relative_to_grid;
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
