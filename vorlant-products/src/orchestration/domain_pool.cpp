#include "vorlant_products/orchestration/domain_pool.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "vorlant_products/common/settings.hpp"
#include "vorlant_products/orchestration/fanout.hpp"

namespace vorlant_products::orchestration {

namespace {

bool plain_path_component(std::string_view slug) {
    if (slug.empty() || slug == "." || slug == "..") return false;
    return slug.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Runs one domain; what it throws becomes "domain worker panicked: {}" in
// its slot. `failed` is set first, so that a domain whose text cannot be
// kept (no memory left to copy it) is still a failed domain.
void run_one_caught(const std::function<std::optional<std::string>(std::size_t)>& run_one, std::size_t index,
                    std::optional<std::string>& failure, char& failed) noexcept {
    try {
        failure = run_one(index);
        if (failure) failed = 1;
        return;
    } catch (...) {
        failed = 1;
        try {
            failure = fmt::format("domain worker panicked: {}", panic_message(std::current_exception()));
        } catch (...) {
            failure.reset();
        }
    }
}

}  // namespace

Result<void, ProductsError> validate_requested_domains(std::span<const shared_context::DomainSpec> domains) {
    if (domains.empty()) {
        return vorlant_base::fail(ProductsError::message("multi-domain non-ECAPE hour runner needs at least one domain"));
    }
    std::unordered_set<std::string_view> seen;
    for (const auto& domain : domains) {
        if (!plain_path_component(domain.slug)) {
            return vorlant_base::fail(ProductsError::message(
                fmt::format("invalid multi-domain slug '{}': expected one plain path component", domain.slug)));
        }
        if (!seen.insert(domain.slug).second) {
            return vorlant_base::fail(ProductsError::message(fmt::format("duplicate multi-domain slug '{}'", domain.slug)));
        }
    }
    return {};
}

std::optional<std::uint64_t> parse_domain_jobs(std::string_view text) {
    return common::parse_unsigned_setting(text);
}

std::size_t domain_job_count(std::size_t domain_count, std::optional<std::size_t> requested,
                             const vorlant_base::Environment& env, std::optional<std::size_t> processors) {
    if (domain_count < 2) return 1;
    std::optional<std::uint64_t> value = requested;
    if (!value) {
        if (auto text = env.get(kDomainJobsVariable)) {
            value = parse_domain_jobs(*text);
        } else {
            // Nothing asked: the domains side by side on every processor.
            // One at a time, a domain's few maps and its serial work (its
            // cut, its publication) left most CPUs idle: 7.39 s of wall on
            // 8 CPUs for an hour that 8 domain jobs finish in 5.19 s at the
            // same processor time.
            value = processors.value_or(0);
        }
    }
    if (!value || *value == 0) return 1;
    std::uint64_t jobs = std::min<std::uint64_t>({*value, domain_count, kMaxDomainJobs});
    if (processors && *processors > 0) jobs = std::min<std::uint64_t>(jobs, *processors);
    return static_cast<std::size_t>(jobs);
}

std::vector<std::optional<std::string>> run_domain_jobs(
    std::size_t n, std::size_t jobs, const std::function<std::optional<std::string>(std::size_t)>& run_one,
    const vorlant_base::ThreadLauncher& launch) {
    // Each slot is written by the one thread that ran that index and read
    // after every worker has been joined; they exist before any domain runs.
    std::vector<std::optional<std::string>> failures(n);
    std::vector<char> failed(n, 0);
    std::vector<char> ran(n, 0);
    vorlant_base::run_on_workers(
        n, n < 2 || jobs <= 1 ? 0 : std::min(jobs, n),
        [&](std::size_t index) noexcept {
            run_one_caught(run_one, index, failures[index], failed[index]);
            ran[index] = 1;
        },
        launch);
    for (std::size_t i = 0; i < n; ++i) {
        if (!ran[i]) {
            failures[i] = "domain worker dropped a result";
        } else if (failed[i] && !failures[i]) {
            failures[i] = "domain worker panicked: unknown panic";
        }
    }
    return failures;
}

}  // namespace vorlant_products::orchestration
