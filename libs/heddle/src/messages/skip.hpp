#pragma once
// The rule every message parser ends with: bytes beyond the fields it knows
// are skipped up to the declared message size.

#include "heddle/io.hpp"

namespace heddle::messages {

[[nodiscard]] inline Result<void> skip_to_end(io::Cursor& c, std::size_t start, std::uint64_t size) {
    const std::size_t used = c.pos - start;
    if (used < size) return c.skip(size - used);
    return {};
}

}  // namespace heddle::messages
