#include "vorlant_io/cached_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../cache/entry_lock.hpp"
#include "fetch_internal.hpp"
#include "kelvane_core/lock_file.hpp"
#include "vorlant_io/cache/atomic_file.hpp"
#include "vorlant_base/threads.hpp"
#include "vorlant_io/earth2_archive/archive.hpp"

namespace vorlant_io {

namespace {

using kelvane_core::files::LockFile;
using kelvane_core::files::NotTaken;
using vorlant_base::fail;
using Clock = std::chrono::system_clock;
using cache::detail::Content;
using cache::detail::EntryLockHeld;

fs::path lock_path_beside(const fs::path& bytes_path) { return cache::detail::entry_lock_path(bytes_path); }

// Whole-file requests, and every NOMADS request (NOMADS always delivers whole
// files), share the raw cache; ensemble views of local archives never do.
bool uses_raw_cache(const FetchRequest& request) {
    return !request.earth2_ensemble &&
           (request.variable_patterns.empty() || request.source_override == SourceId::Nomads);
}

// Runs an entry point; nothing it throws (memory running out above all)
// leaves it.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        return fail(IoError::Download{e.what()});
    }
}

}  // namespace

// --- The lock -------------------------------------------------------------------

// Touches the lock file at a fixed interval, so that processes that judge a
// lock by its age see a live holder however long its fetch takes.
struct FetchCacheLock::Refresher {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::jthread thread;

    // Nothing when its thread cannot start: the lock is then held without
    // being touched (the kernel lock keeps this version's processes out all
    // the same; older ones judge it abandoned only after the staleness limit).
    static std::unique_ptr<Refresher> start(const LockFile& file, std::chrono::milliseconds every) {
        auto refresher = std::make_unique<Refresher>();
        Refresher* const r = refresher.get();
        auto thread = vorlant_base::try_start_thread([r, &file, every] {
            std::unique_lock lock(r->mutex);
            while (!r->wake.wait_for(lock, every, [r] { return r->stop; })) file.touch();
        });
        if (!thread) return nullptr;
        refresher->thread = *std::move(thread);
        return refresher;
    }
    ~Refresher() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }
};

FetchCacheLock::FetchCacheLock(fs::path path, std::unique_ptr<LockFile> file, std::chrono::milliseconds refresh_every)
    : path_(std::move(path)), file_(std::move(file)) {
    if (refresh_every.count() > 0) refresher_ = Refresher::start(*file_, refresh_every);
}

FetchCacheLock::FetchCacheLock(FetchCacheLock&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)), refresher_(std::move(other.refresher_)) {}

FetchCacheLock& FetchCacheLock::operator=(FetchCacheLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        file_ = std::move(other.file_);
        refresher_ = std::move(other.refresher_);
    }
    return *this;
}

FetchCacheLock::~FetchCacheLock() { release(); }

void FetchCacheLock::release() noexcept {
    refresher_.reset();
    if (file_) file_->release();
    file_.reset();
}

Result<FetchCacheLock, IoError> FetchCacheLock::acquire(const fs::path& path, std::string_view owner_line,
                                                        fmt::format_string<std::string> timeout_format,
                                                        const FetchLockTiming& timing) {
    if (auto made = cache::create_directories_private(path.parent_path()); !made) {
        return fail(cache::cache_error(made.error()));
    }
    const auto started = std::chrono::steady_clock::now();
    const auto held_by_older = cache::detail::held_by_older_version(timing.stale_after);
    for (;;) {
        auto taken = LockFile::try_take(path, owner_line, held_by_older);
        if (taken) return FetchCacheLock(path, std::make_unique<LockFile>(*std::move(taken)), timing.refresh_every);
        // Held by another, or something in the lock's place that is not a
        // lock file: waited on, so that the wait still ends.
        if (taken.error().reason == NotTaken::Reason::Failed) {
            return fail(cache::cache_error(cache::FileError{cache::FileError::Action::Write, path, taken.error().error}));
        }
        if (std::chrono::steady_clock::now() - started > timing.give_up_after) {
            return fail(IoError::Cache{fmt::format(timeout_format, path.string())});
        }
        std::this_thread::sleep_for(timing.poll_interval);
    }
}

Result<FetchCacheLock, IoError> acquire_fetch_cache_lock(const fs::path& cache_root, const FetchRequest& request,
                                                         const FetchLockTiming& timing) {
    const ModelRunRequest& run = request.request;
    const std::string owner = fmt::format("pid={} model={} date={} cycle={:02} forecast_hour={}\n", ::getpid(),
                                          run.model, run.cycle.date_yyyymmdd, run.cycle.hour_utc, run.forecast_hour);
    return FetchCacheLock::acquire(lock_path_beside(cache::fetch_cache_paths(cache_root, request).first), owner,
                                   "timed out waiting for fetch cache lock {}", timing);
}

bool is_stale_fetch_cache_lock(const fs::path& path, Clock::time_point now, std::chrono::nanoseconds stale_after) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st{};
    const bool have_status = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::string text;
    char buffer[512];
    for (ssize_t n; have_status && text.size() < 4096 && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            text.clear();
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!have_status) return false;
    return cache::detail::lock_text_is_stale(text, kelvane_core::files::modification_time(st.st_mtim), now, stale_after);
}

bool is_stale_fetch_cache_lock(const fs::path& path, const FetchLockTiming& timing) {
    return is_stale_fetch_cache_lock(path, Clock::now(), timing.stale_after);
}

// --- The cached fetch ----------------------------------------------------------------

namespace {

// The model file kept whole, for a request of the whole file or (with
// `any_patterns`) for one of some of its messages, each of which it holds.
Result<std::optional<CachedFetchResult>, IoError> cached_whole_file(const fs::path& cache_root,
                                                                    const FetchRequest& request,
                                                                    const FetchContext& context, bool any_patterns) {
    return guarded([&]() -> Result<std::optional<CachedFetchResult>, IoError> {
        if (request.earth2_ensemble || !(any_patterns || uses_raw_cache(request))) return std::nullopt;
        for (const ResolvedUrl& url : VORLANT_TRY(filtered_urls(request, context))) {
            auto hit = VORLANT_TRY(
                cache::detail::load_cached_raw_fetch(cache_root, url.source, url.grib_url, EntryLockHeld::No, &request));
            if (hit) return hit;
        }
        return std::nullopt;
    });
}

}  // namespace

Result<std::optional<CachedFetchResult>, IoError> load_cached_raw_full_fetch(const fs::path& cache_root,
                                                                             const FetchRequest& request,
                                                                             const FetchContext& context) {
    return cached_whole_file(cache_root, request, context, false);
}

Result<std::optional<CachedFetchResult>, IoError> fetch_bytes_with_raw_full_cache(const FetchRequest& request,
                                                                                  const fs::path& cache_root,
                                                                                  const FetchContext& context) {
    return guarded([&]() -> Result<std::optional<CachedFetchResult>, IoError> {
        if (!uses_raw_cache(request)) return std::nullopt;
        const DownloadClient client = make_fetch_client();
        const std::vector<ResolvedUrl> urls = VORLANT_TRY(filtered_urls(request, context));
        std::vector<std::string> failures;
        for (const ResolvedUrl& url : urls) {
            if (auto hit = VORLANT_TRY(cache::detail::load_cached_raw_fetch(cache_root, url.source, url.grib_url,
                                                                            EntryLockHeld::No, &request)))
                return hit;
            const fs::path lock_path =
                lock_path_beside(cache::raw_fetch_cache_paths(cache_root, url.source, url.grib_url).first);
            FetchCacheLock lock = VORLANT_TRY(FetchCacheLock::acquire(
                lock_path, fmt::format("pid={} source={} url={}\n", ::getpid(), url.source, url.grib_url),
                "timed out waiting for raw fetch cache lock {}", context.locks));
            // Another process may have stored it while this one waited.
            if (auto hit = VORLANT_TRY(
                    cache::detail::load_cached_raw_fetch(cache_root, url.source, url.grib_url, EntryLockHeld::Yes, &request)))
                return hit;
            auto delivered = detail::fetch_model_file(client, url, request);
            if (delivered) {
                return VORLANT_TRY(cache::store_cached_raw_fetch(
                    cache_root, request, FetchResult{url.grib_url, std::move(delivered->bytes), url.source}));
            }
            failures.push_back(fmt::format("{}: {}", url.source, delivered.error()));
            lock.release();
        }
        return fail(IoError::Download{detail::all_sources_failed(request, failures, urls)});
    });
}

Result<CachedFetchResult, IoError> fetch_bytes_with_cache(const FetchRequest& request, const fs::path& cache_root,
                                                          bool use_cache, const FetchContext& context) {
    return guarded([&]() -> Result<CachedFetchResult, IoError> {
        if (is_local_archive_source(request.source_override)) {
            fs::path archive = VORLANT_TRY(earth2_archive::archive_path_for_fetch(request));
            FetchResult result = VORLANT_TRY(earth2_archive::fetch_archive_bytes(request));
            return CachedFetchResult{std::move(result), std::move(archive),
                                     cache::fetch_cache_paths(cache_root, request).second, false};
        }
        if (!use_cache) {
            FetchResult result = VORLANT_TRY(fetch_bytes(request, context));
            auto [bytes_path, metadata_path] = cache::fetch_cache_paths(cache_root, request);
            return CachedFetchResult{std::move(result), std::move(bytes_path), std::move(metadata_path), false};
        }
        const auto lookup = [&](EntryLockHeld held) -> Result<std::optional<CachedFetchResult>, IoError> {
            if (auto hit = VORLANT_TRY(cache::detail::load_cached_fetch(cache_root, request, held, Content::Checked)))
                return hit;
            return load_cached_raw_full_fetch(cache_root, request, context);
        };
        if (auto hit = VORLANT_TRY(lookup(EntryLockHeld::No))) return *std::move(hit);
        const FetchCacheLock lock = VORLANT_TRY(acquire_fetch_cache_lock(cache_root, request, context.locks));
        // Whoever held the lock before may have stored the entry meanwhile.
        if (auto hit = VORLANT_TRY(lookup(EntryLockHeld::Yes))) return *std::move(hit);
        // The messages asked for, cut from an entry of the same file fetched
        // with other patterns that holds them (a cache warmed for more
        // products serves fewer), and kept as this request's entry.
        if (auto cut = VORLANT_TRY(cache::detail::cut_from_cached_ranges(cache_root, request))) {
            CachedFetchResult stored = VORLANT_TRY(cache::store_cached_fetch(cache_root, request, *cut));
            stored.cache_hit = true;  // nothing was downloaded
            return stored;
        }
        // The whole file, kept by a request of it (prepare-data of a file
        // product): the loader chooses the same messages in it as in the
        // ranges the patterns would fetch, each pattern naming its fields.
        if (auto whole = VORLANT_TRY(cached_whole_file(cache_root, request, context, true))) {
            return *std::move(whole);
        }
        if (auto raw = VORLANT_TRY(fetch_bytes_with_raw_full_cache(request, cache_root, context))) return *std::move(raw);
        const FetchResult result = VORLANT_TRY(fetch_bytes(request, context));
        return cache::store_cached_fetch(cache_root, request, result);
    });
}

}  // namespace vorlant_io
