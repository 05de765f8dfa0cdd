#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorlant_base/text.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_models/token.hpp"
#include "vorlant_models/urls.hpp"

namespace vorlant_models {

namespace {

using M = ModelId;
using S = SourceId;
using Built = Result<std::string, ModelError>;
using Words = std::initializer_list<std::string_view>;

bool one_of(std::string_view word, Words words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The parts of a token between underscores and slashes, empty ones included.
std::vector<std::string_view> split_parts(std::string_view token) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The loop runs one step past the last character so that the final part is pushed too. "a__b"
    // gives "a", "" and "b", and an empty token gives one empty part. The parts are views into the
    // caller's text, which must outlive them.
    for (std::size_t i = 0; i <= token.size(); ++i) {
        if (i == token.size() || token[i] == '_' || token[i] == '/') {
            out.push_back(token.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// The order of the token decides, not the order of the words inside pred: for "p90_p10" a test
// that accepts both returns "p90". Builders add value_or() where a missing word has a default.
template <class Pred>
std::optional<std::string_view> first_part(const std::vector<std::string_view>& parts, Pred pred) {
    for (std::string_view p : parts) {
        if (pred(p)) return p;
    }
    return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One builder call: the request, its normalised product token and the archives.
struct Build {
    SourceId source;
    // The request and the settings are borrowed, so a Build must not outlive the call that made
    // it. The token is owned, and the views that builders cut from it stay valid as long as the
    // Build does.
    const ModelRunRequest& request;
    std::string token;
    const ArchiveSettings& settings;

    ModelId model() const { return request.model; }
    const std::string& date() const { return request.cycle.date_yyyymmdd; }
    unsigned hour() const { return request.cycle.hour_utc; }
    unsigned fh() const { return request.forecast_hour; }

    std::string at(Archive archive, std::string_view path) const { return settings.base(archive) + std::string(path); }
    // This text travels as a successful result, not as an error. resolve_urls() recognises the
    // prefix and skips the source without recording a failure, so the prefix must stay the same in
    // both places.
    std::string unsupported_source() const { return fmt::format("unsupported://{}/{}", source, request.model); }
    // Reports the normalised token rather than the text the caller typed; build_wrf() makes its
    // own error when it wants the typed text.
    ModelError unsupported_product() const { return ModelError::UnsupportedProduct{request.model, token}; }
    ModelError unsupported_hour(std::string reason) const {
        return ModelError::UnsupportedForecastHour{request.model, request.cycle.hour_utc, request.forecast_hour,
                                                   std::move(reason)};
    }
    // The catalogue's refusal of a run hour the model does not publish: the
    // one rule and text every lane refuses such an hour with.
    std::optional<ModelError> refused_hour() const {
        // An empty optional means the hour is accepted. Builders that call this do so before
        // matching the product, so a request that is wrong in both ways is reported for its hour.
        return run_hour_refusal(request.model, request.cycle.hour_utc, request.forecast_hour);
    }
};

Built build_hrrr(const Build& b) {
    if (b.source != S::Nomads && b.source != S::Aws && b.source != S::Google && b.source != S::Azure) {
        return b.unsupported_source();
    }
    const std::string_view t = b.token;
    // An unlisted product is not refused here: it falls back to the "wrfsfc" file, as does an
    // empty token.
    std::string_view word = "wrfsfc";
    if (one_of(t, {"prs", "pressure"})) word = "wrfprs";
    else if (one_of(t, {"nat", "native"})) word = "wrfnat";
    else if (one_of(t, {"subh", "subhourly"})) word = "wrfsubh";
    const bool alaska = b.model() == M::HrrrAk;
    // For 20240501, hour 6, forecast hour 3 and "prs" this gives
    // "/hrrr.20240501/conus/hrrr.t06z.wrfprsf03.grib2". The Alaska model changes both the
    // directory and the ending, to "alaska" and ".ak.grib2".
    const std::string path = fmt::format("/hrrr.{}/{}/hrrr.t{:02}z.{}f{:02}{}", b.date(), alaska ? "alaska" : "conus",
                                         b.hour(), word, b.fh(), alaska ? ".ak.grib2" : ".grib2");
    switch (b.source) {
        case S::Nomads: return b.at(Archive::Nomads, "/pub/data/nccf/com/hrrr/prod" + path);
        case S::Aws: return b.at(Archive::HrrrObjectStore, path);
        case S::Google: return b.at(Archive::GoogleCloudStorage, "/high-resolution-rapid-refresh" + path);
        // The check at the top let four sources through, so the default case can only be Azure.
        default: return b.at(Archive::HrrrAzure, "/hrrr" + path);
    }
}

Built build_gfs(const Build& b) {
    const std::string_view t = b.token;
    std::string_view kind;
    bool flux = false;
    // Spellings with an underscore are listed because normalize_token() turns '.' into '_': a
    // typed "0.25" arrives as "0_25". The product is matched before the source is looked at, so an
    // unknown word is an error even for a source that has no GFS files.
    if (one_of(t, {"0p25", "0_25", "pgrb2", "hourly", "pgrb2_0p25", "pgrb2_0_25"})) kind = "pgrb2.0p25";
    else if (one_of(t, {"0p50", "0_50", "pgrb2_0p50", "pgrb2_0_50"})) kind = "pgrb2.0p50";
    else if (one_of(t, {"1p00", "1_00", "pgrb2_1p00", "pgrb2_1_00"})) kind = "pgrb2.1p00";
    else if (one_of(t, {"secondary", "secondary_params", "pgrb2b_0p25", "pgrb2b_0_25"})) kind = "pgrb2b.0p25";
    else if (one_of(t, {"sflux", "sfluxgrb", "sfluxgrbf"})) flux = true;
    else return vorlant_base::fail(b.unsupported_product());
    // The flux name joins the hour directly to its stem, as in "gfs.t00z.sfluxgrbf006.grib2",
    // while the gridded files use a separate part and no extension, as in
    // "gfs.t00z.pgrb2.0p25.f006". kind stays empty when flux is set, so it must not be used on
    // that branch.
    const std::string file = flux ? fmt::format("gfs.t{:02}z.sfluxgrbf{:03}.grib2", b.hour(), b.fh())
                                  : fmt::format("gfs.t{:02}z.{}.f{:03}", b.hour(), kind, b.fh());
    const std::string path = fmt::format("/gfs.{}/{:02}/atmos/{}", b.date(), b.hour(), file);
    switch (b.source) {
        case S::Nomads: return b.at(Archive::Nomads, "/pub/data/nccf/com/gfs/prod" + path);
        case S::Aws: return b.at(Archive::GfsObjectStore, path);
        case S::Google: return b.at(Archive::GoogleCloudStorage, "/global-forecast-system" + path);
        case S::Ncei: {
            // The historical archive keeps only the half-degree analysis files.
            const std::string_view d = b.date();
            // Cutting by position relies on build_grib_url() having checked for eight digits.
            // 20240501 at 12 UTC with forecast hour 6 ends in
            // "202405/20240501/gfs_4_20240501_1200_006.grb2".
            const auto y = d.substr(0, 4), m = d.substr(4, 2), day = d.substr(6, 2);
            return b.at(Archive::Ncei,
                        fmt::format("/data/global-forecast-system/access/grid-004-0.5-degree/analysis/{}{}/{}{}{}/"
                                    "gfs_4_{}{}{}_{:02}00_{:03}.grb2",
                                    y, m, y, m, day, y, m, day, b.hour(), b.fh()));
        }
        default: return b.unsupported_source();
    }
}

Built build_gdas(const Build& b) {
    if (auto why = b.refused_hour()) return vorlant_base::fail(*std::move(why));
    const std::string_view t = b.token;
    std::string_view kind;
    if (one_of(t, {"0p25", "0_25", "pgrb2", "pgrb2_0p25", "pgrb2_0_25"})) kind = "pgrb2.0p25";
    else if (one_of(t, {"1p00", "1_00", "pgrb2_1p00", "pgrb2_1_00"})) kind = "pgrb2.1p00";
    else return vorlant_base::fail(b.unsupported_product());
    // The GDAS files sit beside the GFS ones: both sources below use the same NOMADS directory and
    // the same object store as build_gfs(), and just the "gdas" prefix tells them apart.
    const std::string path =
        fmt::format("/gdas.{}/{:02}/atmos/gdas.t{:02}z.{}.f{:03}", b.date(), b.hour(), b.hour(), kind, b.fh());
    switch (b.source) {
        case S::Nomads: return b.at(Archive::Nomads, "/pub/data/nccf/com/gfs/prod" + path);
        case S::Aws: return b.at(Archive::GfsObjectStore, path);
        default: return b.unsupported_source();
    }
}

Built build_gefs(const Build& b) {
    if (auto why = b.refused_hour()) return vorlant_base::fail(*std::move(why));
    const std::string_view t = b.token;
    // These defaults stand when the token names no other set, so an unknown product gives the
    // control member of the 0.5 degree "a" files instead of an error.
    std::string_view dir = "pgrb2ap5", kind = "pgrb2a.0p50", member = "gec00";
    // Sets are found by substring, so they can be combined with a member in one token. The order
    // matters when a token names both sets: the "b" set is tested first and wins.
    if (contains(t, "pgrb2bp5") || contains(t, "pgrb2b") || contains(t, "secondary")) {
        dir = "pgrb2bp5";
        kind = "pgrb2b.0p50";
    } else if (contains(t, "pgrb2sp25") || contains(t, "pgrb2s") || contains(t, "0p25") || contains(t, "0_25")) {
        dir = "pgrb2sp25";
        kind = "pgrb2s.0p25";
        // This set starts from the ensemble mean instead of "gec00"; a member named in the token
        // still replaces it below.
        member = "geavg";
    }
    const auto parts = split_parts(t);
    if (auto m = first_part(parts, [](std::string_view p) {
            // The length test comes first so that p[3] and p[4] are in range. "pgrb2sp25_gep07"
            // therefore keeps the quarter-degree set chosen above and takes "gep07" as the member,
            // while "gep7" is too short and is passed over.
            return p.size() == 5 && (one_of(p, {"gec00", "geavg", "gespr"}) ||
                                     (p.starts_with("gep") && is_digit(p[3]) && is_digit(p[4])));
        })) {
        member = *m;
    }
    const std::string path = fmt::format("/gefs.{}/{:02}/atmos/{}/{}.t{:02}z.{}.f{:03}", b.date(), b.hour(), dir,
                                         member, b.hour(), kind, b.fh());
    switch (b.source) {
        case S::Nomads: return b.at(Archive::Nomads, "/pub/data/nccf/com/gens/prod" + path);
        case S::Aws: return b.at(Archive::GefsObjectStore, path);
        default: return b.unsupported_source();
    }
}

Built build_aigfs(const Build& b) {
    // Testing the source first means another source yields the unsupported text whatever the
    // product word is, so resolve_urls() skips it quietly instead of keeping a product error.
    if (b.source != S::Nomads) return b.unsupported_source();
    std::string_view word;
    if (one_of(b.token, {"sfc", "surface"})) word = "sfc";
    else if (one_of(b.token, {"pres", "pgrb", "pgrb2", "pressure"})) word = "pres";
    else return vorlant_base::fail(b.unsupported_product());
    return b.at(Archive::Nomads,
                fmt::format("/pub/data/nccf/com/aigfs/prod/aigfs.{}/{:02}/model/atmos/grib2/aigfs.t{:02}z.{}.f{:03}.grib2",
                            b.date(), b.hour(), b.hour(), word, b.fh()));
}

Built build_ensstat(const Build& b) {
    if (b.source != S::Nomads) return b.unsupported_source();
    // Neither the level nor the statistic can fail: a token with no "pres" in it means "sfc", and
    // one with no listed statistic means "avg". "pressure_p90" gives level "pres" and statistic
    // "p90".
    const std::string_view level = contains(b.token, "pres") ? "pres" : "sfc";
    const auto parts = split_parts(b.token);
    const std::string_view stat = first_part(parts, [](std::string_view p) {
                                      return one_of(p, {"avg", "spr", "p10", "p50", "p90"});
                                  }).value_or("avg");
    // The dispatcher sends two models here, so anything other than Aigefs is Hgefs. The name fills
    // the directory, the run folder and the file prefix alike.
    const std::string_view name = b.model() == M::Aigefs ? "aigefs" : "hgefs";
    return b.at(Archive::Nomads,
                fmt::format("/pub/data/nccf/com/{0}/prod/{0}.{1}/{2:02}/ensstat/products/atmos/grib2/"
                            "{0}.t{2:02}z.{3}.{4}.f{5:03}.grib2",
                            name, b.date(), b.hour(), level, stat, b.fh()));
}

Built build_ecmwf(const Build& b) {
    if (b.source != S::Ecmwf) return b.unsupported_source();
    if (auto why = b.refused_hour()) return vorlant_base::fail(*std::move(why));
    std::string_view stream;
    if (one_of(b.token, {"ifs", "oper", "hres", "euro", "ecmwf"})) stream = "oper";
    else if (one_of(b.token, {"ens", "enfo", "ensemble"})) stream = "enfo";
    else if (one_of(b.token, {"wam", "wave"})) stream = "wave";
    else return vorlant_base::fail(b.unsupported_product());
    // The 06/18 UTC runs are the short cut-off streams on the server, and
    // ensemble files carry the type "ef" where single forecasts carry "fc".
    if (b.hour() == 6 || b.hour() == 18) {
        // Ensemble runs keep "enfo" at every hour, which is what lets the type test below still
        // recognise them after this renaming.
        if (stream == "oper") stream = "scda";
        else if (stream == "wave") stream = "scwv";
    }
    const std::string_view type = stream == "enfo" ? "ef" : "fc";
    // The stream appears both as a directory and in the file name, and the step is written without
    // padding. For 20240501, hour 6, "wave" and forecast hour 12 the path ends in
    // "06z/ifs/0p25/scwv/20240501060000-12h-scwv-fc.grib2".
    return b.at(Archive::EcmwfOpenData, fmt::format("/forecasts/{0}/{1:02}z/ifs/0p25/{2}/{0}{1:02}0000-{3}h-{2}-{4}.grib2",
                                                    b.date(), b.hour(), stream, b.fh(), type));
}

Built build_aifs(const Build& b) {
    switch (b.source) {
        case S::Ecmwf: break;
        case S::AifsInference: return fmt::format("aifs-inference://aifs/{}T{:02}Z/lead{:03}.nc", b.date(), b.hour(), b.fh());
        case S::Earth2Archive: return fmt::format("earth2-archive://aifs/{}T{:02}Z/lead{:03}.nc", b.date(), b.hour(), b.fh());
        default: return b.unsupported_source();
    }
    const unsigned h = b.hour(), f = b.fh();
    bool listed = false;
    // The 00 and 12 UTC runs have steps of 3 hours up to 144 and of 6 hours from 150 to 360, so
    // 147 is refused because 147 % 6 is 3. The 06 and 18 UTC runs stop at 144, and for other run
    // hours listed stays false.
    if (h == 0 || h == 12) listed = (f <= 144 && f % 3 == 0) || (f >= 145 && f <= 360 && f % 6 == 0);
    else if (h == 6 || h == 18) listed = f <= 144 && f % 3 == 0;
    if (!listed) {
        return vorlant_base::fail(b.unsupported_hour(
            "AIFS-Single open data follows the ECMWF open-data step cadence; use aifs-inference for experimental "
            "multi-year AIFS NetCDF runs"));
    }
    std::string_view stream;
    if (one_of(b.token, {"oper", "hres", "aifs", "aifsv2", "aifs_v2", "aifs_single", "aifs_single_v2"})) stream = "oper";
    else if (one_of(b.token, {"wam", "wave"})) stream = "wave";
    else return vorlant_base::fail(b.unsupported_product());
    return b.at(Archive::EcmwfOpenData,
                fmt::format("/forecasts/{0}/{1:02}z/aifs-single/0p25/{2}/{0}{1:02}0000-{3}h-{2}-fc.grib2", b.date(),
                            b.hour(), stream, b.fh()));
}

Built build_rap(const Build& b) {
    if (auto why = b.refused_hour()) return vorlant_base::fail(*std::move(why));
    const std::string_view t = b.token;
    std::string_view word;
    // "prs" and "pressure" select the "awp130pgrb" files; the "wrfprs" files are reached just by
    // their own two spellings below.
    if (one_of(t, {"prs", "pgrb", "conus", "pressure", "awp130pgrb"})) word = "awp130pgrb";
    else if (one_of(t, {"bgrb", "secondary", "awp130bgrb"})) word = "awp130bgrb";
    else if (one_of(t, {"na32", "awip32", "north_america_32km"})) word = "awip32";
    else if (one_of(t, {"sfc", "surface", "wrfsfc"})) word = "wrfsfc";
    else if (one_of(t, {"wrfprs", "wrf_prs"})) word = "wrfprs";
    else if (one_of(t, {"nat", "native", "wrfnat"})) word = "wrfnat";
    else return vorlant_base::fail(b.unsupported_product());
    // The word and the hour marker are joined without a dot, so hour 9 with forecast hour 5 gives
    // "rap.t09z.awp130pgrbf05.grib2".
    const std::string path = fmt::format("/rap.{}/rap.t{:02}z.{}f{:02}.grib2", b.date(), b.hour(), word, b.fh());
    switch (b.source) {
        case S::Nomads: return b.at(Archive::Nomads, "/pub/data/nccf/com/rap/prod" + path);
        case S::Aws: return b.at(Archive::RapObjectStore, path);
        default: return b.unsupported_source();
    }
}

Built build_nam(const Build& b) {
    const std::string_view t = b.token;
    std::string file;
    const unsigned h = b.hour(), f = b.fh();
    // The "awip" names carry the forecast hour directly after the grid, with no "f", so "awip12"
    // at hour 6 reads "awip1206". The nest files below use "hiresf06" instead. The whole token has
    // to match a listed word; there is no default product.
    if (one_of(t, {"3d", "prs", "awip3d", "pressure"})) file = fmt::format("nam.t{:02}z.awip3d{:02}.tm00.grib2", h, f);
    else if (one_of(t, {"na32", "awip32", "north_america", "north_america_32km"}))
        file = fmt::format("nam.t{:02}z.awip32{:02}.tm00.grib2", h, f);
    else if (one_of(t, {"conus", "awip12", "conus12", "conus_12km"}))
        file = fmt::format("nam.t{:02}z.awip12{:02}.tm00.grib2", h, f);
    else if (one_of(t, {"conusnest", "nest_conus", "namnest_conus"}))
        file = fmt::format("nam.t{:02}z.conusnest.hiresf{:02}.tm00.grib2", h, f);
    else if (one_of(t, {"aknest", "alaskanest", "nest_alaska"}))
        file = fmt::format("nam.t{:02}z.alaskanest.hiresf{:02}.tm00.grib2", h, f);
    else if (one_of(t, {"hinest", "hawaiinest", "nest_hawaii"}))
        file = fmt::format("nam.t{:02}z.hawaiinest.hiresf{:02}.tm00.grib2", h, f);
    else if (one_of(t, {"prnest", "priconest", "nest_pr"}))
        file = fmt::format("nam.t{:02}z.priconest.hiresf{:02}.tm00.grib2", h, f);
    else return vorlant_base::fail(b.unsupported_product());
    switch (b.source) {
        case S::Nomads: return b.at(Archive::Nomads, fmt::format("/pub/data/nccf/com/nam/prod/nam.{}/{}", b.date(), file));
        case S::Aws: return b.at(Archive::NamObjectStore, fmt::format("/nam.{}/{}", b.date(), file));
        default: return b.unsupported_source();
    }
}

// Replaces every "__" by "_", left to right without overlap.
std::string collapse_double_underscores(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out.push_back(text[i]);
        // Skipping the second underscore of a pair means it cannot start another pair: "a__b"
        // becomes "a_b", but "a___b" becomes "a__b".
        if (text[i] == '_' && i + 1 < text.size() && text[i + 1] == '_') ++i;
    }
    return out;
}

Built build_hiresw(const Build& b) {
    if (b.source != S::Nomads) return b.unsupported_source();
    const std::string_view t = b.token;
    // normalize_token() leaves '/' alone, so a token may read "core/domain". Without a slash
    // find() returns npos and substr() takes the whole token as the core.
    std::string core = collapse_double_underscores(t.substr(0, t.find('/')));
    bool member = false;
    if (one_of(core, {"arw", "arw_2p5km", "arw_2_5km"})) core = "arw_2p5km";
    else if (one_of(core, {"fv3", "fv3_2p5km", "fv3_2_5km"})) core = "fv3_2p5km";
    else if (one_of(core, {"mem2arw", "arwmem2", "arw_mem2", "arwmem2_2p5km", "arw_mem2_2p5km"})) {
        // The second-member spellings change two parts of the name: the core becomes "arw_5km",
        // and the flag makes the domain step below switch to the "mem2" names.
        core = "arw_5km";
        member = true;
    }
    // Any other core names a file as typed, so it must be a plain path word.
    if (!is_safe_path_word(core)) return vorlant_base::fail(b.unsupported_product());
    const auto parts = split_parts(t);
    // The whole token is searched, core included, and the result can only be one of these listed
    // words or "conus", so the domain needs no path check of its own.
    std::string_view domain = first_part(parts, [](std::string_view p) {
                                  return one_of(p, {"ak", "hi", "pr", "guam", "conus", "akmem2", "alaska", "himem2",
                                                    "hawaii", "prmem2", "conusmem2"});
                              }).value_or("conus");
    if (member) {
        if (domain == "ak") domain = "akmem2";
        else if (domain == "hi") domain = "himem2";
        else if (domain == "pr") domain = "prmem2";
        else if (domain == "conus") domain = "conusmem2";
    }
    if (domain == "alaska") domain = "ak";
    else if (domain == "hawaii") domain = "hi";
    // "mem2arw/hi" at hour 0 with forecast hour 6 gives core "arw_5km" and domain "himem2", hence
    // "hiresw.t00z.arw_5km.f06.himem2.grib2".
    return b.at(Archive::Nomads, fmt::format("/pub/data/nccf/com/hiresw/prod/hiresw.{}/hiresw.t{:02}z.{}.f{:02}.{}.grib2",
                                             b.date(), b.hour(), core, b.fh(), domain));
}

Built build_href(const Build& b) {
    if (b.source != S::Nomads) return b.unsupported_source();
    if (auto why = b.refused_hour()) return vorlant_base::fail(*std::move(why));
    const auto parts = split_parts(b.token);
    // Parts must match in full, and a token without a listed statistic falls back to "sprd" rather
    // than failing. Text the caller typed reaches the path only as one of these words.
    const std::string_view stat = first_part(parts, [](std::string_view p) {
                                      return one_of(p, {"avrg", "ffri", "lpmm", "mean", "pmmn", "prob", "sprd", "eas"});
                                  }).value_or("sprd");
    return b.at(Archive::Nomads, fmt::format("/pub/data/nccf/com/href/prod/href.{}/ensprod/href.t{:02}z.conus.{}.f{:02}.grib2",
                                             b.date(), b.hour(), stat, b.fh()));
}

Built build_sref(const Build& b) {
    if (b.source != S::Nomads) return b.unsupported_source();
    const std::string_view t = b.token;
    const auto parts = split_parts(t);
    const auto is_grid = [](std::string_view p) { return p.size() >= 4 && p.starts_with("pgrb"); };
    // Statistics files and single-member files have different directories and names, so this
    // choice comes first. "mean" or "spread" anywhere in the token is enough; percentiles such as
    // "p90" need the "ensprod" start, since otherwise they would be read as a member.
    const bool ensemble = (t.size() >= 7 && t.starts_with("ensprod")) || contains(t, "mean") || contains(t, "spread");
    if (ensemble) {
        const std::string_view grid = first_part(parts, is_grid).value_or("pgrb212");
        const std::string_view stat = first_part(parts, [](std::string_view p) {
                                          return one_of(p, {"max", "min", "p10", "p25", "p50", "p75", "p90", "spread",
                                                            "mean", "prob"});
                                      }).value_or("mean");
        const std::string_view cadence = contains(t, "1hrly") ? "1hrly" : "3hrly";
        // The grid is the one part taken as typed, because is_grid checks just its beginning. The
        // statistic and the cadence come from fixed words.
        if (!is_safe_path_word(grid)) return vorlant_base::fail(b.unsupported_product());
        // The name has no forecast hour in it: "ensprod_pgrb132_p90_1hrly" at hour 9 gives
        // "sref.t09z.pgrb132.p90_1hrly.grib2" for any forecast hour.
        return b.at(Archive::Nomads, fmt::format("/pub/data/nccf/com/sref/prod/sref.{}/{:02}/ensprod/sref.t{:02}z.{}.{}_{}.grib2",
                                                 b.date(), b.hour(), b.hour(), grid, stat, cadence));
    }
    const std::string_view core = first_part(parts, [](std::string_view p) { return one_of(p, {"arw", "nmb"}); })
                                      .value_or("arw");
    // The member is the first part that looks like one; the core words and the
    // grid part are not members although "nmb" and "pgrb…" begin like one.
    const std::string_view member = first_part(parts, [&](std::string_view p) {
                                        // The empty test must stay first, because front() may not
                                        // be called on an empty view and split_parts() does return
                                        // empty parts.
                                        if (p.empty() || one_of(p, {"arw", "nmb"}) || is_grid(p)) return false;
                                        return p == "ctl" || p.front() == 'p' || p.front() == 'n';
                                    }).value_or("ctl");
    const std::string_view grid = first_part(parts, is_grid).value_or("pgrb132");
    // Both words reach the path as typed after a test of their beginning, so the remaining
    // characters are checked here.
    if (!is_safe_path_word(member) || !is_safe_path_word(grid)) return vorlant_base::fail(b.unsupported_product());
    // "nmb_pgrb212_p1" at hour 9 with forecast hour 6 gives core "nmb", grid "pgrb212" and member
    // "p1", so the file is "sref_nmb.t09z.pgrb212.p1.f06.grib2".
    return b.at(Archive::Nomads, fmt::format("/pub/data/nccf/com/sref/prod/sref.{0}/{1:02}/pgrb/sref_{2}.t{1:02}z.{3}.{4}.f{5:02}.grib2",
                                             b.date(), b.hour(), core, grid, member, b.fh()));
}

Built build_analysis(const Build& b) {
    if (b.source != S::Nomads) return b.unsupported_source();
    std::string_view kind;
    if (one_of(b.token, {"anl", "analysis", "2dvaranl_ndfd"})) kind = "2dvaranl_ndfd";
    else if (one_of(b.token, {"ges", "guess", "2dvarges_ndfd"})) kind = "2dvarges_ndfd";
    else if (one_of(b.token, {"err", "error", "2dvarerr_ndfd"})) kind = "2dvarerr_ndfd";
    else return vorlant_base::fail(b.unsupported_product());
    const std::string_view name = b.model() == M::Rtma ? "rtma" : "urma";
    // These analysis names depend on the cycle alone and the forecast hour is not used. For Rtma
    // at 06 UTC the file is "rtma2p5.t06z.2dvaranl_ndfd.grb2_wexp".
    return b.at(Archive::Nomads, fmt::format("/pub/data/nccf/com/{0}/prod/{0}2p5.{1}/{0}2p5.t{2:02}z.{3}.grb2_wexp", name,
                                             b.date(), b.hour(), kind));
}

Built build_nbm(const Build& b) {
    if (b.source != S::Nomads && b.source != S::Aws) return b.unsupported_source();
    const auto parts = split_parts(b.token);
    // The kind and the region are searched separately over the same parts, each with its own
    // default. "qmd_hawaii" gives kind "qmd" and region "hi", while "hawaii" alone gives "core"
    // and "hi".
    const std::string_view kind = first_part(parts, [](std::string_view p) {
                                      return one_of(p, {"ak", "co", "hi", "pr", "gu", "oc", "qmd", "core", "global"});
                                  }).value_or("core");
    std::string_view region = first_part(parts, [](std::string_view p) {
                                  return one_of(p, {"ak", "co", "hi", "pr", "gu", "oc", "guam", "conus", "hawaii",
                                                    "global"});
                              }).value_or("co");
    if (region == "guam") region = "gu";
    else if (region == "conus") region = "co";
    else if (region == "hawaii") region = "hi";
    const std::string file = fmt::format("blend.t{:02}z.{}.f{:03}.{}.grib2", b.hour(), kind, b.fh(), region);
    // The kind appears twice, as a directory and inside the file name, so both must come from the
    // same value.
    const std::string path = fmt::format("/blend.{}/{:02}/{}/{}", b.date(), b.hour(), kind, file);
    if (b.source == S::Nomads) return b.at(Archive::Nomads, "/pub/data/nccf/com/blend/prod" + path);
    return b.at(Archive::NbmObjectStore, path);
}

// The RRFS bucket layout shared by rrfs-a, rrfs-public and rrfs-firewx.
Built rrfs_url(const Build& b, std::string_view directory, std::string_view run_prefix, const std::string& file) {
    // The base is fixed to the RRFS bucket, so callers must have refused other sources already.
    // With "rrfs_a" and "rrfs" for 20240501 at 06 UTC the path starts
    // "/rrfs_a/rrfs.20240501/06/rrfs.t06z.", and file supplies the rest. The file prefix stays
    // "rrfs" even when run_prefix differs.
    return b.at(Archive::RrfsObjectStore, fmt::format("/{0}/{1}.{2}/{3:02}/rrfs.t{3:02}z.{4}", directory, run_prefix,
                                                      b.date(), b.hour(), file));
}

Built build_rrfs_a(const Build& b) {
    if (b.source != S::Aws) return b.unsupported_source();
    struct Row {
        Words tokens;
        std::string_view prefix, suffix;
    };
    // Words is an initializer_list, which does not own its elements. Initialising the static rows
    // with nested braces keeps the word arrays alive as long as the table; assigning a temporary
    // list to a row later would leave it dangling.
    static const Row kRows[] = {
        {{"conus", "prs_conus", "prslev_conus"}, "prslev.3km", "conus"},
        {{"na", "prs_na", "prslev_na"}, "prslev.3km", "na"},
        {{"ak", "prs_ak", "prslev_ak"}, "prslev.3km", "ak"},
        {{"hi", "prs_hi", "prslev_hi"}, "prslev.2p5km", "hi"},
        {{"pr", "prs_pr", "prslev_pr"}, "prslev.2p5km", "pr"},
        {{"nat_na", "natlev_na"}, "natlev.3km", "na"},
        {{"subh_hi", "prs_subh_hi", "prslev_subh_hi"}, "prslev.2p5km.subh", "hi"},
        {{"subh_pr", "prs_subh_pr", "prslev_subh_pr"}, "prslev.2p5km.subh", "pr"},
    };
    for (const Row& r : kRows) {
        // The match is against the whole token, so a word missing from the table ends in the
        // product error below. "prs_hi" picks the fifth part of the file name from suffix and its
        // "2p5km" spacing from prefix.
        if (one_of(b.token, r.tokens)) {
            return rrfs_url(b, "rrfs_a", "rrfs", fmt::format("{}.f{:03}.{}.grib2", r.prefix, b.fh(), r.suffix));
        }
    }
    return vorlant_base::fail(b.unsupported_product());
}

Built build_rrfs_public(const Build& b) {
    if (b.source != S::Aws) return b.unsupported_source();
    std::string_view level;
    // The bare word "conus" means the pressure-level file; the surface fields have to be asked for
    // by name, as in "sfc_conus".
    if (one_of(b.token, {"sfc", "surface", "sfc_conus", "2dfld_conus", "surface_conus"})) level = "2dfld";
    else if (one_of(b.token, {"conus", "prs_conus", "prslev_conus"})) level = "prslev";
    else return vorlant_base::fail(b.unsupported_product());
    return rrfs_url(b, "rrfs_public", "rrfs", fmt::format("{}.3km.f{:03}.conus.grib2", level, b.fh()));
}

Built build_firewx(const Build& b) {
    if (b.source != S::Aws) return b.unsupported_source();
    std::string_view level;
    if (one_of(b.token, {"sfc", "surface", "firewx", "firewx_sfc", "firewx_surface", "2dfld_firewx"})) level = "2dfld";
    else if (one_of(b.token, {"pressure", "prs_firewx", "firewx_prs", "prslev_firewx", "firewx_pressure"})) level = "prslev";
    else return vorlant_base::fail(b.unsupported_product());
    // The fire-weather runs share the "rrfs_public" directory and differ by the "firewx" run
    // prefix, giving for example
    // "/rrfs_public/firewx.20240501/06/rrfs.t06z.2dfld.1p5km.f012.firewx_lcc.grib2".
    return rrfs_url(b, "rrfs_public", "firewx", fmt::format("{}.1p5km.f{:03}.firewx_lcc.grib2", level, b.fh()));
}

Built build_refs(const Build& b) {
    if (b.source != S::Aws) return b.unsupported_source();
    std::optional<std::string_view> region;
    // This name contains an underscore, so the split below would break it into "puerto" and "rico"
    // and no part would match. It is looked up in the whole token first, and a region part found
    // later replaces it.
    if (contains(b.token, "puerto_rico")) region = "pr";
    std::optional<std::string_view> stat;
    // Unlike first_part(), this loop lets the last match win: "mean_prob" ends with "prob". Parts
    // that match nothing are ignored.
    for (std::string_view p : split_parts(b.token)) {
        if (one_of(p, {"ak", "hi", "pr", "conus"})) region = p;
        else if (p == "alaska") region = "ak";
        else if (p == "hawaii") region = "hi";
        else if (one_of(p, {"avg", "average", "avrg"})) stat = "avrg";
        else if (one_of(p, {"sprd", "spread"})) stat = "sprd";
        else if (one_of(p, {"prob", "probability"})) stat = "prob";
        else if (one_of(p, {"pmm", "pmmn", "probabilitymatchedmean"})) stat = "pmmn";
        else if (one_of(p, {"mean", "lpmm", "ffri", "eas"})) stat = p;
    }
    // Flash-flood guidance exceedance is produced for the CONUS domain only.
    if (!stat || (*stat == "ffri" && region && *region != "conus")) return vorlant_base::fail(b.unsupported_product());
    return b.at(Archive::RrfsObjectStore, fmt::format("/rrfs_public/refs.{0}/{1:02}/enspost/refs.t{1:02}z.{2}.f{3:02}.{4}.grib2",
                                                      b.date(), b.hour(), *stat, b.fh(), region.value_or("conus")));
}

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month must be 1 to 12, since it indexes the table directly; next_day() checks this
    // before calling. By the rule above 2000 and 2024 are leap years and 1900 is not.
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// The date text one day later, or nothing when the text is not a date the
// arithmetic can step (eight digits, month 1 to 12).
std::optional<std::string> next_day(std::string_view date) {
    // num() subtracts '0' without looking at the character, so this test has to come before any
    // field is read.
    if (date.size() != 8 || !vorlant_base::all_ascii_digits(date)) return std::nullopt;
    const auto num = [&](std::size_t pos, std::size_t len) {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (date[i] - '0');
        return v;
    };
    int year = num(0, 4), month = num(4, 2), day = num(6, 2);
    if (month < 1 || month > 12) return std::nullopt;
    if (day < days_in_month(year, month)) {
        ++day;
    } else {
        // Past the end of a month the day restarts at 1 and the month carries into the year:
        // "20240229" becomes "20240301" and "20231231" becomes "20240101".
        day = 1;
        if (++month > 12) {
            month = 1;
            ++year;
        }
    }
    return fmt::format("{:04}{:02}{:02}", year, month, day);
}

Built build_wrf(const Build& b) {
    if (b.source != S::Gdex) return b.unsupported_source();
    const std::string_view t = b.token;
    // The error carries the product as the caller typed it, not the normalised token.
    const auto refuse = [&] { return vorlant_base::fail(ModelError::UnsupportedProduct{b.model(), b.request.product}); };
    const auto underscore = t.find('_');
    const std::string_view dataset = t.substr(0, underscore);
    // A dataset is 'd' and six digits, such as "d612005". The length test comes before front() and
    // substr(1), which need a non-empty text.
    if (dataset.size() != 7 || dataset.front() != 'd' || !vorlant_base::all_ascii_digits(dataset.substr(1))) return refuse();
    struct History {
        std::string_view directory, prefix;
        bool three_hourly;
    };
    // Left empty, this selects the "wrfout" naming at the end of the function; when set, it gives
    // the directory and prefix of the history and future files.
    std::optional<History> history;
    std::string_view domain = "d01";
    // A bare dataset name is accepted. "d612005" then means its two-dimensional history files, and
    // other datasets mean their "wrfout" files for domain "d01".
    if (underscore == std::string_view::npos) {
        if (dataset == "d612005") history = History{"hist2D", "wrf2d_d01", false};
    } else {
        const std::string_view kind = t.substr(underscore + 1);
        // The token is lower case by now, so the directory spelling with its capital "D" has to be
        // written out here.
        if (kind == "hist2d") history = History{"hist2D", "wrf2d_d01", false};
        else if (kind == "hist3d") history = History{"hist3D", "wrf3d_d01", true};
        else if (kind == "future2d") history = History{"future2D", "wrf2d_d01", false};
        else if (kind == "future3d") history = History{"future3D", "wrf3d_d01", true};
        else if (kind.size() == 3 && kind.front() == 'd' && vorlant_base::all_ascii_digits(kind.substr(1))) domain = kind;
        else return refuse();
    }
    // The files are named by valid time: move the date forward whole days.
    const unsigned valid = b.hour() + b.fh();
    std::string date = b.date();
    const auto rollover_error = [&] {
        return vorlant_base::fail(b.unsupported_hour("wrfout archive timestamp rollover exceeded the supported date arithmetic path"));
    };
    for (unsigned day = 0; day < valid / 24; ++day) {
        auto next = next_day(date);
        if (!next) return rollover_error();
        date = std::move(*next);
    }
    // The loop checks a date only when it steps on from it, so the last result is checked here.
    // Stepping past the end of year 9999 gives "100000101", nine characters, and the cuts by
    // position below would then read the wrong fields.
    if (date.size() != 8) return rollover_error();
    const unsigned valid_hour = valid % 24;
    const std::string_view year = std::string_view(date).substr(0, 4), month = std::string_view(date).substr(4, 2),
                           day = std::string_view(date).substr(6, 2);
    if (history) {
        // The cadence applies to the valid hour, not the forecast hour: run hour 1 with forecast
        // hour 2 is accepted, while run hour 0 with forecast hour 2 is refused.
        if (history->three_hourly && valid_hour % 3 != 0) {
            return vorlant_base::fail(b.unsupported_hour(fmt::format(
                "WRF GDEX product '{}' is published every {} hours; requested valid time {:02}Z is off cadence",
                history->directory, 3, valid_hour)));
        }
        // "d612005_hist3d" valid on 2024-01-01 at 03 gives
        // "/thredds/fileServer/files/g/d612005/hist3D/202401/wrf3d_d01_2024-01-01_03:00:00.nc".
        return b.at(Archive::GdexFileServer,
                    fmt::format("/thredds/fileServer/files/g/{0}/{1}/{2}{3}/{4}_{2}-{3}-{5}_{6:02}:00:00.nc", dataset,
                                history->directory, year, month, history->prefix, day, valid_hour));
    }
    // These files sit directly under the dataset, with no "g" level and no product directory, and
    // the domain takes the place of the history prefix:
    // "202401/wrfout_d02_2024-01-01_03:00:00.nc".
    return b.at(Archive::GdexFileServer, fmt::format("/thredds/fileServer/files/{0}/{1}{2}/wrfout_{3}_{1}-{2}-{4}_{5:02}:00:00.nc",
                                                     dataset, year, month, domain, day, valid_hour));
}

}  // namespace

Result<std::string, ModelError> build_grib_url(SourceId source, const ModelRunRequest& request,
                                               const ArchiveSettings& settings) {
    using vorlant_core::VorlantError;
    const auto& cycle = request.cycle;
    // This must run before any builder, because they put the date straight into paths and some cut
    // it by position. Later code relies on exactly eight digits here and on an hour below 24.
    if (cycle.date_yyyymmdd.size() != 8 || !vorlant_base::all_ascii_digits(cycle.date_yyyymmdd)) {
        return vorlant_base::fail(ModelError(VorlantError::InvalidCycleDate{cycle.date_yyyymmdd}));
    }
    if (cycle.hour_utc >= 24) return vorlant_base::fail(ModelError(VorlantError::InvalidCycleHour{cycle.hour_utc}));
    // The Build borrows request and settings for the length of this call, and the builders return
    // strings of their own, so nothing returned points back into it.
    const Build b{source, request, normalize_token(request.product), settings};
    switch (request.model) {
        case M::Hrrr:
        case M::HrrrAk: return build_hrrr(b);
        case M::Gfs: return build_gfs(b);
        case M::Gdas: return build_gdas(b);
        case M::Gefs: return build_gefs(b);
        case M::Aigfs: return build_aigfs(b);
        case M::Aigefs:
        case M::Hgefs: return build_ensstat(b);
        case M::EcmwfOpenData: return build_ecmwf(b);
        case M::Aifs: return build_aifs(b);
        case M::Rap: return build_rap(b);
        case M::Nam: return build_nam(b);
        case M::Hiresw: return build_hiresw(b);
        case M::Href: return build_href(b);
        case M::Sref: return build_sref(b);
        case M::Rtma:
        case M::Urma: return build_analysis(b);
        case M::Nbm: return build_nbm(b);
        case M::RrfsA: return build_rrfs_a(b);
        case M::RrfsPublic: return build_rrfs_public(b);
        case M::Refs: return build_refs(b);
        case M::RrfsFireWx: return build_firewx(b);
        case M::WrfGdex: return build_wrf(b);
    }
    // A model value without a case above gets the unsupported text, so resolve_urls() treats it
    // like a source that lacks the model.
    return b.unsupported_source();
}

Result<std::string, ModelError> build_grib_url(SourceId source, const ModelRunRequest& request) {
    return build_grib_url(source, request, archive_settings());
}

namespace {

// NCEP's archives put "{file}.idx" beside a file; ECMWF's open-data server
// puts its JSON-lines index at the file's name with ".index" for ".grib2".
std::string inventory_url(SourceId source, std::string_view grib_url) {
    constexpr std::string_view kGrib2 = ".grib2";
    // "x.grib2" from ECMWF becomes "x.index", while from another source it becomes "x.grib2.idx".
    // An ECMWF name with a different ending takes the ".idx" form.
    if (source == S::Ecmwf && grib_url.ends_with(kGrib2)) {
        return std::string(grib_url.substr(0, grib_url.size() - kGrib2.size())) + ".index";
    }
    return std::string(grib_url) + ".idx";
}

}  // namespace

Result<std::vector<ResolvedUrl>, ModelError> resolve_urls(const ModelRunRequest& request,
                                                          const ArchiveSettings& settings) {
    const ModelCatalogEntry& row = catalog_entry(request.model);
    std::vector<ResolvedUrl> urls;
    std::optional<ModelError> first_error;
    for (const ModelSourceEntry& entry : row.sources) {
        auto built = build_grib_url(entry.source, request, settings);
        if (!built) {
            // One failing source does not stop the others. The first error is kept and returned
            // only if no source at all yields a URL.
            if (!first_error) first_error = std::move(built).error();
            continue;
        }
        if (built->starts_with("unsupported://")) continue;
        std::optional<std::string> idx;
        // The index address is derived from the built URL, so this has to happen before that
        // string is moved into the result below.
        if (entry.idx_available) idx = inventory_url(entry.source, *built);
        urls.push_back(ResolvedUrl{entry.source, std::move(*built), std::move(idx)});
    }
    // If every source gave the unsupported text there is no stored error, and the request is
    // reported as an unsupported product with the word as typed. Callers therefore never receive
    // an empty list as success.
    if (urls.empty()) {
        if (first_error) return vorlant_base::fail(std::move(*first_error));
        return vorlant_base::fail(ModelError::UnsupportedProduct{request.model, request.product});
    }
    const auto priority = [&](SourceId s) -> unsigned {
        for (const ModelSourceEntry& entry : row.sources) {
            if (entry.source == s) return entry.priority;
        }
        // The URLs come from this same catalogue row, so the loop finds their source; this value
        // would sort after smaller priorities.
        return 255;
    };
    // Lower numbers come first, and the stable sort keeps the catalogue order between sources of
    // equal priority.
    std::stable_sort(urls.begin(), urls.end(),
                     [&](const ResolvedUrl& a, const ResolvedUrl& b) { return priority(a.source) < priority(b.source); });
    return urls;
}

Result<std::vector<ResolvedUrl>, ModelError> resolve_urls(const ModelRunRequest& request) {
    return resolve_urls(request, archive_settings());
}

std::vector<std::string> unused_archive_settings(const ModelRunRequest& request, std::span<const SourceId> sources,
                                                 const vorlant_base::Environment& env) {
    // Which archive each source's URL comes from: built with a base of its
    // own for every archive, so that the URL's start names it.
    ArchiveSettings marked;
    for (std::size_t i = 0; i < kArchiveCount; ++i) marked.bases[i] = fmt::format("http://archive{}.invalid", i);
    std::array<bool, kArchiveCount> used{};
    std::vector<std::string_view> asked;
    for (const SourceId source : sources) {
        // Each source is named once, in the order first given, and is added before the build so
        // that a source whose build fails still appears in the note.
        if (std::find(asked.begin(), asked.end(), source.slug()) == asked.end()) asked.push_back(source.slug());
        const auto url = build_grib_url(source, request, marked);
        if (!url) continue;
        for (std::size_t i = 0; i < kArchiveCount; ++i) {
            // Builder paths begin with "/", so the base plus a slash is exactly how a URL from
            // that archive starts. The unsupported text and the inference schemes match no base
            // and mark nothing as used.
            if (url->starts_with(marked.bases[i] + "/")) used[i] = true;
        }
    }
    const std::string asked_text = asked.empty() ? std::string("no source") : fmt::format("{}", fmt::join(asked, ", "));
    std::vector<std::string> notes;
    std::vector<std::string_view> unused;
    for (std::size_t i = 0; i < kArchiveCount; ++i) {
        const std::string_view variable = archive_environment_variable(static_cast<Archive>(i));
        const auto value = env.get(variable);
        if (!value) continue;
        // A malformed value is reported whether or not the request needs that archive, because
        // from_environment() kept the default for it. It is not listed as unused as well.
        if (!is_valid_base_url(*value)) {
            notes.push_back(fmt::format("{} is set to '{}', which is not an http:// or https:// address of a host, and "
                                        "was ignored",
                                        variable, *value));
        } else if (!used[i]) {
            unused.push_back(variable);
        }
    }
    if (unused.size() == 1) {
        // Inserted at the front, so the note on unused variables comes before those on ignored
        // values collected above.
        notes.insert(notes.begin(), fmt::format("{} is set but this request does not use it (it asked {})", unused[0],
                                                asked_text));
    } else if (unused.size() > 1) {
        // At least two names are present here, so the part before "and" is not empty: three names
        // read as "A, B and C are set".
        const auto all_but_last = std::span(unused).first(unused.size() - 1);
        notes.insert(notes.begin(), fmt::format("{} and {} are set but this request does not use them (it asked {})",
                                                fmt::join(all_but_last, ", "), unused.back(), asked_text));
    }
    return notes;
}

}  // namespace vorlant_models
