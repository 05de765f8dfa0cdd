#pragma once
// Cross-process pacing of requests to the rate-limited NOMADS server. Every
// process of the system shares one small state file (when the last NOMADS
// request went out, until when a cooldown lasts) guarded by a lock file;
// requests keep a minimum interval, and a probable rate-limit answer starts a
// cooldown that every process waits out. Nothing here fails: a file problem
// at worst lets a request go out early.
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

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelvane_core/download/agent.hpp"

namespace kelvane_core::download::client {

// Milliseconds since the Unix epoch as the state file holds them.
using StateMillis = unsigned __int128;

struct NomadsState {
    StateMillis last_request_ms = 0;
    StateMillis cooldown_until_ms = 0;
    friend bool operator==(const NomadsState&, const NomadsState&) = default;
};

// The guard of a lock file this process created; releasing it removes the file.
class NomadsRateLock {
public:
    explicit NomadsRateLock(std::filesystem::path path) : path_(std::move(path)) {}
    NomadsRateLock(NomadsRateLock&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    NomadsRateLock& operator=(NomadsRateLock&&) = delete;
    NomadsRateLock(const NomadsRateLock&) = delete;
    ~NomadsRateLock();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

[[nodiscard]] bool is_nomads_url(std::string_view url);

// Returns when a request to `url` may go out now, having recorded it; at once
// for URLs that are not NOMADS URLs.
void pace_request(std::string_view url);

// Starts a cooldown unless one is running, and logs the decision.
void mark_nomads_rate_limited(std::string_view url, std::string_view reason);

// A NOMADS URL and an error reporting a redirect answer without a Location.
[[nodiscard]] bool is_probable_nomads_rate_limit(std::string_view url, const HttpClientError& error);

// Appends one line to the request log when it is switched on.
void log_nomads_event(std::string_view url, std::string_view kind, std::string_view status,
                      std::optional<std::uint64_t> elapsed_ms);

// A duration in milliseconds from the environment; unset, unparsable or 0
// gives the default.
[[nodiscard]] std::uint64_t env_duration_ms(std::string_view variable, std::uint64_t default_ms);

[[nodiscard]] std::filesystem::path nomads_state_path();
[[nodiscard]] NomadsState read_nomads_state(const std::filesystem::path& path);
void write_nomads_state(const std::filesystem::path& path, StateMillis last_request_ms, StateMillis cooldown_until_ms);
[[nodiscard]] std::optional<NomadsRateLock> acquire_nomads_rate_lock(const std::filesystem::path& state_path);

// The lock file that belongs to a state file (its extension becomes "lock").
[[nodiscard]] std::filesystem::path nomads_lock_path(const std::filesystem::path& state_path);

// Milliseconds since the Unix epoch; 0 before it.
[[nodiscard]] std::uint64_t unix_millis_now();

}  // namespace kelvane_core::download::client
