/*
 * Carries out single HTTP exchanges through libcurl, each one a GET or a HEAD, and sorts their
 * outcomes for the caller. Agent::get and Agent::head both end in Impl::run, which borrows an easy
 * handle from a pool, points its callbacks at an Exchange on its own stack and performs the
 * transfer. The callbacks collect the head, judge it when its blank line arrives, and then take
 * the body piece by piece, ending the transfer as soon as a rule is broken. Afterwards run weighs
 * libcurl's result against what the Exchange recorded. Redirects are handed back and nothing is
 * retried here. Threads share the pool of idle handles and, when switched on, the set of hosts
 * given up.
 */
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>

#include "kelvane_core/download/agent.hpp"
#include "kelvane_core/download/unreachable_hosts.hpp"
#include "memory.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_core/network.hpp"

namespace kelvane_core::download::client {

namespace {

using vorlant_base::fail;

// Bodies of redirect and error answers are read and dropped up to this size,
// so that the connection can be used again; a longer one ends the transfer.
constexpr std::uint64_t kDroppedBodyLimit = 64 * 1024;
// The most reserved for a body before its bytes arrive, whatever length the
// server announces; beyond it the buffer doubles as the bytes come.
constexpr std::uint64_t kFirstReserve = 64ULL << 20;

// curl_global_init is not thread-safe in every libcurl build, so it runs once per process; the
// Agent constructor calls this before any easy handle exists.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Rounds up, because libcurl takes the stall time in whole seconds and reads 0 as "no stall
// check": 200 ms gives 1, and 30 s plus 1 ns gives 31.
long whole_seconds_at_least_one(Duration d) {
    const std::uint64_t s = d.seconds + (d.nanos > 0 ? 1 : 0);
    return static_cast<long>(std::clamp<std::uint64_t>(s, 1, LONG_MAX));
}

// Rounds up, so that a limit of 1 ns becomes 1 ms and not 0, which libcurl reads as no limit at
// all.
long timeout_ms(Duration d) {
    constexpr auto kMax = static_cast<std::uint64_t>(LONG_MAX);
    // Returning here keeps the multiplication by 1000 below from overflowing.
    if (d.seconds >= kMax / 1000) return LONG_MAX;
    const std::uint64_t ms = d.seconds * 1000 + (static_cast<std::uint64_t>(d.nanos) + 999'999) / 1'000'000;
    return static_cast<long>(std::min(ms, kMax));
}

// libcurl hands over header lines with their line ending, so CR and LF are cut from the back as
// well. The result is a view into libcurl's buffer and must be copied to outlive the callback.
std::string_view trim_header_value(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    return v;
}

// `name` must be given in lower case, since only the line's letters are folded. The colon has to
// follow the name directly, so "etag" does not match a longer name that begins with it.
bool header_name_is(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}

// The state of one exchange, filled by libcurl's callbacks.
struct Exchange {
    // Borrowed from the caller for the length of the transfer; null for a HEAD, whose answer is
    // then judged by no rules.
    const BodyRules* rules = nullptr;
    ResponseHead head;
    bool head_done = false;
    std::vector<std::uint8_t> body;
    // Stays empty when the server announces no length or one that cannot be read; the body is then
    // bounded only by `expected` and the limit.
    std::optional<std::uint64_t> content_length;
    std::uint64_t dropped = 0;
    std::optional<std::string> refusal;  // why this side ended the transfer
    // Tells a refusal decided on the head alone from one met while the body was arriving; run
    // passes it on in the response.
    bool head_refused = false;
    std::optional<std::uint64_t> expected;    // the length the body must have
    std::optional<std::string> wrong_length;  // how the body missed it

    bool success_answer() const { return head.status >= 200 && head.status < 300; }

    std::uint64_t limit() const { return rules == nullptr ? 0 : rules->limit; }

    // Room for `more` bytes: a first reservation of at most kFirstReserve
    // (or the announced length, or the limit, when smaller), then doubling,
    // never past an announced length that the bytes have not outgrown.
    // Memory follows what arrives, not what a server claims.
    void make_room(std::size_t more) {
        // With 100 MiB announced and a higher limit, the first reservation is 64 MiB and the next
        // is 100 MiB, as the doubled 128 MiB is capped. With nothing announced, the first
        // reservation is just the first piece.
        const std::size_t want = body.size() + more;
        if (want <= body.capacity()) return;
        std::size_t capacity =
            body.capacity() == 0
                ? static_cast<std::size_t>(std::min({content_length.value_or(0), kFirstReserve, limit()}))
                : body.capacity() * 2;
        if (body.capacity() != 0 && content_length && *content_length >= want)
            capacity = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, *content_length));
        // Whatever the caps above gave, the piece at hand must fit, or the insert in take_body
        // would reallocate on its own.
        capacity = std::max(capacity, want);
        // Advised before the bytes so far are copied in: faulting a large
        // buffer in page by page costs more than the copy.
        std::vector<std::uint8_t> larger;
        larger.reserve(capacity);
        detail::advise_huge_pages(larger.data(), larger.capacity());
        larger.insert(larger.end(), body.begin(), body.end());
        body.swap(larger);
    }

    // Called when the header block of a final answer is complete.
    bool on_head_done() {
        // Set before the checks, so that an answer refused below still counts as one whose head
        // arrived: run then returns a response with a body error instead of a connection failure.
        head_done = true;
        if (rules == nullptr || !success_answer()) return true;
        // No coding is asked for (no Accept-Encoding is sent): a coded body
        // is not the file's bytes, whatever its length, and is refused by
        // its coding rather than by a length that cannot match.
        if (head.content_encoding && !head.content_encoding->empty() &&
            vorlant_base::ascii_lowercase(*head.content_encoding) != "identity") {
            refusal = fmt::format("answered with Content-Encoding {} instead of the file's own bytes",
                                  *head.content_encoding);
            head_refused = true;
            return false;
        }
        // Asked before the lengths are compared: a refusal is final, while a wrong length is
        // reported as a cut body that another attempt may mend.
        if (rules->check_head) {
            if (auto why = rules->check_head(head)) {
                refusal = std::move(why);
                head_refused = true;
                return false;
            }
        }
        if (rules->expected_length) expected = rules->expected_length(head);
        // Ends the transfer before any body byte is read, for instance when 1000 bytes are
        // expected and the head announces 400.
        if (expected && content_length && *content_length != *expected) {
            wrong_length =
                fmt::format("the answer announced {} bytes where {} were expected", *content_length, *expected);
            return false;
        }
        return true;
    }

    // After a transfer that ended without an error of its own.
    void check_complete_length() {
        // Catches a body that ended early without libcurl noticing, as when no length was
        // announced and the server closed the connection. A mismatch found earlier keeps its own
        // text.
        if (success_answer() && expected && !wrong_length && body.size() != *expected)
            wrong_length = fmt::format("the body ended after {} of the {} bytes expected", body.size(), *expected);
    }
};

// Called for one header line at a time, the status line and the closing blank line included.
// Returning anything but size * count makes libcurl abort, so 0 is kept for a refused head, and a
// header that cannot be read is merely passed over.
size_t read_header(Exchange& x, std::string_view line, size_t size, size_t count) {
    if (line.starts_with("HTTP/")) {
        // A new answer begins (an interim 1xx answer may come first).
        x.head = ResponseHead{};
        x.head_done = false;
        x.content_length.reset();
        const auto blank = line.find(' ');
        // In "HTTP/1.1 206 Partial Content" the blank is at 8 and the three characters from 9 on
        // give 206. A line too short for a code leaves the status 0.
        if (blank != std::string_view::npos && line.size() >= blank + 4) {
            unsigned status = 0;
            for (char c : line.substr(blank + 1, 3)) status = status * 10 + static_cast<unsigned>(c - '0');
            x.head.status = static_cast<std::uint16_t>(status);
        }
    } else if (line == "\r\n" || line == "\n") {
        // A blank line after a 1xx status closes only an interim answer, so the checks wait for
        // the final head.
        if (x.head.status >= 200 && !x.on_head_done()) return 0;
    } else if (header_name_is(line, "location")) {
        // The first Location counts and a repeated one is ignored, as with the other text headers
        // below. The number given to substr is the length of the name and its colon.
        if (!x.head.location) x.head.location = std::string(trim_header_value(line.substr(9)));
    } else if (header_name_is(line, "content-length")) {
        std::uint64_t n = 0;
        bool digits = false;
        for (char c : trim_header_value(line.substr(15))) {
            // A character that is no digit, or a number about to overflow, leaves the length
            // unannounced and lets the transfer go on. The bound makes sure that n * 10 + 9 still
            // fits.
            if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return size * count;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
            digits = true;
        }
        if (digits) x.content_length = n;
    } else if (header_name_is(line, "content-range")) {
        if (!x.head.content_range) x.head.content_range = std::string(trim_header_value(line.substr(14)));
    } else if (header_name_is(line, "etag")) {
        if (!x.head.etag) x.head.etag = std::string(trim_header_value(line.substr(5)));
    } else if (header_name_is(line, "last-modified")) {
        if (!x.head.last_modified) x.head.last_modified = std::string(trim_header_value(line.substr(14)));
    } else if (header_name_is(line, "content-encoding")) {
        if (!x.head.content_encoding) x.head.content_encoding = std::string(trim_header_value(line.substr(17)));
    }
    return size * count;
}

// libcurl's callbacks are C: nothing may be thrown through them. A failure
// (memory above all) ends the transfer with its text.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    try {
        return read_header(x, std::string_view(data, size * count), size, count);
    } catch (const std::exception& e) {
        x.refusal = e.what();
        return 0;
    }
}

// Returns `n` to go on; 0 ends the transfer. A piece is kept whole or not at all.
size_t take_body(Exchange& x, const char* data, size_t n) {
    if (!x.success_answer()) {
        x.dropped += n;
        // Ending the transfer over a long error page does not hide its status: the head is
        // complete by then, and run looks at the status first.
        return x.dropped <= kDroppedBodyLimit ? n : 0;
    }
    // Tested before the limit, so that a body longer than expected is reported as a wrong length,
    // which may be tried again, and not as a refusal.
    if (x.expected && x.body.size() + n > *x.expected) {
        x.wrong_length = fmt::format("the body runs past the {} bytes expected", *x.expected);
        return 0;
    }
    const std::uint64_t limit = x.limit();
    // The limit holds for the whole body: with 8 bytes held and a limit of 10, a piece of 3 is
    // refused.
    if (x.body.size() + n > limit) {
        x.refusal = fmt::format("body is longer than the limit of {} bytes", limit);
        return 0;
    }
    x.make_room(n);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    x.body.insert(x.body.end(), bytes, bytes + n);
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    try {
        return take_body(x, data, size * count);
    } catch (const std::exception& e) {
        x.refusal = e.what();
        return 0;
    }
}

}  // namespace


// What an Agent holds through a shared_ptr, so that its copies use the same connections and the
// same set of given-up hosts. Several threads may call run at once, each with a handle of its own.
struct Agent::Impl {
    Duration timeout;
    Duration stall;
    std::optional<UnreachableHosts> unreachable;  // when the agent gives hosts up
    // Guards `idle` alone: the durations are set once in the constructor, and the host set has its
    // own lock.
    std::mutex mutex;
    std::vector<CURL*> idle;  // easy handles keep their connections open for reuse

    ~Impl() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }

    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                // The handle returned last is taken first, as its connection is the likeliest to
                // be still open.
                CURL* h = idle.back();
                idle.pop_back();
                // Clears every option of the previous exchange, among them the HEAD switch and the
                // pointers to an Exchange and a header list that are gone by now, but keeps the
                // open connections.
                curl_easy_reset(h);
                return h;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* h) {
        std::lock_guard lock(mutex);
        // At most 32 handles wait here; one returned beyond that is freed and its connections are
        // closed.
        if (idle.size() < 32) {
            idle.push_back(h);
            return;
        }
        curl_easy_cleanup(h);
    }

    vorlant_base::Result<HttpResponse, HttpClientError> run(std::string_view url, const std::optional<std::string>& range,
                                                            const BodyRules* rules, bool head_only);
};

// An error comes back when no complete head arrived, the status is 400 or more, or the transfer
// stalled. Trouble with the body of a success answer comes back as a response with `body_error`
// set and an empty body.
vorlant_base::Result<HttpResponse, HttpClientError> Agent::Impl::run(std::string_view url,
                                                                     const std::optional<std::string>& range,
                                                                     const BodyRules* rules, bool head_only) {
    if (unreachable) {
        // Fails with the text of the first failure, without touching the network; the closing
        // `true` marks a host that was given up, as it does further down.
        if (auto why = unreachable->given_up(url)) return fail(HttpClientError{0, *std::move(why), true});
    }
    CURL* h = take();
    if (h == nullptr) return fail(HttpClientError{0, "failed to create an HTTP handle"});
    Exchange x;
    x.rules = rules;
    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string target(url);
    curl_slist* headers = nullptr;
    // Only the header name is added, so `range` must carry its unit, as in "bytes=0-99". libcurl
    // does not copy the list, which therefore has to live until the transfer is over.
    if (range) headers = curl_slist_append(headers, ("Range: " + *range).c_str());

    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    // Keeps libcurl from opening other kinds of URL, such as file: ones.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // A 3xx answer thus reaches the caller with its Location, and run sees one final answer.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this libcurl may use signals to time out name lookups, which does not work in a
    // process with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms(timeout));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, whole_seconds_at_least_one(stall));
    curl_easy_setopt(h, CURLOPT_USERAGENT, "vorlant");
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (head_only) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    // libcurl copies the path, so `roots` may end with this statement; without a file its built-in
    // default stays in force.
    if (auto roots = vorlant_core::trusted_roots_file()) curl_easy_setopt(h, CURLOPT_CAINFO, roots->c_str());

    const auto started = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(h);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // A transfer that could not get a file descriptor says so; libcurl
    // reports it as a connection that failed.
    const int shortage = rc != CURLE_OK && !x.head_done ? descriptor_shortage(h) : 0;
    // Reads only locals, so it may still be called after the handle has gone back to the pool.
    // libcurl's generic text stands in when it left no detail.
    const auto transfer_text = [&] {
        const std::string_view detail(error_buffer);
        std::string text = detail.empty() ? std::string(curl_easy_strerror(rc)) : std::string(detail);
        if (shortage != 0) text += fmt::format(" ({})", std::system_category().message(shortage));
        return text;
    };
    // Has to come before give_back, since it examines the handle. A host that sent a head is
    // reachable, whatever went wrong later.
    const bool gone = rc != CURLE_OK && !x.head_done && unreachable &&
                      unreachable->give_up_if_unreachable(h, rc, url, transfer_text());
    // The handle outlives this call and the buffer does not. The freed header list needs no such
    // step, because take resets a handle before its next use.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    give_back(h);

    // Comes before any look at `rc`: a 404 whose long page was cut off by the drop limit is still
    // reported as "status 404 Not Found".
    if (x.head_done && x.head.status >= 400)
        return fail(HttpClientError{x.head.status, fmt::format("status {}", status_text(x.head.status))});
    if (gone) return fail(HttpClientError{0, transfer_text(), true});
    if (rc != CURLE_OK && !x.head_done) return fail(HttpClientError{0, transfer_text()});
    // A transfer abandoned for stalling, well before the time limit (libcurl
    // reports both the same way, and may end at its time limit a little
    // before this clock gets there): a failed connection, retried as one,
    // whether or not the head had arrived.
    constexpr auto kTimerSlack = std::chrono::milliseconds(100);
    // With a limit of 300 s, a transfer abandoned after 45 s is a stall and fails here; one that
    // ends at 299.95 s counts as having reached the limit and goes on below as a body error.
    if (rc == CURLE_OPERATION_TIMEDOUT && elapsed + kTimerSlack < std::chrono::milliseconds(timeout_ms(timeout)))
        return fail(HttpClientError{0, transfer_text()});
    if (rc == CURLE_OK) x.check_complete_length();
    // The head and body are moved out here, so the lines below may use only the other members of
    // `x`.
    HttpResponse response{std::move(x.head), std::move(x.body), std::nullopt, false};
    if (x.wrong_length && response.head.status < 300) {
        // Another attempt may well bring the whole body.
        response.body_cut = true;
        response.body_error = *std::move(x.wrong_length);
        response.body.clear();
    } else if (rc != CURLE_OK && response.head.status < 300) {
        // True only for a connection that broke on its own, not for a refusal by this side or a
        // request that used up its time. A redirect whose long body was abandoned skips this
        // branch and is returned as an ordinary answer.
        response.body_cut = !x.refusal && rc != CURLE_OPERATION_TIMEDOUT;
        response.body_error = x.refusal ? *std::move(x.refusal) : transfer_text();
        response.head_refused = x.head_refused;
        response.body.clear();
    }
    return response;
}

Agent::Agent(Duration timeout, Duration stall, UnreachableHostRule unreachable) : impl_(std::make_shared<Impl>()) {
    global_init();
    impl_->timeout = timeout;
    impl_->stall = stall;
    // Built in place, as its mutex can be neither copied nor moved. Left empty, run skips every
    // check for given-up hosts.
    if (unreachable == UnreachableHostRule::GiveUp) impl_->unreachable.emplace();
}

vorlant_base::Result<HttpResponse, HttpClientError> Agent::get(std::string_view url,
                                                               const std::optional<std::string>& range,
                                                               const BodyRules& rules) const {
    return impl_->run(url, range, &rules, false);
}

vorlant_base::Result<HttpResponse, HttpClientError> Agent::head(std::string_view url) const {
    return impl_->run(url, std::nullopt, nullptr, true);
}

Duration Agent::timeout() const noexcept { return impl_->timeout; }

// False as well when this agent was not told to give hosts up.
bool Agent::gave_up_on(std::string_view url) const {
    return impl_->unreachable && impl_->unreachable->given_up(url).has_value();
}

Agent build_agent(Duration timeout, Duration stall, UnreachableHostRule unreachable) {
    return Agent(timeout, stall, unreachable);
}

// The view points into `head`, which must outlive it.
std::optional<std::string_view> redirect_location(const ResponseHead& head) {
    if (!head.location || head.location->empty()) return std::nullopt;
    for (char c : *head.location) {
        // Allows a tab and the characters from blank to "~". Bytes above 0x7F are refused whether
        // char is signed (negative, so below 0x20) or not (above 0x7E).
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    return std::string_view(*head.location);
}

FileVersion file_version(const ResponseHead& head) { return FileVersion{head.etag, head.last_modified}; }

// Nothing returned means that no change can be shown, which includes answers without a common
// header to compare.
std::optional<std::string> version_change(const FileVersion& first, const FileVersion& later) {
    // When both answers carry an ETag it decides alone, and a differing Last-Modified is not
    // looked at. The texts are compared exactly, so a weak and a strong form of one tag count as
    // different.
    if (first.etag && later.etag) {
        if (*first.etag == *later.etag) return std::nullopt;
        return fmt::format("ETag {}, then {}", *first.etag, *later.etag);
    }
    if (first.last_modified && later.last_modified && *first.last_modified != *later.last_modified)
        return fmt::format("Last-Modified {}, then {}", *first.last_modified, *later.last_modified);
    return std::nullopt;
}

std::string status_text(std::uint16_t status) {
    std::string_view reason;
    switch (status) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non-Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 305: reason = "Use Proxy"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 425: reason = "Too Early"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 511: reason = "Network Authentication Required"; break;
        // A status without a phrase here is given as its number alone: 599 gives "599", where 404
        // gives "404 Not Found".
        default: return std::to_string(status);
    }
    return fmt::format("{} {}", status, reason);
}

}  // namespace kelvane_core::download::client
