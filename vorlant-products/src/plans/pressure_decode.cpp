/*
 * Builds one record of pressure-level volumes from isobaric GRIB fields, read either from a model
 * file or from bytes in memory. `assemble_pressure` asks a `PressureSource` for a list of wants,
 * and `Loaded` sorts what comes back by each want's position in that list. It then picks a height
 * source and a humidity source, keeps the levels that the chosen core fields share, and has
 * `volume_of` lay each quantity out level after level on them. The position of a want is a
 * contract between the want lists, the `Core` indices and the walk over `kOptional`, so they must
 * change together.
 */
#include "vorlant_products/plans/pressure_decode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "decode_internal.hpp"
#include "vorlant_base/float_text.hpp"
#include "vorlant_base/text.hpp"
#include "zeroed_volume.hpp"

namespace vorlant_products::gridded {

namespace fs = std::filesystem;
using vorlant_base::fail;
using Values = std::vector<double>;
using vorlant_io::FieldWant;
using vorlant_io::LoadedField64;
using vorlant_io::LoadedFile64;
using vorlant_io::Read;
using vorlant_io::WindFrame;

namespace {

using kelvane_math::thermo::kInverseGravity;
// Stands for "no entry", "no such want" and "no second choice". It must be tested before it is
// used as an index, since it lies beyond the end of every vector.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The record's wants: the core quantities each level, in this order, then
// the optional ones (first and second choice of each).
enum Core : std::size_t { T, U, V, Height, Geopotential, Q, DewPoint, Rh, kCore };

// Ties a want to the member of the record it fills, through a pointer to member, so that one loop
// can serve all the optional fields.
struct OptionalField {
    std::optional<Values> PressureFields::*target;
    Read first;
    std::optional<Read> second;
};
// The order here fixes the positions of the optional wants, which start at `kCore`, 8. Omega is 8,
// vorticity 9 and cloud water 10; cloud ice takes 11 and 12 because it has a second choice, so
// rain is 13, snow 14, and graupel 15 and 16.
constexpr std::array<OptionalField, 7> kOptional{{
    {&PressureFields::omega_pa_s_3d, Read::IsobaricOmega, std::nullopt},
    {&PressureFields::absolute_vorticity_s_3d, Read::IsobaricAbsoluteVorticity, std::nullopt},
    {&PressureFields::cloud_liquid_kgkg_3d, Read::IsobaricCloudWater, std::nullopt},
    {&PressureFields::cloud_ice_kgkg_3d, Read::IsobaricCloudIce, Read::IsobaricIceWater},
    {&PressureFields::rain_kgkg_3d, Read::IsobaricRain, std::nullopt},
    {&PressureFields::snow_kgkg_3d, Read::IsobaricSnow, std::nullopt},
    {&PressureFields::graupel_kgkg_3d, Read::IsobaricGraupel, Read::IsobaricGraupelMixingRatio},
}};

// The frame matters for the wind; the scalar wants simply carry the default.
FieldWant each_level(Read read, WindFrame frame = WindFrame::EarthRelative) {
    return FieldWant::of(read, FieldWant::Each::Level, frame);
}

// The order must be that of `Core`, because the results are later looked up as `loaded[T]`,
// `loaded[U]` and so on. Only the two winds take the frame asked for.
std::vector<FieldWant> core_wants(WindFrame frame) {
    return {each_level(Read::IsobaricTemperature),      each_level(Read::IsobaricUWind, frame),
            each_level(Read::IsobaricVWind, frame),     each_level(Read::IsobaricHeight),
            each_level(Read::IsobaricGeopotential),     each_level(Read::IsobaricSpecificHumidity),
            each_level(Read::IsobaricDewPoint),         each_level(Read::IsobaricRelativeHumidity)};
}

// A second choice follows its first directly. `assemble_pressure` counts through `kOptional` in
// the same way to find the positions again.
std::vector<FieldWant> optional_wants() {
    std::vector<FieldWant> out;
    for (const OptionalField& o : kOptional) {
        out.push_back(each_level(o.first));
        if (o.second) out.push_back(each_level(*o.second));
    }
    return out;
}

// Loads wants of the record's file, every field on the grid the wants of
// the load choose.
// The levels of a want come written into one volume each (`volumes`), the
// storage the record keeps, where the loader can.
class PressureSource {
public:
    virtual ~PressureSource() = default;
    virtual Result<LoadedFile64, ProductsError> load(std::span<const FieldWant> wants) = 0;

    // The load options hold the address of this member, and `Loaded` takes the volumes out of it
    // by want after a load. It must therefore stay at the same address as long as the source
    // loads.
    vorlant_io::LevelVolumes volumes;
};

// The options keep a plain pointer to `volumes` and do not own it, so the caller's object has to
// outlive them.
vorlant_io::LoadOptions options_of(const RecordLoad& how, vorlant_io::LevelVolumes& volumes) {
    vorlant_io::LoadOptions options = detail::record_options(how);
    // A record of many levels of a large grid (40 levels of HRRR's are
    // gigabytes) is decoded each time rather than kept.
    options.store_limit_bytes = kDecodeCacheStoreLimitBytes;
    options.level_volumes = &volumes;
    return options;
}

class FileSource final : public PressureSource {
public:
    // `volumes` belongs to the base class and so exists before `loads_` is built with its address.
    // A copied or moved source would still point at the volumes of the one it came from.
    FileSource(const vorlant_io::ModelFile& file, const RecordLoad& how) : loads_(file, options_of(how, volumes)) {}
    Result<LoadedFile64, ProductsError> load(std::span<const FieldWant> wants) override { return loads_.load(wants); }
    // Tells something about the loads already made, so it is read after the record is assembled.
    [[nodiscard]] bool all_cached() const noexcept { return loads_.all_cached(); }

private:
    detail::CachedLoads loads_;
};

// Holds a view of the bytes, not a copy: the buffer must live until the last load is done.
class BytesSource final : public PressureSource {
public:
    BytesSource(vorlant_core::ModelId model, std::span<const std::uint8_t> bytes, const vorlant_io::ReadAt& at,
                std::optional<vorlant_io::GridWindow> window)
        : model_(model), bytes_(bytes), at_(at), options_(options_of(RecordLoad{std::nullopt, window}, volumes)) {}
    Result<LoadedFile64, ProductsError> load(std::span<const FieldWant> wants) override {
        return VORLANT_TRY(
            vorlant_io::load_fields_from_bytes<double>(model_, bytes_, std::nullopt, wants, at_, std::nullopt, options_));
    }

private:
    vorlant_core::ModelId model_;
    std::span<const std::uint8_t> bytes_;
    vorlant_io::ReadAt at_;
    vorlant_io::LoadOptions options_;
};

// The levels of one want as loaded (highest pressure first), or why it
// cannot serve: refused (with why its message was set aside, if one was)
// or failed to load. Their values are the fields' own, or lie level after
// level in `volume` (the fields then carry none).
struct Levels {
    std::vector<LoadedField64> fields;
    std::optional<Values> volume;
    // The reason given for a message that was set aside; it can be present beside fields that did
    // load.
    std::optional<std::string> why;
    // Set when the load of this want on its own returned an error, which differs from a load that
    // worked but found nothing.
    bool failed = false;

    [[nodiscard]] bool usable() const noexcept { return !failed && !fields.empty(); }
    // With a volume the fields carry no values to count, so the size comes from the grid of the
    // entry.
    [[nodiscard]] std::size_t size_of(std::size_t entry) const noexcept {
        return volume ? fields[entry].nx() * fields[entry].ny() : fields[entry].values.size();
    }
    [[nodiscard]] const double* values_of(std::size_t entry) const noexcept {
        // The first entry's size is the stride for all of them, so the levels of a volume must
        // share one grid size. On a grid of 12 points, entry 2 starts at value 24.
        return volume ? volume->data() + entry * size_of(0) : fields[entry].values.data();
    }
    // In pascals. A field that states no level counts as 0.
    [[nodiscard]] double level(std::size_t i) const noexcept { return fields[i].level_pa.value_or(0.0); }
    // The first match wins, so of two entries that match the same level the later one is never
    // picked. The answer may be `kNone`, which the caller has to check before indexing.
    [[nodiscard]] std::size_t entry_at(double level) const noexcept {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (levels_match(this->level(i), level)) return i;
        }
        return kNone;
    }
};

// The fields of every want, by want: one load of them all; when that load
// fails (a message that cannot be decoded), each want (the wind as a pair)
// on its own, so that a source that fails gives way to the next and the
// first failure of a required one is named.
class Loaded {
public:
    // The wants must begin with the core ones in `Core` order, since the one-by-one path below
    // tells temperature and wind by their position.
    static Result<Loaded, ProductsError> of(PressureSource& source, std::vector<FieldWant> wants) {
        Loaded out;
        out.wants_ = std::move(wants);
        out.levels_.resize(out.wants_.size());
        // Volumes left from an earlier load of the same source must not be taken for those of this
        // one.
        source.volumes.volumes.clear();
        if (auto all = source.load(out.wants_)) {
            out.take(*std::move(all), source);
            return out;
        }
        for (std::size_t i = 0; i < out.wants_.size(); ++i) {
            // U and V are loaded in one call, so both arrive or neither does; V has no turn of its
            // own.
            if (i == V) continue;  // with U
            std::vector<FieldWant> one{out.wants_[i]};
            if (i == U) one.push_back(out.wants_[V]);
            auto loaded = source.load(one);
            if (loaded) {
                out.take(*std::move(loaded), source);
                continue;
            }
            // Temperature and wind have no substitute, so their failure ends the decode with the
            // loader's own error. Other wants are only marked, which lets height give way to
            // geopotential, or specific humidity to dew point.
            if (i == T || i == U) return fail(std::move(loaded).error());
            out.levels_[i].failed = true;
        }
        return out;
    }

    [[nodiscard]] const FieldWant& want(std::size_t i) const { return wants_[i]; }
    [[nodiscard]] Levels& operator[](std::size_t i) { return levels_[i]; }
    [[nodiscard]] std::size_t size() const noexcept { return levels_.size(); }
    [[nodiscard]] std::vector<vorlant_io::RefusedWant>& duplicates() noexcept { return duplicates_; }

private:
    // Adds one load's results to what is already held. It runs once when the joint load works and
    // once for each successful load otherwise, so every step has to tolerate results from earlier
    // calls.
    void take(LoadedFile64 file, PressureSource& source) {
        for (LoadedField64& f : file.fields) {
            const auto at = std::find(wants_.begin(), wants_.end(), f.want);
            if (at != wants_.end()) levels_[std::size_t(at - wants_.begin())].fields.push_back(std::move(f));
        }
        for (std::size_t i = 0; i < wants_.size(); ++i) {
            Levels& levels = levels_[i];
            // A first field without values is the sign that the loader wrote the levels into a
            // volume. The test on `volume` keeps a later call from replacing one already taken.
            if (!levels.fields.empty() && levels.fields.front().values.empty() && !levels.volume) {
                levels.volume = source.volumes.take(wants_[i]);
            }
        }
        for (vorlant_io::RefusedWant& r : file.refused) {
            const auto at = std::find(wants_.begin(), wants_.end(), r.want);
            // Only the first reason for a want is kept, and that is the one the error message
            // quotes.
            if (at != wants_.end() && !levels_[std::size_t(at - wants_.begin())].why) {
                levels_[std::size_t(at - wants_.begin())].why = std::move(r.why);
            }
        }
        for (vorlant_io::RefusedWant& d : file.duplicates) {
            // The same duplicate may be reported by more than one load, and is listed once.
            if (std::find(duplicates_.begin(), duplicates_.end(), d) == duplicates_.end()) duplicates_.push_back(std::move(d));
        }
    }

    std::vector<FieldWant> wants_;
    std::vector<Levels> levels_;
    std::vector<vorlant_io::RefusedWant> duplicates_;
};

// "missing GRIB records for discipline={} category={} number={}
// level_type=100", with why a message was set aside when one was.
ProductsError no_records(Read quantity, const Levels& levels) {
    // A quantity can have several candidate codes; the message names the first candidate of its
    // first want.
    const vorlant_io::ParameterCode& t = vorlant_io::wants_of(quantity).front().candidates.front();
    std::string text = fmt::format("missing GRIB records for discipline={} category={} number={} level_type=100",
                                   t.discipline, t.category, t.number);
    if (levels.why) text += fmt::format("; one was set aside: {}", *levels.why);
    return ProductsError::message(std::move(text));
}

// The values as they are.
struct Same {
    double operator()(double x, std::size_t) const noexcept { return x; }
};

// The volume of a field on the common levels: the entry of each level
// converted point by point (`convert(value, entry)`) into its place;
// nothing when a level has the wrong number of values. Levels loaded into a
// volume are converted in it, each moved down to its place (the entries
// rise: both lists run from the highest pressure down), and the volume
// handed on.
template <class Convert>
std::optional<Values> volume_of(Levels& levels, std::span<const std::size_t> entries, std::size_t points,
                                Convert convert) {
    // The entries must be free of `kNone`, as each is used as an index here. Checking all sizes
    // before anything is written means that a refusal leaves the levels untouched.
    for (const std::size_t e : entries) {
        if (levels.size_of(e) != points) return std::nullopt;
    }
    // Strictly rising entries give `entries[k] >= k`, so each level moves down or stays. Entries
    // that repeat or fall, for instance when two common levels match one entry, would read places
    // already overwritten, and take the copying path below.
    const bool rising = std::adjacent_find(entries.begin(), entries.end(), std::greater_equal<>()) == entries.end();
    if (levels.volume && rising) {
        Values volume = std::move(*levels.volume);
        // From here the want has no values left, only its fields with their levels and
        // projections. A second call for the same want would find the wrong size.
        levels.volume.reset();
        // The levels go strictly in order and only the points within one are split among tasks.
        // With entries {1, 2}, level 1 moves to place 0 first; then level 2 may overwrite place 1,
        // which level 1 has left.
        for (std::size_t k = 0; k < entries.size(); ++k) {
            double* const to = volume.data() + k * points;
            const double* const from = volume.data() + entries[k] * points;
            // The converter receives the entry, not `k`, because it looks the level's pressure up
            // in the loaded fields.
            const std::size_t e = entries[k];
            if (std::is_same_v<Convert, Same> && e == k) continue;
            // A level moved down never overlaps the one it leaves.
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points, std::size_t{1} << 16),
                              [&](const tbb::blocked_range<std::size_t>& r) noexcept {
                                  for (std::size_t i = r.begin(); i != r.end(); ++i) to[i] = convert(from[i], e);
                              });
        }
        // Drops the tail of levels that are not common. Five loaded levels with three common ones
        // leave `3 * points` values.
        volume.resize(entries.size() * points);
        return volume;
    }
    // The levels are written to separate ranges of a new volume and the source is only read, so
    // whole levels can run side by side in any order.
    Values volume = zeroed_volume(entries.size() * points);
    // Level by level on the shared pool: a volume of many levels is
    // gigabytes to write. Nothing in a task throws.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, entries.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) noexcept {
                          for (std::size_t k = range.begin(); k != range.end(); ++k) {
                              const double* from = levels.values_of(entries[k]);
                              double* to = volume.data() + k * points;
                              for (std::size_t i = 0; i < points; ++i) to[i] = convert(from[i], entries[k]);
                          }
                      });
    return volume;
}

// One entry for each common level, in the same order, with `kNone` where this want lacks the
// level.
std::vector<std::size_t> entries_for(const Levels& levels, std::span<const double> common) {
    std::vector<std::size_t> out;
    out.reserve(common.size());
    for (double level : common) out.push_back(levels.entry_at(level));
    return out;
}

bool complete(std::span<const std::size_t> entries) {
    return std::none_of(entries.begin(), entries.end(), [](std::size_t e) { return e == kNone; });
}

// Whether the wind of every level is in the frame of the first.
bool one_frame(const Levels& u) {
    // A field without a projection counts as earth-relative.
    const auto grid_relative = [](const LoadedField64& f) { return f.projection && f.projection->uv_relative_to_grid; };
    return std::all_of(u.fields.begin(), u.fields.end(),
                       [&](const LoadedField64& f) { return grid_relative(f) == grid_relative(u.fields.front()); });
}

// The order of the steps matters. The winds are brought into one frame before the levels are
// compared, the common levels are settled before any volume is built, and temperature is converted
// before humidity, which may need it. An error in a required field ends the decode, while one in
// an optional field merely leaves that field out.
Result<std::pair<PressureFields, GridShape>, ProductsError> assemble_pressure(PressureSource& source,
                                                                              std::optional<WindFrame> frame,
                                                                              bool cropped,
                                                                              const vorlant_base::Environment& env) {
    const bool optional = pressure_optional_decode_enabled(env);
    Loaded loaded = VORLANT_TRY(Loaded::of(source, pressure_record_wants(frame.value_or(WindFrame::Stated), optional)));
    // A want that was refused or failed still counts as something found, so that the more specific
    // errors below can name it. Only a source with no trace of any want gets the general message.
    const bool anything = [&] {
        for (std::size_t i = 0; i < loaded.size(); ++i) {
            if (!loaded[i].fields.empty() || loaded[i].why || loaded[i].failed) return true;
        }
        return false;
    }();
    if (!anything) return fail(ProductsError::message("pressure family had no isobaric GRIB messages"));
    // Applies only when the caller named no frame; otherwise the first load already asked for a
    // definite one.
    if (!frame && loaded[U].usable() && !one_frame(loaded[U])) {
        // Levels stated in different frames: the winds again, every level
        // in the frame of the first, which the record keeps.
        const LoadedField64& first = loaded[U].fields.front();
        const WindFrame first_frame =
            first.projection && first.projection->uv_relative_to_grid ? WindFrame::GridAxes : WindFrame::EarthRelative;
        const std::vector<FieldWant> winds{each_level(Read::IsobaricUWind, first_frame),
                                           each_level(Read::IsobaricVWind, first_frame)};
        LoadedFile64 again = VORLANT_TRY(source.load(winds));
        // The earlier fields and volumes must go first, or the new fields would be appended to
        // them and each level would appear twice.
        for (const std::size_t i : {std::size_t(U), std::size_t(V)}) {
            loaded[i].fields.clear();
            loaded[i].volume.reset();
        }
        // The second load used different wants, so `Loaded` cannot sort its fields, and they are
        // matched against `winds` here.
        for (LoadedField64& f : again.fields) loaded[f.want == winds[0] ? U : V].fields.push_back(std::move(f));
        for (const std::size_t i : {std::size_t(U), std::size_t(V)}) {
            if (!loaded[i].fields.empty() && loaded[i].fields.front().values.empty()) {
                loaded[i].volume = source.volumes.take(winds[i == U ? 0 : 1]);
            }
        }
    }
    // Checked after the winds may have been loaded again, so a second load that brings nothing is
    // caught here as well.
    for (const std::pair<std::size_t, Read>& required :
         {std::pair{std::size_t(T), Read::IsobaricTemperature}, std::pair{std::size_t(U), Read::IsobaricUWind},
          std::pair{std::size_t(V), Read::IsobaricVWind}}) {
        if (loaded[required.first].fields.empty()) return fail(no_records(required.second, loaded[required.first]));
    }
    const Levels& temperature = loaded[T];
    // The first temperature level sets the grid size that every other level of every field must
    // have.
    const std::size_t points = temperature.size_of(0);
    const GridShape shape{temperature.fields.front().nx(), temperature.fields.front().ny()};
    // `cropped` changes nothing but this wording.
    const std::string size_error = cropped ? "decoded cropped pressure field had unexpected grid size"
                                           : "decoded pressure field had unexpected grid size";
    if (points != shape.nx * shape.ny) return fail(ProductsError::message(size_error));

    // The choice is for the whole field. Levels that height lacks are not filled from
    // geopotential; they drop out of the common levels instead. The humidity choice below works
    // the same way.
    std::size_t h = kNone;
    for (std::size_t i : {std::size_t(Height), std::size_t(Geopotential)}) {
        if (loaded[i].usable()) {
            h = i;
            break;
        }
    }
    if (h == kNone) return fail(ProductsError::message("missing pressure-level height/geopotential field"));
    std::size_t q = kNone;
    for (std::size_t i : {std::size_t(Q), std::size_t(DewPoint), std::size_t(Rh)}) {
        if (loaded[i].usable()) {
            q = i;
            break;
        }
    }
    if (q == kNone) {
        return fail(
            ProductsError::message("missing pressure-level specific humidity/dewpoint/RH field for thermodynamics"));
    }
    // Relative humidity cannot be converted without the temperature of its level, so each of its
    // levels must have one, even a level that would not turn out to be common.
    if (q == Rh) {
        for (std::size_t i = 0; i < loaded[Rh].fields.size(); ++i) {
            if (temperature.entry_at(loaded[Rh].level(i)) == kNone) {
                return fail(ProductsError::message(fmt::format("missing temperature level {} for RH fallback",
                                                               vorlant_base::shortest_text(loaded[Rh].level(i)))));
            }
        }
    }

    // The temperature levels that every other core field has.
    std::vector<double> common;
    // The chosen humidity and height are indices like the rest, so one test serves whichever was
    // picked.
    const std::size_t others[] = {q, U, V, h};
    for (std::size_t i = 0; i < temperature.fields.size(); ++i) {
        const double level = temperature.level(i);
        const bool everywhere = std::all_of(std::begin(others), std::end(others),
                                            [&](std::size_t s) { return loaded[s].entry_at(level) != kNone; });
        // Levels keep the order of the temperature fields. With temperature at 1000, 850 and 500
        // hPa and wind at 1000 and 500 only, the record has two levels, 1000 and 500.
        if (everywhere) common.push_back(level);
    }
    if (common.empty()) return fail(ProductsError::message("pressure family had no common thermodynamic levels"));

    PressureFields r;
    r.duplicates = std::move(loaded.duplicates());
    r.levels_hpa.reserve(common.size());
    // Pascals to hectopascals: 85000 becomes 850.
    for (double level : common) r.levels_hpa.push_back(level / 100.0);
    // Each want's values are let go once its volume holds them: a record of
    // many levels would otherwise be held twice.
    const auto release = [&](std::size_t i) {
        // Swapping with an empty vector frees the memory, which `clear()` would not be sure to do.
        // The fields themselves stay, because their levels and projections are still read later.
        for (LoadedField64& f : loaded[i].fields) Values().swap(f.values);
    };
    const auto required_volume = [&](std::size_t i, auto convert) -> Result<Values, ProductsError> {
        // The entries are complete here, since `common` holds only levels that this want has. An
        // empty result can therefore only mean a level of the wrong size.
        auto v = volume_of(loaded[i], entries_for(loaded[i], common), points, convert);
        if (!v) return fail(ProductsError::message(size_error));
        release(i);
        return *std::move(v);
    };
    const Same same;
    // Kelvin to degrees Celsius, so 300 K is stored as 26.85. This has to come before the humidity
    // step, which reads this volume when it starts from relative humidity.
    r.temperature_c_3d = VORLANT_TRY(required_volume(T, [](double k, std::size_t) { return k - 273.15; }));
    switch (q) {
        case Q: {
            // Converted once, by the kind the loader says the values are.
            Levels& humidity = loaded[Q];
            // The values are moved into a bare field and back, so a large volume is not copied.
            // They are gone from `values` when the conversion fails, which is why a failure has to
            // end the decode.
            const auto to_mixing = [](std::optional<vorlant_core::MoistureKind> kind,
                                      Values& values) -> Result<void, ProductsError> {
                LoadedField64 field;
                field.moisture = kind;
                field.values = std::move(values);
                auto mixing = vorlant_io::mixing_ratio_of(std::move(field));
                if (!mixing) {
                    return fail(ProductsError::message("specific humidity aloft was loaded without its moisture kind"));
                }
                values = std::move(mixing->kgkg);
                return {};
            };
            if (humidity.volume) {
                // Every level is of the one want, so of one kind.
                for (const LoadedField64& f : humidity.fields) {
                    if (f.moisture != humidity.fields.front().moisture) {
                        return fail(ProductsError::message("specific humidity aloft was loaded without its moisture kind"));
                    }
                }
                // All loaded levels are converted, including those that are not common.
                // `required_volume` then only has to move them, hence `same`.
                VORLANT_TRY(to_mixing(humidity.fields.front().moisture, *humidity.volume));
            } else {
                for (LoadedField64& f : humidity.fields) VORLANT_TRY(to_mixing(f.moisture, f.values));
            }
            r.qvapor_kgkg_3d = VORLANT_TRY(required_volume(Q, same));
            break;
        }
        case DewPoint: {
            // Dew point needs just the value and the pressure of its level, so it is converted
            // while the volume is laid out.
            const Levels& td = loaded[DewPoint];
            r.qvapor_kgkg_3d = VORLANT_TRY(required_volume(
                DewPoint, [&](double x, std::size_t e) { return detail::mixing_from_dew_point(x, td.level(e)); }));
            break;
        }
        default: {
            const Levels& rh = loaded[Rh];
            const std::vector<std::size_t> rh_entries = entries_for(rh, common);
            std::vector<double> rh_levels;
            for (const std::size_t e : rh_entries) rh_levels.push_back(rh.level(e));
            // First laid out unchanged: a converter sees one value and its entry but not the
            // point, so it could not find the temperature that belongs to it.
            r.qvapor_kgkg_3d = VORLANT_TRY(required_volume(Rh, same));
            // The record's temperature at each level is the temperature of the
            // level's entry, in degrees Celsius.
            for (std::size_t k = 0; k < rh_entries.size(); ++k) {
                const double level = rh_levels[k];
                const double* t_c = r.temperature_c_3d.data() + k * points;
                double* to = r.qvapor_kgkg_3d.data() + k * points;
                // Both volumes are on the common levels, so index `i` of level `k` is the same
                // place in each. `to[i]` holds relative humidity when read and the mixing ratio
                // once written.
                for (std::size_t i = 0; i < points; ++i) to[i] = detail::mixing_from_relative(to[i], t_c[i], level);
            }
            break;
        }
    }
    r.u_ms_3d = VORLANT_TRY(required_volume(U, same));
    r.v_ms_3d = VORLANT_TRY(required_volume(V, same));
    {
        // The values of U have been released by now, but its fields still tell the level and the
        // projection. The flag comes from the winds as loaded, not from the frame asked for.
        const LoadedField64& first_u = loaded[U].fields[loaded[U].entry_at(common.front())];
        r.uv_relative_to_grid = first_u.projection && first_u.projection->uv_relative_to_grid;
    }
    if (h == Geopotential) {
        // Dividing geopotential by gravity gives a height in metres, so the record holds the same
        // quantity whichever source was chosen.
        r.gh_m_3d = VORLANT_TRY(required_volume(Geopotential, [](double g, std::size_t) { return g * kInverseGravity; }));
    } else {
        r.gh_m_3d = VORLANT_TRY(required_volume(Height, same));
    }

    // The optional fields: one that cannot be loaded gives way to its
    // alternative; one that lacks a common level, or has one of the wrong
    // size, is left out.
    if (optional) {
        // Steps through the positions exactly as `optional_wants` appended them; a first choice
        // takes one position and a second, if there is one, the next.
        std::size_t at = kCore;
        for (const OptionalField& o : kOptional) {
            const std::size_t first = at++;
            const std::size_t second = o.second ? at++ : kNone;
            for (std::size_t i : {first, second}) {
                if (i == kNone) break;
                // Only a failed or absent first choice leads to the second. One that loaded but
                // lacks a common level ends the search at the `break` below, and the field stays
                // unset.
                if (loaded[i].failed || loaded[i].fields.empty()) continue;
                const std::vector<std::size_t> entries = entries_for(loaded[i], common);
                // `complete` must come first, because `volume_of` indexes with the entries. It
                // returns nothing when a level has the wrong size, which leaves the field unset
                // too.
                if (complete(entries)) r.*o.target = volume_of(loaded[i], entries, points, same);
                release(i);
                break;
            }
        }
    }
    return std::pair<PressureFields, GridShape>{std::move(r), shape};
}

}  // namespace

// On unless the variable holds one of four words, after trimming and lowercasing: " Off " turns
// the fields off, while "2" leaves them on, as does an unset variable.
bool pressure_optional_decode_enabled(const vorlant_base::Environment& env) {
    const auto value = env.get("VORLANT_PRESSURE_OPTIONAL_FIELDS");
    if (!value) return true;
    const std::string word = vorlant_base::ascii_lowercase(vorlant_base::trim_white_space(*value));
    return word != "0" && word != "no" && word != "off" && word != "false";
}

// The core wants always come first, so their positions are the same with and without the optional
// ones.
std::vector<FieldWant> pressure_record_wants(WindFrame frame, bool optional) {
    std::vector<FieldWant> wants = core_wants(frame);
    if (optional) {
        const std::vector<FieldWant> more = optional_wants();
        wants.insert(wants.end(), more.begin(), more.end());
    }
    return wants;
}

// A surface without a native projection counts as earth-relative. The result can be passed as
// `frame` below to get the winds aloft in the surface's frame.
WindFrame pressure_wind_frame_of(const SurfaceFields& surface) noexcept {
    return surface.native_projection && surface.native_projection->uv_relative_to_grid ? WindFrame::GridAxes
                                                                                       : WindFrame::EarthRelative;
}

// With a cache root, `file.request` must be set, since it is dereferenced to find the cache
// directory; without one the path stays empty. The cached flag is true only if caching was allowed
// and every load made during assembly came from the cache, so it is read after the record is
// built.
Result<std::pair<CachedDecode<PressureFields>, GridShape>, ProductsError> load_pressure_record(
    const vorlant_io::ModelFile& file, const RecordLoad& how, std::optional<WindFrame> frame,
    const vorlant_base::Environment& env) {
    FileSource source(file, how);
    auto [record, shape] = VORLANT_TRY(assemble_pressure(source, frame, how.window.has_value(), env));
    fs::path where = how.cache_root ? vorlant_io::loaded_cache_dir(*how.cache_root, *file.request) : fs::path();
    return std::pair{CachedDecode<PressureFields>{std::move(record), std::move(where),
                                                  how.cache_root && how.use_cache && source.all_cached()},
                     shape};
}

// `bytes` is viewed and not copied, and is needed only until the call returns.
Result<std::pair<PressureFields, GridShape>, ProductsError> decode_pressure(
    vorlant_core::ModelId model, std::span<const std::uint8_t> bytes, const vorlant_io::ReadAt& at,
    std::optional<vorlant_io::GridWindow> window, std::optional<WindFrame> frame,
    const vorlant_base::Environment& env) {
    BytesSource source(model, bytes, at, window);
    return assemble_pressure(source, frame, window.has_value(), env);
}

// Reads the bytes as GFS, uncropped and with no wind frame named, so the winds keep the frame they
// are stated in, or that of the first level when the levels differ.
Result<std::pair<PressureFields, GridShape>, ProductsError> decode_pressure_with_shape(
    std::span<const std::uint8_t> bytes, const vorlant_io::ReadAt& at, const vorlant_base::Environment& env) {
    return decode_pressure(vorlant_core::ModelId::Gfs, bytes, at, std::nullopt, std::nullopt, env);
}

// Checks sizes only, not values. The shape is compared as well as the counts because a 4x3 and a
// 3x4 grid have equally many points; without a decoded shape, that difference goes unnoticed.
Result<void, ProductsError> validate_pressure_decode_against_surface(const PressureFields& p,
                                                                     const std::optional<GridShape>& decoded_shape,
                                                                     std::uint64_t nx, std::uint64_t ny) {
    if (decoded_shape && (decoded_shape->nx != nx || decoded_shape->ny != ny)) {
        return fail(ProductsError::message(fmt::format("pressure decode shape {}x{} did not match surface shape {}x{}",
                                                       decoded_shape->nx, decoded_shape->ny, nx, ny)));
    }
    // Each volume must hold every point of every level: a 4x3 grid with 5 levels needs 60 values.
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
    // An optional field that is absent passes; one that is present must have the full size, and
    // the error names it.
    for (const auto& [name, v] : optional) {
        if (*v && (*v)->size() != w) {
            return fail(ProductsError::message(
                fmt::format("pressure decode optional field {} did not match the surface grid shape", name)));
        }
    }
    return {};
}

}  // namespace vorlant_products::gridded
