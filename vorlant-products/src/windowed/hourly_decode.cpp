// The hourly decoders of the windowed products and their decode caches.

#include "vorlant_products/windowed/hourly_decode.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "../plans/decode_internal.hpp"
#include "vorlant_io/grib_decode.hpp"
#include "vorlant_io/message_choice.hpp"
#include "vorlant_products/plans/decode_cache.hpp"

namespace vorlant_products::windowed_decoder {

namespace fs = std::filesystem;
using tarnwell::grib2::parser::Grib2Message;
using vorlant_base::fail;

namespace {

using vorlant_io::MessageWant;
using vorlant_io::Read;
using vorlant_io::ReadAt;
using Grid = tarnwell::grib2::parser::GridDefinition;

// The windows of one kind in an hour's messages, each message chosen as
// every field is (vorlant-io's chooser at the run and hour read), all on the
// chooser's grid of combined fields: the best message of each window length
// (the earlier on a tie), by ascending length, in the quantity's unit.
// `window_of` gives a message's length in hours, nothing to leave it out.
// Why a message was set aside, when none serves.
struct Windows {
    std::vector<WindowedFieldRecord> kept;
    std::uint64_t grid_key = 0;
    std::optional<std::string> set_aside;
};

template <class WindowOf>
Result<Windows, ProductsError> windows_in(std::span<const Grib2Message> messages, Read quantity, const ReadAt& at,
                                          WindowOf window_of) {
    const std::span<const MessageWant> wants = vorlant_io::wants_of(quantity);
    const MessageWant& want = wants.front();
    const Grid* grid = vorlant_io::combined_grid(messages, wants, at);
    auto chosen = vorlant_io::choose_each(
        messages, want, at, grid,
        [&](const Grib2Message& m) -> std::optional<double> {
            const std::optional<std::uint32_t> hours = window_of(m);
            if (!hours || *hours == 0 || *hours > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
            return double(*hours);
        },
        "its time range is no whole number of hours");
    std::stable_sort(chosen.chosen.begin(), chosen.chosen.end(),
                     [](const vorlant_io::KeyedChoice& a, const vorlant_io::KeyedChoice& b) { return a.key < b.key; });
    Windows out;
    out.set_aside = std::move(chosen.set_aside);
    gridded::detail::DecodeContext ctx;
    for (const vorlant_io::KeyedChoice& c : chosen.chosen) {
        std::vector<double> values = VORLANT_TRY(vorlant_io::unpack_normalized(*c.message, ctx));
        if (const double to_unit = want.to_unit(*c.message); to_unit != 1.0) {
            for (double& v : values) v *= to_unit;
        }
        out.kept.push_back({static_cast<std::uint16_t>(c.key), std::move(values),
                            ReadProduct::of(vorlant_io::identity_of(*c.message))});
    }
    if (grid != nullptr && !chosen.chosen.empty()) out.grid_key = vorlant_io::grid_points_key(*grid);
    return out;
}

// "{none text}", with why a message was set aside when one was.
ProductsError none_found(std::string_view text, const std::optional<std::string>& set_aside) {
    if (!set_aside) return ProductsError::message(std::string(text));
    return ProductsError::message(fmt::format("{}; one was set aside: {}", text, *set_aside));
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto now = std::chrono::steady_clock::now();
    if (now < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

Result<HrrrApcpDecode, ProductsError> decode_hour(std::span<const std::uint8_t> bytes, const ReadAt& at,
                                                  const HrrrApcpDecode*) {
    return decode_apcp_hour(bytes, at);
}
Result<HrrrUhDecode, ProductsError> decode_hour(std::span<const std::uint8_t> bytes, const ReadAt& at,
                                                const HrrrUhDecode*) {
    return decode_uh_hour(bytes, at);
}
Result<HrrrWind10mMaxDecode, ProductsError> decode_hour(std::span<const std::uint8_t> bytes, const ReadAt& at,
                                                        const HrrrWind10mMaxDecode*) {
    return decode_wind10m_hour(bytes, at);
}
Result<HrrrSurfaceSnapshotDecode, ProductsError> decode_hour(std::span<const std::uint8_t> bytes, const ReadAt& at,
                                                             const HrrrSurfaceSnapshotDecode*) {
    return decode_surface_snapshot_hour(bytes, at);
}

}  // namespace

Result<HrrrApcpDecode, ProductsError> decode_apcp_hour(std::span<const std::uint8_t> bytes, const ReadAt& at) {
    const auto messages = VORLANT_TRY(vorlant_io::parse_grib2_messages(bytes));
    // An accumulation over its range; an instantaneous message (template
    // 4.0) is accumulated from the start of the run.
    Windows w = VORLANT_TRY(windows_in(messages, Read::PrecipitationWindows, at, [&](const Grib2Message& m) -> std::optional<std::uint32_t> {
        if (const auto t = vorlant_io::message_times(m); t && !t->statistic) return at.forecast_hour;
        return vorlant_io::statistic_hours(m);
    }));
    if (w.kept.empty()) return fail(none_found("no APCP surface accumulation fields were found in subset", w.set_aside));
    return HrrrApcpDecode{std::move(w.kept), w.grid_key};
}

Result<HrrrUhDecode, ProductsError> decode_uh_hour(std::span<const std::uint8_t> bytes, const ReadAt& at) {
    const auto messages = VORLANT_TRY(vorlant_io::parse_grib2_messages(bytes));
    // A maximum says over how long; a message that gives no range cannot be
    // placed in any window, and then nothing of the hour is trusted.
    const MessageWant& uh = vorlant_io::wants_of(Read::UpdraftHelicityMaximum).front();
    for (const Grib2Message& m : messages) {
        const std::uint16_t pdt = m.product.template_number;
        if (uh.matches(m) && (pdt < 8 || pdt > 12)) {
            return fail(ProductsError::message("native UH message missing hourly max-window metadata"));
        }
    }
    Windows w = VORLANT_TRY(windows_in(messages, Read::UpdraftHelicityMaximum, at, vorlant_io::statistic_hours));
    if (w.kept.empty()) return fail(none_found("no native 2-5 km UH max fields were found in subset", w.set_aside));
    return HrrrUhDecode{std::move(w.kept), w.grid_key};
}

Result<HrrrWind10mMaxDecode, ProductsError> decode_wind10m_hour(std::span<const std::uint8_t> bytes, const ReadAt& at) {
    const auto messages = VORLANT_TRY(vorlant_io::parse_grib2_messages(bytes));
    // An instantaneous wind speed is not a maximum over a window: the
    // chooser leaves it out.
    Windows w = VORLANT_TRY(windows_in(messages, Read::WindSpeedMaximum10m, at, vorlant_io::statistic_hours));
    if (w.kept.empty()) return fail(none_found("no native 10 m wind max fields were found in subset", w.set_aside));
    return HrrrWind10mMaxDecode{std::move(w.kept), w.grid_key};
}

Result<HrrrSurfaceSnapshotDecode, ProductsError> decode_surface_snapshot_hour(std::span<const std::uint8_t> bytes,
                                                                              const ReadAt& at) {
    using vorlant_core::CanonicalField;
    using vorlant_core::VerticalSelector;
    const auto messages = VORLANT_TRY(vorlant_io::parse_grib2_messages(bytes));
    const CanonicalField fields[] = {CanonicalField::Temperature, CanonicalField::RelativeHumidity,
                                     CanonicalField::Dewpoint};
    // Each quantity as the chooser takes it, all on its grid of combined fields.
    std::vector<MessageWant> wants;
    for (const CanonicalField f : fields) {
        wants.push_back(VORLANT_TRY(MessageWant::for_selector({f, VerticalSelector::height_above_ground(2), {}})));
    }
    const Grid* grid = vorlant_io::combined_grid(messages, wants, at);
    const Grib2Message* chosen[3] = {};
    std::optional<std::string> set_aside;
    for (std::size_t i = 0; i < 3; ++i) {
        const vorlant_io::MessageChoice c = vorlant_io::choose_message(messages, wants[i], at, grid);
        chosen[i] = c.message;
        if (!c.message && !set_aside) set_aside = c.set_aside_text(wants[i], at);
    }
    if (grid == nullptr) {
        return fail(none_found("no native 2 m temperature/RH/dewpoint fields were found in subset", set_aside));
    }
    gridded::detail::DecodeContext ctx;
    HrrrSurfaceSnapshotDecode out;
    std::optional<std::vector<double>>* targets[] = {&out.t2_k, &out.rh2_pct, &out.td2_k};
    for (std::size_t i = 0; i < 3; ++i) {
        if (chosen[i]) *targets[i] = VORLANT_TRY(vorlant_io::unpack_normalized(*chosen[i], ctx));
    }
    out.grid_key = vorlant_io::grid_points_key(*grid);
    return out;
}

template <class T>
HourDecode<T> load_or_decode_hour(const cache::DecodeCacheFile& cache_file, std::span<const std::uint8_t> bytes,
                                  const ReadAt& at, bool use_cache) {
    const fs::path& cache_path = cache_file.path;
    const auto start = std::chrono::steady_clock::now();
    const auto finish = [&](HourEntry<T> entry, bool from_cache) {
        return HourDecode<T>{std::move(entry), from_cache, elapsed_ms(start)};
    };
    if (use_cache) {
        auto cached = cache::load_tamsel<T>(cache_path, cache_file.source);
        if (!cached) return finish(vorlant_base::fail(cached.error().message()), false);
        if (*cached) return finish(**std::move(cached), true);
    }
    auto decoded = decode_hour(bytes, at, static_cast<const T*>(nullptr));
    if (!decoded) return finish(vorlant_base::fail(decoded.error().message()), false);
    if (use_cache) {
        // The decode is good whatever happens to its cache file: a store that
        // fails costs the next run a decode, never this hour's data.
        if (auto stored = cache::store_tamsel(cache_path, *decoded, cache_file.source); !stored) {
            fmt::print(stderr, "vorlant: windowed decode cache {} was not written: {}\n", cache_path.string(),
                       stored.error().message());
        }
    }
    return finish(*std::move(decoded), false);
}

template HourDecode<HrrrApcpDecode> load_or_decode_hour<HrrrApcpDecode>(const cache::DecodeCacheFile&,
                                                                       std::span<const std::uint8_t>,
                                                                       const ReadAt&, bool);
template HourDecode<HrrrUhDecode> load_or_decode_hour<HrrrUhDecode>(const cache::DecodeCacheFile&, std::span<const std::uint8_t>,
                                                                   const ReadAt&, bool);
template HourDecode<HrrrWind10mMaxDecode> load_or_decode_hour<HrrrWind10mMaxDecode>(const cache::DecodeCacheFile&,
                                                                                   std::span<const std::uint8_t>,
                                                                                   const ReadAt&, bool);
template HourDecode<HrrrSurfaceSnapshotDecode> load_or_decode_hour<HrrrSurfaceSnapshotDecode>(
    const cache::DecodeCacheFile&, std::span<const std::uint8_t>, const ReadAt&, bool);

}  // namespace vorlant_products::windowed_decoder
