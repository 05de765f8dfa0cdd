#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "decimal.hpp"
#include "kelvane_core/download/pacing.hpp"
#include "vorlant_base/env.hpp"
#include "vorlant_base/json.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_core/network.hpp"

namespace kelvane_core::download::client {

namespace fs = std::filesystem;
using detail::parse_decimal;

namespace {

constexpr std::string_view kMinIntervalVariable = "VORLANT_NOMADS_MIN_INTERVAL_MS";
constexpr std::string_view kCooldownVariable = "VORLANT_NOMADS_COOLDOWN_MS";
constexpr std::string_view kStateVariable = "VORLANT_NOMADS_RATE_STATE";
constexpr std::string_view kLogVariable = "VORLANT_NOMADS_REQUEST_LOG";
constexpr std::uint64_t kDefaultMinIntervalMs = 2500;
constexpr std::uint64_t kDefaultCooldownMs = 900000;
constexpr std::string_view kStateFileName = "vorlant_nomads_rate_limit.state";

constexpr auto kStaleLockAge = std::chrono::seconds(120);
constexpr auto kHeldLockPause = std::chrono::milliseconds(50);
// A lock that cannot be created (unwritable or unsafe place) is tried this
// many times, one minimum interval apart, before the request goes out without
// the shared state; the interval sleeps still space this process's requests.
constexpr int kLockCreateTries = 3;
// Something in the lock file's place that cannot be used or cleared (a fresh
// symlink, another user's unreadable file) is polled like a held lock, and
// after this many polls treated like a lock that cannot be created.
constexpr int kUnremovableLockPolls = 100;

constexpr StateMillis kMaxMillis = ~StateMillis{0};

std::string millis_text(StateMillis v) {
    if (v == 0) return "0";
    std::string digits;
    while (v > 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

void sleep_ms(const PacingClock& clock, StateMillis ms) {
    if (ms == 0) return;
    const auto capped = static_cast<std::uint64_t>(std::min<StateMillis>(ms, std::numeric_limits<std::int64_t>::max()));
    clock.pause(std::chrono::milliseconds(static_cast<std::int64_t>(capped)));
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads at most `limit` bytes of a regular file without following a symlink.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

fs::path temporary_directory() {
    if (auto dir = vorlant_base::Environment::process().get("TMPDIR"); dir && !dir->empty() && dir->front() == '/')
        return fs::path(*dir);
    return fs::path("/tmp");
}

fs::path default_state_directory() {
    return temporary_directory() / fmt::format("vorlant-{}", static_cast<unsigned long>(::geteuid()));
}

// The default state lives in a directory of this user only: created with mode
// 0700, and used only when it is a real directory (not a symlink) owned by
// this user that nobody else can write to.
bool private_directory_ready(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

// Whether the directory of a state or lock file may be used, creating it.
bool prepare_directory(const fs::path& file) {
    const fs::path dir = file.parent_path();
    if (dir == default_state_directory()) return private_directory_ready(dir);
    std::error_code ignored;
    if (!dir.empty()) fs::create_directories(dir, ignored);
    return true;
}

bool process_exists(std::string_view pid_text) {
    std::error_code ec;
    return fs::exists(fs::path("/proc") / std::string(pid_text), ec) || ec;
}

bool has_proc() {
    std::error_code ec;
    return fs::is_directory("/proc", ec);
}

// A lock file nobody holds a kernel lock on, still held by a process of an
// older version (which locks by creating the file): its first word names a
// live process and it is not older than the stale age.
bool held_by_older_version(const files::UnlockedLockFile& file) {
    const std::string_view t = file.text;
    const auto begin = t.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return false;
    const auto end = t.find_first_of(" \t\r\n", begin);
    const auto pid = parse_decimal<std::uint32_t>(t.substr(begin, end == std::string_view::npos ? t.npos : end - begin));
    if (!pid || !has_proc() || !process_exists(std::to_string(*pid))) return false;
    const auto now = std::chrono::system_clock::now();
    return !(file.modified <= now && now - file.modified > kStaleLockAge);
}

// A time stamp more than `span` ahead of now comes from a clock that was
// stepped back or from a damaged file: waiting for it could last for ever.
StateMillis at_most_span_ahead(StateMillis stamp, StateMillis now, std::uint64_t span) {
    return stamp > now + span ? now : stamp;
}

std::string json_line(std::string_view url, std::string_view kind, std::string_view status,
                      std::optional<std::uint64_t> elapsed_ms) {
    // The status keeps its texts readable in shells: a double quote becomes a
    // single quote; everything else JSON requires is escaped as usual.
    std::string status_text(status);
    std::replace(status_text.begin(), status_text.end(), '"', '\'');
    std::string line = fmt::format("{{\"ts_ms\":{},\"pid\":{},\"kind\":", unix_millis_now(), ::getpid());
    vorlant_base::json::append_quoted(line, kind);
    line += ",\"status\":";
    vorlant_base::json::append_quoted(line, status_text);
    line += ",\"elapsed_ms\":";
    line += elapsed_ms ? std::to_string(*elapsed_ms) : std::string("null");
    line += ",\"url\":";
    vorlant_base::json::append_quoted(line, url);
    line += "}\n";
    return line;
}

}  // namespace

std::uint64_t unix_millis_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t PacingClock::now() const { return now_ms ? now_ms() : unix_millis_now(); }

void PacingClock::pause(std::chrono::milliseconds d) const {
    if (sleep) {
        sleep(d);
        return;
    }
    std::this_thread::sleep_for(d);
}

bool is_nomads_url(std::string_view url) { return vorlant_core::is_nomads_url(url); }

std::uint64_t env_duration_ms(std::string_view variable, std::uint64_t default_ms) {
    const auto text = vorlant_base::Environment::process().get(variable);
    if (!text) return default_ms;
    const auto value = parse_decimal<std::uint64_t>(*text);
    return value && *value != 0 ? *value : default_ms;
}

fs::path nomads_state_path() {
    if (auto path = vorlant_base::Environment::process().get(kStateVariable)) return fs::path(*path);
    return default_state_directory() / kStateFileName;
}

fs::path nomads_lock_path(const fs::path& state_path) {
    fs::path lock = state_path;
    lock.replace_extension("lock");
    return lock;
}

NomadsState read_nomads_state(const fs::path& path) {
    NomadsState state;
    if (!prepare_directory(path)) return state;
    const auto text = read_small_file(path, 64 * 1024);
    if (!text) return state;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const auto trim = [](std::string_view s) { return vorlant_base::trim_white_space(s); };
        const std::string_view key = trim(line.substr(0, eq));
        const auto value = parse_decimal<StateMillis>(trim(line.substr(eq + 1)));
        if (!value) continue;
        if (key == "last_request_ms") state.last_request_ms = *value;
        if (key == "cooldown_until_ms") state.cooldown_until_ms = *value;
    }
    return state;
}

void write_nomads_state(const fs::path& path, StateMillis last_request_ms, StateMillis cooldown_until_ms) {
    if (!prepare_directory(path)) return;
    const std::string text =
        fmt::format("last_request_ms={}\ncooldown_until_ms={}\n", millis_text(last_request_ms), millis_text(cooldown_until_ms));
    // Each writer gets its own temporary sibling, created exclusively, so that
    // two writers never share one and a planted file or symlink is never
    // written through.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        const fs::path tmp =
            path.parent_path() / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), nanos);
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return;
        }
        const bool written = write_all(fd, text);
        if (::close(fd) != 0 || !written) {
            ::unlink(tmp.c_str());
            return;
        }
        if (::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
        return;
    }
}

std::optional<NomadsRateLock> acquire_nomads_rate_lock(const fs::path& state_path, const PacingClock& clock) {
    const fs::path lock = nomads_lock_path(state_path);
    if (!prepare_directory(lock)) return std::nullopt;
    int unusable = 0;
    for (;;) {
        auto taken = files::LockFile::try_take(lock, fmt::format("{} {}\n", ::getpid(), unix_millis_now()),
                                               held_by_older_version);
        if (taken) return NomadsRateLock(*std::move(taken));
        switch (taken.error().reason) {
            case files::NotTaken::Reason::Failed: return std::nullopt;
            case files::NotTaken::Reason::Held: break;
            case files::NotTaken::Reason::Unusable:
                // A planted symlink or another thing in the lock's place is
                // cleared once it is as old as an abandoned lock; one that
                // cannot be cleared is polled like a held lock, a bounded
                // number of times.
                if (files::remove_unusable_lock_path(lock, kStaleLockAge)) continue;
                if (++unusable > kUnremovableLockPolls) return std::nullopt;
                break;
        }
        clock.pause(kHeldLockPause);
    }
}

void pace_request(std::string_view url, const PacingClock& clock) {
    if (!is_nomads_url(url)) return;
    const std::uint64_t interval = env_duration_ms(kMinIntervalVariable, kDefaultMinIntervalMs);
    const std::uint64_t cooldown = env_duration_ms(kCooldownVariable, kDefaultCooldownMs);
    const fs::path state_path = nomads_state_path();
    int create_failures = 0;
    for (;;) {
        auto lock = acquire_nomads_rate_lock(state_path, clock);
        if (!lock) {
            if (++create_failures > kLockCreateTries) return;
            sleep_ms(clock, interval);
            continue;
        }
        const NomadsState state = read_nomads_state(state_path);
        const StateMillis now = clock.now();
        const StateMillis last = at_most_span_ahead(state.last_request_ms, now, interval);
        const StateMillis cooldown_until = at_most_span_ahead(state.cooldown_until_ms, now, cooldown);
        const StateMillis after_last = last > kMaxMillis - interval ? kMaxMillis : last + interval;
        const StateMillis earliest = std::max(after_last, cooldown_until);
        if (now >= earliest) {
            write_nomads_state(state_path, now, cooldown_until);
            return;
        }
        // A stamp taken for now is stored as such, so that the wait it
        // causes ends (read again later, it would be "now" once more).
        if (last != state.last_request_ms || cooldown_until != state.cooldown_until_ms)
            write_nomads_state(state_path, last, cooldown_until);
        lock.reset();
        sleep_ms(clock, std::min<StateMillis>(earliest - now, std::numeric_limits<std::uint64_t>::max()));
    }
}

void mark_nomads_rate_limited(std::string_view url, std::string_view reason, const PacingClock& clock) {
    if (!is_nomads_url(url)) return;
    const std::uint64_t cooldown = env_duration_ms(kCooldownVariable, kDefaultCooldownMs);
    const fs::path state_path = nomads_state_path();
    const auto lock = acquire_nomads_rate_lock(state_path, clock);
    const NomadsState state = read_nomads_state(state_path);
    const StateMillis now = clock.now();
    if (now < at_most_span_ahead(state.cooldown_until_ms, now, cooldown)) {
        log_nomads_event(url, "cooldown_existing", reason, std::nullopt);
        return;
    }
    write_nomads_state(state_path, state.last_request_ms, now + cooldown);
    log_nomads_event(url, "cooldown", reason, std::nullopt);
}

bool is_probable_nomads_rate_limit(std::string_view url, const ResponseHead& answer) {
    return is_nomads_url(url) && answer.status >= 300 && answer.status <= 399 && !redirect_location(answer);
}

void log_nomads_event(std::string_view url, std::string_view kind, std::string_view status,
                      std::optional<std::uint64_t> elapsed_ms) {
    const auto path = vorlant_base::Environment::process().get(kLogVariable);
    if (!path) return;
    const std::string line = json_line(url, kind, status, elapsed_ms);
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    write_all(fd, line);
    ::close(fd);
}

}  // namespace kelvane_core::download::client
