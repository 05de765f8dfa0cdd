/*
 * Names the models and sources, turns text, indexes and JSON into their ids, and checks cycle
 * dates and hours. Two tables hold one row per id in the order of the enum values; parsing, naming
 * and listing go through them, so a row's position is the id itself. Free text is matched against
 * the accepted spellings, while JSON decoding uses the list of type names taken from the same
 * tables.
 */
#include <array>

#include "vorlant_base/text.hpp"
#include "vorlant_core/ids.hpp"

namespace vorlant_core {

namespace {

// The three kinds of name serve different callers: slug() returns the first, JSON decoding matches
// the second, and from_str searches the third. Accepted spellings must be lower case, because
// parse_name lower-cases its input before comparing. The span does not own its array, so the
// arrays below must live as long as the tables.
struct NameRow {
    std::string_view slug;
    std::string_view type_name;
    std::span<const std::string_view> accepted;
};

// Every accepted spelling is listed: separators are not unified, so an alias
// exists only in the spellings shown.
constexpr std::string_view kHrrr[] = {"hrrr"};
constexpr std::string_view kHrrrAk[] = {"hrrr-ak", "hrrr_ak", "hrrrak", "hrrr-alaska", "hrrr_alaska"};
constexpr std::string_view kGfs[] = {"gfs", "gfs-0p25", "gfs_0p25", "gfs-0.25", "gfs_0.25"};
constexpr std::string_view kGdas[] = {"gdas", "gdas-0p25", "gdas_0p25", "gdas-0.25", "gdas_0.25"};
constexpr std::string_view kGefs[] = {"gefs", "gefs-ens", "gefs_ens", "gefs-ensemble"};
constexpr std::string_view kAigfs[] = {"aigfs", "ai-gfs", "ai_gfs"};
constexpr std::string_view kAigefs[] = {"aigefs", "ai-gefs", "ai_gefs"};
constexpr std::string_view kHgefs[] = {"hgefs", "hybrid-gefs", "hybrid_gefs", "hybrid-ai-gefs", "hybrid_ai_gefs"};
// An alias leads to the id, not to itself: "ifs" or "euro" gives the model whose slug is
// "ecmwf-open-data".
constexpr std::string_view kEcmwf[] = {"ecmwf-open-data", "ecmwf_open_data", "ecmwf", "ifs",
                                       "ecmwf-ifs",       "ecmwf_ifs",       "euro",  "european"};
// "aifs-v2" is accepted but "aifs_v2" is not, since it is not listed.
constexpr std::string_view kAifs[] = {"aifs",        "aifsv2",         "aifs-v2",        "aifs-single",
                                      "aifs_single", "aifs_single_v2", "aifs-single-1.1"};
constexpr std::string_view kRap[] = {"rap"};
constexpr std::string_view kNam[] = {"nam"};
constexpr std::string_view kHiresw[] = {"hiresw", "hires", "hires-window", "hires_window"};
constexpr std::string_view kHref[] = {"href", "hrefconus", "href-conus", "href_conus"};
constexpr std::string_view kSref[] = {"sref"};
constexpr std::string_view kRtma[] = {"rtma", "rtma2p5", "rtma-2p5", "rtma_2p5"};
constexpr std::string_view kUrma[] = {"urma", "urma2p5", "urma-2p5", "urma_2p5"};
constexpr std::string_view kNbm[] = {"nbm", "blend", "national-blend", "national_blend"};
// The bare word "rrfs" is in none of the lists, so it is an unknown model; the caller has to say
// which of the variants is meant.
constexpr std::string_view kRrfsA[] = {"rrfs-a", "rrfs_a", "rrfsa"};
constexpr std::string_view kRrfsPublic[] = {"rrfs-public", "rrfs_public", "rrfspublic", "rrfs-prototype",
                                            "rrfs_prototype"};
constexpr std::string_view kRefs[] = {"refs", "rrfs-ensemble", "rrfs_ensemble"};
constexpr std::string_view kRrfsFireWx[] = {"rrfs-firewx", "rrfs_firewx", "rrfsfirewx", "firewx", "fire-weather"};
// The type name in the table is "WrfGdex" while the slug is "wrf", so neither name can be derived
// from the other.
constexpr std::string_view kWrf[] = {"wrf", "wrf-arw", "wrf_arw", "wrfgdex", "wrf-gdex", "wrf_gdex"};

// Keep the rows in the order of ModelId's values: the position found by parse_name is cast to the
// id, and slug() and type_name() index with it. Each slug also stands in its own accepted list, so
// a slug given to from_str leads back to the same model. Keep that true for a new row.
constexpr NameRow kModels[ModelId::kCount] = {
    {"hrrr", "Hrrr", kHrrr},
    {"hrrr-ak", "HrrrAk", kHrrrAk},
    {"gfs", "Gfs", kGfs},
    {"gdas", "Gdas", kGdas},
    {"gefs", "Gefs", kGefs},
    {"aigfs", "Aigfs", kAigfs},
    {"aigefs", "Aigefs", kAigefs},
    {"hgefs", "Hgefs", kHgefs},
    {"ecmwf-open-data", "EcmwfOpenData", kEcmwf},
    {"aifs", "Aifs", kAifs},
    {"rap", "Rap", kRap},
    {"nam", "Nam", kNam},
    {"hiresw", "Hiresw", kHiresw},
    {"href", "Href", kHref},
    {"sref", "Sref", kSref},
    {"rtma", "Rtma", kRtma},
    {"urma", "Urma", kUrma},
    {"nbm", "Nbm", kNbm},
    {"rrfs-a", "RrfsA", kRrfsA},
    {"rrfs-public", "RrfsPublic", kRrfsPublic},
    {"refs", "Refs", kRefs},
    {"rrfs-firewx", "RrfsFireWx", kRrfsFireWx},
    {"wrf", "WrfGdex", kWrf},
};

constexpr std::string_view kAws[] = {"aws"};
constexpr std::string_view kNomads[] = {"nomads"};
constexpr std::string_view kGoogle[] = {"google"};
constexpr std::string_view kAzure[] = {"azure"};
// "ecmwf" is also an accepted model name. The two do not clash, because models and sources are
// looked up in separate tables.
constexpr std::string_view kEcmwfSource[] = {"ecmwf"};
constexpr std::string_view kNcei[] = {"ncei"};
constexpr std::string_view kGdex[] = {"gdex"};
constexpr std::string_view kAifsInference[] = {"aifs-inference",   "aifs_inference",  "aifsinference",
                                               "aifsv2-inference", "aifsv2_inference", "inferenced-aifs",
                                               "inferenced_aifs"};
constexpr std::string_view kEarth2[] = {"earth2-archive", "earth2_archive", "earth2archive", "earth2"};

// The same rules hold as for kModels: rows in the order of SourceId's values, and each slug among
// its accepted spellings.
constexpr NameRow kSources[SourceId::kCount] = {
    {"aws", "Aws", kAws},
    {"nomads", "Nomads", kNomads},
    {"google", "Google", kGoogle},
    {"azure", "Azure", kAzure},
    {"ecmwf", "Ecmwf", kEcmwfSource},
    {"ncei", "Ncei", kNcei},
    {"gdex", "Gdex", kGdex},
    {"aifs-inference", "AifsInference", kAifsInference},
    {"earth2-archive", "Earth2Archive", kEarth2},
};

// Copies the type names in row order. N is deduced from the table, so the list cannot differ from
// it in length, and a position in the list is also the id's value.
template <std::size_t N>
constexpr std::array<std::string_view, N> type_names_of(const NameRow (&rows)[N]) {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = rows[i].type_name;
    return out;
}

constexpr auto kModelTypeNames = type_names_of(kModels);
constexpr auto kSourceTypeNames = type_names_of(kSources);

// Casts 0 to N - 1 to ids, which needs enum values that run from 0 without gaps.
template <class Id, std::size_t N>
constexpr std::array<Id, N> all_of() {
    std::array<Id, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<typename Id::Value>(i);
    return out;
}

constexpr auto kAllModels = all_of<ModelId, ModelId::kCount>();
constexpr auto kAllSources = all_of<SourceId, SourceId::kCount>();

// Trims and lower-cases `text`, then looks it up among the accepted names of
// the rows; an unknown name gives the error made from the normalised text.
template <class Id, class MakeError, std::size_t N>
Result<Id, VorlantError> parse_name(const NameRow (&rows)[N], std::string_view text, MakeError make_error) {
    // " HRRR_AK " becomes "hrrr_ak" and matches the second model row, which gives index 1.
    std::string name = vorlant_base::ascii_lowercase(vorlant_base::trim_white_space(text));
    for (std::size_t i = 0; i < N; ++i) {
        for (std::string_view accepted : rows[i].accepted) {
            // The first match wins, so a spelling listed in two rows would always lead to the
            // earlier one.
            if (accepted == name) return Id(static_cast<typename Id::Value>(i));
        }
    }
    return vorlant_base::fail(make_error(std::move(name)));
}

}  // namespace

Result<ModelId, VorlantError> ModelId::from_index(std::size_t index) {
    // The error carries text, so the index is written out: index 99 is reported as unknown model
    // '99'.
    if (index >= kCount) return vorlant_base::fail(VorlantError::UnknownModel{std::to_string(index)});
    return ModelId(static_cast<Value>(index));
}

Result<ModelId, VorlantError> ModelId::from_str(std::string_view text) {
    return parse_name<ModelId>(kModels, text, [](std::string n) { return VorlantError::UnknownModel{std::move(n)}; });
}

// Neither lookup checks its bounds; they depend on v_ being a valid row, which from_index and
// from_str ensure.
std::string_view ModelId::slug() const { return kModels[v_].slug; }
std::string_view ModelId::type_name() const { return kModels[v_].type_name; }
std::span<const ModelId> ModelId::all() { return kAllModels; }
// The order is part of the contract: the JSON decoder below turns a position in this list straight
// into a ModelId.
std::span<const std::string_view> ModelId::type_names() { return kModelTypeNames; }

Result<SourceId, VorlantError> SourceId::from_index(std::size_t index) {
    if (index >= kCount) return vorlant_base::fail(VorlantError::UnknownSource{std::to_string(index)});
    return SourceId(static_cast<Value>(index));
}

Result<SourceId, VorlantError> SourceId::from_str(std::string_view text) {
    return parse_name<SourceId>(kSources, text,
                                [](std::string n) { return VorlantError::UnknownSource{std::move(n)}; });
}

std::string_view SourceId::slug() const { return kSources[v_].slug; }
std::string_view SourceId::type_name() const { return kSources[v_].type_name; }
std::span<const SourceId> SourceId::all() { return kAllSources; }
std::span<const std::string_view> SourceId::type_names() { return kSourceTypeNames; }

// Accepts eight digits that form a real calendar day, leap years included. The error gets its own
// copy of the text, because the view may not outlive the call.
Result<void, VorlantError> validate_cycle_date(std::string_view text) {
    const auto bad = [&] { return vorlant_base::fail(VorlantError::InvalidCycleDate{std::string(text)}); };
    // This test has to come first: num reads fixed positions and subtracts '0' without looking at
    // the character.
    if (text.size() != 8 || !vorlant_base::all_ascii_digits(text)) return bad();
    const auto num = [&](std::size_t pos, std::size_t len) {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    const int year = num(0, 4);
    const int month = num(4, 2);
    const int day = num(6, 2);
    if (month < 1 || month > 12) return bad();
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int length = kDays[month - 1];
    // 2024 and 2000 have 29 days in February, 2023 and 1900 have 28: a century year is a leap year
    // when 400 divides it.
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) length = 29;
    if (day < 1 || day > length) return bad();
    return {};
}

// The date is checked before the hour, so when both are wrong the error names the date.
Result<CycleSpec, VorlantError> CycleSpec::make(std::string date_yyyymmdd, std::uint8_t hour_utc) {
    if (date_yyyymmdd.size() != 8 || !vorlant_base::all_ascii_digits(date_yyyymmdd)) {
        return vorlant_base::fail(VorlantError::InvalidCycleDate{std::move(date_yyyymmdd)});
    }
    VORLANT_TRY(validate_cycle_date(date_yyyymmdd));
    // The hour is unsigned, so an upper bound is enough.
    if (hour_utc >= 24) return vorlant_base::fail(VorlantError::InvalidCycleHour{hour_utc});
    // The date is moved last, since the checks above still read it.
    return CycleSpec{std::move(date_yyyymmdd), hour_utc};
}

}  // namespace vorlant_core

namespace vorlant_base::json {

using vorlant_core::CycleSpec;
using vorlant_core::ModelId;
using vorlant_core::SourceId;

// The position found among the type names is the enum value, because that list keeps the order of
// kModels. The names offered are type names such as "HrrrAk", not slugs or aliases.
Result<ModelId, Error> Codec<ModelId>::decode(const Value& v) {
    const std::size_t i = VORLANT_TRY(read_unit_variant(v, "ModelId", ModelId::type_names()));
    return ModelId(static_cast<ModelId::Value>(i));
}

Result<SourceId, Error> Codec<SourceId>::decode(const Value& v) {
    const std::size_t i = VORLANT_TRY(read_unit_variant(v, "SourceId", SourceId::type_names()));
    return SourceId(static_cast<SourceId::Value>(i));
}

namespace {
// The position in this list is the index that decode's callback receives: 0 for the date, 1 for
// the hour. Change both together.
constexpr FieldSpec kCycleFields[] = {{"date_yyyymmdd"}, {"hour_utc"}};
}

Result<CycleSpec, Error> Codec<CycleSpec>::decode(const Value& v) {
    CycleSpec c;
    VORLANT_TRY(read_record(v, "CycleSpec", kCycleFields,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
                                if (i == 0) {
                                    c.date_yyyymmdd = VORLANT_TRY(read<std::string>(f));
                                    if (c.date_yyyymmdd.size() != 8 || !all_ascii_digits(c.date_yyyymmdd)) {
                                        return fail(invalid_value(f, "eight ASCII digits YYYYMMDD"));
                                    }
                                } else {
                                    c.hour_utc = VORLANT_TRY(read<std::uint8_t>(f));
                                    // A uint8_t could hold up to 255, so the limit of 23 needs its
                                    // own test.
                                    if (c.hour_utc >= 24) return fail(invalid_value(f, "a cycle hour 0..23"));
                                }
                                return {};
                            }));
    return c;
}

// The keys must stay the same as in kCycleFields, or decode could not read back what is written
// here.
void Codec<CycleSpec>::encode(Writer& w, const CycleSpec& c) {
    w.begin_object().key("date_yyyymmdd").string(c.date_yyyymmdd).key("hour_utc").u64(c.hour_utc).end_object();
}

}  // namespace vorlant_base::json
