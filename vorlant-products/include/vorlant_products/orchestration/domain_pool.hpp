#pragma once
// Many domains of one model hour: the domain list is checked, the number of
// domain workers decided, and the domains run one after another on the
// calling thread or on a pool of workers that pull the next domain index
// from one queue. Results are placed by index, so they come back in request
// order whatever order the domains finish in.
//
// Every domain runs, in turn or on the pool, whatever the others met: a
// domain's failure is its own result. A throw from a domain run is caught
// in its thread and becomes "domain worker panicked: {text}"; an exception
// never leaves a worker (it would end the host Python process).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_base/threads.hpp"
#include "vorlant_products/common/error.hpp"
#include "vorlant_products/places/domain_spec.hpp"

namespace vorlant_products::orchestration {

using common::ProductsError;
using vorlant_base::Result;

// Whatever is asked for, no more domain workers than this run at once: each
// domain may start three lane threads and render workers of its own.
inline constexpr std::size_t kMaxDomainJobs = 32;

inline constexpr std::string_view kDomainJobsVariable = "VORLANT_DOMAIN_JOBS";

// Refuses an empty list ("multi-domain non-ECAPE hour runner needs at least
// one domain"), a slug that is not one plain path component ("invalid
// multi-domain slug '{}': expected one plain path component": empty, ".",
// "..", or holding '/', '\' or NUL; slugs name directories and files) and a
// slug met twice, compared byte for byte ("duplicate multi-domain slug
// '{}'"), in request order.
[[nodiscard]] Result<void, ProductsError> validate_requested_domains(
    std::span<const shared_context::DomainSpec> domains);

// An unsigned decimal: an optional '+', then digits only, no space, within
// 64 bits; else nothing.
[[nodiscard]] std::optional<std::uint64_t> parse_domain_jobs(std::string_view text);

// The number of domain workers: 1 for fewer than two domains (the variable
// is not read); else the request's value, or else VORLANT_DOMAIN_JOBS, or
// else (the variable unset) the processors the process may run on; 0, a
// variable that is not such a number and an unknown processor count give
// 1; otherwise the least of that value, the domain count, kMaxDomainJobs
// and the processors the process may run on (when known): a worker beyond
// those only waits, with a stack and the memory of a domain of its own.
[[nodiscard]] std::size_t domain_job_count(std::size_t domain_count, std::optional<std::size_t> requested,
                                           const vorlant_base::Environment& env,
                                           std::optional<std::size_t> processors = std::nullopt);

// Runs `run_one(i)` for every i = 0 .. n-1: in turn on the calling thread
// when `jobs` <= 1 or n < 2, else on `jobs` workers (vorlant_base::
// run_on_workers: workers that cannot start leave their domains to those
// that did, and to the calling thread when none did). `run_one` returns
// nothing on success or the domain's failure text, which is that domain's
// slot of the result. A slot whose domain no worker ran holds "domain
// worker dropped a result".
[[nodiscard]] std::vector<std::optional<std::string>> run_domain_jobs(
    std::size_t n, std::size_t jobs, const std::function<std::optional<std::string>(std::size_t)>& run_one,
    const vorlant_base::ThreadLauncher& launch = {});

// The same with one report or failure text per domain, in request order.
template <class Report, class RunOne>
std::vector<Result<Report, std::string>> run_domains(std::size_t n, std::size_t jobs, RunOne&& run_one,
                                                    const vorlant_base::ThreadLauncher& launch = {}) {
    std::vector<std::optional<Report>> slots(n);
    auto failures = run_domain_jobs(
        n, jobs,
        [&](std::size_t i) -> std::optional<std::string> {
            auto result = run_one(i);
            if (!result) return result.error().message();
            slots[i].emplace(std::move(*result));
            return std::nullopt;
        },
        launch);
    std::vector<Result<Report, std::string>> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (failures[i]) {
            out.emplace_back(std::unexpect, std::move(*failures[i]));
        } else if (slots[i]) {
            out.emplace_back(std::move(*slots[i]));
        } else {
            out.emplace_back(std::unexpect, "domain worker dropped a result");
        }
    }
    return out;
}

}  // namespace vorlant_products::orchestration
