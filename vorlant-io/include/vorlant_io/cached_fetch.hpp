#pragma once
// The one door through which the system fetches a model file: served from
// the fetch cache when it can be, otherwise fetched once and stored, with
// several processes sharing one cache root downloading a file only once.
// Whoever starts a fetch first holds a lock file ("fetch.grib2.lock" in the
// entry's directory); the others wait for it and then find the stored entry.
// Whole files of one URL are shared by all requests that want the whole file
// (and all NOMADS requests, which always get whole files) through the raw
// whole-file cache, whose entries have locks of their own.
//
// Only the model file asked for is ever stored (model_file_check.hpp), and an
// entry is served only while its bytes are that file: one that is not (an
// archive's wrong answer that an older version stored) is set aside on its
// first use and fetched again.
//
// A fetch lock is a kernel lock (flock) on the lock file, held for the whole
// fetch and store: only one process (or thread) holds it, and it ends with
// its holder, however the holder ends. A release removes the file while the
// lock is still held; a taker checks that the file it locked is still the one
// at the path, so no one ever holds a lock file another has just replaced.
// The file names its owner ("pid=…") for people and for processes of older
// versions, which lock by creating the file: a file that nobody holds the
// kernel lock on but that names a live owner and is fresh is left to that
// owner. The holder refreshes the file's time stamp while it works, so such
// processes never judge a live holder's lock abandoned (on a thread of its
// own: when none can start, the fetch goes on without it).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_io/fetch.hpp"

namespace kelvane_core::files {
class LockFile;
}

namespace vorlant_io {

namespace fs = std::filesystem;
using cache::CachedFetchResult;

// A held lock: the lock file and its kernel lock. Released (file removed if
// the path still names it, then the lock let go) when it goes out of scope or
// by release().
class FetchCacheLock {
public:
    FetchCacheLock(FetchCacheLock&& other) noexcept;
    FetchCacheLock& operator=(FetchCacheLock&& other) noexcept;
    FetchCacheLock(const FetchCacheLock&) = delete;
    FetchCacheLock& operator=(const FetchCacheLock&) = delete;
    ~FetchCacheLock();

    // Takes the lock of `path` (creating the file) and writes `owner_line`
    // into it, waiting while another holds it; the time-out error is
    // `timeout_format` filled with the path.
    [[nodiscard]] static Result<FetchCacheLock, IoError> acquire(const fs::path& path, std::string_view owner_line,
                                                                 fmt::format_string<std::string> timeout_format,
                                                                 const FetchLockTiming& timing);

    [[nodiscard]] const fs::path& path() const noexcept { return path_; }
    void release() noexcept;

private:
    struct Refresher;
    FetchCacheLock(fs::path path, std::unique_ptr<kelvane_core::files::LockFile> file,
                   std::chrono::milliseconds refresh_every);

    fs::path path_;
    std::unique_ptr<kelvane_core::files::LockFile> file_;
    std::unique_ptr<Refresher> refresher_;
};

inline constexpr std::string_view kLockFileName = "fetch.grib2.lock";

// Serves the request: for the local-archive sources the archive file (no
// cache, no lock); with `use_cache` false a plain fetch, reporting the paths
// the entry would have; otherwise from the fetch cache or the raw whole-file
// cache, or fetched under the entry's lock and stored.
[[nodiscard]] Result<CachedFetchResult, IoError> fetch_bytes_with_cache(const FetchRequest& request,
                                                                        const fs::path& cache_root, bool use_cache,
                                                                        const FetchContext& context = {});

// Takes the lock of the request's fetch-cache entry, waiting as the timing allows.
[[nodiscard]] Result<FetchCacheLock, IoError> acquire_fetch_cache_lock(const fs::path& cache_root,
                                                                       const FetchRequest& request,
                                                                       const FetchLockTiming& timing = {});

// Whether an existing lock file counts as abandoned by its text and age, as a
// process that locks by creating the file judges it: its owner (another
// process) is gone, or its time stamp is more than `stale_after` before
// `now`. The kernel lock decides for this version: a lock file nobody holds
// it on is taken unless it names a live owner and is not abandoned by this
// rule.
[[nodiscard]] bool is_stale_fetch_cache_lock(const fs::path& path, std::chrono::system_clock::time_point now,
                                             std::chrono::nanoseconds stale_after);
[[nodiscard]] bool is_stale_fetch_cache_lock(const fs::path& path, const FetchLockTiming& timing = {});

// The raw whole-file entry of the first candidate source that has one, for a
// request that qualifies (no ensemble selector, and no patterns or the
// source nomads); absent otherwise.
[[nodiscard]] Result<std::optional<CachedFetchResult>, IoError> load_cached_raw_full_fetch(
    const fs::path& cache_root, const FetchRequest& request, const FetchContext& context = {});

// The fetch through the raw whole-file cache; absent when the request does
// not qualify.
[[nodiscard]] Result<std::optional<CachedFetchResult>, IoError> fetch_bytes_with_raw_full_cache(
    const FetchRequest& request, const fs::path& cache_root, const FetchContext& context = {});

}  // namespace vorlant_io
