#pragma once
// The HTTP/1.1 agent under the download client: one GET or HEAD per call, no
// automatic redirects (redirect answers come back as responses), statuses of
// 400 and above reported as errors that carry the code, an end-to-end time
// limit per request, a transfer that stalls (fewer than 1 KiB a second for
// the stall time) abandoned like a failed connection, and body reads bounded
// while they happen. Certificates
// are verified against the system's root store, or against the trusted-root
// file of the VORLANT_CA_BUNDLE setting.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/result.hpp"

namespace kelvane_core::download::client {

// A length of time in whole seconds and nanoseconds.
struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
    friend bool operator==(const Duration&, const Duration&) = default;
};

// A failed exchange: either the server answered with an error status (400 and
// above; `status` holds it) or the exchange itself failed (connection, name
// resolution, time limit, TLS, protocol; `status` is 0).
struct HttpClientError {
    std::uint16_t status = 0;
    std::string text;
    // The agent gave up on the host (see UnreachableHostRule): asking it
    // again within the agent's life is pointless.
    bool host_given_up = false;
    [[nodiscard]] bool is_status() const noexcept { return status != 0; }
};

// What an agent does about a host whose name cannot be resolved, or that
// refuses connections: ask again at every request (fetches, which retry), or
// give it up for the rest of the agent's life and fail every later request
// to it at once (availability probes, whose agent lives for one call).
enum class UnreachableHostRule : std::uint8_t { AskAgain, GiveUp };

// The status line and the headers the client reads.
struct ResponseHead {
    std::uint16_t status = 0;
    std::optional<std::string> location;
    std::optional<std::string> content_range;
    // What tells one version of the file from another.
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    // A coding applied to the body on its way (gzip, ...): not the file's bytes.
    std::optional<std::string> content_encoding;
};

struct HttpResponse {
    ResponseHead head;
    // Grown as the bytes arrive: a length the server announces is never
    // allocated ahead of them beyond a modest first reservation.
    std::vector<std::uint8_t> body;
    // Set when the head arrived but its body could not be read in full: a
    // transfer failure, a body over the limit, or a head refused by the rules.
    std::optional<std::string> body_error;
    bool head_refused = false;  // body_error came from BodyRules::check_head
    // body_error came from the transfer itself (the connection dropped or was
    // reset part way, or the body ended short of or ran past the length it
    // was known to have), not from the rules of this side nor from the time
    // limit: such an answer is worth another attempt, as a failed connection is.
    bool body_cut = false;
};

// How the body of a success answer (below 300) is taken. Bodies of redirect
// answers are dropped.
struct BodyRules {
    std::uint64_t limit = 0;  // a longer body is a read failure, noticed as it arrives
    // Looks at the head before any body byte is kept; a text refuses the answer.
    std::function<std::optional<std::string>(const ResponseHead&)> check_head;
    // The length the body of this answer must have, when something says so
    // beyond the answer's own framing (a Content-Range, a size the archive
    // gave earlier): a body that ends cleanly before it (a connection closed
    // where no Content-Length was sent, a chunked body ended early) or runs
    // past it is a cut transfer, not a shorter file.
    std::function<std::optional<std::uint64_t>(const ResponseHead&)> expected_length;
};

// A transfer that moves fewer than this many bytes per second for the stall
// time is abandoned, like a connection that failed.
inline constexpr long kStallBytesPerSecond = 1024;
inline constexpr Duration kDefaultStallTime{30, 0};

class Agent {
public:
    // `stall`: how long a transfer may stay below kStallBytesPerSecond.
    explicit Agent(Duration timeout, Duration stall = kDefaultStallTime,
                   UnreachableHostRule unreachable = UnreachableHostRule::AskAgain);

    [[nodiscard]] vorlant_base::Result<HttpResponse, HttpClientError> get(std::string_view url,
                                                                          const std::optional<std::string>& range,
                                                                          const BodyRules& rules) const;
    [[nodiscard]] vorlant_base::Result<HttpResponse, HttpClientError> head(std::string_view url) const;

    [[nodiscard]] Duration timeout() const noexcept;
    // Whether the agent has given up on the host of `url`.
    [[nodiscard]] bool gave_up_on(std::string_view url) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The agent of one download client.
[[nodiscard]] Agent build_agent(Duration timeout, Duration stall = kDefaultStallTime,
                                UnreachableHostRule unreachable = UnreachableHostRule::AskAgain);

// The Location of a redirect answer when it names a target: present, not
// empty, and only horizontal tabs and visible ASCII.
[[nodiscard]] std::optional<std::string_view> redirect_location(const ResponseHead& head);

// The version of a remote file an answer came from: its ETag, else its
// Last-Modified.
struct FileVersion {
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    [[nodiscard]] bool known() const noexcept { return etag || last_modified; }
};
[[nodiscard]] FileVersion file_version(const ResponseHead& head);
// Why two answers cannot be from one version of the file ("ETag "a", then
// "b""), or nothing when they agree or cannot be compared (a validator
// missing on one side).
[[nodiscard]] std::optional<std::string> version_change(const FileVersion& first, const FileVersion& later);

// "302 Found", "404 Not Found": the status with its standard reason phrase
// (the number alone when the status has none).
[[nodiscard]] std::string status_text(std::uint16_t status);

}  // namespace kelvane_core::download::client
