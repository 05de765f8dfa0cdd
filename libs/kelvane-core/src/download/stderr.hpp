#pragma once
// Progress and retry lines go to standard error as one write each, so that
// lines of parallel tasks do not break into each other.

#include <string_view>

namespace kelvane_core::download::detail {

void write_stderr(std::string_view text) noexcept;

}  // namespace kelvane_core::download::detail
