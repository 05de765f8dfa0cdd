/*
 * Undoes the filters of a stored chunk. apply_pipeline walks the filter list from the last entry
 * to the first, skips the masked ones and feeds each stage's output to the next. A stage goes
 * through the caller's FilterRegistry when one is given, otherwise through apply_builtin_filter;
 * the registry starts with the same built-in decoders but lets a caller add or replace them.
 */
#include <new>

#include <fmt/format.h>

#include "../buffer_pool.hpp"
#include "heddle/filters/filters.hpp"

namespace heddle::filters {

using vorlant_base::fail;

namespace {

// An unknown id sets *known to false and returns empty Bytes as a success, so the flag has to be
// tested before the result is used. A decoder's own failure comes back with *known still true.
Result<Bytes> run_builtin(std::uint16_t id, const FilterDescription& d, std::span<const std::uint8_t> input,
                          std::size_t element_size, std::size_t max_output, bool* known) {
    *known = true;
    switch (id) {
        case 1: return deflate::decompress(input, max_output);
        case 2: return shuffle::unshuffle(input, element_size);
        case 3: return fletcher32::verify_and_strip(input);
        case 5: return nbit::decompress(input, d.client_data, max_output);
        case 6: return scaleoffset::decompress(input, d.client_data, max_output);
        case 32004: return lz4::decompress(input, max_output);
        default: *known = false; return Bytes{};
    }
}

Error no_decoder(std::uint16_t id) { return Error(Error::UnsupportedFilter{fmt::format("filter id {}", id)}); }

}  // namespace

FilterRegistry::FilterRegistry() {
    for (const std::uint16_t id : {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{3}, std::uint16_t{5},
                                   std::uint16_t{6}, std::uint16_t{32004}}) {
        // The id is captured by value because the loop variable is gone when the decoder runs. The
        // known flag is dropped here, so an id in this list must also have a case in run_builtin.
        decoders_.emplace(id, [id](const FilterDescription& d, std::span<const std::uint8_t> input,
                                   std::size_t element_size, std::size_t max_output) {
            bool known = false;
            return run_builtin(id, d, input, element_size, max_output, &known);
        });
    }
}

FilterRegistry FilterRegistry::empty() { return FilterRegistry(Empty{}); }

// Assignment through operator[] replaces a decoder already held for the id, built-in ones
// included.
void FilterRegistry::register_decoder(std::uint16_t id, Decoder decoder) { decoders_[id] = std::move(decoder); }

Result<Bytes> FilterRegistry::apply(const FilterDescription& description, std::span<const std::uint8_t> input,
                                    std::size_t element_size, std::size_t max_output) const {
    const auto it = decoders_.find(description.id);
    if (it == decoders_.end()) return fail(no_decoder(description.id));
    return it->second(description, input, element_size, max_output);
}

Result<Bytes> apply_builtin_filter(const FilterDescription& description, std::span<const std::uint8_t> input,
                                   std::size_t element_size, std::size_t max_output) {
    if (description.id == 4) return fail(Error(Error::UnsupportedFilter{"szip"}));
    bool known = false;
    auto out = run_builtin(description.id, description, input, element_size, max_output, &known);
    if (!known) return fail(no_decoder(description.id));
    return out;
}

Result<Bytes> apply_pipeline(std::span<const std::uint8_t> input, std::span<const FilterDescription> filters,
                             std::uint32_t filter_mask, std::size_t element_size, const FilterRegistry* registry,
                             std::size_t nominal_size) {
    try {
        // A set bit means the filter was skipped when the chunk was written: mask 0b10 leaves out
        // filter 1. The modulo keeps the shift inside the 32-bit mask.
        auto active = [&](std::size_t i) { return ((filter_mask >> (i % 32)) & 1u) == 0; };
        std::size_t first_active = filters.size();
        for (std::size_t i = 0; i < filters.size(); ++i) {
            if (active(i)) {
                first_active = i;
                break;
            }
        }
        if (first_active == filters.size()) return Bytes(input.begin(), input.end());
        auto run = [&](std::size_t i, std::span<const std::uint8_t> in) {
            // The last filter undone yields the chunk itself; the ones before
            // it may carry a filter's own header.
            const std::size_t limit = i == first_active ? nominal_size : intermediate_limit(nominal_size);
            return registry != nullptr ? registry->apply(filters[i], in, element_size, limit)
                                       : apply_builtin_filter(filters[i], in, element_size, limit);
        };
        Bytes current;
        bool have = false;
        // Testing i before the decrement lets the unsigned index reach 0 without wrapping.
        for (std::size_t i = filters.size(); i-- > 0;) {
            if (!active(i)) continue;
            // From the second stage on, the input is a view of current, so current may be recycled
            // or overwritten only after run has returned.
            auto next = run(i, have ? std::span<const std::uint8_t>(current) : input);
            if (!next) return fail(std::move(next).error());
            // The stage just undone is a chunk-sized buffer the next
            // decode can use.
            if (have) heddle::detail::recycle_buffer(std::move(current));
            current = std::move(*next);
            have = true;
        }
        return current;
    } catch (const std::bad_alloc&) {
        // Running out of memory in a stage becomes an ordinary error result instead of an
        // exception.
        return fail(Error::io(std::make_error_code(std::errc::not_enough_memory)));
    }
}

}  // namespace heddle::filters
