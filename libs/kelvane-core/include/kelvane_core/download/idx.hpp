#pragma once
// Inventories: the text an archive publishes next to a GRIB2 file, one line
// per message with its byte offset. NCEP's `.idx` (the short inventory of
// wgrib2) and ECMWF's JSON-lines `.index` (one object per message with its
// MARS keys, offset and length) are read into one kind of entry, named as
// NCEP's inventory names the field, so that one pattern selects a field in
// either. Parsing and matching are pure; malformed lines are dropped, never
// reported.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane_core::download::idx {

// An inclusive byte range; kOpenEnd as the end means "to the end of the file".
inline constexpr std::uint64_t kOpenEnd = std::numeric_limits<std::uint64_t>::max();
using ByteRange = std::pair<std::uint64_t, std::uint64_t>;

struct IdxEntry {
    std::uint32_t message_number = 0;  // 7 for the sub-messages 7.1 and 7.2
    std::uint64_t byte_offset = 0;
    std::string date;      // without "d="
    std::string variable;  // e.g. TMP
    std::string level;     // e.g. 2 m above ground
    std::string forecast;  // e.g. 6 hour fcst, trailing ":" removed
    std::optional<std::string> statistic;     // acc, avg, max or min
    std::optional<std::uint32_t> ensemble_member;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> hour_range;
    // The message's length when the inventory states it (ECMWF's does); the
    // short inventory leaves it to the next message's offset.
    std::optional<std::uint64_t> byte_length;

    friend bool operator==(const IdxEntry&, const IdxEntry&) = default;
};

// The entries of an inventory text in line order.
[[nodiscard]] std::vector<IdxEntry> parse_idx(std::string_view text);

// The entries of ECMWF's JSON-lines index in line order: each object's
// `_offset` and `_length`, `date` and `time` (as "d=YYYYMMDDHH" gives them),
// `step` ("{} hour fcst"), and its `param`, `levtype` and `levelist` as
// NCEP's inventory names the field ("2t" at "sfc": TMP at "2 m above
// ground"; "t" at "pl" 500: TMP at "500 mb"; "tp": APCP at "surface" ...); a
// parameter NCEP has no name for keeps ECMWF's. A line that is not an object
// with a whole `_offset` and a positive `_length` is left out.
[[nodiscard]] std::vector<IdxEntry> parse_json_index(std::string_view text);

// Either kind of inventory: JSON lines when the text's first character that
// is not white space is "{", the short inventory otherwise.
[[nodiscard]] std::vector<IdxEntry> parse_inventory(std::string_view text);

// The entries matching a pattern "VAR" or "VAR:level text": the variable
// compares exactly, the level part is searched for inside the entry's level.
[[nodiscard]] std::vector<const IdxEntry*> find_entries(const std::vector<IdxEntry>& entries,
                                                        std::string_view pattern);

// One range per chosen entry, in the order given: from its offset over its
// stated length, else to one byte before the first strictly larger offset of
// the inventory, or kOpenEnd.
[[nodiscard]] std::vector<ByteRange> byte_ranges(const std::vector<IdxEntry>& entries,
                                                 const std::vector<const IdxEntry*>& chosen);

}  // namespace kelvane_core::download::idx
