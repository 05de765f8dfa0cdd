#pragma once
// What the fetch cache's lock files say, shared by the loads (which set a
// damaged entry aside only while holding its lock) and the cached fetch
// (which holds it across a fetch and its store).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelvane_core/lock_file.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"

namespace vorlant_io::cache::detail {

// "fetch.grib2.lock" beside an entry's bytes file.
[[nodiscard]] std::filesystem::path entry_lock_path(const std::filesystem::path& bytes_path);

// The first "pid=N" word of a lock file's text (N a decimal u32, "+" allowed).
[[nodiscard]] std::optional<std::uint32_t> owner_pid(std::string_view text);

// The staleness rule of a lock file judged by its text and age: another
// process named as owner is gone (where /proc tells), or the time stamp is
// more than `stale_after` old (not in the future).
[[nodiscard]] bool lock_text_is_stale(std::string_view text, std::chrono::system_clock::time_point modified,
                                      std::chrono::system_clock::time_point now, std::chrono::nanoseconds stale_after);

// A lock file that nobody holds a kernel lock on is still held when it names
// an owner whom the rule above does not retire (a process of an older
// version that locks by creating the file). A file naming no owner is free.
[[nodiscard]] kelvane_core::files::HeldByOlderVersion held_by_older_version(std::chrono::nanoseconds stale_after);

// Whether a caller already holds the lock of the entry it loads.
enum class EntryLockHeld : bool { No, Yes };

// Whether a load also checks that the entry's bytes are the model file the
// request asks for (model_file_check.hpp), setting aside an entry that is
// not under the tag "fetch_content_mismatch" ("raw_fetch_content_mismatch").
enum class Content : bool { NotChecked, Checked };

[[nodiscard]] Result<std::optional<CachedFetchResult>, IoError> load_cached_fetch(const fs::path& cache_root,
                                                                                  const FetchRequest& request,
                                                                                  EntryLockHeld held, Content content);
// `content_for`: the request whose file the entry must be, or null for no check.
[[nodiscard]] Result<std::optional<CachedFetchResult>, IoError> load_cached_raw_fetch(
    const fs::path& cache_root, SourceId source, std::string_view url, EntryLockHeld held,
    const FetchRequest* content_for);

// The bytes of the messages `request`'s patterns choose, cut from an entry
// of the same file fetched by byte ranges with other patterns (a sibling of
// the request's entry) that holds them all: the bytes a fetch of them from
// the same inventory gives, with their ranges. Nothing when no entry holds
// them; the error reports only memory running out.
[[nodiscard]] Result<std::optional<FetchResult>, IoError> cut_from_cached_ranges(const fs::path& cache_root,
                                                                                const FetchRequest& request);

}  // namespace vorlant_io::cache::detail
