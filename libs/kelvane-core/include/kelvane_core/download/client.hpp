#pragma once
// The HTTP client for everything fetched from the model archives: inventory
// texts, whole files, byte ranges, lists of ranges, whole files cut into
// ranges that travel in parallel, and availability checks. One central
// routine follows redirects itself, retries failed requests with a fixed
// back-off and, for NOMADS URLs, waits for the cross-process pacing before
// each attempt and reports probable rate-limit answers to it.
//
// A list of ranges travels in as few requests as its gaps allow: ranges
// that overlap share one request (no byte travels twice), and so do ranges
// that touch or whose gap is at most the client's `range_gap` bytes, the
// gap's bytes fetched and dropped, since a request of its own costs about
// as much (plan_range_requests). Each answer is checked as a single range's
// is (its Content-Range, its length, one version of the file for all), and
// the ranges are cut from it. The requests of one call wait for the network
// on threads of their own (kelvane_core::for_each_request), never on the
// data-parallel pool the maps are drawn on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
// The default gap two ranges of a list may have and still share a request:
// about what one connection to an object store moves (tens of MB/s) in the
// time a further request waits for its first byte (tens of ms). A model
// file's messages are tens of kilobytes (coarse grids) to a few megabytes
// (HRRR, GFS 0.25 degree): one or two unwanted messages between two wanted
// ones are fetched with them, larger gaps are not.
inline constexpr std::uint64_t kRangeGapBytes = 1ULL << 20;

struct DownloadConfig {
    Duration timeout{300, 0};  // end-to-end limit of one request, body included
    std::uint32_t max_retries = 3;
    // How long a transfer may move fewer than 1 KiB a second before it is
    // abandoned (and retried) like a failed connection.
    Duration stall = kDefaultStallTime;
    // The largest gap between two ranges of a list that one request spans
    // (0: only ranges that overlap or touch share a request).
    std::uint64_t range_gap = kRangeGapBytes;

    // Reads VORLANT_DOWNLOAD_TIMEOUT_SECONDS (whole seconds; unset, not a
    // number or 0 gives 300) and VORLANT_DOWNLOAD_STALL_SECONDS (the same
    // reading; default 30).
    [[nodiscard]] static DownloadConfig make();
};


// One request of a list of ranges: the span it asks for and the places in
// the list of the ranges cut from its answer, in list order.
struct RangeRequest {
    ByteRange span;
    std::vector<std::size_t> ranges;
    friend bool operator==(const RangeRequest&, const RangeRequest&) = default;
};

// The requests a list of ranges travels in, by ascending start: taken by
// start, a range joins the span before it when it starts inside it (an
// open span holds everything after its start), or when it touches it or
// the gap between them is at most `gap` bytes and the joined span stays
// within kChunkSize (a large selection still travels as several requests
// side by side; of an open range only its start counts). A range that ends
// before it starts travels alone. Every range is in exactly one request.
[[nodiscard]] std::vector<RangeRequest> plan_range_requests(const std::vector<ByteRange>& ranges, std::uint64_t gap);

// How the client pauses between attempts; tests pass one that records.
using PauseFn = std::function<void(std::chrono::milliseconds)>;

class DownloadClient {
public:
    // `pacing` is the clock the NOMADS pacing reads and waits on (the real
    // one unless a test passes its own).
    DownloadClient(Agent agent, DownloadConfig config, std::optional<cache::DiskCache> cache = std::nullopt,
                   PauseFn pause = {}, PacingClock pacing = {});

    // The body of a GET as text, at most 10 MiB; never cached.
    [[nodiscard]] vorlant_base::Result<std::string, CorvaneError> get_text(std::string_view url) const;
    // The same, with the version of the file the answer came from.
    [[nodiscard]] vorlant_base::Result<std::pair<std::string, FileVersion>, CorvaneError> get_text_with_version(
        std::string_view url) const;
    // The whole body of a GET.
    [[nodiscard]] vorlant_base::Result<std::vector<std::uint8_t>, CorvaneError> get_bytes(std::string_view url) const;
    // One inclusive byte range; the end kOpenEnd asks for the rest of the file.
    [[nodiscard]] vorlant_base::Result<std::vector<std::uint8_t>, CorvaneError> get_range(std::string_view url,
                                                                                          std::uint64_t start,
                                                                                          std::uint64_t end) const;
    // The bodies of the ranges, joined in list order, fetched in the
    // requests of plan_range_requests (with the config's `range_gap`) side
    // by side; the answers must all come from one version of the file
    // (ETag, else Last-Modified).
    [[nodiscard]] vorlant_base::Result<std::vector<std::uint8_t>, CorvaneError> get_ranges(
        std::string_view url, const std::vector<ByteRange>& ranges) const;
    // The whole file as 16 MiB ranges in parallel when the server reports its
    // size (refused above 8 GiB); a file that changes during the download is
    // fetched once more from the start.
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
    struct Versioned {
        std::vector<std::uint8_t> bytes;
        FileVersion version;
    };
    // What the size probe learnt of a file.
    struct SizedVersion {
        std::uint64_t size = 0;
        FileVersion version;
    };

    void pause(std::chrono::milliseconds d) const;
    // One ranged GET, checked as get_range checks it.
    [[nodiscard]] vorlant_base::Result<HttpResponse, CorvaneError> ranged_get(std::string_view url,
                                                                              std::uint64_t start,
                                                                              std::uint64_t end) const;
    // One ranged GET per span, side by side, each answer checked; the
    // bodies in span order, all of one version of the file. The progress
    // lines count the spans.
    [[nodiscard]] vorlant_base::Result<std::vector<Versioned>, CorvaneError> fetch_spans(
        std::string_view url, const std::vector<ByteRange>& spans) const;
    [[nodiscard]] vorlant_base::Result<std::vector<std::uint8_t>, CorvaneError> whole_in_chunks(
        std::string_view url) const;
    // One plain GET of the whole file; with what the probe learnt, a body of
    // another length is a cut transfer and an answer of another version a
    // changed file.
    [[nodiscard]] vorlant_base::Result<std::vector<std::uint8_t>, CorvaneError> whole_body(
        std::string_view url, const std::optional<SizedVersion>& known) const;
    [[nodiscard]] bool nomads_probe_ok(std::string_view url) const;

    Agent agent_;
    DownloadConfig config_;
    std::optional<cache::DiskCache> cache_;
    PauseFn pause_;
    PacingClock pacing_;
};

// Whether a download failed because the file changed while it was read
// (its answers carried different versions).
[[nodiscard]] bool reports_changed_file(const CorvaneError& error);
// The text of that failure: "{url} changed during the download ({why})".
[[nodiscard]] std::string changed_file_text(std::string_view url, std::string_view why);

// The absolute URL of a redirect target.
[[nodiscard]] vorlant_base::Result<std::string, CorvaneError> resolve_redirect_url(std::string_view base,
                                                                                   std::string_view location);

// Whether a ranged answer is the one asked for: 206 with a Content-Range
// that starts at `start` and ends at `end` (or at the end of the file, when
// the file ends earlier or the end is open). The refusal text otherwise.
[[nodiscard]] std::optional<std::string> check_range_answer(const ResponseHead& head, std::uint64_t start,
                                                            std::uint64_t end);

}  // namespace kelvane_core::download::client
