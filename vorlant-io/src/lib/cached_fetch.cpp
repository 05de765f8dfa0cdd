#include "vorlant_io/cached_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fetch_internal.hpp"
#include "vorlant_io/cache/atomic_file.hpp"
#include "vorlant_io/earth2_archive/archive.hpp"

namespace vorlant_io {

namespace {

using vorlant_base::fail;
using Clock = std::chrono::system_clock;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The first "pid=N" word of a lock file (N a decimal u32, "+" allowed).
std::optional<std::uint32_t> owner_pid(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
        while (at < text.size() && is_space(text[at])) ++at;
        std::size_t end = at;
        while (end < text.size() && !is_space(text[end])) ++end;
        std::string_view word = text.substr(at, end - at);
        at = end;
        if (word.size() <= 4 || !word.starts_with("pid=")) continue;
        word.remove_prefix(4);
        if (word.front() == '+') word.remove_prefix(1);
        std::uint32_t pid = 0;
        const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), pid);
        if (!word.empty() && ec == std::errc() && ptr == word.data() + word.size()) return pid;
    }
    return std::nullopt;
}

// The identity of the lock file when it may be taken over, judged on one
// open description of it, so that the removal can make sure it removes the
// file it judged and not a successor created meanwhile.
std::optional<FileIdentity> stale_lock_identity(const fs::path& path, Clock::time_point now,
                                                std::chrono::nanoseconds stale_after) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    const bool have_status = ::fstat(fd, &st) == 0;
    std::string text;
    char buffer[512];
    for (ssize_t n; text.size() < 4096 && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            text.clear();
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!have_status) return std::nullopt;
    const FileIdentity id = identity_of(st);
    if (const auto pid = owner_pid(text); pid && *pid != static_cast<std::uint32_t>(::getpid())) {
        std::error_code ec;
        if (fs::exists("/proc", ec) && !fs::exists(fs::path("/proc") / std::to_string(*pid), ec)) return id;
    }
    const Clock::time_point modified{std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    if (modified <= now && now - modified > stale_after) return id;
    return std::nullopt;
}

// Whether the file judged is gone from the path (removed here, or already).
bool remove_if_same(const fs::path& path, const FileIdentity& judged) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || identity_of(st) != judged) return true;
    return ::unlink(path.c_str()) == 0;
}

Result<void, std::error_code> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (n == 0) return fail(std::make_error_code(std::errc::io_error));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

fs::path lock_path_beside(const fs::path& bytes_path) { return bytes_path.parent_path() / kLockFileName; }

// Whole-file requests, and every NOMADS request (NOMADS always delivers whole
// files), share the raw cache; ensemble views of local archives never do.
bool uses_raw_cache(const FetchRequest& request) {
    return !request.earth2_ensemble &&
           (request.variable_patterns.empty() || request.source_override == SourceId::Nomads);
}

}  // namespace

// --- The lock -------------------------------------------------------------------

// Touches the lock file at a fixed interval, so that waiters see a live
// holder however long its fetch takes.
struct FetchCacheLock::Refresher {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;

    Refresher(int fd, std::chrono::milliseconds every) {
        thread = std::thread([this, fd, every] {
            std::unique_lock lock(mutex);
            while (!wake.wait_for(lock, every, [this] { return stop; })) ::futimens(fd, nullptr);
        });
    }
    ~Refresher() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_all();
        thread.join();
    }
};

FetchCacheLock::FetchCacheLock(fs::path path, int fd, std::chrono::milliseconds refresh_every)
    : path_(std::move(path)), fd_(fd) {
    if (refresh_every.count() > 0) refresher_ = std::make_unique<Refresher>(fd, refresh_every);
}

FetchCacheLock::FetchCacheLock(FetchCacheLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), refresher_(std::move(other.refresher_)) {}

FetchCacheLock& FetchCacheLock::operator=(FetchCacheLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        refresher_ = std::move(other.refresher_);
    }
    return *this;
}

FetchCacheLock::~FetchCacheLock() { release(); }

void FetchCacheLock::release() noexcept {
    if (fd_ < 0) return;
    refresher_.reset();
    // Another process may have judged this lock abandoned and put its own
    // in its place; that one is not ours to remove.
    struct stat mine{};
    if (::fstat(fd_, &mine) == 0) (void)remove_if_same(path_, identity_of(mine));
    ::close(fd_);
    fd_ = -1;
}

Result<FetchCacheLock, IoError> FetchCacheLock::acquire(const fs::path& path, std::string_view owner_line,
                                                        fmt::format_string<std::string> timeout_format,
                                                        const FetchLockTiming& timing) {
    if (auto made = cache::create_directories_private(path.parent_path()); !made) {
        return fail(cache::cache_error(made.error()));
    }
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (auto written = write_all(fd, owner_line); !written) {
                // The partly written file is retired by the staleness rules.
                ::close(fd);
                return fail(cache::cache_error(written.error()));
            }
            return FetchCacheLock(path, fd, timing.refresh_every);
        }
        if (errno == EINTR) continue;
        if (errno != EEXIST) return fail(cache::cache_error(last_error()));
        // An abandoned lock is removed and the creation tried again at once;
        // one that cannot be removed is waited on like a held one, so that
        // the wait still ends.
        if (const auto stale = stale_lock_identity(path, Clock::now(), timing.stale_after);
            stale && remove_if_same(path, *stale)) {
            continue;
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
    return stale_lock_identity(path, now, stale_after).has_value();
}

bool is_stale_fetch_cache_lock(const fs::path& path, const FetchLockTiming& timing) {
    return is_stale_fetch_cache_lock(path, Clock::now(), timing.stale_after);
}

// --- The cached fetch ----------------------------------------------------------------

Result<std::optional<CachedFetchResult>, IoError> load_cached_raw_full_fetch(const fs::path& cache_root,
                                                                             const FetchRequest& request,
                                                                             const FetchContext& context) {
    if (!uses_raw_cache(request)) return std::nullopt;
    for (const ResolvedUrl& url : VORLANT_TRY(filtered_urls(request, context))) {
        auto hit = VORLANT_TRY(cache::load_cached_raw_fetch(cache_root, url.source, url.grib_url));
        if (hit) return hit;
    }
    return std::nullopt;
}

Result<std::optional<CachedFetchResult>, IoError> fetch_bytes_with_raw_full_cache(const FetchRequest& request,
                                                                                  const fs::path& cache_root,
                                                                                  const FetchContext& context) {
    if (!uses_raw_cache(request)) return std::nullopt;
    const DownloadClient client = make_fetch_client();
    const std::vector<ResolvedUrl> urls = VORLANT_TRY(filtered_urls(request, context));
    std::vector<std::string> failures;
    for (const ResolvedUrl& url : urls) {
        if (auto hit = VORLANT_TRY(cache::load_cached_raw_fetch(cache_root, url.source, url.grib_url))) return hit;
        const fs::path lock_path = lock_path_beside(cache::raw_fetch_cache_paths(cache_root, url.source, url.grib_url).first);
        FetchCacheLock lock = VORLANT_TRY(FetchCacheLock::acquire(
            lock_path, fmt::format("pid={} source={} url={}\n", ::getpid(), url.source, url.grib_url),
            "timed out waiting for raw fetch cache lock {}", context.locks));
        // Another process may have stored it while this one waited.
        if (auto hit = VORLANT_TRY(cache::load_cached_raw_fetch(cache_root, url.source, url.grib_url))) return hit;
        auto bytes = try_fetch_one(client, url, request.variable_patterns);
        if (bytes) {
            return VORLANT_TRY(
                cache::store_cached_raw_fetch(cache_root, request, FetchResult{url.grib_url, *std::move(bytes), url.source}));
        }
        failures.push_back(fmt::format("{}: {}", url.source, bytes.error()));
        lock.release();
    }
    return fail(IoError::Download{detail::all_sources_failed(request, failures)});
}

Result<CachedFetchResult, IoError> fetch_bytes_with_cache(const FetchRequest& request, const fs::path& cache_root,
                                                          bool use_cache, const FetchContext& context) {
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
    const auto lookup = [&]() -> Result<std::optional<CachedFetchResult>, IoError> {
        if (auto hit = VORLANT_TRY(cache::load_cached_fetch(cache_root, request))) return hit;
        return load_cached_raw_full_fetch(cache_root, request, context);
    };
    if (auto hit = VORLANT_TRY(lookup())) return *std::move(hit);
    const FetchCacheLock lock = VORLANT_TRY(acquire_fetch_cache_lock(cache_root, request, context.locks));
    // Whoever held the lock before may have stored the entry meanwhile.
    if (auto hit = VORLANT_TRY(lookup())) return *std::move(hit);
    if (auto raw = VORLANT_TRY(fetch_bytes_with_raw_full_cache(request, cache_root, context))) return *std::move(raw);
    const FetchResult result = VORLANT_TRY(fetch_bytes(request, context));
    return cache::store_cached_fetch(cache_root, request, result);
}

}  // namespace vorlant_io
