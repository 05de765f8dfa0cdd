// The hourly decoders of the windowed products and their decode caches.

#include "vorlant_products/windowed/hourly_decode.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "vorlant_io/field_loader.hpp"
#include "vorlant_products/common/accumulation.hpp"
#include "vorlant_products/plans/decode_cache.hpp"

namespace vorlant_products::windowed_decoder {

namespace fs = std::filesystem;
using vorlant_base::fail;

namespace {

using vorlant_core::ModelId;
using vorlant_io::FieldWant;
using vorlant_io::Read;
using vorlant_io::ReadAt;

// The windows of one kind a file holds, as the field loader reads them: the
// best message of each window length (the earlier on a tie), by ascending
// length, all on the chooser's grid of the kind's messages, in the
// quantity's unit; why a message was set aside, when none serves.
struct Windows {
    std::vector<WindowedFieldRecord> kept;
    std::uint64_t grid_key = 0;
    std::optional<std::string> set_aside;
};

// The loader's options of the hourly inputs: values on the one grid of the
// wants, no coordinates (each record keeps its grid's key instead).
vorlant_io::LoadOptions hourly_options() {
    vorlant_io::LoadOptions options;
    options.coordinates = false;
    options.one_grid = true;
    return options;
}

Result<Windows, ProductsError> windows_in(ModelId model, std::span<const std::uint8_t> bytes, Read quantity,
                                          const ReadAt& at) {
    const FieldWant want = FieldWant::of(quantity, FieldWant::Each::Window);
    auto loaded = vorlant_io::load_fields_from_bytes<double>(model, bytes, std::nullopt, std::span(&want, 1), at,
                                                             std::nullopt, hourly_options());
    if (!loaded) return fail(ProductsError(std::move(loaded.error())));
    Windows out;
    if (const std::string* why = loaded->why_refused(want)) out.set_aside = *why;
    for (vorlant_io::LoadedField64& f : loaded->fields) {
        // Each field is the window of its message: an accumulation or
        // maximum over its range, an instantaneous total from the run's start.
        const auto window = f.identity ? common::held_window(*f.identity) : std::nullopt;
        if (!window || window->end_hour <= window->start_hour) continue;
        out.kept.push_back({static_cast<std::uint16_t>(window->end_hour - window->start_hour), std::move(f.values),
                            ReadProduct::of(*f.identity)});
        out.grid_key = f.points_key;
    }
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

Result<HrrrApcpDecode, ProductsError> decode_hour(ModelId model, std::span<const std::uint8_t> bytes, const ReadAt& at,
                                                  const HrrrApcpDecode*) {
    return decode_apcp_hour(model, bytes, at);
}
Result<HrrrUhDecode, ProductsError> decode_hour(ModelId model, std::span<const std::uint8_t> bytes, const ReadAt& at,
                                                const HrrrUhDecode*) {
    return decode_uh_hour(model, bytes, at);
}
Result<HrrrWind10mMaxDecode, ProductsError> decode_hour(ModelId model, std::span<const std::uint8_t> bytes, const ReadAt& at,
                                                        const HrrrWind10mMaxDecode*) {
    return decode_wind10m_hour(model, bytes, at);
}
Result<HrrrSurfaceSnapshotDecode, ProductsError> decode_hour(ModelId model, std::span<const std::uint8_t> bytes, const ReadAt& at,
                                                             const HrrrSurfaceSnapshotDecode*) {
    return decode_surface_snapshot_hour(model, bytes, at);
}

}  // namespace

Result<HrrrApcpDecode, ProductsError> decode_apcp_hour(ModelId model, std::span<const std::uint8_t> bytes,
                                                       const ReadAt& at) {
    // An accumulation over its range; an instantaneous message (template
    // 4.0) is accumulated from the start of the run.
    Windows w = VORLANT_TRY(windows_in(model, bytes, Read::PrecipitationWindows, at));
    if (w.kept.empty()) return fail(none_found("no APCP surface accumulation fields were found in subset", w.set_aside));
    return HrrrApcpDecode{std::move(w.kept), w.grid_key};
}

Result<HrrrUhDecode, ProductsError> decode_uh_hour(ModelId model, std::span<const std::uint8_t> bytes,
                                                   const ReadAt& at) {
    // A maximum says over how long; a message that gives no range cannot be
    // placed in any window, and then nothing of the hour is trusted. The
    // chooser sets such a message aside without a word when a maximum
    // serves, so the file's inventory of them is read here.
    if (vorlant_io::holds_unranged_message(bytes, Read::UpdraftHelicityMaximum)) {
        return fail(ProductsError::message("native UH message missing hourly max-window metadata"));
    }
    Windows w = VORLANT_TRY(windows_in(model, bytes, Read::UpdraftHelicityMaximum, at));
    if (w.kept.empty()) return fail(none_found("no native 2-5 km UH max fields were found in subset", w.set_aside));
    return HrrrUhDecode{std::move(w.kept), w.grid_key};
}

Result<HrrrWind10mMaxDecode, ProductsError> decode_wind10m_hour(ModelId model, std::span<const std::uint8_t> bytes,
                                                                const ReadAt& at) {
    // An instantaneous wind speed is not a maximum over a window: the
    // chooser leaves it out.
    Windows w = VORLANT_TRY(windows_in(model, bytes, Read::WindSpeedMaximum10m, at));
    if (w.kept.empty()) return fail(none_found("no native 10 m wind max fields were found in subset", w.set_aside));
    return HrrrWind10mMaxDecode{std::move(w.kept), w.grid_key};
}

Result<HrrrSurfaceSnapshotDecode, ProductsError> decode_surface_snapshot_hour(ModelId model,
                                                                              std::span<const std::uint8_t> bytes,
                                                                              const ReadAt& at) {
    using vorlant_core::CanonicalField;
    using vorlant_core::VerticalSelector;
    // Each quantity as the chooser takes it, all on its grid of combined fields.
    const FieldWant wants[] = {
        FieldWant::of({CanonicalField::Temperature, VerticalSelector::height_above_ground(2), {}}),
        FieldWant::of({CanonicalField::RelativeHumidity, VerticalSelector::height_above_ground(2), {}}),
        FieldWant::of({CanonicalField::Dewpoint, VerticalSelector::height_above_ground(2), {}})};
    auto loaded = vorlant_io::load_fields_from_bytes<double>(model, bytes, std::nullopt, wants, at, std::nullopt,
                                                             hourly_options());
    if (!loaded) return fail(ProductsError(std::move(loaded.error())));
    if (loaded->fields.empty()) {
        std::optional<std::string> set_aside;
        for (const vorlant_io::RefusedWant& r : loaded->refused) {
            if (r.why) {
                set_aside = r.why;
                break;
            }
        }
        return fail(none_found("no native 2 m temperature/RH/dewpoint fields were found in subset", set_aside));
    }
    HrrrSurfaceSnapshotDecode out;
    std::optional<std::vector<double>>* targets[] = {&out.t2_k, &out.rh2_pct, &out.td2_k};
    for (std::size_t i = 0; i < 3; ++i) {
        if (vorlant_io::LoadedField64* f = loaded->find(wants[i])) {
            *targets[i] = std::move(f->values);
            out.grid_key = f->points_key;
        }
    }
    return out;
}

template <class T>
HourDecode<T> load_or_decode_hour(const cache::DecodeCacheFile& cache_file, ModelId model,
                                  std::span<const std::uint8_t> bytes, const ReadAt& at, bool use_cache) {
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
    auto decoded = decode_hour(model, bytes, at, static_cast<const T*>(nullptr));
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

template HourDecode<HrrrApcpDecode> load_or_decode_hour<HrrrApcpDecode>(const cache::DecodeCacheFile&, ModelId,
                                                                       std::span<const std::uint8_t>,
                                                                       const ReadAt&, bool);
template HourDecode<HrrrUhDecode> load_or_decode_hour<HrrrUhDecode>(const cache::DecodeCacheFile&, ModelId, std::span<const std::uint8_t>,
                                                                   const ReadAt&, bool);
template HourDecode<HrrrWind10mMaxDecode> load_or_decode_hour<HrrrWind10mMaxDecode>(const cache::DecodeCacheFile&, ModelId,
                                                                                   std::span<const std::uint8_t>,
                                                                                   const ReadAt&, bool);
template HourDecode<HrrrSurfaceSnapshotDecode> load_or_decode_hour<HrrrSurfaceSnapshotDecode>(
    const cache::DecodeCacheFile&, ModelId, std::span<const std::uint8_t>, const ReadAt&, bool);

}  // namespace vorlant_products::windowed_decoder
