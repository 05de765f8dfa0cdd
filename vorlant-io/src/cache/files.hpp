#pragma once
// Small helpers shared by the cache files.

#include <cstdint>
#include <span>
#include <string_view>

namespace vorlant_io::cache {

[[nodiscard]] std::span<const std::uint8_t> as_bytes_span(std::string_view text);

}  // namespace vorlant_io::cache
