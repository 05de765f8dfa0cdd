#pragma once
// An NCEP inventory in wgrib2's words beside the messages its lines stand
// for, so that a test can ask both which lines a set of patterns fetches and
// which the chooser may read.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelvane_core/download/idx.hpp"
#include "vorlant_io/message_choice.hpp"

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
    std::vector<kelvane_core::download::idx::IdxEntry> entries;  // one per line, numbered from 1
    std::vector<tarnwell::grib2::parser::Grib2Message> messages;  // one per line
};

inline Inventory inventory_of(std::span<const Line> lines) {
    Inventory out;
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

}  // namespace inventory_test
