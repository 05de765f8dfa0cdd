#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "decimal.hpp"
#include "kelvane_core/download/client.hpp"
#include "kelvane_core/parallel.hpp"
#include "memory.hpp"
#include "stderr.hpp"
#include "vorlant_base/env.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_core/network.hpp"

namespace kelvane_core::download {

void detail::write_stderr(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace client {

namespace {

using namespace std::chrono_literals;
using vorlant_base::fail;
using vorlant_base::Result;
using Bytes = std::vector<std::uint8_t>;

constexpr std::chrono::milliseconds kRetryWaits[] = {500ms, 1s, 2s};
constexpr std::string_view kChangedFile = " changed during the download (";
constexpr auto kNomadsProbePause = 500ms;
constexpr auto kProbePause = 300ms;

CorvaneError http_error(std::string text) { return CorvaneError(CorvaneError::Http{std::move(text)}); }

bool is_retryable_status(std::uint16_t status) {
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool is_retryable(const HttpClientError& e) {
    return e.is_status() ? is_retryable_status(e.status) : !e.host_given_up;
}

bool is_redirect(std::uint16_t status) { return status >= 300 && status <= 399; }

bool is_visible_ascii(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && vorlant_base::ascii_lowercase(text.substr(0, prefix.size())) == prefix;
}

// A redirect may not carry a request that began over TLS to plain HTTP.
bool is_downgrade(std::string_view from, std::string_view to) {
    return starts_with_ignoring_case(from, "https:") && !starts_with_ignoring_case(to, "https:");
}

std::string compact_duration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

std::string range_header(std::uint64_t start, std::uint64_t end) {
    if (end == kOpenEnd) return fmt::format("bytes={}-", start);
    return fmt::format("bytes={}-{}", start, end);
}

struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;  // absent for "*"
};

// "bytes first-last/total" (total may be "*").
std::optional<ContentRange> parse_content_range(std::string_view v) {
    if (!starts_with_ignoring_case(v, "bytes ")) return std::nullopt;
    v.remove_prefix(6);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    const auto dash = v.find('-');
    const auto slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    ContentRange cr;
    const auto first = detail::parse_decimal<std::uint64_t>(v.substr(0, dash));
    const auto last = detail::parse_decimal<std::uint64_t>(v.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    cr.first = *first;
    cr.last = *last;
    const std::string_view total = v.substr(slash + 1);
    if (total != "*") {
        cr.total = detail::parse_decimal<std::uint64_t>(total);
        if (!cr.total || *cr.total <= cr.last) return std::nullopt;
    }
    return cr;
}

Result<std::string, CorvaneError> read_failure(std::string_view url, std::string_view why) {
    return fail(http_error(fmt::format("failed to read {}: {}", url, why)));
}

std::uint64_t requested_length(std::uint64_t start, std::uint64_t end) {
    if (end == kOpenEnd || end < start) return kMaxBodyBytes;
    return std::min(kMaxBodyBytes, end - start + 1);
}

// Runs one entry point of the client; nothing it throws (memory running out
// above all) leaves it: the failure becomes the client's error, naming the URL.
template <class F>
auto guarded(std::string_view url, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        return fail(http_error(fmt::format("failed to read {}: {}", url, e.what())));
    }
}

std::optional<std::uint64_t> duration_seconds(std::string_view variable) {
    const auto text = vorlant_base::Environment::process().get(variable);
    if (!text) return std::nullopt;
    const auto seconds = detail::parse_decimal<std::uint64_t>(*text);
    if (!seconds || *seconds == 0) return std::nullopt;
    return seconds;
}

}  // namespace

DownloadConfig DownloadConfig::make() {
    DownloadConfig config;
    if (auto seconds = duration_seconds("VORLANT_DOWNLOAD_TIMEOUT_SECONDS")) config.timeout = Duration{*seconds, 0};
    if (auto seconds = duration_seconds("VORLANT_DOWNLOAD_STALL_SECONDS")) config.stall = Duration{*seconds, 0};
    return config;
}

bool reports_changed_file(const CorvaneError& error) {
    const auto* http = error.get_if<CorvaneError::Http>();
    return http != nullptr && http->text.find(kChangedFile) != std::string::npos;
}

std::string changed_file_text(std::string_view url, std::string_view why) {
    return fmt::format("{}{}{})", url, kChangedFile, why);
}

DownloadClient::DownloadClient(Agent agent, DownloadConfig config, std::optional<cache::DiskCache> cache, PauseFn pause,
                               PacingClock pacing)
    : agent_(std::move(agent)),
      config_(config),
      cache_(std::move(cache)),
      pause_(std::move(pause)),
      pacing_(std::move(pacing)) {}

void DownloadClient::pause(std::chrono::milliseconds d) const {
    if (pause_) {
        pause_(d);
        return;
    }
    std::this_thread::sleep_for(d);  // resumes after signals with the time left
}

Result<std::string, CorvaneError> resolve_redirect_url(std::string_view base, std::string_view location) {
    if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);

    // Split the base as a URI: scheme ":" ["//" authority] path ["?" query] ["#" fragment].
    for (char c : base) {
        if (c <= 0x20 || c >= 0x7F)
            return fail(http_error(fmt::format("failed to parse redirect source URL {}: invalid character code {}",
                                               base, static_cast<int>(static_cast<unsigned char>(c)))));
    }
    std::string_view scheme;
    std::string_view rest = base;
    const auto colon = base.find(':');
    const auto is_scheme_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    };
    if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(base[0])) &&
        std::all_of(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
        scheme = base.substr(0, colon);
        rest = base.substr(colon + 1);
    }
    if (scheme.empty()) return fail(http_error(fmt::format("redirect source URL {} is missing a scheme", base)));
    if (!rest.starts_with("//")) return fail(http_error(fmt::format("redirect source URL {} is missing an authority", base)));
    rest.remove_prefix(2);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return fail(http_error(fmt::format("redirect source URL {} is missing an authority", base)));
    if (const auto port_colon = authority.rfind(':');
        port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
        const std::string_view port = authority.substr(port_colon + 1);
        if (!port.empty() && !vorlant_base::all_ascii_digits(port))
            return fail(http_error(fmt::format("failed to parse redirect source URL {}: invalid port", base)));
    }
    std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty()) path = "/";

    if (location.starts_with('/')) return fmt::format("{}://{}{}", scheme, authority, location);
    const auto last_slash = path.rfind('/');
    const std::string new_path = last_slash != 0 && last_slash != std::string_view::npos
                                     ? fmt::format("{}/{}", path.substr(0, last_slash), location)
                                     : fmt::format("/{}", location);
    return fmt::format("{}://{}{}", scheme, authority, new_path);
}

std::optional<std::string> check_range_answer(const ResponseHead& head, std::uint64_t start, std::uint64_t end) {
    const std::string asked = range_header(start, end);
    if (head.status != 206)
        return fmt::format("answered {} instead of 206 Partial Content to {}", status_text(head.status), asked);
    const std::string shown = head.content_range ? fmt::format("Content-Range \"{}\"", *head.content_range)
                                                 : std::string("no Content-Range");
    const auto parsed = head.content_range ? parse_content_range(*head.content_range) : std::nullopt;
    if (!parsed) return fmt::format("answered {} to {}", shown, asked);
    const ContentRange cr = *parsed;
    // A server ends a range at the end of the file when the file is shorter.
    const bool ends_at_file_end = cr.total && cr.last + 1 == *cr.total;
    const bool end_ok = end == kOpenEnd ? (ends_at_file_end || !cr.total) : (cr.last == end || (ends_at_file_end && cr.last < end));
    if (cr.first != start || !end_ok) return fmt::format("answered {} to {}", shown, asked);
    return std::nullopt;
}

Result<HttpResponse, HttpClientError> DownloadClient::perform_get(std::string_view url,
                                                                  const std::optional<std::string>& range,
                                                                  const BodyRules& rules) const {
    const auto started = std::chrono::system_clock::now();
    const bool asked = !agent_.gave_up_on(url);  // else nothing goes out, nothing is logged
    auto result = agent_.get(url, range, rules);
    if (asked && is_nomads_url(url)) {
        const auto elapsed = std::chrono::system_clock::now() - started;
        const std::uint64_t ms =
            elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        const std::string status =
            result ? fmt::format("{:03}", result->head.status) : fmt::format("error:{}", result.error().text);
        log_nomads_event(url, range ? "get_range" : "get", status, ms);
    }
    return result;
}

Result<HttpResponse, CorvaneError> DownloadClient::get_response_following_redirects(
    std::string_view url, const std::optional<std::string>& range, const BodyRules& rules) const {
    return guarded(url, [&]() -> Result<HttpResponse, CorvaneError> {
        const std::uint32_t max_retries = config_.max_retries;
        std::string current(url);
        std::uint32_t hops = 0;
        std::uint32_t cooldowns = 0;
        for (;;) {
            std::uint32_t attempt = 0;
            const auto wait_to_retry = [&](std::string_view why) {
                const auto wait = kRetryWaits[std::min<std::uint32_t>(attempt, 2)];
                detail::write_stderr(fmt::format("  Retry {}/{} for {} after {} ({})\n", attempt + 1, max_retries,
                                                 current, compact_duration(wait), why));
                pause(wait);
                ++attempt;
            };
            for (;;) {
                // A host the agent gave up on is not asked, so not paced either.
                if (!agent_.gave_up_on(current)) pace_request(current, pacing_);
                auto answer = perform_get(current, range, rules);
                if (!answer) {
                    // The agent reports an over-rate-limit redirect as an
                    // answer (below), never as a failure.
                    const HttpClientError& e = answer.error();
                    if (attempt >= max_retries || !is_retryable(e))
                        return fail(http_error(fmt::format("HTTP request failed for {}: {}", current, e.text)));
                    wait_to_retry(e.text);
                    continue;
                }
                HttpResponse& response = *answer;
                if (!is_redirect(response.head.status)) {
                    // A body cut off part way is a failed transfer like any
                    // other, within the same budget; once that is spent, the
                    // caller reports the read that failed.
                    if (response.body_cut && attempt < max_retries) {
                        wait_to_retry(*response.body_error);
                        continue;
                    }
                    return std::move(response);
                }
                if (hops == kMaxRedirects)
                    return fail(http_error(fmt::format("too many redirects while requesting {}", url)));
                if (const auto location = redirect_location(response.head)) {
                    std::string next = VORLANT_TRY(resolve_redirect_url(current, *location));
                    if (is_downgrade(current, next))
                        return fail(http_error(
                            fmt::format("refusing redirect from {} to {}: it leaves HTTPS", current, next)));
                    current = std::move(next);
                    ++hops;
                    break;
                }
                if (is_probable_nomads_rate_limit(current, response.head) && cooldowns < max_retries) {
                    ++cooldowns;
                    mark_nomads_rate_limited(current, "redirect_missing_location", pacing_);
                    detail::write_stderr(
                        fmt::format("  NOMADS cooldown {}/{} for {} (probable over-rate-limit redirect {})\n", cooldowns,
                                    max_retries, current, status_text(response.head.status)));
                    ++hops;
                    break;
                }
                return fail(http_error(fmt::format("redirect response missing Location header for {} (status {})",
                                                   current, status_text(response.head.status))));
            }
        }
    });
}

Result<std::pair<std::string, FileVersion>, CorvaneError> DownloadClient::get_text_with_version(
    std::string_view url) const {
    return guarded(url, [&]() -> Result<std::pair<std::string, FileVersion>, CorvaneError> {
        const BodyRules rules{kMaxTextBytes, {}, {}};
        HttpResponse response = VORLANT_TRY(get_response_following_redirects(url, std::nullopt, rules));
        if (response.body_error) return fail(read_failure(url, *response.body_error).error());
        std::string text(response.body.begin(), response.body.end());
        for (std::size_t pos = 0; pos < text.size();) {
            char32_t c = 0;
            const std::size_t n = vorlant_base::decode_utf8(text, pos, c);
            if (n == 0) return fail(read_failure(url, fmt::format("the body is not valid UTF-8 at byte {}", pos)).error());
            pos += n;
        }
        return std::pair{std::move(text), file_version(response.head)};
    });
}

Result<std::string, CorvaneError> DownloadClient::get_text(std::string_view url) const {
    auto answer = VORLANT_TRY(get_text_with_version(url));
    return std::move(answer.first);
}

Result<Bytes, CorvaneError> DownloadClient::get_bytes(std::string_view url) const {
    return guarded(url, [&]() -> Result<Bytes, CorvaneError> {
        if (cache_) {
            if (auto hit = cache_->get(url)) return *std::move(hit);
        }
        auto bytes = whole_body(url, std::nullopt);
        if (bytes && cache_) cache_->put(url, *bytes);
        return bytes;
    });
}

Result<Bytes, CorvaneError> DownloadClient::whole_body(std::string_view url,
                                                       const std::optional<SizedVersion>& known) const {
    BodyRules rules{kMaxBodyBytes, {}, {}};
    if (known) {
        // The file's size as the archive gave it holds for the answer of the
        // same version of the file (or of one that does not say).
        rules.expected_length = [&known](const ResponseHead& head) -> std::optional<std::uint64_t> {
            if (version_change(known->version, file_version(head))) return std::nullopt;
            return known->size;
        };
    }
    HttpResponse response = VORLANT_TRY(get_response_following_redirects(url, std::nullopt, rules));
    if (response.body_error) return fail(read_failure(url, *response.body_error).error());
    if (known) {
        if (const auto why = version_change(known->version, file_version(response.head)))
            return fail(http_error(changed_file_text(url, *why)));
    }
    return std::move(response.body);
}

Result<HttpResponse, CorvaneError> DownloadClient::ranged_get(std::string_view url, std::uint64_t start,
                                                              std::uint64_t end) const {
    // A ranged answer is taken only when it is the range asked for: a server
    // that ignores Range would otherwise have its whole file stored as the
    // bytes of one message.
    BodyRules rules;
    rules.limit = requested_length(start, end);
    rules.check_head = [start, end](const ResponseHead& head) { return check_range_answer(head, start, end); };
    // The range's body is as long as its Content-Range says, however the
    // answer is framed.
    rules.expected_length = [](const ResponseHead& head) -> std::optional<std::uint64_t> {
        const auto cr = parse_content_range(head.content_range.value_or(""));
        if (!cr) return std::nullopt;
        return cr->last - cr->first + 1;
    };
    HttpResponse response = VORLANT_TRY(get_response_following_redirects(url, range_header(start, end), rules));
    if (response.head_refused)
        return fail(http_error(fmt::format("unexpected answer to ranged request for {}: {}", url, *response.body_error)));
    if (response.body_error) return fail(read_failure(url, *response.body_error).error());
    return response;
}

Result<Bytes, CorvaneError> DownloadClient::get_range(std::string_view url, std::uint64_t start,
                                                      std::uint64_t end) const {
    return guarded(url, [&]() -> Result<Bytes, CorvaneError> {
        const std::string key = fmt::format("{}|{}-{}", url, start, end);
        if (cache_) {
            if (auto hit = cache_->get(key)) return *std::move(hit);
        }
        HttpResponse response = VORLANT_TRY(ranged_get(url, start, end));
        if (cache_) cache_->put(key, response.body);
        return std::move(response.body);
    });
}

std::vector<RangeRequest> plan_range_requests(const std::vector<ByteRange>& ranges, std::uint64_t gap) {
    std::vector<std::size_t> by_start(ranges.size());
    for (std::size_t i = 0; i < by_start.size(); ++i) by_start[i] = i;
    std::stable_sort(by_start.begin(), by_start.end(),
                     [&](std::size_t a, std::size_t b) { return ranges[a].first < ranges[b].first; });
    std::vector<RangeRequest> out;
    for (const std::size_t i : by_start) {
        const auto [start, end] = ranges[i];
        // A range that ends before it starts travels alone: its answer says
        // what the archive makes of it.
        if (!out.empty() && end >= start && out.back().span.second >= out.back().span.first) {
            ByteRange& span = out.back().span;
            // Inside the span (an open one holds everything after its start),
            // or close enough after it for its gap to cost less than a request.
            // An open range's length is not known: only its start counts
            // towards the chunk.
            const bool inside = span.second == kOpenEnd || start <= span.second;
            const std::uint64_t last = end == kOpenEnd ? start : end;
            const bool close = !inside && start - span.second - 1 <= gap && last - span.first < kChunkSize;
            if (inside || close) {
                if (end == kOpenEnd || (span.second != kOpenEnd && end > span.second)) span.second = end;
                out.back().ranges.push_back(i);
                continue;
            }
        }
        out.push_back(RangeRequest{{start, end}, {i}});
    }
    // The ranges of a request in list order, as they are joined.
    for (RangeRequest& r : out) std::sort(r.ranges.begin(), r.ranges.end());
    return out;
}

Result<std::vector<DownloadClient::Versioned>, CorvaneError> DownloadClient::fetch_spans(
    std::string_view url, const std::vector<ByteRange>& spans) const {
    const std::size_t total = spans.size();
    // Each span lands in a buffer of its own that grows as its bytes arrive:
    // the lengths of the spans (from an inventory, from a size the server
    // announced) are never allocated ahead of the bytes.
    std::atomic<std::size_t> finished{0};
    std::vector<std::optional<CorvaneError>> errors(total);
    std::vector<Versioned> answers(total);
    const auto fetch = [&](std::size_t i) {
        // Nothing may leave a request's thread.
        try {
            auto r = ranged_get(url, spans[i].first, spans[i].second);
            if (!r) {
                errors[i] = std::move(r).error();
                return;
            }
            answers[i].bytes = std::move(r->body);
            answers[i].version = file_version(r->head);
            const std::size_t done = finished.fetch_add(1) + 1;
            detail::write_stderr(fmt::format("\r  Downloading chunks {}/{}...", done, total));
        } catch (const std::exception& e) {
            errors[i] = http_error(fmt::format("failed to read {}: {}", url, e.what()));
        }
    };
    if (is_nomads_url(url)) {
        // NOMADS ranges go one by one through the pacing.
        for (std::size_t i = 0; i < total; ++i) fetch(i);
    } else {
        for_each_request(total, fetch);
    }
    for (auto& e : errors) {
        if (e) return fail(std::move(*e));
    }
    // Bytes of two versions of a file joined together are neither.
    for (std::size_t i = 1; i < total; ++i) {
        if (const auto why = version_change(answers[0].version, answers[i].version))
            return fail(http_error(changed_file_text(url, *why)));
    }
    std::uint64_t received = 0;
    for (const Versioned& a : answers) received += a.bytes.size();
    detail::write_stderr(fmt::format("\r  Downloaded {} chunks, {} bytes total.    \n", total, received));
    return answers;
}

namespace {

// The bytes of `range` in the answer to a request whose span starts at
// `span_start`; nothing when the file ends before the range starts. The
// answer was checked against its span, so one that ends before the span
// does where the file ends: a range reaching past it gets what the file has.
std::optional<std::span<const std::uint8_t>> cut(const Bytes& answer, std::uint64_t span_start, ByteRange range) {
    const std::uint64_t offset = range.first - span_start;
    if (offset >= answer.size()) return std::nullopt;
    const std::uint64_t left = answer.size() - offset;
    const std::uint64_t length = range.second == kOpenEnd ? left : std::min(left, range.second - range.first + 1);
    return std::span<const std::uint8_t>(answer.data() + offset, static_cast<std::size_t>(length));
}

}  // namespace

Result<Bytes, CorvaneError> DownloadClient::get_ranges(std::string_view url, const std::vector<ByteRange>& ranges) const {
    return guarded(url, [&]() -> Result<Bytes, CorvaneError> {
        if (ranges.empty()) return Bytes{};
        const std::string key = cache::DiskCache::cache_key_ranges(url, ranges);
        if (cache_) {
            if (auto hit = cache_->get(key)) return *std::move(hit);
        }
        const std::vector<RangeRequest> requests = plan_range_requests(ranges, config_.range_gap);
        std::vector<ByteRange> spans;
        spans.reserve(requests.size());
        for (const RangeRequest& r : requests) spans.push_back(r.span);
        std::vector<Versioned> answers = VORLANT_TRY(fetch_spans(url, spans));
        Bytes joined;
        if (ranges.size() == 1) {
            // One range, one request: its answer is the range.
            joined = std::move(answers[0].bytes);
        } else {
            std::vector<std::size_t> owner(ranges.size());  // the request each range is cut from
            for (std::size_t r = 0; r < requests.size(); ++r) {
                for (const std::size_t i : requests[r].ranges) owner[i] = r;
            }
            std::vector<std::span<const std::uint8_t>> parts(ranges.size());
            std::uint64_t length = 0;
            for (std::size_t i = 0; i < ranges.size(); ++i) {
                const auto part = cut(answers[owner[i]].bytes, requests[owner[i]].span.first, ranges[i]);
                if (!part) {
                    return fail(read_failure(url, fmt::format("the file ends before byte {}", ranges[i].first)).error());
                }
                parts[i] = *part;
                length += part->size();
            }
            // Joined from what arrived; each answer's buffer goes once its
            // last range is in.
            joined.reserve(length);
            detail::advise_huge_pages(joined.data(), joined.capacity());
            for (std::size_t i = 0; i < ranges.size(); ++i) {
                joined.insert(joined.end(), parts[i].begin(), parts[i].end());
                if (requests[owner[i]].ranges.back() == i) Bytes().swap(answers[owner[i]].bytes);
            }
        }
        if (cache_) cache_->put(key, joined);
        return joined;
    });
}

Result<Bytes, CorvaneError> DownloadClient::whole_in_chunks(std::string_view url) const {
    // The size probe keeps at most its one byte: a server that ignores the
    // range is not read in full here.
    const BodyRules probe_rules{1, {}, {}};
    const auto probe = get_response_following_redirects(url, std::string("bytes=0-0"), probe_rules);
    std::optional<std::uint64_t> size;
    if (probe && probe->head.status == 206 && probe->head.content_range &&
        is_visible_ascii(*probe->head.content_range)) {
        const std::string_view cr = *probe->head.content_range;
        size = detail::parse_decimal<std::uint64_t>(cr.substr(cr.rfind('/') + 1));
    }
    if (!size || *size == 0) return get_bytes(url);
    // A file of one chunk comes in one plain GET, which must bring as many
    // bytes as the probe said the file has: a body that the server ends
    // early without saying so (no Content-Length, or a chunked body closed
    // cleanly) is a cut transfer, retried, never taken for the file.
    if (*size <= kChunkSize) return whole_body(url, SizedVersion{*size, file_version(probe->head)});
    // The size is the server's word: a file larger than a body may be is
    // refused before anything is requested or allocated for it.
    if (*size > kMaxBodyBytes)
        return fail(read_failure(url, fmt::format("the server announced {} bytes, more than the limit of {} bytes",
                                                  *size, kMaxBodyBytes))
                        .error());
    std::vector<ByteRange> ranges;
    for (std::uint64_t start = 0; start < *size;) {
        const std::uint64_t end = std::min(start + (kChunkSize - 1), *size - 1);
        ranges.emplace_back(start, end);
        start = end + 1;
    }
    // The chunks touch: each is a request of its own, so that they travel
    // side by side.
    std::vector<Versioned> chunks = VORLANT_TRY(fetch_spans(url, ranges));
    if (const auto why = version_change(file_version(probe->head), chunks[0].version))
        return fail(http_error(changed_file_text(url, *why)));
    std::uint64_t length = 0;
    for (const Versioned& c : chunks) length += c.bytes.size();
    if (length != *size)
        return fail(http_error(fmt::format("parallel whole-file download for {} returned {} bytes, expected {}", url,
                                           length, *size)));
    // Joined from what arrived; each chunk's buffer goes as soon as it is in.
    Bytes joined;
    joined.reserve(length);
    detail::advise_huge_pages(joined.data(), joined.capacity());
    for (Versioned& c : chunks) {
        joined.insert(joined.end(), c.bytes.begin(), c.bytes.end());
        Bytes().swap(c.bytes);
    }
    return joined;
}

Result<Bytes, CorvaneError> DownloadClient::get_bytes_parallel_whole(std::string_view url) const {
    return guarded(url, [&]() -> Result<Bytes, CorvaneError> {
        if (cache_) {
            if (auto hit = cache_->get(url)) return *std::move(hit);
        }
        auto bytes = whole_in_chunks(url);
        // A file replaced while its chunks travelled is fetched once more
        // from the start; a second change fails the download.
        if (!bytes && reports_changed_file(bytes.error())) {
            detail::write_stderr(fmt::format("  {}; fetching it again\n", bytes.error().get_if<CorvaneError::Http>()->text));
            bytes = whole_in_chunks(url);
        }
        if (bytes && cache_) cache_->put(url, *bytes);
        return bytes;
    });
}

bool DownloadClient::nomads_probe_ok(std::string_view url) const {
    const BodyRules probe_rules{1, {}, {}};
    for (int run = 0; run < 2; ++run) {
        if (run == 1) pause(kNomadsProbePause);
        std::string current(url);
        std::uint32_t hops = 0;
        bool retryable = false;
        while (!retryable) {
            if (!agent_.gave_up_on(current)) pace_request(current, pacing_);
            auto answer = perform_get(current, std::string("bytes=0-0"), probe_rules);
            if (answer) {
                if (!is_redirect(answer->head.status)) return true;
                if (hops == kMaxRedirects) return false;
                const auto location = redirect_location(answer->head);
                if (!location) {
                    if (is_probable_nomads_rate_limit(current, answer->head))
                        mark_nomads_rate_limited(current, "range_probe_redirect_missing_location", pacing_);
                    retryable = true;
                    continue;
                }
                auto next = resolve_redirect_url(current, *location);
                if (!next) {
                    retryable = true;
                    continue;
                }
                if (is_downgrade(current, *next)) return false;
                current = *std::move(next);
                ++hops;
                continue;
            }
            const HttpClientError& e = answer.error();
            if (e.status == 403 || e.status == 404) return false;
            if (!is_retryable(e)) return false;
            retryable = true;
        }
    }
    return false;
}

bool DownloadClient::head_ok(std::string_view url) const {
    try {
        if (is_nomads_url(url)) return nomads_probe_ok(url);
        const auto first = agent_.head(url);
        if (first) return true;
        if (!is_retryable(first.error())) return false;
        pause(kProbePause);
        return agent_.head(url).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace client
}  // namespace kelvane_core::download
