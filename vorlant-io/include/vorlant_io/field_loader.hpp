#pragma once
// The field loader: the one road from a model file's bytes to fields. A lane
// says what it wants of a file (FieldWant: a field selector or one of the
// model decodes' quantities, the frame of its winds, one field or one per
// level or window) and gets loaded fields: the values with the grid they lie
// on and its projection, what the message read states the field is
// (FieldIdentity), its unit and the kind of its water vapour, the other
// windows of an accumulation that the file holds, and for every want it
// could not serve why its message was set aside.
//
// Each kind of file has one source: GRIB2 (messages chosen by the one
// chooser, message_choice.hpp, winds assembled by wind_assembly.hpp, points
// in the one row order of grib_decode.hpp) and the local AIFS archives
// (earth2_archive/). Both give the same wants the same fields.
//
// Winds: the frame belongs to the pair. A lane asks for east and north
// components, for components along its grid's axes, or for the frame the
// file states; the loader turns what the file holds into it (reading the
// other component of a pair when only one is wanted) and says so in the
// field's projection (uv_relative_to_grid), cold or served from its cache.
// An ensemble mean of components is turned as a wind is (the turn is
// linear); a spread, percentile, extreme or probability of components is
// served only in the frame it is stated in, and refused in any other with
// why ("the spread of grid-relative components cannot be turned to east and
// north").
//
// The decoded cache: with a cache root, every want served is kept beside the
// fetch entry of its file (loaded/), tied to the SHA-256 of the file's
// bytes, named by the want and the options it was loaded with, and stamped
// with the digest of the rules that chose and decoded it (the chooser's
// tables and this loader's version, rules_digest()): a file loaded under
// other rules, from other bytes or at another place, or damaged, is moved
// aside and loaded again. Grids are kept once per file (loaded/grids/). A want is served from the cache
// or loaded, never partly; a file whose every want is cached is not parsed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorlant_core/grid.hpp"
#include "vorlant_core/moisture.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_io/error.hpp"
#include "vorlant_io/fetch.hpp"
#include "vorlant_io/grib_decode.hpp"
#include "vorlant_io/message_choice.hpp"
#include "vorlant_io/shared_grid_field.hpp"

namespace vorlant_io {

// The frame of a wind's u and v components.
enum class WindFrame : std::uint8_t {
    // East and north.
    EarthRelative,
    // Along the x and y axes of the grid's projection: a Lambert conformal
    // or polar stereographic grid's; east and north on every other grid (a
    // rotated latitude/longitude grid is drawn as a geographic one).
    GridAxes,
    // As the file states them: along a Lambert or polar stereographic
    // grid's axes when its flags say so, else east and north (speed and
    // direction give east and north; a rotated grid's are turned). For a
    // lane that turns either frame as it draws (the direct maps).
    Stated,
};

// "earth", "grid", "stated".
[[nodiscard]] std::string_view wind_frame_word(WindFrame frame) noexcept;

// What a lane asks of a model file.
struct FieldWant {
    // One field, or one field per isobaric level the file holds (highest
    // pressure first), or one per window length of a statistic the file
    // holds (an accumulation or maximum ending at the hour, shortest first;
    // an instantaneous accumulation counts from the run's start).
    enum class Each : std::uint8_t { One, Level, Window };

    // A field of the table of fields this system reads (its parameters,
    // level and product, MessageWant::for_selector), or a quantity of the
    // model decodes (wants_of: its alternatives tried in order).
    std::variant<vorlant_core::FieldSelector, Read> quantity;
    // Read only for the u and v components of a wind.
    WindFrame wind_frame = WindFrame::EarthRelative;
    Each each = Each::One;

    [[nodiscard]] static FieldWant of(const vorlant_core::FieldSelector& selector,
                                      WindFrame frame = WindFrame::EarthRelative) {
        return FieldWant{selector, frame, Each::One};
    }
    [[nodiscard]] static FieldWant of(Read read, Each each = Each::One, WindFrame frame = WindFrame::EarthRelative) {
        return FieldWant{read, frame, each};
    }

    [[nodiscard]] const vorlant_core::FieldSelector* selector() const noexcept {
        return std::get_if<vorlant_core::FieldSelector>(&quantity);
    }
    // Whether it is the u or v component of a wind (its frame is then read).
    [[nodiscard]] bool is_wind_component() const noexcept;
    // The other component of the same wind, with the same frame and each.
    [[nodiscard]] FieldWant partner() const;
    // "u_wind_10m_agl@earth", "temperature_2m_agl", "isobaric_temperature@each_level":
    // names the want's cache file and its texts.
    [[nodiscard]] std::string key() const;

    friend bool operator==(const FieldWant&, const FieldWant&) = default;
};

// "surface_pressure", "isobaric_u_wind", ... (the cache's words).
[[nodiscard]] std::string_view read_name(Read read) noexcept;

// Another window of an accumulation (or maximum) the field's file holds at
// the same hour on the same grid: what its message states it is, and its
// values in the field's unit and point order.
template <class T>
struct HeldWindow {
    vorlant_core::FieldIdentity identity;
    std::vector<T> values;

    friend bool operator==(const HeldWindow&, const HeldWindow&) = default;
};

template <class T>
struct BasicLoadedField {
    FieldWant want;
    std::string units;
    // The kind of water vapour the values are, for a humidity.
    std::optional<vorlant_core::MoistureKind> moisture;
    // Never null. Without coordinates (LoadOptions::coordinates false) its
    // lists are empty and nx, ny its size; cut to the window when loaded
    // with one. Made mutable and shared as const: selected_field takes the
    // lists of a grid it holds alone.
    std::shared_ptr<const vorlant_core::LatLonGrid> grid;
    std::vector<T> values;  // nx * ny in the one row order; NaN where missing
    // The projection of the file's grid; for a wind, uv_relative_to_grid
    // says the frame of its values. Absent when the file states none (a
    // local archive's latitude/longitude grid, its winds east and north).
    std::optional<vorlant_core::NativeGridProjection> projection;
    // What its message states it is; absent for a field read from no one
    // message that says (an archive's plane of no ensemble).
    std::optional<vorlant_core::FieldIdentity> identity;
    // For an accumulation, the file's other windows, each once.
    std::vector<HeldWindow<T>> other_windows;
    // Where the grid's points lie as one number (grid_points_key of
    // grib_decode.hpp), for a field loaded without coordinates; 0 otherwise.
    std::uint64_t points_key = 0;
    // The isobaric level (Pa) a field of a want of each level lies at (its
    // message's, or the speed's of a wind made of a speed and a direction,
    // which states no level of its own); nothing for any other want.
    std::optional<double> level_pa;

    [[nodiscard]] std::size_t nx() const noexcept { return grid->nx; }
    [[nodiscard]] std::size_t ny() const noexcept { return grid->ny; }

    friend bool operator==(const BasicLoadedField&, const BasicLoadedField&) = default;
};

// A want the file could not serve.
struct RefusedWant {
    FieldWant want;
    // Why the message of it the file held was set aside ("it is a maximum
    // over 6 h, not a value at the hour", ...); nothing when the file held
    // none of it.
    std::optional<std::string> why;

    friend bool operator==(const RefusedWant&, const RefusedWant&) = default;
};

template <class T>
struct BasicLoadedFile {
    std::vector<BasicLoadedField<T>> fields;  // in want order; a want of each level or window gives several
    std::vector<RefusedWant> refused;         // in want order
    // Wants whose file lists their element twice (the first message is
    // read), with MessageChoice::duplicate_text, in want order; the decoded
    // cache keeps the note with the want.
    std::vector<RefusedWant> duplicates;
    std::uint64_t cache_hits = 0;             // wants served from the decoded cache
    std::uint64_t cache_misses = 0;           // wants loaded from the file

    // The first field of a want; nothing when it was refused.
    [[nodiscard]] const BasicLoadedField<T>* find(const FieldWant& want) const noexcept;
    [[nodiscard]] BasicLoadedField<T>* find(const FieldWant& want) noexcept;
    // Why a refused want's message was set aside; nothing when the want was
    // served or its file held none of it.
    [[nodiscard]] const std::string* why_refused(const FieldWant& want) const noexcept;
};

using LoadedField = BasicLoadedField<float>;
using LoadedFile = BasicLoadedFile<float>;
using LoadedField64 = BasicLoadedField<double>;
using LoadedFile64 = BasicLoadedFile<double>;

// A fetched model file: what was asked for (its run, hour, product,
// patterns, ensemble view, source) and what the cached fetch delivered (its
// bytes, or for a local archive the archive file's path).
struct ModelFile {
    const FetchRequest* request = nullptr;
    const cache::CachedFetchResult* fetched = nullptr;
};

// Where a 64-bit load writes the values of its wants of each level (other
// than a wind's components): one level-major volume per want, the k-th
// field's values at [k * n, (k + 1) * n) for the n = nx * ny points every
// level then shares. A record of many levels is so written once, into the
// storage it keeps, instead of level by level and then copied.
struct LevelVolumes {
    struct Volume {
        FieldWant want;
        std::vector<double> values;
    };
    std::vector<Volume> volumes;

    // The volume of a want, taken out; nothing when its fields carry their
    // own values (served from the decoded cache or kept in it, levels of
    // different sizes, a 32-bit load).
    [[nodiscard]] std::optional<std::vector<double>> take(const FieldWant& want);
};

struct LoadOptions {
    // The decoded cache below this root; none: neither read nor written.
    std::optional<std::filesystem::path> cache_root;
    // Every field cut to this window of the normalised grid.
    std::optional<GridWindow> window;
    // Whether the grids carry their points' coordinates.
    bool coordinates = true;
    // Every field on one grid: the one most of the messages serving any of
    // the wants lie on (combined_grid); a message elsewhere is set aside.
    // The grid depends on every want of the load: its decoded cache serves
    // the fields of this very set of wants, all of them or none.
    bool one_grid = false;
    // The grids and storage of the files loaded before with it (the hours of
    // a run), for one thread at a time.
    RunDecoding* run = nullptr;
    // The wants a load decodes are kept in the decoded cache only when their
    // values (every field and held window) take at most this many bytes; 0:
    // no bound. What is beyond it is served and decoded again next time: the
    // levels of a large grid would fill a disk hour by hour.
    std::uint64_t store_limit_bytes = 0;
    // Given, the fields of a 64-bit load's wants of each level come with no
    // values where it holds their volume (LevelVolumes); every other field
    // carries its values as without it. A volume left from an earlier load
    // of the same want is replaced.
    LevelVolumes* level_volumes = nullptr;
};

// Loads the wants of one file, in one pass over its messages. Fails on a
// selector the chooser's table does not list, bytes that are no GRIB2 (nor
// an archive), a chosen message that cannot be decoded, and model wrf.
template <class T>
[[nodiscard]] Result<BasicLoadedFile<T>, IoError> load_fields(const ModelFile& file, std::span<const FieldWant> wants,
                                                             const LoadOptions& options = {});

extern template Result<LoadedFile, IoError> load_fields<float>(const ModelFile&, std::span<const FieldWant>,
                                                               const LoadOptions&);
extern template Result<LoadedFile64, IoError> load_fields<double>(const ModelFile&, std::span<const FieldWant>,
                                                                  const LoadOptions&);

// The same, from bytes without a fetch entry (no cache): a file read by the
// caller, at the run and hour of `at`.
template <class T>
[[nodiscard]] Result<BasicLoadedFile<T>, IoError> load_fields_from_bytes(
    vorlant_core::ModelId model, std::span<const std::uint8_t> bytes, std::optional<std::string_view> path,
    std::span<const FieldWant> wants, const ReadAt& at,
    std::optional<earth2_archive::Earth2EnsembleSelector> ensemble = std::nullopt, const LoadOptions& options = {});

extern template Result<LoadedFile, IoError> load_fields_from_bytes<float>(
    vorlant_core::ModelId, std::span<const std::uint8_t>, std::optional<std::string_view>, std::span<const FieldWant>,
    const ReadAt&, std::optional<earth2_archive::Earth2EnsembleSelector>, const LoadOptions&);
extern template Result<LoadedFile64, IoError> load_fields_from_bytes<double>(
    vorlant_core::ModelId, std::span<const std::uint8_t>, std::optional<std::string_view>, std::span<const FieldWant>,
    const ReadAt&, std::optional<earth2_archive::Earth2EnsembleSelector>, const LoadOptions&);

// The points of a grid at full precision: 64-bit latitudes and longitudes
// (degrees) in the one row order, with the grid's projection (absent for a
// local archive's latitude/longitude grid, which states none; its wind
// frame is the message's whose grid it is, not a wind's).
struct GridPoints64 {
    std::size_t nx = 0;
    std::size_t ny = 0;
    std::vector<double> lat;
    std::vector<double> lon;
    std::optional<vorlant_core::NativeGridProjection> projection;

    friend bool operator==(const GridPoints64&, const GridPoints64&) = default;
};

// The points of the grid the fields of `want` lie on when the file is
// loaded with `wants` and `options` (the grid load_fields would put them
// on), at 64 bits and cut to the options' window: what the computations
// over a model's grid read (its spacing, the turning of its winds, the side
// of the equator), where the loaded grids hold 32 bits. Nothing when the
// file holds no message of the want, or its grid has no coordinates.
[[nodiscard]] Result<std::optional<GridPoints64>, IoError> load_grid_points64(
    const ModelFile& file, std::span<const FieldWant> wants, const FieldWant& want, const LoadOptions& options = {});

// The same from bytes without a fetch entry.
[[nodiscard]] Result<std::optional<GridPoints64>, IoError> load_grid_points64_from_bytes(
    vorlant_core::ModelId model, std::span<const std::uint8_t> bytes, std::optional<std::string_view> path,
    std::span<const FieldWant> wants, const FieldWant& want, const ReadAt& at, const LoadOptions& options = {});

// The inventory patterns ("APCP:surface", "MXUPHL:5000-", "TMP: mb") that
// fetch the messages the chooser may read for the wants from a model's
// files: each candidate parameter of a want under the name NCEP's short
// inventory gives it (ECMWF's index is read under the same names), at the
// level words of its level rule; a wind component's partner too (the loader
// reads both to turn them), and for a model whose files carry the wind as
// speed and direction its speed and direction at the same level. Each
// pattern once, in want order. A want the chooser's table does not list
// adds none.
[[nodiscard]] std::vector<std::string> fetch_patterns(std::span<const FieldWant> wants, vorlant_core::ModelId model);

// The directory of a fetched file's decoded cache: loaded/ in the artifact
// directory of its fetch request (with the "f" form of the hour).
[[nodiscard]] std::filesystem::path loaded_cache_dir(const std::filesystem::path& cache_root,
                                                     const FetchRequest& request);

// The digest of the rules a loaded field was made by: the chooser's tables
// (the parameters, levels and products of every field selector and model
// quantity) and the loader's version. 16 lower-case hexadecimal digits.
[[nodiscard]] const std::string& rules_digest();

// A loaded field of a field selector's want as a field of its own (a copy
// of its grid, or the grid's lists when the field is the last to hold it),
// for the lanes that keep SelectedField2D; nothing for the want of a model
// quantity, which names no selector.
[[nodiscard]] std::optional<vorlant_core::SelectedField2D> selected_field(LoadedField field);
// The same sharing its grid.
[[nodiscard]] std::optional<SharedGridField> shared_grid_field(LoadedField field);
// Held windows as the fields of vorlant-core keep them.
[[nodiscard]] std::vector<vorlant_core::OtherWindow> other_windows_of(std::vector<HeldWindow<float>> windows);

// Whether the file lists a message of a model quantity that states no time
// range (an instant where a maximum or an accumulation is wanted): the
// chooser sets such a message aside, without a word when another serves,
// and a lane that trusts nothing of such a file asks first. Bytes that are
// no GRIB2 list none.
[[nodiscard]] bool holds_unranged_message(std::span<const std::uint8_t> bytes, Read quantity);

// A humidity's values as a mixing ratio: converted once, by the kind they
// were loaded as (vorlant_core::to_mixing_ratio); a field of no moisture
// kind is refused with nothing.
[[nodiscard]] std::optional<vorlant_core::MixingRatio> mixing_ratio_of(LoadedField64 field);

}  // namespace vorlant_io
