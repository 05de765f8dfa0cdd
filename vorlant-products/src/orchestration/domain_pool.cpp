#include "vorlant_products/orchestration/domain_pool.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "vorlant_products/common/settings.hpp"
#include "vorlant_products/orchestration/fanout.hpp"

namespace vorlant_products::non_ecape {

namespace {

bool plain_path_component(std::string_view slug) {
    if (slug.empty() || slug == "." || slug == "..") return false;
    return slug.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The text of a domain run that threw.
std::string worker_panic_text() {
    return fmt::format("domain worker panicked: {}", orchestrator::panic_message(std::current_exception()));
}

std::optional<std::string> run_one_caught(const std::function<std::optional<std::string>(std::size_t)>& run_one,
                                          std::size_t index) noexcept {
    try {
        return run_one(index);
    } catch (...) {
        try {
            return worker_panic_text();
        } catch (...) {
            return std::string("domain worker panicked: unknown panic");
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
                             const vorlant_base::Environment& env) {
    if (domain_count < 2) return 1;
    std::optional<std::uint64_t> value = requested;
    if (!value) {
        if (auto text = env.get(kDomainJobsVariable)) value = parse_domain_jobs(*text);
    }
    if (!value || *value == 0) return 1;
    return static_cast<std::size_t>(std::min<std::uint64_t>({*value, domain_count, kMaxDomainJobs}));
}

Result<void, ProductsError> run_domain_jobs(std::size_t n, std::size_t jobs,
                                            const std::function<std::optional<std::string>(std::size_t)>& run_one,
                                            const WorkerLauncher& launch) {
    if (n < 2 || jobs <= 1) {
        for (std::size_t i = 0; i < n; ++i) {
            if (auto failure = run_one_caught(run_one, i)) return vorlant_base::fail(ProductsError::message(*failure));
        }
        return {};
    }
    jobs = std::min(jobs, n);

    // The queue of domain indices only shrinks; its mutex is held only while
    // one index is taken. Each failure slot is written by the one worker that
    // ran that index and read after every worker has been joined.
    std::deque<std::size_t> queue;
    for (std::size_t i = 0; i < n; ++i) queue.push_back(i);
    std::mutex queue_mutex;
    std::atomic<bool> stop{false};
    std::vector<std::optional<std::string>> failures(n);
    std::vector<char> ran(n, 0);

    const auto worker = [&]() noexcept {
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) return;
            std::size_t index = 0;
            {
                std::lock_guard lock(queue_mutex);
                if (queue.empty()) return;
                index = queue.front();
                queue.pop_front();
            }
            failures[index] = run_one_caught(run_one, index);
            ran[index] = 1;
        }
    };

    std::optional<ProductsError> start_failure;
    {
        std::vector<std::jthread> workers;
        workers.reserve(jobs);
        for (std::size_t w = 0; w < jobs; ++w) {
            try {
                if (launch) {
                    workers.push_back(launch(worker));
                } else {
                    workers.emplace_back(worker);
                }
            } catch (const std::exception& e) {
                start_failure.emplace(ProductsError::message(fmt::format("could not start domain worker {}: {}", w, e.what())));
                stop.store(true);
                break;
            }
        }
        for (auto& t : workers) {
            if (t.joinable()) t.join();
        }
    }
    if (start_failure) return vorlant_base::fail(std::move(*start_failure));
    for (std::size_t i = 0; i < n; ++i) {
        if (failures[i]) return vorlant_base::fail(ProductsError::message(*failures[i]));
        if (!ran[i]) return vorlant_base::fail(ProductsError::message("domain worker dropped a result"));
    }
    return {};
}

}  // namespace vorlant_products::non_ecape
