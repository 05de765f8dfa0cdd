// libFuzzer target: any text through the JSON parser; what parses is written
// again (compact and pretty, keys sorted or not) and must parse to the same
// text, and is read as the basic types. Built by scripts/fuzz with clang,
// AddressSanitizer and UndefinedBehaviorSanitizer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "allocation_bound.hpp"
#include "vorlant_base/json.hpp"

namespace json = vorlant_base::json;

namespace {

std::string written(const json::Value& v, json::Style style, bool sort_keys) {
    json::Writer w(style);
    w.value(v, sort_keys);
    return std::move(w).take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A parsed value costs a few hundred bytes of tree for each value of at
    // least two characters of text, and its written forms as much again.
    const vorlant_fuzz::AllocationBound bound(512 * size + (64 << 10), size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(text);
    if (!value) {
        (void)value.error().to_string();
        return 0;
    }
    for (const auto style : {json::Style::Compact, json::Style::Pretty}) {
        for (const bool sort_keys : {false, true}) {
            const std::string once = written(*value, style, sort_keys);
            auto again = json::parse(once);
            if (!again || written(*again, style, sort_keys) != once) std::abort();
        }
    }
    (void)json::describe(*value);
    (void)json::read<std::string>(*value);
    (void)json::read<double>(*value);
    (void)json::read<std::uint64_t>(*value);
    (void)json::read<std::int32_t>(*value);
    (void)json::read<bool>(*value);
    (void)json::read<std::vector<std::string>>(*value);
    (void)json::read<std::optional<std::vector<double>>>(*value);
    return 0;
}
