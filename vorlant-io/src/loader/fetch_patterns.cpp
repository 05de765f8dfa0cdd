// The inventory patterns of a set of wants: the chooser's candidates and
// level rules in the words of NCEP's short inventory, so that what a lane
// fetches is what the loader will read, never a list kept beside it.

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "vorlant_base/float_text.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_models/fetch_plan.hpp"

namespace vorlant_io {

namespace {

// NCEP's abbreviations (wgrib2's names) of the parameters the chooser reads;
// ECMWF's local numbers by the name its index is read under (idx.hpp: "tp"
// is APCP). A parameter may be listed under two names: WMO's column water
// vapour is TCIWV in NCEP's inventories and PWAT in ECMWF's.
struct NameRow {
    ParameterCode code;
    std::initializer_list<std::string_view> names;
};
const NameRow kNames[] = {
    {{0, 0, 0}, {"TMP"}},
    {{0, 0, 6}, {"DPT"}},
    {{0, 1, 0}, {"SPFH"}},
    {{0, 1, 1}, {"RH"}},
    {{0, 1, 3}, {"PWAT"}},
    {{0, 1, 8}, {"APCP"}},
    {{0, 1, 22}, {"CLWMR"}},
    {{0, 1, 23}, {"ICMR"}},
    {{0, 1, 24}, {"RWMR"}},
    {{0, 1, 25}, {"SNMR"}},
    {{0, 1, 32}, {"GRLE"}},
    {{0, 1, 33}, {"CRAIN"}},
    {{0, 1, 34}, {"CFRZR"}},
    {{0, 1, 35}, {"CICEP"}},
    {{0, 1, 36}, {"CSNOW"}},
    {{0, 1, 64}, {"TCIWV", "PWAT"}},
    {{0, 1, 74}, {"GRLE"}},
    {{0, 1, 82}, {"CIMIXR"}},
    {{0, 1, 192, kNcep}, {"CRAIN"}},
    {{0, 1, 193, kNcep}, {"CFRZR"}},
    {{0, 1, 194, kNcep}, {"CICEP"}},
    {{0, 1, 195, kNcep}, {"CSNOW"}},
    {{0, 1, 193, kEcmwf}, {"APCP"}},
    {{0, 2, 0}, {"WDIR"}},
    {{0, 2, 1}, {"WIND"}},
    {{0, 2, 2}, {"UGRD"}},
    {{0, 2, 3}, {"VGRD"}},
    {{0, 2, 8}, {"VVEL"}},
    {{0, 2, 10}, {"ABSV"}},
    {{0, 2, 22}, {"GUST"}},
    {{0, 3, 0}, {"PRES"}},
    {{0, 3, 1}, {"PRMSL"}},
    {{0, 3, 4}, {"GP"}},
    {{0, 3, 5}, {"HGT"}},
    {{0, 3, 18}, {"HPBL"}},
    {{0, 3, 192, kNcep}, {"MSLET"}},
    {{0, 3, 196, kNcep}, {"HPBL"}},
    {{0, 3, 198, kNcep}, {"MSLMA"}},
    {{0, 6, 1}, {"TCDC"}},
    {{0, 6, 3}, {"LCDC"}},
    {{0, 6, 4}, {"MCDC"}},
    {{0, 6, 5}, {"HCDC"}},
    {{0, 7, 6}, {"CAPE"}},
    {{0, 7, 7}, {"CIN"}},
    {{0, 7, 10}, {"LFTX"}},
    {{0, 7, 192, kNcep}, {"LFTX"}},
    {{0, 7, 15}, {"UPHL"}},
    {{0, 7, 199, kNcep}, {"MXUPHL"}},
    {{0, 16, 4}, {"REFD"}},
    {{0, 16, 5}, {"REFC"}},
    {{0, 16, 195, kNcep}, {"REFD"}},
    {{0, 16, 196, kNcep}, {"REFC"}},
    {{0, 19, 0}, {"VIS"}},
    {{0, 20, 0}, {"MASSDEN"}},
    {{0, 20, 1}, {"COLMD"}},
    {{2, 0, 0}, {"LAND"}},
    {{3, 192, 7, kNcep}, {"SBT113"}},
};

std::span<const std::string_view> names_of(const ParameterCode& code) {
    for (const NameRow& row : kNames) {
        if (row.code.discipline == code.discipline && row.code.category == code.category &&
            row.code.number == code.number && row.code.centre == code.centre) {
            return {row.names.begin(), row.names.size()};
        }
    }
    return {};
}

// The words of a fixed surface type's levels, where the type alone is asked.
std::optional<std::string> type_words(std::uint8_t type) {
    switch (type) {
        case 1: return "surface";
        case 2: return "cloud base";
        case 5: return "level of adiabatic condensation from sfc";
        case 8: return "top of atmosphere";
        case 10:
        case 200: return "entire atmosphere";
        case 100: return " mb";  // "500 mb"
        case 101: return "mean sea level";
        case 103: return " m above ground";
        case 105: return " hybrid level";
        case 108: return " mb above ground";
        case 214: return "low cloud layer";
        case 224: return "middle cloud layer";
        case 234: return "high cloud layer";
        default: return std::nullopt;
    }
}

// The level words an inventory gives the messages that pass a level rule; a
// pattern's level is found inside an entry's level. A height above ground
// is matched on the first surface: a single level ("10 m above ground") or
// the top of a layer ("5000-2000 m above ground"), for heights of a
// kilometre or more: the layers above ground are that deep, and a shorter
// "2-" would pick out sigma layers ("0.72-0.94 sigma layer"). Nothing for a
// rule no words pick out.
std::vector<std::string> level_words(const LevelRule& rule) {
    const auto number = [](double value) { return vorlant_base::shortest_text(value); };
    switch (rule.kind) {
        case LevelRule::Surface: return {"surface"};
        case LevelRule::MeanSeaLevel: return {"mean sea level"};
        case LevelRule::Isobaric: return {fmt::format("{} mb", rule.parameter)};
        case LevelRule::Hybrid: return {fmt::format("{} hybrid level", rule.parameter)};
        case LevelRule::EntireAtmosphere: return {"entire atmosphere"};
        case LevelRule::NominalTop: return {"top of atmosphere"};
        case LevelRule::HeightAboveGround:
            if (rule.parameter < 1000) return {fmt::format("{} m above ground", rule.parameter)};
            return {fmt::format("{} m above ground", rule.parameter), fmt::format("{}-", rule.parameter)};
        case LevelRule::HeightAboveGroundOrSurface:
            return {"surface", fmt::format("{} m above ground", rule.parameter)};
        case LevelRule::SurfaceType:
            if (auto words = type_words(static_cast<std::uint8_t>(rule.parameter))) return {*std::move(words)};
            return {};
        case LevelRule::TypeAt:
            switch (rule.type) {
                case 1: return {"surface"};
                // A level, or the top of a layer ("500-1000 mb"): the rule
                // reads the first surface alone.
                case 100:
                    return {fmt::format("{} mb", number(rule.value / 100.0)),
                            fmt::format("{}-", number(rule.value / 100.0))};
                case 103: return {fmt::format("{} m above ground", number(rule.value))};
                // A layer above ground given by its pressure depth, in Pa.
                case 108: return {fmt::format("{}-0 mb above ground", number(rule.value / 100.0))};
                default:
                    if (auto words = type_words(rule.type)) return {*std::move(words)};
                    return {};
            }
    }
    return {};
}

void push_unique(std::vector<std::string>& out, std::string pattern) {
    if (std::find(out.begin(), out.end(), pattern) == out.end()) out.push_back(std::move(pattern));
}

void add_patterns(std::vector<std::string>& out, const MessageWant& want) {
    // ECMWF names the CAPE of its most unstable parcel (the departure level,
    // type 17) with a parameter of its own.
    if (want.level.kind == LevelRule::SurfaceType && want.level.parameter == 17) {
        push_unique(out, "mucape");
        return;
    }
    const std::vector<std::string> levels = level_words(want.level);
    for (const ParameterCode& code : want.candidates) {
        for (const std::string_view name : names_of(code)) {
            for (const std::string& level : levels) push_unique(out, fmt::format("{}:{}", name, level));
        }
    }
}

void add_want(std::vector<std::string>& out, const FieldWant& want) {
    if (const vorlant_core::FieldSelector* selector = want.selector()) {
        if (auto message = MessageWant::for_selector(*selector)) add_patterns(out, *message);
        return;
    }
    for (const MessageWant& message : wants_of(std::get<Read>(want.quantity))) add_patterns(out, message);
}

}  // namespace

std::vector<std::string> fetch_patterns(std::span<const FieldWant> wants, vorlant_core::ModelId model) {
    std::vector<std::string> out;
    for (const FieldWant& want : wants) {
        add_want(out, want);
        // The loader reads the other component of a wind to turn it.
        if (want.is_wind_component()) add_want(out, want.partner());
    }
    // A wind the model's files carry as speed and direction is fetched so.
    return vorlant_models::with_wind_speed_direction(std::move(out), model);
}

}  // namespace vorlant_io
