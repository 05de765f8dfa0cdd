#pragma once
// Cross-process pacing of requests to the rate-limited NOMADS server. Every
// process of the system shares one small state file (when the last NOMADS
// request went out, until when a cooldown lasts) guarded by a lock file;
// requests keep a minimum interval, and a probable rate-limit answer starts a
// cooldown that every process waits out. Nothing here fails: a file problem
// at worst lets a request go out early. A time stamp in the state more than
// one interval (or one cooldown) ahead of the clock, left by a clock that was
// stepped back or by a damaged file, counts as now.
//
// Environment variables, read on every call:
//   VORLANT_NOMADS_MIN_INTERVAL_MS  minimum interval, default 2500
//   VORLANT_NOMADS_COOLDOWN_MS      cooldown length, default 900000
//   VORLANT_NOMADS_RATE_STATE       state file; default
//                                   vorlant_nomads_rate_limit.state in the
//                                   private directory vorlant-<uid> (mode 0700)
//                                   of $TMPDIR or /tmp
//   VORLANT_NOMADS_REQUEST_LOG      JSON-lines log of requests and cooldowns;
//                                   unset: no log

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "kelvane_core/download/agent.hpp"
#include "kelvane_core/lock_file.hpp"

namespace kelvane_core::download::client {

// Milliseconds since the Unix epoch as the state file holds them.
using StateMillis = unsigned __int128;

struct NomadsState {
    StateMillis last_request_ms = 0;
    StateMillis cooldown_until_ms = 0;
    friend bool operator==(const NomadsState&, const NomadsState&) = default;
};

// The held lock of the state file: a kernel lock on the lock file, which
// names its owner ("{pid} {Unix ms}"). Releasing it removes the file, if the
// path still names it, and lets the lock go.
class NomadsRateLock {
public:
    explicit NomadsRateLock(files::LockFile file) : file_(std::move(file)) {}

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return file_.path(); }

private:
    files::LockFile file_;
};

// Where pacing reads the time it decides and stores by, and how it waits.
// An unset member is the real one (the system clock, a sleep of the thread):
// callers leave both unset; tests pass a clock of their own, so that the
// waits pacing asks for are seen instead of timed. Pacing reads the clock
// while it holds the lock, and the reading that lets a request through is
// the last one of its call.
struct PacingClock {
    std::function<std::uint64_t()> now_ms;
    std::function<void(std::chrono::milliseconds)> sleep;

    [[nodiscard]] std::uint64_t now() const;
    void pause(std::chrono::milliseconds d) const;
};

[[nodiscard]] bool is_nomads_url(std::string_view url);

// Returns when a request to `url` may go out now, having recorded it; at once
// for URLs that are not NOMADS URLs.
void pace_request(std::string_view url, const PacingClock& clock = {});

// Starts a cooldown unless one is running, and logs the decision.
void mark_nomads_rate_limited(std::string_view url, std::string_view reason, const PacingClock& clock = {});

// A NOMADS URL answered with a redirect that names no usable target (no
// Location, an empty one, or one with characters a header may not hold):
// what the server sends a client over its rate limit, as the agent reports it.
[[nodiscard]] bool is_probable_nomads_rate_limit(std::string_view url, const ResponseHead& answer);

// Appends one line to the request log when it is switched on.
void log_nomads_event(std::string_view url, std::string_view kind, std::string_view status,
                      std::optional<std::uint64_t> elapsed_ms);

// A duration in milliseconds from the environment; unset, unparsable or 0
// gives the default.
[[nodiscard]] std::uint64_t env_duration_ms(std::string_view variable, std::uint64_t default_ms);

[[nodiscard]] std::filesystem::path nomads_state_path();
[[nodiscard]] NomadsState read_nomads_state(const std::filesystem::path& path);
void write_nomads_state(const std::filesystem::path& path, StateMillis last_request_ms, StateMillis cooldown_until_ms);
// Waits (through the clock's pauses) while another holder has the lock.
[[nodiscard]] std::optional<NomadsRateLock> acquire_nomads_rate_lock(const std::filesystem::path& state_path,
                                                                     const PacingClock& clock = {});

// The lock file that belongs to a state file (its extension becomes "lock").
[[nodiscard]] std::filesystem::path nomads_lock_path(const std::filesystem::path& state_path);

// Milliseconds since the Unix epoch; 0 before it.
[[nodiscard]] std::uint64_t unix_millis_now();

}  // namespace kelvane_core::download::client
