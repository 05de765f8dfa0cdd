// libFuzzer target: any text as an inventory (NCEP's short `.idx` and
// ECMWF's JSON-lines `.index`), then the field search and byte ranges a fetch
// takes from it. Built by scripts/fuzz with clang, AddressSanitizer and
// UndefinedBehaviorSanitizer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "allocation_bound.hpp"
#include "kelvane_core/download/idx.hpp"

namespace idx = kelvane_core::download::idx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An inventory's entries are smaller than ten times the text they come
    // from, and every list is built once.
    const vorlant_fuzz::AllocationBound bound(64 * size + (64 << 10), size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n' ? 1 : 0;

    for (const auto& entries : {idx::parse_idx(text), idx::parse_json_index(text), idx::parse_inventory(text)}) {
        if (entries.size() > lines) std::abort();  // one entry a line at most
        // The patterns a fetch uses, and the input's own last line as one.
        const std::string_view last = text.substr(text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1);
        for (const std::string_view pattern : {std::string_view("TMP:2 m above ground"), std::string_view("UGRD"),
                                               std::string_view("APCP:surface"), std::string_view(":"), last}) {
            const auto chosen = idx::find_entries(entries, pattern);
            const auto ranges = idx::byte_ranges(entries, chosen);
            if (ranges.size() != chosen.size()) std::abort();
        }
    }
    return 0;
}
