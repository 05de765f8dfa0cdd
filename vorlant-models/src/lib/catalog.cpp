/*
 * Describes the weather models in one constant table, a row per model, and answers from it which
 * source to ask by default, which products belong to a bundle and whether a run, forecast hour or
 * field can be requested. The model's index picks the row; the row gives sources, cycle hours and
 * product words, while the forecast hours and the supported fields come from switches on the
 * model. A run check goes from the row's cycle hours to the generated list of forecast hours and
 * then to the start time of the run, and stops at the first refusal. That list must stay in rising
 * order, because it is both searched by halving and turned into message text. Nothing here is
 * modified after start-up, so the functions depend only on their arguments.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorlant_models/catalog.hpp"

namespace vorlant_models {

using vorlant_core::CanonicalBundleDescriptor;
using vorlant_core::CanonicalField;
using vorlant_core::FieldProduct;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;

namespace {

// Filled at compile time with 0 to 23, so that it can be used in the constexpr table below.
constexpr std::array<std::uint8_t, 24> kHourly = [] {
    std::array<std::uint8_t, 24> out{};
    for (std::uint8_t h = 0; h < 24; ++h) out[h] = h;
    return out;
}();
constexpr std::uint8_t kSynoptic[] = {0, 6, 12, 18};
constexpr std::uint8_t kTwiceDaily[] = {0, 12};
// Three hours after the synoptic hours, so is_synoptic is false for all four of them.
constexpr std::uint8_t kSrefHours[] = {3, 9, 15, 21};
constexpr std::uint8_t kThreeHourly[] = {0, 3, 6, 9, 12, 15, 18, 21};

using S = SourceId;

// Used by both the HRRR and the HRRR Alaska row. In this and the other source lists the last
// number counts up from 1 in list order; keep the preferred source in front, because
// default_source falls back to the first entry.
constexpr ModelSourceEntry kHrrrSources[] = {
    {48, "Operational NOMADS feed", true, S::Nomads, 1},
    {std::nullopt, "AWS open data archive", true, S::Aws, 2},
    {std::nullopt, "Google mirror", true, S::Google, 3},
    {std::nullopt, "Azure mirror without .idx coverage", false, S::Azure, 4},
};
constexpr ModelSourceEntry kGfsSources[] = {
    {48, "Operational NOMADS feed", true, S::Nomads, 1},
    {std::nullopt, "AWS open data archive", true, S::Aws, 2},
    {std::nullopt, "Google mirror", true, S::Google, 3},
    {std::nullopt, "Historical NCEI archive", false, S::Ncei, 4},
};
// Eight rows share this list (AI-GFS, AI-GEFS, HGEFS, HIRESW, HREF, SREF, RTMA and URMA), so a
// change made for one of them reaches the others. A model that gains a source of its own needs its
// own list.
constexpr ModelSourceEntry kNomadsOnly[] = {
    {72, "Operational NOMADS GRIB2 feed", true, S::Nomads, 1},
};
// Shared by the GDAS, RAP, NAM and NBM rows.
constexpr ModelSourceEntry kNomadsThenAws[] = {
    {72, "Operational NOMADS GRIB2 feed", true, S::Nomads, 1},
    {std::nullopt, "NOAA public S3 open-data archive", true, S::Aws, 2},
};
constexpr ModelSourceEntry kGefsSources[] = {
    {48, "Operational NOAA GEFS feed", true, S::Nomads, 1},
    {std::nullopt, "NOAA GEFS AWS open-data archive", true, S::Aws, 2},
};
// ECMWF's open-data files come with a JSON-lines ".index".
constexpr ModelSourceEntry kEcmwfSources[] = {
    {std::nullopt, "ECMWF open data", true, S::Ecmwf, 1},
};
constexpr ModelSourceEntry kAifsSources[] = {
    {std::nullopt, "ECMWF AIFS Single v2 open-data GRIB2 feed", true, S::Ecmwf, 1},
    {std::nullopt, "Local NetCDF archive disseminated by an active AIFS-v2 inference harness", false,
     S::AifsInference, 2},
    {std::nullopt, "Legacy local NetCDF archive name for Earth2Studio or older inference harnesses", false,
     S::Earth2Archive, 3, true},
};
constexpr ModelSourceEntry kRrfsASources[] = {{std::nullopt, "NOAA RRFS AWS bucket", true, S::Aws, 1}};
constexpr ModelSourceEntry kRrfsPublicSources[] = {
    {std::nullopt, "NOAA RRFS public prototype AWS bucket", true, S::Aws, 1}};
constexpr ModelSourceEntry kRefsSources[] = {
    {std::nullopt, "NOAA REFS ensemble post-processing AWS bucket", true, S::Aws, 1}};
constexpr ModelSourceEntry kFireWxSources[] = {
    {std::nullopt, "NOAA RRFS public fire-weather nest AWS bucket", true, S::Aws, 1}};
constexpr ModelSourceEntry kWrfSources[] = {{std::nullopt, "UCAR GDEX THREDDS fileServer", false, S::Gdex, 1}};

using F = ModelRuntimeFamily;
using E = ModelEnsembleMode;
using W = WindowedProducts;
using M = ModelId;
using R = SourceRegion;

// The rows must stand in the order of the ModelId indices, because catalog_entry uses the index as
// the position: a row in the wrong place would answer for another model, whatever id it carries
// itself. The array size comes from ModelId::kCount, so a surplus row does not compile, but a
// forgotten one leaves an empty row at the end. The three product words in the inner braces are
// those for the surface, pressure and native bundles, and they may differ from the row's default
// product, as for NAM and RRFS-A.
constexpr ModelCatalogEntry kCatalog[ModelId::kCount] = {
    {"HRRR 3 km CONUS rapid-refresh forecast", "sfc", kHourly, kHrrrSources, 48, M::Hrrr, F::Grib2Forecast,
     E::Deterministic,
     {"sfc", "prs", "nat"}, W::All, 999, R::Conus},
    {"HRRR Alaska rapid-refresh forecast", "sfc", kHourly, kHrrrSources, 48, M::HrrrAk, F::Grib2Forecast,
     E::Deterministic,
     {"sfc", "prs", "nat"}, W::RunTotalPrecipitation, 999, R::Alaska},
    {"GFS global 0.25 degree atmospheric grid", "pgrb2.0p25", kSynoptic, kGfsSources, 384, M::Gfs,
     F::Grib2Forecast, E::Deterministic,
     {"pgrb2.0p25", "pgrb2.0p25", "pgrb2.0p25"}, W::RunTotalPrecipitation, 999, R::Global},
    {"GDAS global data-assimilation analysis/forecast grids", "pgrb2.0p25", kSynoptic, kNomadsThenAws, 9,
     M::Gdas, F::Grib2Forecast, E::Deterministic,
     {"pgrb2.0p25", "pgrb2.0p25", "pgrb2.0p25"}, W::RunTotalPrecipitation, 999, R::Global},
    {"GEFS global 0.5 degree ensemble forecast", "pgrb2ap5/gec00", kSynoptic, kGefsSources, 384, M::Gefs,
     F::Grib2Forecast, E::MemberGribFiles,
     {"pgrb2ap5/gec00", "pgrb2ap5/gec00", "pgrb2ap5/gec00"}, W::RunTotalPrecipitation, 999, R::Global},
    {"NOAA AI-GFS global data-driven forecast", "sfc", kSynoptic, kNomadsOnly, 384, M::Aigfs, F::Grib2Forecast,
     E::Deterministic,
     {"sfc", "pres", "sfc"}, W::RunTotalPrecipitation, 999, R::Global},
    {"NOAA AI-GEFS ensemble-stat global data-driven forecast", "sfc/avg", kSynoptic, kNomadsOnly, 384,
     M::Aigefs, F::Grib2Forecast, E::MemberGribFiles,
     {"sfc/avg", "pres/avg", "sfc/avg"}, W::RunTotalPrecipitation, 999, R::Global},
    {"NOAA HGEFS hybrid AI/GEFS ensemble-stat global forecast", "sfc/avg", kSynoptic, kNomadsOnly, 240,
     M::Hgefs, F::Grib2Forecast, E::MemberGribFiles,
     {"sfc/avg", "pres/avg", "sfc/avg"}, W::None, 999, R::FirstRequested},
    {"ECMWF IFS Cycle 50r1 open-data 0.25 degree feed", "oper", kSynoptic, kEcmwfSources, 360,
     M::EcmwfOpenData, F::Grib2Forecast, E::Deterministic,
     {"oper", "oper", "oper"}, W::None, 999, R::Global},
    {"ECMWF AIFS Single v2 open-data and Earth2Archive forecast", "oper", kSynoptic, kAifsSources, 43848,
     M::Aifs, F::Grib2Forecast, E::Deterministic,
     {"oper", "oper", "oper"}, W::None, 43848, R::Global, true, false},
    {"RAP hourly North America forecast grids", "awp130pgrb", kHourly, kNomadsThenAws, 51, M::Rap,
     F::Grib2Forecast, E::Deterministic,
     {"awp130pgrb", "awp130pgrb", "awp130pgrb"}, W::RunTotalPrecipitation, 999, R::Conus},
    {"NAM CONUS/North America/nest regional forecast grids", "awip12", kSynoptic, kNomadsThenAws, 84, M::Nam,
     F::Grib2Forecast, E::Deterministic,
     {"awip3d", "awip3d", "awip12"}, W::RunTotalPrecipitation, 999, R::Conus},
    {"HIRESW high-resolution regional ARW/FV3 forecast grids", "arw_2p5km/conus", kTwiceDaily, kNomadsOnly, 48,
     M::Hiresw, F::Grib2Forecast, E::MemberGribFiles,
     {"arw_2p5km/conus", "arw_2p5km/conus", "arw_2p5km/conus"}, W::RunTotalPrecipitation, 999, R::Conus},
    {"HREF CONUS ensemble products", "ensprod/conus/sprd", kSynoptic, kNomadsOnly, 48, M::Href,
     F::Grib2Forecast, E::MemberGribFiles,
     {"ensprod/conus/sprd", "ensprod/conus/sprd", "ensprod/conus/sprd"}, W::None, 999, R::FirstRequested, false},
    {"SREF regional ensemble member/statistic forecast grids", "ensprod/pgrb212/mean_3hrly", kSrefHours,
     kNomadsOnly, 87, M::Sref, F::Grib2Forecast, E::MemberGribFiles,
     {"ensprod/pgrb212/mean_3hrly", "ensprod/pgrb212/mean_3hrly", "ensprod/pgrb212/mean_3hrly"},
     W::RunTotalPrecipitation, 999, R::FirstRequested},
    {"RTMA 2.5 km hourly surface analysis", "2dvaranl_ndfd", kHourly, kNomadsOnly, 0, M::Rtma, F::Grib2Forecast,
     E::Deterministic,
     {"2dvaranl_ndfd", "2dvaranl_ndfd", "2dvaranl_ndfd"}, W::None, 999, R::FirstRequested, false},
    {"URMA 2.5 km hourly surface analysis", "2dvaranl_ndfd", kHourly, kNomadsOnly, 0, M::Urma, F::Grib2Forecast,
     E::Deterministic,
     {"2dvaranl_ndfd", "2dvaranl_ndfd", "2dvaranl_ndfd"}, W::None, 999, R::FirstRequested, false},
    {"National Blend of Models gridded core forecast", "core/co", kHourly, kNomadsThenAws, 264, M::Nbm,
     F::Grib2Forecast, E::Deterministic,
     {"core/co", "core/co", "core/co"}, W::RunTotalPrecipitation, 999, R::Conus, false},
    {"RRFS-A AWS open data feed with CONUS/NA/HI/PR variants", "prs-conus", kHourly, kRrfsASources, 60, M::RrfsA,
     F::Grib2Forecast, E::Deterministic,
     {"nat-na", "prs-na", "nat-na"}, W::RunTotalPrecipitation, 999, R::Conus},
    {"RRFS public prototype 3 km CONUS deterministic forecast", "prs-conus", kThreeHourly, kRrfsPublicSources,
     60, M::RrfsPublic, F::Grib2Forecast, E::Deterministic,
     {"2dfld-conus", "prs-conus", "prs-conus"}, W::None, 999, R::Conus},
    {"REFS RRFS ensemble post-processed mean/spread/probability products", "mean-conus", kSynoptic,
     kRefsSources, 60, M::Refs, F::Grib2Forecast, E::MemberGribFiles,
     {"mean-conus", "mean-conus", "mean-conus"}, W::None, 999, R::FirstRequested, false},
    {"RRFS public 1.5 km fire-weather nest deterministic forecast", "2dfld-firewx", kSynoptic, kFireWxSources,
     36, M::RrfsFireWx, F::Grib2Forecast, E::Deterministic,
     {"2dfld-firewx", "prs-firewx", "2dfld-firewx"}, W::None, 999, R::Conus},
    {"WRF NetCDF/wrfout datasets; UCAR GDEX is one supported source", "d612005-hist2d", kHourly, kWrfSources, 0,
     M::WrfGdex, F::WrfNetcdfArchive, E::Deterministic,
     {"d612005-hist2d", "d612005-hist3d", "d612005-hist3d"}, W::None, 999, R::FirstRequested},
};

// Appends first, first + step, … up to and including last.
void append_range(std::vector<std::uint16_t>& out, unsigned first, unsigned last, unsigned step) {
    // The counter is wider than the 16-bit values stored, so stepping past the last hour cannot
    // wrap round and loop for ever. When the last hour is not on the step, the range ends below
    // it; when first is above last, nothing is appended. Example: 246, 384, 6 appends 24 hours,
    // 246 to 384.
    for (unsigned h = first; h <= last; h += step) out.push_back(static_cast<std::uint16_t>(h));
}

// The upper limit matters because 24 is also divisible by 6; only 0, 6, 12 and 18 pass.
bool is_synoptic(std::uint8_t cycle_hour) { return cycle_hour % 6 == 0 && cycle_hour <= 18; }

// Storm-scale models: every model outside gfs … nbm in model order.
bool is_storm_scale(ModelId m) { return m.index() < M::Gfs || m.index() > M::Nbm; }

// Decides on the statistic alone, without looking at level or field; selector_supported_for_model
// combines it with level_and_field_supported.
bool product_supported(const FieldProduct& product, ModelId m) {
    using P = FieldProduct;
    const auto k = product.kind;
    // Plain fields are settled before the switch, so the cases below speak only of statistics.
    // HREF is the one model that refuses plain fields; REFS accepts them as well as its mean,
    // spread and probability.
    if (k == P::Default) return m != M::Href;
    switch (m) {
        case M::Gefs: return k == P::EnsembleMean || k == P::EnsembleStandardDeviation || k == P::EnsembleSpread;
        case M::Aigefs:
        case M::Hgefs: return k == P::EnsembleStandardDeviation || k == P::EnsembleSpread;
        case M::Href:
        case M::Refs: return k == P::EnsembleMean || k == P::EnsembleSpread || k == P::Probability;
        case M::Sref: return k == P::Probability;
        case M::Nbm: return true;
        default: return false;
    }
}

// Goes from the kind of level to the field and then, where it matters, to the model. Levels are
// compared exactly, so a height of 3 m is refused rather than rounded to 2 m. A new field has to
// be added under each level kind at which it can be requested, since the inner switches refuse
// what they do not list.
bool level_and_field_supported(const VerticalSelector& v, CanonicalField f, ModelId m) {
    using C = CanonicalField;
    const bool hrrr_family = m == M::Hrrr || m == M::HrrrAk;
    switch (v.kind) {
        case VerticalSelector::Surface:
            switch (f) {
                case C::TotalPrecipitation:
                case C::ProbabilityOfPrecipitation:
                case C::Visibility: return true;
                case C::CategoricalRain:
                case C::CategoricalFreezingRain:
                case C::CategoricalIcePellets:
                case C::CategoricalSnow:
                    return hrrr_family || m == M::Gfs || m == M::Gdas || m == M::RrfsA || m == M::RrfsPublic ||
                           m == M::RrfsFireWx;
                case C::LandSeaMask: return m == M::EcmwfOpenData;
                default: return false;
            }
        case VerticalSelector::MeanSeaLevel: return f == C::PressureReducedToMeanSeaLevel;
        case VerticalSelector::HeightAboveGroundMeters:
            switch (v.value) {
                case 2: return f == C::Temperature || f == C::RelativeHumidity || f == C::Dewpoint;
                case 10: return f == C::UWind || f == C::VWind || f == C::WindSpeed || f == C::WindGust;
                case 1000: return f == C::RadarReflectivity && is_storm_scale(m);
                case 8: return f == C::SmokeMassDensity && hrrr_family;
                default: return false;
            }
        case VerticalSelector::HeightAboveGroundLayerMeters:
            // Both ends of the layer must match: 2000 to 5000 m passes for the models named, while
            // 0 to 3000 m is refused for every model.
            return v.value == 2000 && v.value2 == 5000 && f == C::UpdraftHelicity &&
                   (hrrr_family || m == M::Href || m == M::RrfsA || m == M::RrfsPublic || m == M::Refs ||
                    m == M::RrfsFireWx || m == M::WrfGdex);
        case VerticalSelector::HybridLevel:
            // Both limits are included: levels 1 and 50 pass, 0 and 51 do not.
            return v.value >= 1 && v.value <= 50 && (f == C::Pressure || f == C::SmokeMassDensity) && hrrr_family;
        case VerticalSelector::EntireAtmosphere:
            switch (f) {
                case C::TotalCloudCover:
                case C::LowCloudCover:
                case C::MiddleCloudCover:
                case C::HighCloudCover:
                case C::PrecipitableWater: return true;
                case C::CompositeReflectivity: return is_storm_scale(m);
                case C::ColumnIntegratedSmoke: return hrrr_family;
                default: return false;
            }
        case VerticalSelector::NominalTop: return f == C::SimulatedInfraredBrightnessTemperature && hrrr_family;
        case VerticalSelector::IsobaricHpa: {
            // These three models are refused at pressure levels whatever the field, so this comes
            // before the level and field are looked at.
            if (m == M::Rtma || m == M::Urma || m == M::Nbm) return false;
            // Levels outside these six, such as 925 hPa, are refused for all models and fields.
            const bool mandatory = v.value == 200 || v.value == 250 || v.value == 300 || v.value == 500 ||
                                   v.value == 700 || v.value == 850;
            if (!mandatory) return false;
            switch (f) {
                case C::GeopotentialHeight:
                case C::Temperature:
                case C::RelativeHumidity:
                case C::AbsoluteVorticity:
                case C::UWind:
                case C::VWind: return true;
                // Dewpoint is narrower than the other fields: at 500 hPa temperature passes and
                // dewpoint does not.
                case C::Dewpoint: return v.value == 700 || v.value == 850;
                default: return false;
            }
        }
    }
    // Each case above returns on all its paths, so only a level kind without a case gets here, and
    // it counts as unsupported.
    return false;
}

}  // namespace

// The switch has no default label, which lets a compiler with switch warnings point out an added
// family that has no word yet; "unknown" is the answer only for a value without a case. The
// ensemble mode below works the same way.
std::string_view display(ModelRuntimeFamily family) {
    switch (family) {
        case ModelRuntimeFamily::Grib2Forecast: return "grib2_forecast";
        case ModelRuntimeFamily::LocalNetcdfForecast: return "local_netcdf_forecast";
        case ModelRuntimeFamily::WrfNetcdfArchive: return "wrf_netcdf_archive";
    }
    return "unknown";
}

std::string_view display(ModelEnsembleMode mode) {
    switch (mode) {
        case ModelEnsembleMode::Deterministic: return "deterministic";
        case ModelEnsembleMode::MemberGribFiles: return "member_grib_files";
        case ModelEnsembleMode::MemberDimensionNetcdf: return "member_dimension_netcdf";
    }
    return "unknown";
}

std::span<const ModelCatalogEntry> model_catalog() { return kCatalog; }

// Needs an index below ModelId::kCount; there is no range check. The reference points into the
// constant table and stays valid for the life of the program.
const ModelCatalogEntry& catalog_entry(ModelId model) { return kCatalog[model.index()]; }

// Three steps, the first match winning: an entry marked as the default, then NOMADS wherever it
// stands in the list, then the first entry. RRFS-A, whose only source is AWS, gives AWS.
SourceId default_source(ModelId model) {
    const std::span<const ModelSourceEntry> sources = catalog_entry(model).sources;
    const auto marked = std::ranges::find_if(sources, &ModelSourceEntry::default_when_unnamed);
    if (marked != sources.end()) return marked->source;
    const auto nomads =
        std::ranges::find_if(sources, [](const ModelSourceEntry& s) { return s.source == SourceId::Nomads; });
    // Taking the first entry needs a list that is not empty, which holds for each source list
    // above; a new row must keep to that.
    return nomads != sources.end() ? nomads->source : sources.front().source;
}

// Compares with the row's upper limit only and ignores the cycle and the step between hours. GFS
// hour 121 is in bounds here, yet run_hour_refusal turns it down because the hours after 120 go in
// threes.
bool forecast_hour_in_bounds(ModelId model, std::uint16_t forecast_hour) noexcept {
    return forecast_hour <= catalog_entry(model).last_nameable_forecast_hour;
}

// Builds the list in strictly rising order without duplicates, which run_hour_refusal needs for
// its binary search and forecast_hours_text for its differences. Except for ECMWF open data and
// AIFS, the cycle hour is not checked against the model's row, so GFS at 5 UTC still gets a full
// list; callers must check the cycle themselves.
std::vector<std::uint16_t> supported_forecast_hours(ModelId model, std::uint8_t cycle_hour) {
    std::vector<std::uint16_t> out;
    switch (model) {
        case M::Hrrr:
        // A 12 UTC run has hours 0 to 48, a 13 UTC run only 0 to 18.
        case M::HrrrAk: append_range(out, 0, cycle_hour % 6 == 0 ? 48 : 18, 1); break;
        case M::Gfs:
            append_range(out, 0, 120, 1);
            // The second range starts one of its own steps after 120, because starting at 120
            // would list that hour twice. The two ranges give 121 and 88 hours, 209 in all.
            append_range(out, 123, 384, 3);
            break;
        case M::Gdas: append_range(out, 0, 9, 1); break;
        case M::Gefs:
            append_range(out, 0, 240, 3);
            append_range(out, 246, 384, 6);
            break;
        case M::Aigfs:
        case M::Aigefs: append_range(out, 0, 384, 6); break;
        case M::Hgefs: append_range(out, 0, 240, 6); break;
        case M::EcmwfOpenData:
            // Leaving here returns an empty list, which means that no forecast hour is accepted
            // for this cycle.
            if (!is_synoptic(cycle_hour)) break;
            append_range(out, 0, 144, 3);
            // Only the 0 and 12 UTC runs go beyond 144. For 12 UTC hour 150 is accepted and 147 is
            // not; for 6 UTC both are refused.
            if (cycle_hour == 0 || cycle_hour == 12) append_range(out, 150, 360, 6);
            break;
        case M::Aifs:
            // Gives 7309 hours; the last, 43848, still fits the 16-bit element type.
            if (is_synoptic(cycle_hour)) append_range(out, 0, 43848, 6);
            break;
        case M::Rap: {
            const bool extended = cycle_hour == 3 || cycle_hour == 9 || cycle_hour == 15 || cycle_hour == 21;
            append_range(out, 0, extended ? 51 : 21, 1);
            break;
        }
        case M::Nam:
            append_range(out, 0, 36, 1);
            append_range(out, 39, 84, 3);
            break;
        case M::Hiresw: append_range(out, 0, 48, 1); break;
        // Starts at 1, so hour 0 is refused for HREF; NBM and REFS below do the same.
        case M::Href: append_range(out, 1, 48, 1); break;
        case M::Sref: append_range(out, 0, 87, 3); break;
        case M::Rtma:
        // An analysis has the single hour 0, which forecast_hours_text words as "forecast hour
        // f000 only".
        case M::Urma: out.push_back(0); break;
        case M::Nbm: append_range(out, 1, 264, 1); break;
        case M::RrfsA:
        case M::RrfsPublic: append_range(out, 0, 60, 1); break;
        case M::Refs: append_range(out, 1, 60, 1); break;
        case M::RrfsFireWx: append_range(out, 0, 36, 1); break;
        case M::WrfGdex: append_range(out, 0, 23, 1); break;
    }
    return out;
}

namespace {

// "f000 to f120 every hour, then to f384 every 3 hours": the hours as runs
// of one step each.
std::string forecast_hours_text(const std::vector<std::uint16_t>& hours) {
    // Needs strictly rising hours: the differences are cast to unsigned, and a falling pair would
    // give a huge step.
    if (hours.empty()) return "no forecast hours";
    if (hours.size() == 1) return fmt::format("forecast hour f{:03} only", hours.front());
    std::string out = "forecast hours";
    std::size_t i = 0;
    // Each turn takes the longest run of equal steps from the current hour and then moves to the
    // hour after it. For GFS the first run is 0 to 120 with step 1; the next starts at 123 with
    // step 3 and ends at 384.
    while (i < hours.size()) {
        const std::size_t first = i;
        // The step is 0 when only the last hour is left; the run is then that single hour and its
        // step is not printed.
        const unsigned step = i + 1 < hours.size() ? static_cast<unsigned>(hours[i + 1] - hours[i]) : 0;
        while (i + 1 < hours.size() && static_cast<unsigned>(hours[i + 1] - hours[i]) == step) ++i;
        const std::string every = step == 1 ? "every hour" : fmt::format("every {} hours", step);
        // The first run has at least two hours, since a list of one hour has returned above.
        if (first == 0) {
            out += fmt::format(" f{:03} to f{:03} {}", hours[first], hours[i], every);
        } else if (i == first) {
            out += fmt::format(", then f{:03}", hours[i]);
        } else {
            // Only the end of a later run is named, which reads correctly as long as the run
            // begins one of its own steps after the previous one. That holds for the lists built
            // above: 120 to 123 in steps of 3 for GFS, 240 to 246 in steps of 6 for GEFS.
            out += fmt::format(", then to f{:03} {}", hours[i], every);
        }
        ++i;
    }
    return out;
}

}  // namespace

// An empty result means that the run and hour are accepted. The cycle hour is checked first
// because supported_forecast_hours gives most models a list even for a cycle they do not run.
std::optional<ModelError> run_hour_refusal(ModelId model, std::uint8_t cycle_hour, std::uint16_t forecast_hour) {
    const ModelCatalogEntry& row = catalog_entry(model);
    if (std::find(row.cycle_hours.begin(), row.cycle_hours.end(), cycle_hour) == row.cycle_hours.end()) {
        // fmt prints 8-bit unsigned values as numbers, so the GFS text ends in "runs at 0, 6, 12,
        // 18 UTC".
        return ModelError::UnsupportedCycleHour{
            model, cycle_hour, fmt::format("{} runs at {} UTC", model, fmt::join(row.cycle_hours, ", "))};
    }
    const std::vector<std::uint16_t> hours = supported_forecast_hours(model, cycle_hour);
    if (std::binary_search(hours.begin(), hours.end(), forecast_hour)) return std::nullopt;
    return ModelError::UnsupportedForecastHour{
        model, cycle_hour, forecast_hour,
        fmt::format("{} {:02}z runs have {}", model, cycle_hour, forecast_hours_text(hours))};
}

// Adds the start time to run_hour_refusal. The caller passes in the present time, so the result
// can be repeated for a fixed clock. No refusal means only that the run's start has been reached,
// not that its files have been published.
std::optional<ModelError> run_refusal(ModelId model, const vorlant_core::CycleSpec& cycle, std::uint16_t forecast_hour,
                                      std::chrono::system_clock::time_point now) {
    if (auto why = run_hour_refusal(model, cycle.hour_utc, forecast_hour)) return why;
    const std::string& d = cycle.date_yyyymmdd;
    // Without eight digits no start time can be worked out, so the date gives no refusal here;
    // build_grib_url is the one that rejects such a date. The check must also come before the
    // digits are read by position below.
    if (d.size() != 8 || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const auto number = [&](std::size_t pos, std::size_t len) {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (d[i] - '0');
        return v;
    };
    const std::chrono::year_month_day day{std::chrono::year{number(0, 4)},
                                          std::chrono::month{static_cast<unsigned>(number(4, 2))},
                                          std::chrono::day{static_cast<unsigned>(number(6, 2))}};
    // Eight digits can still name a day that the calendar lacks, such as 20230230; it has no start
    // to compare and gives no refusal either.
    if (!day.ok()) return std::nullopt;
    // Midnight UTC of the day plus the cycle hour. A run counts as started at the very moment of
    // its hour: 18 UTC is refused at 17:59 and accepted at 18:00.
    const auto start = std::chrono::sys_days{day} + std::chrono::hours{cycle.hour_utc};
    if (start <= now) return std::nullopt;
    return ModelError::RunNotStarted{model, d, cycle.hour_utc};
}

bool serves_plain_fields(ModelId model) { return product_supported(FieldProduct{}, model); }

// Both parts must agree. Updraft helicity from 2000 to 5000 m passes the level check for HREF, but
// the plain field is refused there, while its probability is supported.
bool selector_supported_for_model(const FieldSelector& selector, ModelId model) {
    return product_supported(selector.product, model) &&
           level_and_field_supported(selector.vertical, selector.field, model);
}

// Returns the date as given, followed by the day before when one can be formed, so the list has
// one or two entries and is never empty. Text that is not eight digits comes back alone.
std::vector<std::string> cycle_date_rollback_candidates(std::string_view date) {
    std::vector<std::string> out{std::string(date)};
    if (date.size() != 8) return out;
    for (char c : date) {
        if (c < '0' || c > '9') return out;
    }
    const auto num = [&](std::size_t pos, std::size_t len) {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (date[i] - '0');
        return v;
    };
    int year = num(0, 4);
    int month = num(4, 2);
    int day = num(6, 2);
    // Plain arithmetic on the digits as given: a malformed date such as month
    // 13 or day 0 still yields a day before, as the search expects.
    if (day > 1) {
        --day;
    } else if (month <= 1) {
        // January goes back to the year before: 20240101 gives 20231231. Month 00 takes the same
        // path.
        year -= 1;
        month = 12;
        day = 31;
    } else if (month == 3) {
        // The Gregorian leap rule: 20240301 gives 20240229 and 20230301 gives 20230228.
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        month = 2;
        day = leap ? 29 : 28;
    } else {
        // Lists the months whose predecessor has 31 days; August and September are both in it
        // because July and August are both long. 20240501 gives 20240430 and 20240801 gives
        // 20240731. Month 13 counts as the one after December.
        const bool previous_has_31 = month == 2 || month == 4 || month == 6 || month == 8 || month == 9 ||
                                     month == 11 || month == 13;
        month -= 1;
        day = previous_has_31 ? 31 : 30;
    }
    // Year 0 is not offered as a candidate, so 00010101 returns only itself.
    if (year <= 0) return out;
    std::string previous(8, '0');
    const auto put = [&](std::size_t pos, std::size_t len, int v) {
        // Writes the number from its last digit to its first, so short values keep leading zeros:
        // month 2 becomes "02". The index is lowered after the comparison, which lets the loop
        // reach position 0 with an unsigned index.
        for (std::size_t i = pos + len; i-- > pos; v /= 10) previous[i] = static_cast<char>('0' + v % 10);
    };
    put(0, 4, year);
    put(4, 2, month);
    put(6, 2, day);
    out.push_back(std::move(previous));
    return out;
}

// The word comes from the row's bundle products, not from its default product: for NAM the surface
// bundle gives "awip3d" although the default product is "awip12". The text lives in the constant
// table, so the view stays valid.
std::string_view default_canonical_bundle_product(ModelId model, CanonicalBundleDescriptor bundle) {
    const BundleProducts& products = catalog_entry(model).bundle_products;
    switch (bundle) {
        case CanonicalBundleDescriptor::SurfaceAnalysis: return products.surface;
        case CanonicalBundleDescriptor::PressureAnalysis: return products.pressure;
        case CanonicalBundleDescriptor::NativeAnalysis: return products.native;
    }
    // Reached only by a value that matches none of the three bundles; it is treated as the surface
    // bundle.
    return products.surface;
}

}  // namespace vorlant_models
