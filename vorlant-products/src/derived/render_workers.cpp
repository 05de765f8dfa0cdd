// Render worker count and the render workers' error.

#include "vorlant_products/derived/render_workers.hpp"

#include "vorlant_base/processors.hpp"
#include "vorlant_products/common/settings.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

namespace vorlant_products::derived {

namespace {

// An optional "+" and decimal digits only, without overflow; no blanks and
// no "-" (the shared settings parser).
std::optional<std::size_t> parse_unsigned(std::string_view text) {
    // Text that the shared parser refuses and a number too large for std::size_t both come back as
    // nullopt, so the caller handles them alike.
    const auto value = common::parse_unsigned_setting(text);
    if (!value || *value > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    return static_cast<std::size_t>(*value);
}

}  // namespace

// The answer is the smaller of the job count and the worker count. With 8 processors and no
// setting, 10 jobs get 4 workers and 2 jobs get 2; 0 jobs give 0.
std::size_t png_render_parallelism(std::size_t jobs, const vorlant_base::Environment& env,
                                   std::optional<std::size_t> processors) {
    // An unknown or zero processor count returns before the environment is read, so the setting
    // has no effect here.
    if (!processors || *processors == 0) return std::min<std::size_t>(jobs, 1);
    std::optional<std::size_t> configured;
    if (const auto text = env.get("VORLANT_RENDER_THREADS")) configured = parse_unsigned(*text);
    std::size_t workers = 0;
    // A setting of 0 or an unreadable one falls through to the default.
    if (configured && *configured > 0) {
        workers = *configured;
    } else {
        // Integer halving: 3 processors give 1 worker, 4 give 2, 9 give 4.
        workers = *processors > 3 ? *processors / 2 : 1;
    }
    return std::min(jobs, workers);
}

std::size_t png_render_parallelism(std::size_t jobs) {
    return png_render_parallelism(jobs, vorlant_base::Environment::process(), vorlant_base::usable_processor_count());
}

// The new error is built from the text alone; whatever else the original carried is dropped.
ProductsError thread_render_error(const ProductsError& error) { return ProductsError::message(error.message()); }

}  // namespace vorlant_products::derived
