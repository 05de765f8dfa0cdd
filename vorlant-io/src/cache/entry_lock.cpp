/*
 * Judges from a lock file's text and time stamp whether its owner still counts. owner_pid extracts
 * the process number, lock_text_is_stale weighs it against /proc and the age, and
 * held_by_older_version wraps both in a callback for the lock code.
 */
#include "entry_lock.hpp"

#include <unistd.h>

#include <charconv>
#include <string>

namespace vorlant_io::cache::detail {

std::filesystem::path entry_lock_path(const std::filesystem::path& bytes_path) {
    return bytes_path.parent_path() / "fetch.grib2.lock";
}

std::optional<std::uint32_t> owner_pid(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_space(text[at])) ++at;
        std::size_t end = at;
        while (end < text.size() && !is_space(text[end])) ++end;
        std::string_view word = text.substr(at, end - at);
        at = end;
        if (word.size() <= 4 || !word.starts_with("pid=")) continue;
        word.remove_prefix(4);
        // from_chars takes no plus sign, so one is dropped here: "pid=+42" gives 42, while
        // "pid=42x" leaves ptr before the x and the scan goes on to the next word.
        if (word.front() == '+') word.remove_prefix(1);
        std::uint32_t pid = 0;
        const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), pid);
        if (!word.empty() && ec == std::errc() && ptr == word.data() + word.size()) return pid;
    }
    return std::nullopt;
}

bool lock_text_is_stale(std::string_view text, std::chrono::system_clock::time_point modified,
                        std::chrono::system_clock::time_point now, std::chrono::nanoseconds stale_after) {
    if (const auto pid = owner_pid(text); pid && *pid != static_cast<std::uint32_t>(::getpid())) {
        std::error_code ec;
        // Without /proc a missing process entry would prove nothing, so then only the age decides.
        if (std::filesystem::exists("/proc", ec) && !std::filesystem::exists("/proc/" + std::to_string(*pid), ec))
            return true;
    }
    // An age of exactly `stale_after` is not yet stale.
    return modified <= now && now - modified > stale_after;
}

kelvane_core::files::HeldByOlderVersion held_by_older_version(std::chrono::nanoseconds stale_after) {
    // `stale_after` is captured by copy because the callback outlives this call.
    return [stale_after](const kelvane_core::files::UnlockedLockFile& file) {
        return owner_pid(file.text).has_value() &&
               !lock_text_is_stale(file.text, file.modified, std::chrono::system_clock::now(), stale_after);
    };
}

}  // namespace vorlant_io::cache::detail
