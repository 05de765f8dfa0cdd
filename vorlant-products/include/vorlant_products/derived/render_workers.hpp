#pragma once
// The size of the render worker pools of the direct and derived map lanes
// and the one error type their workers return.

#include <cstddef>
#include <optional>

#include "vorlant_base/env.hpp"
#include "vorlant_products/common/error.hpp"

namespace vorlant_products::derived {

using common::ProductsError;

// The number of render workers for `jobs` maps: min(jobs, N) with N the value
// of VORLANT_RENDER_THREADS when it is an unsigned decimal (an optional
// leading "+", digits only) above 0, else half the processors when there
// are more than three, else 1. A processor count that cannot be read
// (absent) or is 0 gives 1 whatever the variable says. Never fails.
[[nodiscard]] std::size_t png_render_parallelism(std::size_t jobs, const vorlant_base::Environment& env,
                                                 std::optional<std::size_t> processors);
// The same with this process's environment and the processors it may run
// on (vorlant_base::usable_processor_count).
[[nodiscard]] std::size_t png_render_parallelism(std::size_t jobs);

// The error a render worker hands back: a plain message carrying the
// error's display text.
[[nodiscard]] ProductsError thread_render_error(const ProductsError& error);

}  // namespace vorlant_products::derived
