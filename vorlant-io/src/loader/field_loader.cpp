// The field loader's front: wants served from the decoded cache, the rest
// loaded from the file by its source in one pass, then stored.

#include "vorlant_io/field_loader.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "loaded_cache.hpp"
#include "sources.hpp"
#include "vorlant_base/fnv.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_io/earth2_archive/archive.hpp"
#include "vorlant_base/memory.hpp"
#include "vorlant_io/cache/record_file.hpp"

namespace vorlant_io {

namespace {

using vorlant_base::fail;
using vorlant_core::CanonicalField;
using vorlant_core::FieldProduct;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;

// How the loader reads and turns what the chooser picks: raised with every
// change of how a message is scored, decoded, laid out or turned that the
// chooser's tables do not show, so that fields loaded before are loaded
// again (rules_digest).
constexpr std::string_view kLoaderVersion = "field loader 2";

// One quantity of the loader's own, apart from the field selectors. The name goes into the want's
// key and into the rules digest, so renaming a row changes both; units are not hashed, so a change
// of units alone leaves the digest as it was.
struct ReadRow {
    Read read;
    std::string_view name;
    std::string_view units;
};
// A new Read needs a row here, or row_of gives it the first row, the name and units of surface
// pressure. make_rules_digest walks the rows in this order, so moving a row changes the digest
// even when no rule has changed.
constexpr ReadRow kReads[] = {
    {Read::SurfacePressure, "surface_pressure", "Pa"},
    {Read::TerrainHeight, "terrain_height", "gpm"},
    {Read::SurfaceGeopotential, "surface_geopotential", "m^2/s^2"},
    {Read::Temperature2m, "temperature_2m", "K"},
    {Read::SpecificHumidity2m, "specific_humidity_2m", "kg/kg"},
    {Read::DewPoint2m, "dewpoint_2m", "K"},
    {Read::RelativeHumidity2m, "relative_humidity_2m", "%"},
    {Read::UWind10m, "u_wind_10m", "m/s"},
    {Read::VWind10m, "v_wind_10m", "m/s"},
    {Read::SurfaceBasedCape, "surface_based_cape", "J/kg"},
    {Read::MixedLayerCape, "mixed_layer_cape", "J/kg"},
    {Read::MostUnstableCape, "most_unstable_cape", "J/kg"},
    {Read::BoundaryLayerHeight, "boundary_layer_height", "m"},
    {Read::IsobaricTemperature, "isobaric_temperature", "K"},
    {Read::IsobaricUWind, "isobaric_u_wind", "m/s"},
    {Read::IsobaricVWind, "isobaric_v_wind", "m/s"},
    {Read::IsobaricHeight, "isobaric_height", "gpm"},
    {Read::IsobaricGeopotential, "isobaric_geopotential", "m^2/s^2"},
    {Read::IsobaricSpecificHumidity, "isobaric_specific_humidity", "kg/kg"},
    {Read::IsobaricDewPoint, "isobaric_dewpoint", "K"},
    {Read::IsobaricRelativeHumidity, "isobaric_relative_humidity", "%"},
    {Read::IsobaricOmega, "isobaric_omega", "Pa/s"},
    {Read::IsobaricAbsoluteVorticity, "isobaric_absolute_vorticity", "s^-1"},
    {Read::IsobaricCloudWater, "isobaric_cloud_water", "kg/kg"},
    {Read::IsobaricCloudIce, "isobaric_cloud_ice", "kg/kg"},
    {Read::IsobaricIceWater, "isobaric_ice_water", "kg/kg"},
    {Read::IsobaricRain, "isobaric_rain", "kg/kg"},
    {Read::IsobaricSnow, "isobaric_snow", "kg/kg"},
    {Read::IsobaricGraupel, "isobaric_graupel", "kg/kg"},
    {Read::IsobaricGraupelMixingRatio, "isobaric_graupel_mixing_ratio", "kg/kg"},
    {Read::PrecipitationWindows, "precipitation_windows", "kg/m^2"},
    {Read::UpdraftHelicityMaximum, "updraft_helicity_maximum", "m^2/s^2"},
    {Read::WindSpeedMaximum10m, "wind_speed_maximum_10m", "m/s"},
    {Read::SurfaceCin, "surface_cin", "J/kg"},
    {Read::MixedLayerCin, "mixed_layer_cin", "J/kg"},
    {Read::MostUnstableCin, "most_unstable_cin", "J/kg"},
    {Read::CondensationLevelHeight, "condensation_level_height", "gpm"},
    {Read::CloudBaseHeight, "cloud_base_height", "gpm"},
    {Read::SurfaceLiftedIndex, "surface_lifted_index", "K"},
    {Read::LiftedIndex500To1000, "lifted_index_500_1000", "K"},
};

// Searches the table from the top. The reference is to static storage, which is what lets
// read_name hand out a view that stays valid for the whole run.
const ReadRow& row_of(Read read) {
    for (const ReadRow& r : kReads) {
        if (r.read == read) return r;
    }
    return kReads[0];  // not reached: every quantity has its row
}

// A want holds either a field selector or a Read, and selector() is null for a Read, so
// std::get<Read> is reached just in that case. Dew point and relative humidity do not count here:
// units_of marks the moisture kind for specific humidity alone.
bool is_specific_humidity(const FieldWant& want) {
    if (const FieldSelector* s = want.selector()) return s->field == CanonicalField::SpecificHumidity;
    const Read r = std::get<Read>(want.quantity);
    return r == Read::SpecificHumidity2m || r == Read::IsobaricSpecificHumidity;
}

// --- The rules digest ---------------------------------------------------------------

void add(vorlant_base::Fnv1a64& h, double x) { h.add_le(std::bit_cast<std::uint64_t>(x), 8); }

// Feeds one message want to the hash as fixed-width little-endian numbers, so the digest does not
// hang on struct padding or the machine's byte order. Doubles go in by their bits: the smallest
// change of a unit factor or level value shows. A new member of MessageWant that steers the choice
// has to be added here too.
void add(vorlant_base::Fnv1a64& h, const MessageWant& w) {
    // The count goes in before the list, so that the end of the candidates cannot be confused with
    // the start of the level rule. The windows below are counted for the same reason.
    h.add_le(w.candidates.size(), 8);
    for (const ParameterCode& p : w.candidates) {
        h.add_le(p.discipline, 1);
        h.add_le(p.category, 1);
        h.add_le(p.number, 1);
        h.add_le(p.centre, 2);
        add(h, p.to_unit);
    }
    h.add_le(w.level.kind, 1);
    h.add_le(w.level.parameter, 2);
    h.add_le(w.level.type, 1);
    add(h, w.level.value);
    h.add_bytes(w.product.as_slug());
    h.add_le(static_cast<std::uint8_t>(w.quantity), 1);
    h.add_le(w.windows.size(), 8);
    for (const std::uint32_t hours : w.windows) h.add_le(hours, 4);
}

// Every field selector the table could list: each quantity at the levels
// of every kind (isobaric levels every hPa to 1100) with every product.
void add_selector_table(vorlant_base::Fnv1a64& h) {
    // The probe levels: 8 here, 7 heights, 64 hybrid levels and 1100 isobaric ones, 1179 in all.
    // With the 14 products below and the thinning in the loop, a field is asked 79 x 14 + 22 x 14
    // + 1078 = 2492 times.
    std::vector<VerticalSelector> levels = {VerticalSelector::surface(), VerticalSelector::mean_sea_level(),
                                            VerticalSelector::entire_atmosphere(), VerticalSelector::nominal_top(),
                                            VerticalSelector::height_layer(2000, 5000),
                                            VerticalSelector::height_layer(0, 1000),
                                            VerticalSelector::height_layer(0, 3000),
                                            VerticalSelector::height_layer(0, 6000)};
    // A height that gets a rule of its own must stand in this list for the digest to follow a
    // change of that rule.
    for (const std::uint16_t m : {2, 8, 10, 80, 100, 1000, 4000}) levels.push_back(VerticalSelector::height_above_ground(m));
    for (std::uint16_t n = 1; n <= 64; ++n) levels.push_back(VerticalSelector::hybrid_level(n));
    for (std::uint16_t p = 1; p <= 1100; ++p) levels.push_back(VerticalSelector::isobaric_hpa(p));
    std::vector<FieldProduct> products;
    for (const auto kind : {FieldProduct::Default, FieldProduct::EnsembleMean, FieldProduct::EnsembleStandardDeviation,
                            FieldProduct::EnsembleSpread, FieldProduct::EnsembleMinimum, FieldProduct::EnsembleMaximum}) {
        products.push_back(FieldProduct::make(kind));
    }
    // Sample percentiles, standing for the rest: a rule that treats some other percentile apart
    // would need that percentile here.
    for (const std::uint8_t p : {5, 10, 25, 50, 75, 90, 95}) products.push_back(FieldProduct::make_percentile(p));
    products.push_back(FieldProduct::make_probability({std::nullopt, 254, std::nullopt}));
    for (const CanonicalField field : CanonicalField::all()) {
        for (const VerticalSelector& level : levels) {
            for (const FieldProduct& product : products) {
                // The products of the isobaric levels every hPa only once.
                if (level.kind == VerticalSelector::IsobaricHpa && level.value % 50 != 0 &&
                    product.kind != FieldProduct::Default) {
                    // 850 hPa is hashed with the 14 products, 851 hPa with the default product
                    // alone. This keeps the table small while a change to the level rule still
                    // shows at each hPa.
                    continue;
                }
                const auto want = MessageWant::for_selector(FieldSelector{field, level, product});
                // The yes or no is hashed even when there is no want, so a selector that gains or
                // loses its rule changes the digest, and two tables with gaps in different places
                // do not hash alike.
                h.add_le(want.has_value(), 1);
                if (want) add(h, *want);
            }
        }
    }
}

// Hashes the version, then the Reads with their message wants, then the selector table. The
// sequence is part of the result: reordering these steps gives another digest for the same rules.
// The text is padded to 16 hex digits, so its length is constant.
std::string make_rules_digest() {
    vorlant_base::Fnv1a64 h;
    h.add_bytes(kLoaderVersion);
    for (const ReadRow& r : kReads) {
        h.add_bytes(r.name);
        for (const MessageWant& w : wants_of(r.read)) add(h, w);
    }
    add_selector_table(h);
    return fmt::format("{:016x}", h.value());
}

}  // namespace

// These words become part of a wind want's key, so changing one changes the key. The return after
// the switch serves a value outside the enumerators, which is then worded as earth.
std::string_view wind_frame_word(WindFrame frame) noexcept {
    switch (frame) {
        case WindFrame::EarthRelative: return "earth";
        case WindFrame::GridAxes: return "grid";
        case WindFrame::Stated: return "stated";
    }
    return "earth";
}

std::string_view read_name(Read read) noexcept { return row_of(read).name; }

// Decides whether a want has a partner and whether its wind frame shows in its key. The 10 m wind
// speed maximum is not a component: it has no direction to turn.
bool FieldWant::is_wind_component() const noexcept {
    if (const FieldSelector* s = selector()) {
        // A statistic of the ensemble's winds too: its frame is read (a mean
        // turns as a wind does; any other statistic stays in the frame it
        // is stated in).
        return s->field == CanonicalField::UWind || s->field == CanonicalField::VWind;
    }
    const Read r = std::get<Read>(quantity);
    return r == Read::UWind10m || r == Read::VWind10m || r == Read::IsobaricUWind || r == Read::IsobaricVWind;
}

// Swaps U for V in a copy, so the level, product, frame and each setting stay the same, and the
// partner of a wind's partner is the wind itself. Ask is_wind_component first: a selector of some
// other field would come back as U wind, and a Read that is no wind comes back unchanged.
FieldWant FieldWant::partner() const {
    FieldWant out = *this;
    if (const FieldSelector* s = selector()) {
        FieldSelector p = *s;
        p.field = s->field == CanonicalField::UWind ? CanonicalField::VWind : CanonicalField::UWind;
        out.quantity = p;
        return out;
    }
    switch (std::get<Read>(quantity)) {
        case Read::UWind10m: out.quantity = Read::VWind10m; break;
        case Read::VWind10m: out.quantity = Read::UWind10m; break;
        case Read::IsobaricUWind: out.quantity = Read::IsobaricVWind; break;
        case Read::IsobaricVWind: out.quantity = Read::IsobaricUWind; break;
        default: break;
    }
    return out;
}

// The want as text, for example "isobaric_u_wind@earth@each_level". The frame is written for wind
// components alone, so two temperature wants that differ just in their frame share one key, though
// == may still tell them apart.
std::string FieldWant::key() const {
    std::string out = selector() ? selector()->key() : std::string(read_name(std::get<Read>(quantity)));
    if (is_wind_component()) out += fmt::format("@{}", wind_frame_word(wind_frame));
    if (each == Each::Level) out += "@each_level";
    if (each == Each::Window) out += "@each_window";
    return out;
}

namespace {

// Whether a file's name ends in ".nc" (in any case).
bool has_netcdf_extension(std::optional<std::string_view> path) {
    // Without a path there is no name to judge by, and the bytes alone decide in is_local_archive.
    if (!path) return false;
    const std::string name = std::filesystem::path(std::string(*path)).extension().string();
    return vorlant_base::ascii_lowercase(name) == ".nc";
}

}  // namespace

namespace detail {

// Either sign is enough: an AIFS file named "run.NC" is taken as an archive whatever its bytes
// look like, and archive bytes are recognised under another name or none. For other models neither
// is looked at.
bool is_local_archive(vorlant_core::ModelId model, std::span<const std::uint8_t> bytes,
                      std::optional<std::string_view> path) {
    return model == vorlant_core::ModelId::Aifs &&
           (earth2_archive::looks_like_earth2_archive(bytes) || has_netcdf_extension(path));
}

// A probability is given in percent whatever the unit of the field it is about: the probability of
// a wind speed is in %, not m/s. The moisture kind is set for specific humidity and otherwise left
// at its default.
WantUnits units_of(const FieldWant& want) {
    WantUnits out;
    if (const FieldSelector* s = want.selector()) {
        out.units = s->product.kind == FieldProduct::Probability ? "%" : std::string(s->field.unit());
    } else {
        out.units = std::string(row_of(std::get<Read>(want.quantity)).units);
    }
    if (is_specific_humidity(want)) out.moisture = vorlant_core::MoistureKind::SpecificHumidity;
    return out;
}

// Picks the reader. The archive test comes first because such a file is not GRIB2 and would fail
// in the parser; the WRF refusal also precedes parsing, so the caller gets the message about
// NetCDF and not a GRIB error.
template <class T>
Result<BasicLoadedFile<T>, IoError> load_from_bytes(vorlant_core::ModelId model, std::span<const std::uint8_t> bytes,
                                                   std::optional<std::string_view> path,
                                                   std::span<const FieldWant> wants, const ReadAt& at,
                                                   std::optional<earth2_archive::Earth2EnsembleSelector> ensemble,
                                                   const Layout& layout, RunDecoding* run) {
    if (is_local_archive(model, bytes, path)) {
        // With no ensemble choice given, the archive is read as deterministic. The ensemble
        // choice, the path and the forecast hour matter on this branch; the GRIB branch takes the
        // whole ReadAt instead and may fill in the run's decoding.
        return load_from_archive<T>(bytes, path, wants,
                                    ensemble.value_or(earth2_archive::Earth2EnsembleSelector::deterministic()),
                                    at.forecast_hour, layout);
    }
    if (model == vorlant_core::ModelId::WrfGdex) return fail(IoError::Wrf{std::string(IoError::kWrfNetcdfUnsupported)});
    auto messages = parse_grib2_messages(bytes);
    if (!messages) return fail(IoError::Grib{messages.error().message()});
    return load_from_grib<T>(*messages, wants, at, layout, run);
}

}  // namespace detail

// Hands a want's volume over to the caller and forgets it: a second take of the same want gives
// nothing. The erase shifts the volumes behind it, so pointers into the list must not be kept
// across a call.
std::optional<std::vector<double>> LevelVolumes::take(const FieldWant& want) {
    const auto it = std::find_if(volumes.begin(), volumes.end(), [&](const Volume& v) { return v.want == want; });
    if (it == volumes.end()) return std::nullopt;
    std::vector<double> out = std::move(it->values);
    volumes.erase(it);
    return out;
}

// The first field of the want, or null. A want for each level or window can own several fields,
// and the rest have to be found by walking the list. The pointer goes stale when the list of
// fields is changed.
template <class T>
const BasicLoadedField<T>* BasicLoadedFile<T>::find(const FieldWant& want) const noexcept {
    const auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.want == want; });
    return it == fields.end() ? nullptr : &*it;
}

template <class T>
BasicLoadedField<T>* BasicLoadedFile<T>::find(const FieldWant& want) noexcept {
    const auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.want == want; });
    return it == fields.end() ? nullptr : &*it;
}

// Null has two meanings: the want is not among the refused, or it was refused without a stated
// reason. So null does not show that a field was loaded; use find for that.
template <class T>
const std::string* BasicLoadedFile<T>::why_refused(const FieldWant& want) const noexcept {
    for (const RefusedWant& r : refused) {
        if (r.want == want) return r.why ? &*r.why : nullptr;
    }
    return nullptr;
}

// The member templates are defined in this source file, so the two value types are instantiated
// here; another T would compile against the header and then fail to link.
template struct BasicLoadedFile<float>;
template struct BasicLoadedFile<double>;

// Built on the first call and kept, since the table takes thousands of lookups. Initialisation of
// a local static is thread-safe, and the reference stays valid until the program ends.
const std::string& rules_digest() {
    static const std::string digest = make_rules_digest();
    return digest;
}

// The load without a cache. Exceptions from decoding, running out of memory included, are turned
// into an error result here, so callers have one way of failure to handle.
template <class T>
Result<BasicLoadedFile<T>, IoError> load_fields_from_bytes(vorlant_core::ModelId model,
                                                           std::span<const std::uint8_t> bytes,
                                                           std::optional<std::string_view> path,
                                                           std::span<const FieldWant> wants, const ReadAt& at,
                                                           std::optional<earth2_archive::Earth2EnsembleSelector> ensemble,
                                                           const LoadOptions& options) try {
    // Drops repeated wants and keeps the order of first asking: T, U, T becomes T, U.
    std::vector<FieldWant> each_once;
    for (const FieldWant& w : wants) {
        if (std::find(each_once.begin(), each_once.end(), w) == each_once.end()) each_once.push_back(w);
    }
    BasicLoadedFile<T> out = VORLANT_TRY(detail::load_from_bytes<T>(model, bytes, path, each_once, at, ensemble,
                                                                    detail::Layout::of(options), options.run));
    // No cache is consulted, so the distinct wants count as misses, not the wants as passed: T, U,
    // T gives 2.
    out.cache_misses = each_once.size();
    return out;
} catch (const std::exception& e) {
    return fail(IoError::Grib{e.what()});
}

// Works in four steps: look each distinct want up in the cache, read what is missing in one pass
// over the file, store it, then put the answers together in want order. Both pointers of the file
// must be set, as they are dereferenced at once.
template <class T>
Result<BasicLoadedFile<T>, IoError> load_fields(const ModelFile& file, std::span<const FieldWant> wants,
                                                const LoadOptions& options) try {
    const FetchRequest& request = *file.request;
    const cache::CachedFetchResult& fetched = *file.fetched;
    std::vector<FieldWant> each_once;
    for (const FieldWant& w : wants) {
        if (std::find(each_once.begin(), each_once.end(), w) == each_once.end()) each_once.push_back(w);
    }
    // Each want's fields, from the cache or the file, then in want order.
    std::vector<std::optional<detail::CachedWant<T>>> served(each_once.size());
    // Gathers the grids met while reading cached wants, so that fields loaded from the file can
    // share them further down.
    detail::CachedGrids grids;
    std::optional<detail::CachePlace> place;
    if (options.cache_root) {
        // The cached fields are those of these very bytes.
        place = detail::CachePlace{*options.cache_root, &request, cache::fetched_bytes_sha256(fetched),
                                   detail::layout_name(sizeof(T), options, each_once)};
        // Without a hash of the bytes a cached field could not be tied to its file, so this load
        // neither reads the cache nor writes to it.
        if (place->bytes_sha256.empty()) place.reset();
    }
    BasicLoadedFile<T> out;
    std::vector<FieldWant> to_load;
    for (std::size_t i = 0; i < each_once.size(); ++i) {
        // An empty result is a miss and sends the want to the file; an error result ends the whole
        // load.
        if (place) served[i] = VORLANT_TRY(detail::load_cached_want<T>(*place, each_once[i], grids, options.run));
        if (served[i]) {
            ++out.cache_hits;
        } else {
            to_load.push_back(each_once[i]);
        }
    }
    // Example: of three wants two are cached. Both are dropped and the three are loaded together,
    // giving 0 hits and 3 misses. When the cache serves them all, or none, there is nothing to mix
    // and the step is skipped.
    if (options.one_grid && !to_load.empty() && to_load.size() < each_once.size()) {
        // The grid is chosen over every want of the load: none is served
        // from the cache beside fields loaded on a grid chosen without it.
        served.assign(each_once.size(), std::nullopt);
        to_load = each_once;
        out.cache_hits = 0;
    }
    out.cache_misses = to_load.size();
    if (!to_load.empty()) {
        const std::string path_text = fetched.bytes_path.string();
        // The view points into path_text, which therefore has to outlive the load. An empty path
        // is passed as none, so that the file's name plays no part in choosing the reader.
        const std::optional<std::string_view> path =
            path_text.empty() ? std::nullopt : std::optional<std::string_view>(path_text);
        BasicLoadedFile<T> loaded = VORLANT_TRY(detail::load_from_bytes<T>(
            request.request.model, fetched.result.bytes, path, to_load, ReadAt::of(request.request),
            request.earth2_ensemble, detail::Layout::of(options), options.run));
        // A load beyond the store bound is served and not kept.
        std::uint64_t value_bytes = 0;
        // Counts values, not the grids: a float field of 1000 by 1000 points adds 4,000,000 bytes,
        // and each other window held with it adds its own.
        for (const auto& f : loaded.fields) {
            value_bytes += sizeof(T) * f.values.size();
            for (const HeldWindow<T>& w : f.other_windows) value_bytes += sizeof(T) * w.values.size();
        }
        // The volume this load wrote for a want, or null when the caller gave no place for volumes
        // or the want has none. The pointer is good until the next take, which is why it is looked
        // up afresh for each want.
        const auto written = [&](const FieldWant& want) -> std::vector<double>* {
            if (options.level_volumes == nullptr) return nullptr;
            for (LevelVolumes::Volume& v : options.level_volumes->volumes) {
                if (v.want == want) return &v.values;
            }
            return nullptr;
        };
        // Volumes are held as doubles whatever T is, hence sizeof(double) here.
        for (const FieldWant& want : to_load) {
            if (const std::vector<double>* v = written(want)) value_bytes += sizeof(double) * v->size();
        }
        // A bound of 0 means no bound, and a load of exactly the bound is still kept.
        const bool keep = options.store_limit_bytes == 0 || value_bytes <= options.store_limit_bytes;
        // Volumes are doubles and are copied back into fields of doubles alone. When nothing is to
        // be stored, the volumes stay where the caller asked for them and the fields are left as
        // loaded.
        if constexpr (std::is_same_v<T, double>) {
          if (place && keep) {
            // What is kept is stored with its values, and served as the cache
            // will serve it next time: each field with its own.
            for (const FieldWant& want : to_load) {
                std::vector<double>* volume = written(want);
                if (volume == nullptr) continue;
                // Where the next field's slice starts. Three levels on a 4 by 2 grid take the
                // values 0 to 7, 8 to 15 and 16 to 23. This relies on the volume holding its
                // levels in the order of the loaded fields and being at least as long as they are
                // together.
                std::size_t at = 0;
                for (auto& f : loaded.fields) {
                    if (f.want != want) continue;
                    const std::size_t n = f.nx() * f.ny();
                    f.values.assign(volume->begin() + static_cast<std::ptrdiff_t>(at),
                                    volume->begin() + static_cast<std::ptrdiff_t>(at + n));
                    at += n;
                }
                (void)options.level_volumes->take(want);
            }
          }
        }
        // A grid both read from the cache and decoded is held once.
        for (auto& f : loaded.fields) {
            // The cheap tests come first: a field that already shares the grid, or a grid of
            // another width, is passed over before the coordinate lists are compared point by
            // point.
            for (const detail::CachedGrids::Entry& e : grids.entries) {
                if (e.grid && e.grid != f.grid && e.grid->nx == f.grid->nx && *e.grid == *f.grid) f.grid = e.grid;
            }
        }
        for (std::size_t i = 0; i < each_once.size(); ++i) {
            // Wants served from the cache are left alone; the others get an entry even if the file
            // had nothing for them, so that the last loop can dereference each one.
            if (served[i]) continue;
            detail::CachedWant<T>& mine = served[i].emplace();
            // Moving is sound because the wants are distinct: a field matches one of them and is
            // claimed once.
            for (auto& f : loaded.fields) {
                if (f.want == each_once[i]) mine.fields.push_back(std::move(f));
            }
            // A refusal counts just for a want that got no field, so the fields must be gathered
            // before this loop.
            for (RefusedWant& r : loaded.refused) {
                if (r.want == each_once[i] && mine.fields.empty()) mine.refused = std::move(r);
            }
            for (RefusedWant& d : loaded.duplicates) {
                if (d.want == each_once[i]) mine.duplicate = std::move(d.why);
            }
            // What is stored is the whole entry, with its refusal or duplicate note, so it has to
            // happen before the last loop moves the parts out.
            if (!place || !keep) continue;
            // The fields are good whatever the cache says (a full or
            // read-only cache): the next load reads them again.
            if (auto stored = detail::store_cached_want<T>(*place, each_once[i], mine, grids); !stored) {
                std::fprintf(stderr, "warning: selected-field cache store failed for %s: %s\n",
                             each_once[i].key().c_str(), stored.error().message().c_str());
            }
        }
    }
    // Cached and fresh wants are joined in the order they were first asked for, so the result does
    // not depend on which of them the cache held.
    for (std::size_t i = 0; i < each_once.size(); ++i) {
        detail::CachedWant<T>& want = *served[i];
        for (auto& f : want.fields) out.fields.push_back(std::move(f));
        if (want.refused) out.refused.push_back(std::move(*want.refused));
        if (want.duplicate) out.duplicates.push_back({each_once[i], std::move(want.duplicate)});
    }
    return out;
} catch (const std::exception& e) {
    return fail(IoError::Grib{e.what()});
}

// Instantiated for float and double, the two value types the loader serves, since the definitions
// are not visible to callers.
template Result<LoadedFile, IoError> load_fields<float>(const ModelFile&, std::span<const FieldWant>,
                                                        const LoadOptions&);
template Result<LoadedFile64, IoError> load_fields<double>(const ModelFile&, std::span<const FieldWant>,
                                                           const LoadOptions&);
template Result<LoadedFile, IoError> load_fields_from_bytes<float>(
    vorlant_core::ModelId, std::span<const std::uint8_t>, std::optional<std::string_view>, std::span<const FieldWant>,
    const ReadAt&, std::optional<earth2_archive::Earth2EnsembleSelector>, const LoadOptions&);
template Result<LoadedFile64, IoError> load_fields_from_bytes<double>(
    vorlant_core::ModelId, std::span<const std::uint8_t>, std::optional<std::string_view>, std::span<const FieldWant>,
    const ReadAt&, std::optional<earth2_archive::Earth2EnsembleSelector>, const LoadOptions&);

// Whether the bytes hold a message for this quantity that is not stated over a time interval. In
// GRIB2, product templates 8 to 12 describe intervals, so a match under template 0 answers true
// and one under template 8 does not. Bytes that cannot be parsed answer false, the same as a file
// without such a message.
bool holds_unranged_message(std::span<const std::uint8_t> bytes, Read quantity) {
    const auto messages = parse_grib2_messages(bytes);
    if (!messages) return false;
    const std::span<const MessageWant> wants = wants_of(quantity);
    return std::any_of(messages->begin(), messages->end(), [&](const auto& m) {
        const std::uint16_t pdt = m.product.template_number;
        return (pdt < 8 || pdt > 12) &&
               std::any_of(wants.begin(), wants.end(), [&](const MessageWant& w) { return w.matches(m); });
    });
}

// Routes as load_from_bytes does, with the same tests in the same order, so points and values come
// from the same reader; a change to one belongs in the other. Pass the wants and options of the
// load itself, since a shared grid is chosen over the whole list.
Result<std::optional<GridPoints64>, IoError> load_grid_points64_from_bytes(
    vorlant_core::ModelId model, std::span<const std::uint8_t> bytes, std::optional<std::string_view> path,
    std::span<const FieldWant> wants, const FieldWant& want, const ReadAt& at, const LoadOptions& options) try {
    const detail::Layout layout = detail::Layout::of(options);
    if (detail::is_local_archive(model, bytes, path)) return detail::grid_points_from_archive(bytes, path, layout);
    if (model == vorlant_core::ModelId::WrfGdex) return fail(IoError::Wrf{std::string(IoError::kWrfNetcdfUnsupported)});
    auto messages = parse_grib2_messages(bytes);
    if (!messages) return fail(IoError::Grib{messages.error().message()});
    return detail::grid_points_from_grib(*messages, wants, want, at, layout);
} catch (const std::exception& e) {
    return fail(IoError::Grib{e.what()});
}

// Unpacks the model file and works from its fetched bytes; the decoded cache is not consulted
// here. Exceptions in the decoding are caught by the function it calls.
Result<std::optional<GridPoints64>, IoError> load_grid_points64(const ModelFile& file, std::span<const FieldWant> wants,
                                                                const FieldWant& want, const LoadOptions& options) {
    const FetchRequest& request = *file.request;
    const cache::CachedFetchResult& fetched = *file.fetched;
    const std::string path_text = fetched.bytes_path.string();
    const std::optional<std::string_view> path =
        path_text.empty() ? std::nullopt : std::optional<std::string_view>(path_text);
    return load_grid_points64_from_bytes(request.request.model, fetched.result.bytes, path, wants, want,
                                         ReadAt::of(request.request), options);
}

// Gives nothing for a Read, which has no selector to label the result with. Move the field in: a
// copy left with the caller also holds the grid, and the coordinate lists are then copied.
std::optional<vorlant_core::SelectedField2D> selected_field(LoadedField field) {
    const FieldSelector* s = field.want.selector();
    if (s == nullptr) return std::nullopt;
    // The grid is shared by the fields of a load and may be kept by the
    // loader's run: each field takes its own copy, but the last holder of
    // the grid takes its lists whole (two fresh lists of an HRRR grid are
    // 15 MB of copying into pages the system must clear first). A count of
    // one means no other holder is left to read the lists: the acquire
    // fence orders this move after the reads of the holders that let go
    // (each letting go is a release). Every grid a load makes is made
    // mutable and only handed out as const, so taking its lists is sound.
    vorlant_core::LatLonGrid grid{{}, {}, field.grid->nx, field.grid->ny};
    // Four fields on one grid, moved in one after another with no other holder left: the first
    // three copy the lists and the fourth takes them.
    if (field.grid.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        auto& alone = const_cast<vorlant_core::LatLonGrid&>(*field.grid);
        grid.lat = std::move(alone.lat);
        grid.lon = std::move(alone.lon);
    } else {
        grid.lat = vorlant_base::large_copy(field.grid->lat);
        grid.lon = vorlant_base::large_copy(field.grid->lon);
    }
    // s points into field.want, so the want must stay in place while the other members are moved
    // out.
    return vorlant_core::SelectedField2D{*s,
                                         std::move(field.units),
                                         std::move(grid),
                                         std::move(field.values),
                                         std::move(field.projection),
                                         std::move(field.identity),
                                         other_windows_of(std::move(field.other_windows))};
}

// As selected_field, but the grid is handed on by its shared pointer and no coordinates are
// copied. While the result lives it counts as a holder, so selected_field will copy the lists for
// another field on that grid.
std::optional<SharedGridField> shared_grid_field(LoadedField field) {
    const FieldSelector* s = field.want.selector();
    if (s == nullptr) return std::nullopt;
    return SharedGridField{*s,
                           std::move(field.units),
                           std::move(field.grid),
                           std::move(field.values),
                           std::move(field.projection),
                           std::move(field.identity),
                           other_windows_of(std::move(field.other_windows))};
}

// Keeps the order of the windows and moves their values, so the lists themselves are not copied.
std::vector<vorlant_core::OtherWindow> other_windows_of(std::vector<HeldWindow<float>> windows) {
    std::vector<vorlant_core::OtherWindow> out;
    out.reserve(windows.size());
    for (HeldWindow<float>& w : windows) out.push_back({std::move(w.identity), std::move(w.values)});
    return out;
}

// Gives nothing for a field without a moisture kind. A mixing ratio is passed through untouched
// and specific humidity is converted, so callers need not know which of the two the file carried.
std::optional<vorlant_core::MixingRatio> mixing_ratio_of(LoadedField64 field) {
    if (!field.moisture) return std::nullopt;
    switch (*field.moisture) {
        case vorlant_core::MoistureKind::MixingRatio: return vorlant_core::MixingRatio{std::move(field.values)};
        case vorlant_core::MoistureKind::SpecificHumidity:
            return vorlant_core::to_mixing_ratio(vorlant_core::SpecificHumidity{std::move(field.values)});
    }
    return std::nullopt;
}

}  // namespace vorlant_io
