// The hourly decoders of the windowed products, through the field loader.

#include "vorlant_products/windowed/hourly_decode.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "vorlant_io/field_loader.hpp"
#include "vorlant_products/common/accumulation.hpp"
#include "vorlant_products/common/field_title.hpp"

namespace vorlant_products::windowed_decoder {

namespace fs = std::filesystem;
using vorlant_base::fail;
using windowed::WindowedInputKind;

namespace {

using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::ModelId;
using vorlant_core::VerticalSelector;
using vorlant_io::FieldWant;
using vorlant_io::LoadedFile64;
using vorlant_io::Read;
using vorlant_io::ReadAt;

// How an hour's file is loaded: from its bytes alone, or through the
// loader's decoded cache of its fetch entry.
using LoadWants = std::function<Result<LoadedFile64, vorlant_io::IoError>(std::span<const FieldWant>)>;

// The windows of one kind a file holds, as the field loader reads them: the
// best message of each window length (the earlier on a tie), by ascending
// length, all on the chooser's grid of the kind's messages, in the
// quantity's unit; why a message was set aside, when none serves.
struct Windows {
    std::vector<WindowedFieldRecord> kept;
    std::uint64_t grid_key = 0;
    std::optional<std::string> set_aside;
};

Result<Windows, ProductsError> windows_in(const LoadWants& load, WindowedInputKind kind) {
    const std::span<const FieldWant> wants = hourly_wants(kind);
    auto loaded = load(wants);
    if (!loaded) return fail(ProductsError(std::move(loaded.error())));
    Windows out;
    if (const std::string* why = loaded->why_refused(wants.front())) out.set_aside = *why;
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

Result<HrrrApcpDecode, ProductsError> apcp_hour(const LoadWants& load) {
    // An accumulation over its range; an instantaneous message (template
    // 4.0) is accumulated from the start of the run.
    Windows w = VORLANT_TRY(windows_in(load, WindowedInputKind::Apcp));
    if (w.kept.empty()) return fail(none_found("no APCP surface accumulation fields were found in subset", w.set_aside));
    return HrrrApcpDecode{std::move(w.kept), w.grid_key};
}

Result<HrrrUhDecode, ProductsError> uh_hour(const LoadWants& load, std::span<const std::uint8_t> bytes) {
    // A maximum says over how long; a message that gives no range cannot be
    // placed in any window, and then nothing of the hour is trusted. The
    // chooser sets such a message aside without a word when a maximum
    // serves, so the file's inventory of them is read here.
    if (vorlant_io::holds_unranged_message(bytes, Read::UpdraftHelicityMaximum)) {
        return fail(ProductsError::message("native UH message missing hourly max-window metadata"));
    }
    Windows w = VORLANT_TRY(windows_in(load, WindowedInputKind::Uh));
    if (w.kept.empty()) return fail(none_found("no native 2-5 km UH max fields were found in subset", w.set_aside));
    return HrrrUhDecode{std::move(w.kept), w.grid_key};
}

Result<HrrrWind10mMaxDecode, ProductsError> wind10m_hour(const LoadWants& load) {
    // An instantaneous wind speed is not a maximum over a window: the
    // chooser leaves it out.
    Windows w = VORLANT_TRY(windows_in(load, WindowedInputKind::Wind));
    if (w.kept.empty()) return fail(none_found("no native 10 m wind max fields were found in subset", w.set_aside));
    return HrrrWind10mMaxDecode{std::move(w.kept), w.grid_key};
}

Result<HrrrSurfaceSnapshotDecode, ProductsError> snapshot_hour(const LoadWants& load) {
    // Each quantity as the chooser takes it, all on its grid of combined fields.
    const std::span<const FieldWant> wants = hourly_wants(WindowedInputKind::Snapshot);
    auto loaded = load(wants);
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

Result<HrrrApcpDecode, ProductsError> hour_of(const LoadWants& load, std::span<const std::uint8_t>,
                                              const HrrrApcpDecode*) {
    return apcp_hour(load);
}
Result<HrrrUhDecode, ProductsError> hour_of(const LoadWants& load, std::span<const std::uint8_t> bytes,
                                            const HrrrUhDecode*) {
    return uh_hour(load, bytes);
}
Result<HrrrWind10mMaxDecode, ProductsError> hour_of(const LoadWants& load, std::span<const std::uint8_t>,
                                                    const HrrrWind10mMaxDecode*) {
    return wind10m_hour(load);
}
Result<HrrrSurfaceSnapshotDecode, ProductsError> hour_of(const LoadWants& load, std::span<const std::uint8_t>,
                                                         const HrrrSurfaceSnapshotDecode*) {
    return snapshot_hour(load);
}

LoadWants from_bytes(ModelId model, std::span<const std::uint8_t> bytes, const ReadAt& at) {
    return [=](std::span<const FieldWant> wants) {
        return vorlant_io::load_fields_from_bytes<double>(model, bytes, std::nullopt, wants, at, std::nullopt,
                                                          hourly_load_options(std::nullopt));
    };
}

}  // namespace

std::span<const FieldWant> hourly_wants(WindowedInputKind kind) {
    static const FieldWant kApcp[] = {FieldWant::of(Read::PrecipitationWindows, FieldWant::Each::Window)};
    static const FieldWant kUh[] = {FieldWant::of(Read::UpdraftHelicityMaximum, FieldWant::Each::Window)};
    static const FieldWant kWind[] = {FieldWant::of(Read::WindSpeedMaximum10m, FieldWant::Each::Window)};
    static const FieldWant kSnapshot[] = {
        FieldWant::of(FieldSelector{CanonicalField::Temperature, VerticalSelector::height_above_ground(2), {}}),
        FieldWant::of(FieldSelector{CanonicalField::RelativeHumidity, VerticalSelector::height_above_ground(2), {}}),
        FieldWant::of(FieldSelector{CanonicalField::Dewpoint, VerticalSelector::height_above_ground(2), {}})};
    switch (kind) {
        case WindowedInputKind::Apcp: return kApcp;
        case WindowedInputKind::Uh: return kUh;
        case WindowedInputKind::Wind: return kWind;
        case WindowedInputKind::Snapshot: return kSnapshot;
    }
    return {};
}

vorlant_io::LoadOptions hourly_load_options(std::optional<fs::path> cache_root) {
    vorlant_io::LoadOptions options;
    options.cache_root = std::move(cache_root);
    options.coordinates = false;
    options.one_grid = true;
    return options;
}

Result<HrrrApcpDecode, ProductsError> decode_apcp_hour(ModelId model, std::span<const std::uint8_t> bytes,
                                                       const ReadAt& at) {
    return apcp_hour(from_bytes(model, bytes, at));
}

Result<HrrrUhDecode, ProductsError> decode_uh_hour(ModelId model, std::span<const std::uint8_t> bytes,
                                                   const ReadAt& at) {
    return uh_hour(from_bytes(model, bytes, at), bytes);
}

Result<HrrrWind10mMaxDecode, ProductsError> decode_wind10m_hour(ModelId model, std::span<const std::uint8_t> bytes,
                                                                const ReadAt& at) {
    return wind10m_hour(from_bytes(model, bytes, at));
}

Result<HrrrSurfaceSnapshotDecode, ProductsError> decode_surface_snapshot_hour(ModelId model,
                                                                              std::span<const std::uint8_t> bytes,
                                                                              const ReadAt& at) {
    return snapshot_hour(from_bytes(model, bytes, at));
}

template <class T>
HourDecode<T> load_hour(const vorlant_io::ModelFile& file, std::optional<fs::path> cache_root) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::vector<std::string> notes;
    const vorlant_io::LoadOptions options = hourly_load_options(std::move(cache_root));
    const LoadWants load = [&](std::span<const FieldWant> wants) -> Result<LoadedFile64, vorlant_io::IoError> {
        auto loaded = vorlant_io::load_fields<double>(file, wants, options);
        if (loaded) {
            hits += loaded->cache_hits;
            misses += loaded->cache_misses;
            for (const vorlant_io::RefusedWant& d : loaded->duplicates) {
                notes.push_back(common::duplicate_note(d, file.request->request.forecast_hour));
            }
        }
        return loaded;
    };
    auto decoded = hour_of(load, file.fetched->result.bytes, static_cast<const T*>(nullptr));
    const bool from_cache = hits > 0 && misses == 0;
    if (!decoded) return {vorlant_base::fail(decoded.error().message()), from_cache, elapsed_ms(start), std::move(notes)};
    return {*std::move(decoded), from_cache, elapsed_ms(start), std::move(notes)};
}

template HourDecode<HrrrApcpDecode> load_hour<HrrrApcpDecode>(const vorlant_io::ModelFile&, std::optional<fs::path>);
template HourDecode<HrrrUhDecode> load_hour<HrrrUhDecode>(const vorlant_io::ModelFile&, std::optional<fs::path>);
template HourDecode<HrrrWind10mMaxDecode> load_hour<HrrrWind10mMaxDecode>(const vorlant_io::ModelFile&,
                                                                         std::optional<fs::path>);
template HourDecode<HrrrSurfaceSnapshotDecode> load_hour<HrrrSurfaceSnapshotDecode>(const vorlant_io::ModelFile&,
                                                                                   std::optional<fs::path>);

}  // namespace vorlant_products::windowed_decoder
