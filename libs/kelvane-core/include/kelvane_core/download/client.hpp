#pragma once
// The HTTP client for everything fetched from the model archives: inventory
// texts, whole files, byte ranges, lists of ranges, whole files cut into
// ranges that travel in parallel, and availability checks. One central
// routine follows redirects itself, retries failed requests with a fixed
// back-off and, for NOMADS URLs, waits for the cross-process pacing before
// each attempt and reports probable rate-limit answers to it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane_core/download/agent.hpp"
#include "kelvane_core/download/cache.hpp"
#include "kelvane_core/download/idx.hpp"
#include "kelvane_core/download/pacing.hpp"
#include "kelvane_core/error.hpp"
#include "vorlant_base/result.hpp"

namespace kelvane_core::download::client {

using error::CorvaneError;
using idx::ByteRange;
using idx::kOpenEnd;

inline constexpr std::uint32_t kMaxRedirects = 10;
inline constexpr std::uint64_t kChunkSize = 16ULL * 1024 * 1024;
inline constexpr std::uint64_t kMaxTextBytes = 10ULL * 1024 * 1024;
inline constexpr std::uint64_t kMaxBodyBytes = 8ULL * 1024 * 1024 * 1024;

struct DownloadConfig {
    Duration timeout{300, 0};  // end-to-end limit of one request, body included
    std::uint32_t max_retries = 3;

    // Reads VORLANT_DOWNLOAD_TIMEOUT_SECONDS (whole seconds; unset, not a
    // number or 0 gives 300).
    [[nodiscard]] static DownloadConfig make();
};

// How the client pauses between attempts; tests pass one that records.
using PauseFn = std::function<void(std::chrono::milliseconds)>;

class DownloadClient {
public:
    DownloadClient(Agent agent, DownloadConfig config, std::optional<cache::DiskCache> cache = std::nullopt,
                   PauseFn pause = {});

    // The body of a GET as text, at most 10 MiB; never cached.
    [[nodiscard]] vorlant_base::Result<std::string, CorvaneError> get_text(std::string_view url) const;
    // The whole body of a GET.
    [[nodiscard]] vorlant_base::Result<std::vector<std::uint8_t>, CorvaneError> get_bytes(std::string_view url) const;
    // One inclusive byte range; the end kOpenEnd asks for the rest of the file.
    [[nodiscard]] vorlant_base::Result<std::vector<std::uint8_t>, CorvaneError> get_range(std::string_view url,
                                                                                          std::uint64_t start,
                                                                                          std::uint64_t end) const;
    // The bodies of one ranged GET per pair, joined in list order.
    [[nodiscard]] vorlant_base::Result<std::vector<std::uint8_t>, CorvaneError> get_ranges(
        std::string_view url, const std::vector<ByteRange>& ranges) const;
    // The whole file as 16 MiB ranges in parallel when the server reports its size.
    [[nodiscard]] vorlant_base::Result<std::vector<std::uint8_t>, CorvaneError> get_bytes_parallel_whole(
        std::string_view url) const;
    // Whether the server has the resource; every failure is false.
    [[nodiscard]] bool head_ok(std::string_view url) const;

    // One logical GET with pacing, retries and redirects.
    [[nodiscard]] vorlant_base::Result<HttpResponse, CorvaneError> get_response_following_redirects(
        std::string_view url, const std::optional<std::string>& range, const BodyRules& rules) const;
    // Exactly one GET (logged when the URL is a NOMADS URL).
    [[nodiscard]] vorlant_base::Result<HttpResponse, HttpClientError> perform_get(
        std::string_view url, const std::optional<std::string>& range, const BodyRules& rules) const;

    [[nodiscard]] const DownloadConfig& config() const noexcept { return config_; }

private:
    void pause(std::chrono::milliseconds d) const;
    // One ranged GET, checked as get_range checks it; the body goes to `into`
    // when that is set.
    [[nodiscard]] vorlant_base::Result<HttpResponse, CorvaneError> ranged_get(std::string_view url,
                                                                              std::uint64_t start, std::uint64_t end,
                                                                              std::span<std::uint8_t> into) const;
    [[nodiscard]] bool nomads_probe_ok(std::string_view url) const;

    Agent agent_;
    DownloadConfig config_;
    std::optional<cache::DiskCache> cache_;
    PauseFn pause_;
};

// The absolute URL of a redirect target.
[[nodiscard]] vorlant_base::Result<std::string, CorvaneError> resolve_redirect_url(std::string_view base,
                                                                                   std::string_view location);

// Whether a ranged answer is the one asked for: 206 with a Content-Range
// that starts at `start` and ends at `end` (or at the end of the file, when
// the file ends earlier or the end is open). The refusal text otherwise.
[[nodiscard]] std::optional<std::string> check_range_answer(const ResponseHead& head, std::uint64_t start,
                                                            std::uint64_t end);

}  // namespace kelvane_core::download::client
