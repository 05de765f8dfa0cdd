// One windowed product from the decoded hours (the compute worker's body),
// the compute pool, and the helpers the product families share.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "products.hpp"
#include "vorlant_base/processors.hpp"
#include "vorlant_products/derived/render_workers.hpp"
#include "worker_pool.hpp"

namespace vorlant_products::windowed {

namespace detail {

namespace {
// One count for the whole process, shared by all pools. It is atomic because pools may start
// workers from several threads at once, and nothing here sets it back, so a reader interested in
// one batch has to compare two readings.
std::atomic<std::uint64_t> g_workers_started{0};
}  // namespace

std::uint64_t windowed_worker_threads_started() noexcept { return g_workers_started.load(); }
void note_windowed_worker_started() noexcept { g_workers_started.fetch_add(1); }

// Levels from start to stop, both included, rounded to three decimals. Step must be above zero,
// since the loop ends only once a level passes stop; a step finer than 0.001 would give repeated
// levels. A start beyond stop gives an empty list.
std::vector<double> rounded_levels(double start, double stop, double step) {
    std::vector<double> out;
    for (std::size_t i = 0;; ++i) {
        // Multiplied out from start each time, so that rounding errors do not add up from level to
        // level.
        const double v = start + static_cast<double>(i) * step;
        // The small allowance keeps the last level when floating point lands just above stop: from
        // 0 to 0.3 by 0.1, the fourth value is slightly more than 0.3, is still taken, and is then
        // rounded to 0.3.
        if (v > stop + 1e-9 * step) break;
        // std::round takes halves away from zero.
        out.push_back(std::round(v * 1000.0) / 1000.0);
    }
    return out;
}

// Both ends are included, and first > last gives an empty list. The hours must fit 16 bits, as
// each is narrowed on the way out.
std::vector<std::uint16_t> hour_range(std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint16_t> out;
    for (std::uint32_t h = first; h <= last; ++h) out.push_back(static_cast<std::uint16_t>(h));
    return out;
}

// The computation with a given worker count.
Result<ComputedWindowedProducts, ProductsError> compute_with_workers(std::span<const HrrrWindowedProduct> products,
                                                                     std::uint16_t forecast_hour,
                                                                     const vorlant_core::LatLonGrid& grid,
                                                                     const WindowedDecodes& decodes,
                                                                     std::size_t workers) {
    // Only a failure of the pool itself returns early here. A product that cannot be computed is
    // carried as an error inside its outcome, so it does not stop the others.
    auto outcomes = VORLANT_TRY(run_windowed_pool<WindowedComputeOutcome>(
        products.size(), workers, [&](std::size_t i) -> Result<WindowedComputeOutcome, ProductsError> {
            return WindowedComputeOutcome{i, products[i],
                                          compute_windowed_product(products[i], forecast_hour, grid, decodes)};
        }));
    // Puts the outcomes back in the order of the request, whatever order the workers finished in,
    // so the result does not depend on the worker count.
    std::stable_sort(outcomes.begin(), outcomes.end(), [](const WindowedComputeOutcome& a,
                                                          const WindowedComputeOutcome& b) {
        return a.job_index < b.job_index;
    });
    // Each outcome goes to exactly one of the two lists, and both keep the request's order.
    ComputedWindowedProducts out;
    for (WindowedComputeOutcome& o : outcomes) {
        if (o.result) {
            out.products.push_back({*std::move(o.result), o.product});
        } else {
            out.blockers.push_back({std::move(o.result).error(), o.product});
        }
    }
    return out;
}

}  // namespace detail

// Picks the family by the product's input kind and hands it only that kind's decoded hours. The
// family's error text is returned unchanged, and compute_with_workers() files it as a blocker.
Result<ComputedWindowedField, std::string> compute_windowed_product(HrrrWindowedProduct product,
                                                                   std::uint16_t forecast_hour,
                                                                   const vorlant_core::LatLonGrid& grid,
                                                                   const WindowedDecodes& decodes) {
    const std::size_t nx = grid.nx;
    const std::size_t ny = grid.ny;
    detail::ProductValues values;
    switch (input_kind(product)) {
        case WindowedInputKind::Apcp:
            values = VORLANT_TRY(detail::compute_qpf(product, forecast_hour, nx, ny, decodes.apcp));
            break;
        case WindowedInputKind::Uh:
            values = VORLANT_TRY(detail::compute_uh_2to5km(product, forecast_hour, nx, ny, decodes.uh));
            break;
        case WindowedInputKind::Wind:
            values = VORLANT_TRY(detail::compute_10m_wind(product, forecast_hour, nx, ny, decodes.wind));
            break;
        // The forecast hour is not passed on: the snapshot products all have Fixed windows, which
        // do not move with it.
        case WindowedInputKind::Snapshot:
            values = VORLANT_TRY(detail::compute_2m_snapshot(product, nx, ny, decodes.snapshot));
            break;
    }
    // The families compute in double; the values are narrowed to float only once, here at the end.
    std::vector<float> narrowed(values.values.size());
    std::transform(values.values.begin(), values.values.end(), narrowed.begin(),
                   [](double v) { return static_cast<float>(v); });
    // Swapping with an empty vector really frees the doubles, which clear() would not, before the
    // field is built. Only values.values is emptied; the units, scale, metadata and identity are
    // still needed below.
    std::vector<double>().swap(values.values);
    auto field = vorlant_core::Field2D::make(std::string(slug(product)), values.units, grid, std::move(narrowed));
    if (!field) return vorlant_base::fail(field.error().message());
    return ComputedWindowedField{std::move(values.color_scale), *std::move(field), std::string(title(product)),
                                 std::move(values.metadata), std::move(values.identity)};
}

std::size_t windowed_parallelism(std::size_t jobs, const vorlant_base::Environment& env,
                                 std::optional<std::size_t> processors) {
    // The render pools' rule, except that no jobs still count as one worker:
    // a windowed pool always runs its jobs on threads of their own.
    return derived::png_render_parallelism(std::max<std::size_t>(jobs, 1), env, processors);
}

// Takes the environment and processor count of the running process; the overload above lets a
// caller supply both.
std::size_t windowed_parallelism(std::size_t jobs) {
    return windowed_parallelism(jobs, vorlant_base::Environment::process(), vorlant_base::usable_processor_count());
}

Result<ComputedWindowedProducts, ProductsError> compute_prepared_windowed_products(
    std::span<const HrrrWindowedProduct> products, std::uint16_t forecast_hour,
    const vorlant_core::LatLonGrid& grid, const WindowedDecodes& decodes) {
    return detail::compute_with_workers(products, forecast_hour, grid, decodes,
                                        windowed_parallelism(products.size()));
}

Result<ComputedWindowedProducts, ProductsError> compute_prepared_windowed_products(
    std::span<const HrrrWindowedProduct> products, std::uint16_t forecast_hour,
    const vorlant_core::LatLonGrid& grid, const WindowedDecodes& decodes, const vorlant_base::Environment& env,
    std::optional<std::size_t> processors) {
    return detail::compute_with_workers(products, forecast_hour, grid, decodes,
                                        windowed_parallelism(products.size(), env, processors));
}

// Turns whatever a job threw into a text by rethrowing it and catching it by type. The result is
// an own copy, so it outlives the exception.
std::string panic_message(std::exception_ptr payload) {
    // Must come first, because rethrowing a null exception_ptr is undefined behaviour.
    if (!payload) return "unknown panic";
    try {
        // A thrown string literal arrives as const char*, and neither it nor std::string derives
        // from std::exception, so each needs a handler of its own to keep its text.
        std::rethrow_exception(payload);
    } catch (const char* text) {
        return text ? std::string(text) : std::string("unknown panic");
    } catch (const std::string& text) {
        return text;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        // A thrown value of any other type, an int for instance, has no text to take, and it must
        // not escape from here.
        return "unknown panic";
    }
}

}  // namespace vorlant_products::windowed
