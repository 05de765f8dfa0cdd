#pragma once
// An NCEP inventory in wgrib2's words beside the messages its lines stand
// for, so that a test can ask both which lines a set of patterns fetches and
// which the chooser may read.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kelvane_core/download/idx.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_io/message_choice.hpp"
#include "vorlant_models/fetch_plan.hpp"

namespace inventory_test {

// A line's words and what its message is: the parameter (a centre's local
// numbers from its table, as ecCodes' concepts name them) and the first fixed
// surface.
struct Line {
    std::string words;
    std::uint8_t discipline, category, number, type;
    double value;
    std::uint16_t centre = vorlant_io::kNcep;  // the file's, whose local tables it uses
};

struct Inventory {
    std::vector<Line> lines;
    std::vector<kelvane_core::download::idx::IdxEntry> entries;  // one per line, numbered from 1
    std::vector<tarnwell::grib2::parser::Grib2Message> messages;  // one per line
};

inline Inventory inventory_of(std::span<const Line> lines) {
    Inventory out;
    out.lines.assign(lines.begin(), lines.end());
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += fmt::format("{}:{}:d=2024050112:{}:6 hour fcst:\n", i + 1, 100 * i, lines[i].words);
        tarnwell::grib2::parser::Grib2Message m;
        m.discipline = lines[i].discipline;
        m.product.parameter_category = lines[i].category;
        m.product.parameter_number = lines[i].number;
        m.product.first_surface_type = lines[i].type;
        m.product.first_surface_value = lines[i].value;
        m.centre = lines[i].centre;
        m.local_tables_version = 1;
        out.messages.push_back(m);
    }
    out.entries = kelvane_core::download::idx::parse_idx(text);
    return out;
}

// The lines of every message the chooser may read for the fields of the
// maps and the point series (each candidate parameter at its level, the
// speed and direction beside the components), with look-alikes: other
// levels and layers, the other freezing rain (NCEP's amount, 0-1-225), the
// other brightness temperature.
inline std::vector<Line> field_lines() {
    constexpr std::uint16_t ecmwf = vorlant_io::kEcmwf;
    std::vector<Line> lines = {
        {"PRES:surface", 0, 3, 0, 1, 0},
        {"HGT:surface", 0, 3, 5, 1, 0},
        {"TMP:surface", 0, 0, 0, 1, 0},
        {"TMP:2 m above ground", 0, 0, 0, 103, 2},
        {"DPT:2 m above ground", 0, 0, 6, 103, 2},
        {"RH:2 m above ground", 0, 1, 1, 103, 2},
        {"SPFH:2 m above ground", 0, 1, 0, 103, 2},
        {"UGRD:10 m above ground", 0, 2, 2, 103, 10},
        {"VGRD:10 m above ground", 0, 2, 3, 103, 10},
        {"WIND:10 m above ground", 0, 2, 1, 103, 10},
        {"WDIR:10 m above ground", 0, 2, 0, 103, 10},
        {"UGRD:80 m above ground", 0, 2, 2, 103, 80},
        {"GUST:surface", 0, 2, 22, 1, 0},
        {"GUST:10 m above ground", 0, 2, 22, 103, 10},
        {"PRES:mean sea level", 0, 3, 0, 101, 0},
        {"PRMSL:mean sea level", 0, 3, 1, 101, 0},
        {"MSLET:mean sea level", 0, 3, 192, 101, 0},
        {"MSLMA:mean sea level", 0, 3, 198, 101, 0},
        {"PWAT:entire atmosphere (considered as a single layer)", 0, 1, 3, 200, 0},
        {"TCIWV:entire atmosphere (considered as a single layer)", 0, 1, 64, 200, 0},
        {"PWAT:30-0 mb above ground", 0, 1, 3, 108, 3000},
        {"TCDC:entire atmosphere", 0, 6, 1, 10, 0},
        {"TCDC:low cloud layer", 0, 6, 1, 214, 0},
        {"TCDC:middle cloud layer", 0, 6, 1, 224, 0},
        {"TCDC:high cloud layer", 0, 6, 1, 234, 0},
        {"TCDC:boundary layer cloud layer", 0, 6, 1, 211, 0},
        {"TCDC:convective cloud layer", 0, 6, 1, 244, 0},
        {"LCDC:low cloud layer", 0, 6, 3, 214, 0},
        {"MCDC:middle cloud layer", 0, 6, 4, 224, 0},
        {"HCDC:high cloud layer", 0, 6, 5, 234, 0},
        {"APCP:surface", 0, 1, 8, 1, 0},
        // ECMWF's total precipitation, as its index names it.
        {"APCP:surface", 0, 1, 193, 1, 0, ecmwf},
        {"VIS:surface", 0, 19, 0, 1, 0},
        {"SBT113:top of atmosphere", 3, 192, 7, 8, 0},
        {"SBT124:top of atmosphere", 3, 192, 8, 8, 0},
        {"REFD:1000 m above ground", 0, 16, 195, 103, 1000},
        {"REFD:1000 m above ground", 0, 16, 4, 103, 1000},
        {"REFD:4000 m above ground", 0, 16, 195, 103, 4000},
        {"REFC:entire atmosphere", 0, 16, 196, 10, 0},
        {"REFC:entire atmosphere", 0, 16, 5, 10, 0},
        {"TCLSW:entire atmosphere (considered as a single layer)", 0, 1, 209, 200, 0},
        {"CRAIN:surface", 0, 1, 192, 1, 0},
        {"CFRZR:surface", 0, 1, 193, 1, 0},
        {"CICEP:surface", 0, 1, 194, 1, 0},
        {"CSNOW:surface", 0, 1, 195, 1, 0},
        {"CRAIN:surface", 0, 1, 33, 1, 0},
        {"CFRZR:surface", 0, 1, 34, 1, 0},
        {"CICEP:surface", 0, 1, 35, 1, 0},
        {"CSNOW:surface", 0, 1, 36, 1, 0},
        {"FRZR:surface", 0, 1, 225, 1, 0},
        {"LAND:surface", 2, 0, 0, 1, 0},
        {"MXUPHL:5000-2000 m above ground", 0, 7, 199, 103, 5000},
        {"MXUPHL:3000-0 m above ground", 0, 7, 199, 103, 3000},
        {"UPHL:5000-2000 m above ground", 0, 7, 15, 103, 5000},
        {"MASSDEN:8 m above ground", 0, 20, 0, 103, 8},
        {"COLMD:entire atmosphere (considered as a single layer)", 0, 20, 1, 200, 0},
    };
    // The isobaric fields at the maps' levels and two others.
    for (const int hpa : {200, 250, 300, 500, 700, 850, 925, 1000}) {
        const struct {
            const char* name;
            std::uint8_t category, number;
        } fields[] = {{"HGT", 3, 5}, {"TMP", 0, 0}, {"RH", 1, 1},  {"SPFH", 1, 0}, {"DPT", 0, 6},
                      {"UGRD", 2, 2}, {"VGRD", 2, 3}, {"WIND", 2, 1}, {"WDIR", 2, 0}, {"ABSV", 2, 10}};
        for (const auto& f : fields) lines.push_back({fmt::format("{}:{} mb", f.name, hpa), 0, f.category, f.number, 100, hpa * 100.0});
    }
    return lines;
}

// The words of the lines a set of patterns fetches. Lines of the same words
// (a parameter of WMO's and of a centre's, as NCEP's and ECMWF's total
// precipitation) are one to a pattern.
inline std::set<std::string> fetched_words(const Inventory& inventory, const std::vector<std::string>& patterns) {
    std::set<std::string> out;
    for (const std::string& p : patterns) {
        for (const auto* e : kelvane_core::download::idx::find_entries(inventory.entries, p)) {
            out.insert(inventory.lines[e->message_number - 1].words);
        }
    }
    return out;
}

// The words of the lines the chooser may read for the selectors (with the
// frame given, a wind's other component; a wind's speed and direction at its
// level on a model whose files carry them so). A candidate parameter of a
// selector that no line stands for is added to `unlisted`.
inline std::set<std::string> read_words(const Inventory& inventory, std::span<const vorlant_core::FieldSelector> selectors,
                                        vorlant_core::ModelId model, vorlant_io::WindFrame frame,
                                        std::set<std::string>& unlisted) {
    const auto& lines = inventory.lines;
    const bool speed_direction =
        vorlant_models::with_wind_speed_direction({"UGRD:10 m above ground"}, model).size() > 1;
    std::set<std::string> out;
    for (const vorlant_core::FieldSelector& s : selectors) {
        const vorlant_io::FieldWant want = vorlant_io::FieldWant::of(s, frame);
        std::vector<vorlant_io::FieldWant> both{want};
        if (want.is_wind_component()) both.push_back(want.partner());
        for (const vorlant_io::FieldWant& w : both) {
            const auto rule = vorlant_io::MessageWant::for_selector(*w.selector());
            if (!rule) {
                unlisted.insert(fmt::format("{} (no rule)", w.selector()->display()));
                continue;
            }
            for (const vorlant_io::ParameterCode& c : rule->candidates) {
                bool listed = false;
                for (std::size_t i = 0; i < lines.size(); ++i) {
                    const auto& m = inventory.messages[i];
                    if (!rule->matches(m) || !c.names(m)) continue;
                    listed = true;
                    out.insert(lines[i].words);
                    if (!want.is_wind_component() || !speed_direction) continue;
                    for (const Line& other : lines) {
                        const bool speed_or_direction =
                            other.discipline == 0 && other.category == 2 && other.number <= 1;
                        if (speed_or_direction && other.type == lines[i].type && other.value == lines[i].value) {
                            out.insert(other.words);
                        }
                    }
                }
                if (!listed) {
                    unlisted.insert(fmt::format("{} {}-{}-{}", w.selector()->display(), c.discipline, c.category, c.number));
                }
            }
        }
    }
    return out;
}

// "" when the patterns fetch exactly the lines the chooser may read for the
// selectors; else what is not fetched and what is fetched and never read.
inline std::string fetch_difference(const Inventory& inventory, const std::vector<std::string>& patterns,
                                    std::span<const vorlant_core::FieldSelector> selectors, vorlant_core::ModelId model,
                                    vorlant_io::WindFrame frame, std::set<std::string>& unlisted) {
    const auto got = fetched_words(inventory, patterns);
    const auto wanted = read_words(inventory, selectors, model, frame, unlisted);
    if (got == wanted) return "";
    std::set<std::string> missing, extra;
    std::ranges::set_difference(wanted, got, std::inserter(missing, missing.end()));
    std::ranges::set_difference(got, wanted, std::inserter(extra, extra.end()));
    return fmt::format("not fetched [{}], fetched unread [{}]", fmt::join(missing, ", "), fmt::join(extra, ", "));
}

}  // namespace inventory_test
