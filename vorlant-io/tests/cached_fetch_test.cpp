// The cached fetch: which cache serves which request, the fetch locks
// (takeover of abandoned locks, never of a live holder's, release of one's
// own lock only), several processes fetching one file once, and a store
// killed half way leaving nothing a later load takes for valid.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include "io_test_support.hpp"
#include "support/processes.hpp"
#include "../src/cache/verified_bytes.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_io/cached_fetch.hpp"

extern char** environ;

namespace {

using namespace vorlant_io_test;
using namespace std::chrono_literals;
using vorlant_io::FetchContext;
using vorlant_io::FetchLockTiming;
using vorlant_io::FetchResult;
using vorlant_io::earth2_archive::Earth2EnsembleSelector;
namespace cache = vorlant_io::cache;

// Three messages of a model file (a request's run and hour), and their inventory.
std::string file_for(const FetchRequest& request) { return model_file_for(request, {1000, 1000, 1000}); }
const char* kIdx =
    "1:0:d=2024011512:TMP:2 m above ground:1 hour fcst:\n"
    "2:1000:d=2024011512:DPT:2 m above ground:1 hour fcst:\n"
    "3:2000:d=2024011512:UGRD:10 m above ground:1 hour fcst:\n";

std::vector<std::string> locks_below(const fs::path& root) {
    std::vector<std::string> out;
    for (const std::string& f : files_below(root)) {
        if (f.ends_with("fetch.grib2.lock")) out.push_back(f);
    }
    return out;
}

class CachedFetch : public testing::Test {
protected:
    TempDir root;
    TempDir cache_root;
    FixtureServer server{root.path()};
    vorlant_models::ArchiveSettings archives = loopback_archives(server);
    FetchContext context{&archives, {}};

    std::string url_of(const FetchRequest& r, SourceId source, bool idx = false) {
        const auto urls = vorlant_io::filtered_urls(r, context).value();
        for (const auto& u : urls) {
            if (u.source == source) return idx ? u.idx_url.value() : u.grib_url;
        }
        return {};
    }
    void serve(const FetchRequest& r, SourceId source) {
        serve_at(root.path(), server, url_of(r, source), file_for(r));
        serve_at(root.path(), server, url_of(r, source, true), kIdx);
    }
    std::size_t gets_of(const std::string& url) {
        std::size_t n = 0;
        for (const auto& q : server.requests()) n += q.method == "GET" && q.path == path_of(server, url) && q.range != "bytes=0-0";
        return n;
    }
    vorlant_io::CachedFetchResult fetch(const FetchRequest& r) {
        auto result = vorlant_io::fetch_bytes_with_cache(r, cache_root.path(), true, context);
        EXPECT_TRUE(result) << result.error().message();
        return result ? *std::move(result) : vorlant_io::CachedFetchResult{};
    }
};

TEST_F(CachedFetch, WithoutTheCacheNothingIsWritten) {
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc", {}, SourceId::Aws);
    serve(request, SourceId::Aws);
    const fs::path unused = cache_root / "unused";
    const auto result = vorlant_io::fetch_bytes_with_cache(request, unused, false, context);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(result->cache_hit);
    EXPECT_EQ(text_of(result->result.bytes), file_for(request));
    EXPECT_EQ(std::make_pair(result->bytes_path, result->metadata_path), cache::fetch_cache_paths(unused, request));
    EXPECT_FALSE(fs::exists(unused));

    // A local archive is read where it lies: a missing one is reported, and
    // nothing is written to the cache.
    const auto local = request_for(ModelId::Aifs, "20250101", 6, 6, "sfc", {}, SourceId::Earth2Archive);
    const fs::path archive = cache_root / "archive";
    ::setenv("VORLANT_EARTH2_ARCHIVE", archive.c_str(), 1);
    EXPECT_EQ(vorlant_io::fetch_bytes_with_cache(local, unused, true, context).error().message(),
              "earth2 archive error: archive file is missing: " + (archive / "aifs/20250101T06Z/lead006.nc").string());
    ::unsetenv("VORLANT_EARTH2_ARCHIVE");
    EXPECT_FALSE(fs::exists(unused));
}

TEST_F(CachedFetch, EachRequestGoesToItsCache) {
    struct Case {
        const char* what;
        FetchRequest request;
        SourceId served_by;
        bool raw;  // kept in the raw whole-file tree
    };
    auto member = request_for(ModelId::Hrrr, "20240115", 12, 3, "sfc", {}, SourceId::Aws);
    member.earth2_ensemble = Earth2EnsembleSelector::deterministic();
    const Case cases[] = {
        {"patterns", request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc", {"TMP:2 m above ground"}), SourceId::Aws, false},
        {"the whole file", request_for(ModelId::Hrrr, "20240115", 12, 2, "sfc", {}, SourceId::Aws), SourceId::Aws, true},
        {"NOMADS, patterns and all",
         request_for(ModelId::Hrrr, "20240115", 12, 4, "sfc", {"TMP:2 m above ground"}, SourceId::Nomads),
         SourceId::Nomads, true},
        {"an ensemble view", member, SourceId::Aws, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve(c.request, c.served_by);
        const auto first = fetch(c.request);
        EXPECT_FALSE(first.cache_hit);
        const auto second = fetch(c.request);
        EXPECT_TRUE(second.cache_hit);
        EXPECT_EQ(second.result.bytes, first.result.bytes);
        EXPECT_EQ(second.result.source, c.served_by);
        EXPECT_EQ(second.result.url, url_of(c.request, c.served_by));
        EXPECT_EQ(gets_of(url_of(c.request, c.served_by)), 1u);
        const auto raw = cache::raw_fetch_cache_paths(cache_root.path(), c.served_by, url_of(c.request, c.served_by));
        EXPECT_EQ(second.bytes_path, c.raw ? raw.first : cache::fetch_cache_paths(cache_root.path(), c.request).first);
        EXPECT_EQ(fs::exists(raw.first), c.raw);
        EXPECT_EQ(fs::exists(cache::fetch_cache_paths(cache_root.path(), c.request).first), !c.raw);
    }
    EXPECT_TRUE(locks_below(cache_root.path()).empty());
}

TEST_F(CachedFetch, WholeFilesAreSharedBetweenRequests) {
    // Any source: NOMADS (first) has nothing, so aws delivers and its raw
    // entry then serves the request for aws alone.
    const auto any = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc");
    serve(any, SourceId::Aws);
    EXPECT_FALSE(fetch(any).cache_hit);
    const auto aws = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc", {}, SourceId::Aws);
    const auto hit = fetch(aws);
    EXPECT_TRUE(hit.cache_hit);
    EXPECT_EQ(text_of(hit.result.bytes), file_for(any));
    EXPECT_EQ(gets_of(url_of(aws, SourceId::Aws)), 1u);
}

// A file fetched by ranges for several messages serves a request for some of
// them with the archive gone: the very bytes a fetch of those messages
// gives, kept as that request's entry. Before, entries were kept by the set
// of patterns fetched, and a cache warmed for two maps sent the request of
// one of them to the archive again (offline: failed after its retries).
TEST_F(CachedFetch, FewerMessagesOfAWarmedFileAreCutFromIt) {
    const auto request = [](std::vector<std::string> patterns) {
        return request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc", std::move(patterns), SourceId::Aws);
    };
    const auto warmed = request({"TMP:2 m above ground", "UGRD:10 m above ground"});
    serve(warmed, SourceId::Aws);
    // What a fetch of fewer messages gives, from the archive, into another cache.
    struct Case {
        const char* what;
        std::vector<std::string> patterns;
    };
    const Case cases[] = {
        {"the first message", {"TMP:2 m above ground"}},
        {"the last, to the end of the file", {"UGRD:10 m above ground"}},
        {"both, asked the other way round", {"UGRD:10 m above ground", "TMP:2 m above ground"}},
    };
    std::vector<std::string> from_archive;
    for (const Case& c : cases) {
        TempDir elsewhere;
        const auto cold = vorlant_io::fetch_bytes_with_cache(request(c.patterns), elsewhere.path(), true, context);
        ASSERT_TRUE(cold) << cold.error().message();
        from_archive.push_back(text_of(cold->result.bytes));
    }
    EXPECT_FALSE(fetch(warmed).cache_hit);
    // The archive goes away.
    fs::remove_all(root.path());
    fs::create_directories(root.path());
    const std::size_t asked = server.requests().size();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const auto cut = fetch(request(cases[i].patterns));
        EXPECT_TRUE(cut.cache_hit);
        EXPECT_EQ(text_of(cut.result.bytes), from_archive[i]);
        EXPECT_EQ(cut.bytes_path, cache::fetch_cache_paths(cache_root.path(), request(cases[i].patterns)).first);
        // Kept: the next fetch of it is an entry of its own.
        const auto kept = cache::load_cached_fetch(cache_root.path(), request(cases[i].patterns)).value();
        ASSERT_TRUE(kept);
        EXPECT_EQ(text_of(kept->result.bytes), from_archive[i]);
    }
    EXPECT_EQ(server.requests().size(), asked);
    // A message the warmed entry does not hold goes to the archive, which
    // no longer has the file.
    EXPECT_FALSE(vorlant_io::fetch_bytes_with_cache(request({"DPT:2 m above ground"}), cache_root.path(), true, context));
    EXPECT_GT(server.requests().size(), asked);
}

// A model file kept whole (prepare-data of the file) serves a request for
// some of its messages with the archive gone. Before, a request with
// patterns looked only for entries fetched by ranges, and the point series
// after prepare-data of the surface file asked the stopped archive
// ("Couldn't connect to server") for messages the cache held.
TEST_F(CachedFetch, AFileKeptWholeServesRequestsForSomeOfItsMessages) {
    const auto whole = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc", {}, SourceId::Aws);
    serve(whole, SourceId::Aws);
    EXPECT_FALSE(fetch(whole).cache_hit);
    fs::remove_all(root.path());
    fs::create_directories(root.path());
    const std::size_t asked = server.requests().size();
    const auto some = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc", {"TMP:2 m above ground"}, SourceId::Aws);
    const auto hit = fetch(some);
    EXPECT_TRUE(hit.cache_hit);
    EXPECT_EQ(text_of(hit.result.bytes), file_for(whole));
    EXPECT_EQ(server.requests().size(), asked);
}

TEST_F(CachedFetch, FailuresThroughTheRawCache) {
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 5, "sfc");
    const auto cached = vorlant_io::fetch_bytes_with_cache(request, cache_root.path(), true, context);
    ASSERT_FALSE(cached);
    EXPECT_EQ(cached.error().message(), vorlant_io::fetch_bytes(request, context).error().message());
    EXPECT_TRUE(cached.error().message().starts_with("download client error: all sources failed for hrrr f005: nomads: "));
    EXPECT_TRUE(locks_below(cache_root.path()).empty());
    EXPECT_TRUE(files_below(cache_root.path()).empty());
}

TEST_F(CachedFetch, WhatIsNotTheFileIsNeverStoredAndAskedForAgain) {
    // One wrong answer with status 200 was stored, and every later run failed
    // from the cache without asking the archive again, healthy or not. Now
    // it fails the fetch naming what came, nothing is stored, and the next
    // fetch asks again; an entry an older version stored is set aside on
    // its first use and fetched again.
    struct Case {
        const char* what;
        FetchRequest request;
        bool raw;  // kept in the raw whole-file tree
    };
    const Case cases[] = {
        {"patterns", request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc", {"TMP:2 m above ground"}, SourceId::Aws),
         false},
        {"the whole file", request_for(ModelId::Hrrr, "20240115", 12, 2, "sfc", {}, SourceId::Aws), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir cache_dir;
        const std::string url = url_of(c.request, SourceId::Aws);
        auto other_hour = c.request;
        other_hour.request.forecast_hour += 1;
        const std::string wrong = model_file_for(other_hour, {1000, 1000, 1000});
        serve_at(root.path(), server, url, wrong);
        serve_at(root.path(), server, url_of(c.request, SourceId::Aws, true), kIdx);
        const auto refused = vorlant_io::fetch_bytes_with_cache(c.request, cache_dir.path(), true, context);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  fmt::format("download client error: all sources failed for hrrr f{:03}: aws: {} did not answer with "
                              "the file asked for: it holds a message for forecast hour {}, not {}",
                              c.request.request.forecast_hour, url, other_hour.request.forecast_hour,
                              c.request.request.forecast_hour));
        EXPECT_TRUE(files_below(cache_dir.path()).empty());

        serve(c.request, SourceId::Aws);
        const auto fetched = vorlant_io::fetch_bytes_with_cache(c.request, cache_dir.path(), true, context);
        ASSERT_TRUE(fetched) << fetched.error().message();
        EXPECT_FALSE(fetched->cache_hit);
        EXPECT_EQ(gets_of(url), 2u);

        // The same wrong bytes stored as an entry, as an older version did.
        const auto paths = c.raw ? cache::raw_fetch_cache_paths(cache_dir.path(), SourceId::Aws, url)
                                 : cache::fetch_cache_paths(cache_dir.path(), c.request);
        const FetchResult stale{url, bytes_of(c.raw ? wrong : wrong.substr(0, 1000)), SourceId::Aws};
        ASSERT_TRUE(c.raw ? cache::store_cached_raw_fetch(cache_dir.path(), c.request, stale)
                          : cache::store_cached_fetch(cache_dir.path(), c.request, stale));
        const auto again = vorlant_io::fetch_bytes_with_cache(c.request, cache_dir.path(), true, context);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_FALSE(again->cache_hit);
        EXPECT_EQ(again->result.bytes, fetched->result.bytes);
        EXPECT_EQ(gets_of(url), 3u);
        const std::string tag = c.raw ? ".corrupt-raw_fetch_content_mismatch-" : ".corrupt-fetch_content_mismatch-";
        std::size_t aside = 0;
        for (const std::string& f : files_below(paths.first.parent_path())) aside += f.find(tag) != std::string::npos;
        EXPECT_EQ(aside, 2u);
        EXPECT_TRUE(vorlant_io::fetch_bytes_with_cache(c.request, cache_dir.path(), true, context)->cache_hit);
    }
}

TEST_F(CachedFetch, AnEntryIsSeenToBeTheFileOncePerPath) {
    // A warm hit reads the message headers of its entry once per process,
    // like its digest; the verdict holds for the file at that entry's path
    // only. The same file linked into another hour's entry (with metadata
    // made for that hour) is checked there, found to be another hour's
    // file, and set aside.
    using vorlant_io::cache::detail::fetch_content_checks;
    const auto hour1 = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc", {"TMP:2 m above ground"}, SourceId::Aws);
    auto hour2 = hour1;
    hour2.request.forecast_hour = 2;
    serve(hour1, SourceId::Aws);
    serve(hour2, SourceId::Aws);
    const auto stored = fetch(hour1);
    // Linked before this process first loads either entry: one file, one
    // identity, in two entries.
    const auto [bytes2, metadata2] = cache::fetch_cache_paths(cache_root.path(), hour2);
    fs::create_directories(bytes2.parent_path());
    fs::create_hard_link(stored.bytes_path, bytes2);
    std::string metadata = kelvane_test::read_file(stored.metadata_path);
    const auto at = metadata.find("\"forecast_hour\": 1");
    ASSERT_NE(at, std::string::npos);
    kelvane_test::write_file(metadata2, metadata.replace(at, 18, "\"forecast_hour\": 2"));

    std::this_thread::sleep_for(cache::detail::kSettledAfter + 200ms);
    auto before = fetch_content_checks();
    EXPECT_TRUE(fetch(hour1).cache_hit);
    EXPECT_TRUE(fetch(hour1).cache_hit);
    EXPECT_EQ(fetch_content_checks() - before, 1u);
    before = fetch_content_checks();
    const auto second = fetch(hour2);
    EXPECT_FALSE(second.cache_hit);
    EXPECT_GE(fetch_content_checks() - before, 1u);
    EXPECT_EQ(gets_of(url_of(hour2, SourceId::Aws)), 1u);
    std::size_t aside = 0;
    for (const std::string& f : files_below(bytes2.parent_path())) {
        aside += f.find(".corrupt-fetch_content_mismatch-") != std::string::npos;
    }
    EXPECT_EQ(aside, 2u);
    EXPECT_TRUE(fetch(hour1).cache_hit);
}

// --- Locks ---------------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    return pid;
}

void reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
}

pid_t dead_pid() {
    const pid_t pid = spawn({"/bin/true"});
    reap(pid);
    return pid;
}

void age(const fs::path& path, std::chrono::seconds by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

const FetchLockTiming kQuick{5ms, 300ms, 1800s, 60s};

TEST(FetchLocks, AbandonedLocksAreTakenOver) {
    // Lock files that nobody holds the kernel lock on. One that names a live
    // owner and is fresh may belong to a process of an older version (which
    // locks by creating the file) and is waited for; the others are taken at
    // once. `stale` is the judgement of the file's text and age alone.
    struct Case {
        const char* what;
        std::string content;
        std::chrono::seconds age;
        bool stale;
        bool taken_over;
    };
    const Case cases[] = {
        {"a dead owner", fmt::format("pid={} model=hrrr\n", dead_pid()), 0s, true, true},
        {"a live owner", fmt::format("pid={} model=hrrr\n", ::getppid()), 0s, false, false},
        {"a live owner, long ago", fmt::format("pid={} model=hrrr\n", ::getppid()), 1801s, true, true},
        {"no owner named", "model=hrrr\n", 0s, false, true},
        {"no owner named, long ago", "model=hrrr\n", 1801s, true, true},
        {"an owner in letters", "pid=abc pid=+12x\n", 0s, false, true},
        {"the first readable owner counts", fmt::format("pid= pid=x pid=+{} pid={}\n", dead_pid(), ::getppid()), 0s,
         true, true},
        {"this process", fmt::format("pid={}\n", ::getpid()), 0s, false, false},
        {"an empty file", "", 0s, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc");
        const fs::path lock = cache::fetch_cache_paths(dir.path(), request).first.parent_path() / "fetch.grib2.lock";
        fs::create_directories(lock.parent_path());
        kelvane_test::write_file(lock, c.content);
        age(lock, c.age);
        EXPECT_EQ(vorlant_io::is_stale_fetch_cache_lock(lock), c.stale);
        const auto started = std::chrono::steady_clock::now();
        auto held = vorlant_io::acquire_fetch_cache_lock(dir.path(), request, kQuick);
        if (!c.taken_over) {
            ASSERT_FALSE(held);
            EXPECT_EQ(held.error().message(), "cache error: timed out waiting for fetch cache lock " + lock.string());
            EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
            EXPECT_EQ(kelvane_test::read_file(lock), c.content);
            continue;
        }
        ASSERT_TRUE(held) << held.error().message();
        EXPECT_EQ(held->path(), lock);
        EXPECT_EQ(kelvane_test::read_file(lock),
                  fmt::format("pid={} model=hrrr date=20240115 cycle=12 forecast_hour=1\n", ::getpid()));
        held->release();
        EXPECT_FALSE(fs::exists(lock));
    }
}

TEST(FetchLocks, AnAbandonedLockThatCannotBeRemovedIsWaitedOn) {
    TempDir dir;
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc");
    const fs::path lock = cache::fetch_cache_paths(dir.path(), request).first.parent_path() / "fetch.grib2.lock";
    fs::create_directories(lock / "inside");  // a directory: old, but no file to unlink
    age(lock, 7200s);
    const auto held = vorlant_io::acquire_fetch_cache_lock(dir.path(), request, kQuick);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(), "cache error: timed out waiting for fetch cache lock " + lock.string());
}

TEST(FetchLocks, ALockThatCannotBeWrittenFailsNamingItsPath) {
    // Before: the error was the system's text alone ("File too large"). A
    // file size limit of 0 makes the lock's owner line fail to be written.
    TempDir dir;
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc");
    const fs::path lock = cache::fetch_cache_paths(dir.path(), request).first.parent_path() / "fetch.grib2.lock";
    fs::create_directories(lock.parent_path());
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const rlimit none{0, old.rlim_max};
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    const auto held = vorlant_io::acquire_fetch_cache_lock(dir.path(), request, kQuick);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(), "cache error: failed to write " + lock.string() + ": File too large");
}

TEST(FetchLocks, StalenessByAgeAlone) {
    TempDir dir;
    const fs::path lock = dir / "fetch.grib2.lock";
    kelvane_test::write_file(lock, "no owner\n");
    const auto stamp = std::chrono::system_clock::now() - 10s;
    const timespec times[2] = {{0, UTIME_OMIT},
                               {std::chrono::system_clock::to_time_t(stamp), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
    const auto modified = std::chrono::system_clock::from_time_t(times[1].tv_sec);
    EXPECT_FALSE(vorlant_io::is_stale_fetch_cache_lock(lock, modified + 1800s, 1800s));  // exactly the limit
    EXPECT_TRUE(vorlant_io::is_stale_fetch_cache_lock(lock, modified + 1800s + 1ns, 1800s));
    EXPECT_FALSE(vorlant_io::is_stale_fetch_cache_lock(lock, modified - 1h, 1800s));  // stamped in the future
    EXPECT_FALSE(vorlant_io::is_stale_fetch_cache_lock(dir / "absent", modified + 1h, 1800s));
}

TEST(FetchLocks, ALiveHolderIsNeverTakenOver) {
    // The holder works longer than the staleness limit. The kernel lock keeps
    // a waiter out whether or not the holder refreshes its time stamp (which
    // it does for processes that judge a lock by its age).
    for (const auto refresh : {20ms, 0ms}) {
        SCOPED_TRACE(refresh.count());
        TempDir dir;
        const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc");
        const FetchLockTiming timing{5ms, 1000ms, 400ms, refresh};
        auto holder = vorlant_io::acquire_fetch_cache_lock(dir.path(), request, timing);
        ASSERT_TRUE(holder);
        // Another thread of this process.
        std::optional<bool> waiter_got_it;
        std::thread waiter([&] { waiter_got_it = vorlant_io::acquire_fetch_cache_lock(dir.path(), request, timing).has_value(); });
        waiter.join();
        EXPECT_FALSE(*waiter_got_it);
        EXPECT_EQ(vorlant_io::is_stale_fetch_cache_lock(holder->path(), timing), refresh == 0ms);
        holder->release();
        EXPECT_FALSE(fs::exists(holder->path()));
        EXPECT_TRUE(vorlant_io::acquire_fetch_cache_lock(dir.path(), request, timing));
    }
}

TEST(FetchLocks, AReleaseRemovesOnlyItsOwnLock) {
    TempDir dir;
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc");
    auto held = vorlant_io::acquire_fetch_cache_lock(dir.path(), request, kQuick);
    ASSERT_TRUE(held);
    // Someone judged it abandoned and put their own in its place.
    fs::remove(held->path());
    kelvane_test::write_file(held->path(), "pid=1 model=hrrr\n");
    held->release();
    EXPECT_EQ(kelvane_test::read_file(held->path()), "pid=1 model=hrrr\n");
}

// --- Several processes ------------------------------------------------------------------

class CrossProcess : public CachedFetch {};

TEST_F(CrossProcess, OneDownloadForTwoProcesses) {
    kelvane_test::ScopedEnv base("VORLANT_HRRR_AWS_BASE_URL", server.url(""));
    struct Case {
        const char* what;
        std::vector<std::string> patterns;
    };
    for (const Case& c : {Case{"patterned", {"DPT:2 m above ground"}}, Case{"whole file", {}}}) {
        SCOPED_TRACE(c.what);
        TempDir shared;
        const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc", c.patterns, SourceId::Aws);
        serve(request, SourceId::Aws);
        // Slow answers, so that the second process arrives while the first downloads.
        server.script(fmt::format(R"({{"{}": ["delay:0.8"]}})", path_of(server, url_of(request, SourceId::Aws))));
        std::vector<std::string> argv{VORLANT_IO_HELPER, "fetch", shared.path().string(), ""};
        argv.insert(argv.end(), c.patterns.begin(), c.patterns.end());
        auto first = argv, second = argv;
        first[3] = (shared / "one.txt").string();
        second[3] = (shared / "two.txt").string();
        const auto statuses = kelvane_test::run_programs({first, second});
        ASSERT_EQ(statuses, (std::vector<int>{0, 0}));
        const std::string bytes =
            "bytes=" + cache::sha256_hex(bytes_of(c.patterns.empty() ? file_for(request) : file_for(request).substr(1000, 1000)));
        std::vector<std::string> outcomes{kelvane_test::read_file(shared / "one.txt"),
                                          kelvane_test::read_file(shared / "two.txt")};
        std::sort(outcomes.begin(), outcomes.end());
        EXPECT_EQ(outcomes, (std::vector<std::string>{"hit=0 " + bytes, "hit=1 " + bytes}));
        EXPECT_EQ(gets_of(url_of(request, SourceId::Aws)), 1u);
        EXPECT_TRUE(locks_below(shared.path()).empty());
    }
}

// Six processes on a dead owner's lock file, round after round: exactly one
// holds the lock at a time. Taking the file over by checking it and then
// removing it by path let two waiters hold it at once in a quarter to a third
// of the rounds (the file a late waiter removed was another's fresh lock,
// often with the same inode number).
TEST(FetchLocks, OneHolderAmongWaitersOnADeadOwnersLock) {
    TempDir dir;
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc");
    const fs::path lock = cache::fetch_cache_paths(dir.path(), request).first.parent_path() / "fetch.grib2.lock";
    fs::create_directories(lock.parent_path());
    const std::string abandoned = fmt::format("pid={} model=hrrr date=20240115 cycle=12 forecast_hour=1\n", dead_pid());
    const FetchLockTiming timing{1ms, 30s, 1800s, 0ms};
    const auto result = kelvane_test::run_lock_contest(
        6, 300, [&](int) { kelvane_test::write_file(lock, abandoned); },
        [&](const std::function<void()>& hold) {
            auto held = vorlant_io::acquire_fetch_cache_lock(dir.path(), request, timing);
            if (!held) return false;
            hold();
            return true;
        });
    EXPECT_EQ(result.lost_waiters, 0);
    EXPECT_EQ(result.failures, 0);
    EXPECT_EQ(result.takes, 6 * 300);
    EXPECT_EQ(result.double_holds, 0);
    EXPECT_FALSE(fs::exists(lock));
}

// Processes storing one entry under its lock (as the cached fetch does),
// round after round, while others look it up without the lock in a tight
// loop. A lookup that came between the two renames of a store saw bytes
// without metadata and set the fresh bytes aside: nearly every store was
// lost. No store may be lost and nothing may be set aside.
TEST_F(CrossProcess, LookupsNeverSetAsideAStoreInProgress) {
    TempDir dir;
    const fs::path root = dir / "cache";
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc", {}, SourceId::Aws);
    const auto [bytes_path, metadata_path] = cache::fetch_cache_paths(root, request);
    struct Counters {
        std::atomic<int> storers_left{2};
        std::atomic<int> stores{0};
        std::atomic<int> lost{0};
        std::atomic<int> hits{0};
        std::atomic<int> wrong{0};
    };
    kelvane_test::Shared<Counters> counters;
    constexpr int kStorers = 2;
    constexpr int kRounds = 150;
    const FetchLockTiming timing{1ms, 30s, 1800s, 0ms};
    const auto bytes_for = [](int storer, int round) {
        // A length of its own for every store, so that old metadata never
        // fits new bytes.
        return bytes_of(fmt::format("{:0{}}", storer * 100000 + round, 16 + storer * kRounds + round));
    };
    const int ok = kelvane_test::run_forked(5, [&](int index) {
        if (index < kStorers) {
            for (int round = 0; round < kRounds; ++round) {
                auto lock = vorlant_io::acquire_fetch_cache_lock(root, request, timing);
                if (!lock) return 1;
                // Every other round starts from no entry at all.
                if (round % 2 == 0) {
                    fs::remove(bytes_path);
                    fs::remove(metadata_path);
                }
                const auto mine = bytes_for(index, round);
                if (!cache::store_cached_fetch(root, request, FetchResult{"https://x/f.grib2", mine, SourceId::Aws}))
                    return 1;
                counters->stores.fetch_add(1);
                // Still holding the lock: the entry is exactly what was stored.
                const bool intact = kelvane_test::read_file(bytes_path) == text_of(mine) && fs::exists(metadata_path);
                if (!intact) counters->lost.fetch_add(1);
            }
            counters->storers_left.fetch_sub(1);
            return 0;
        }
        while (counters->storers_left.load() > 0) {
            const auto hit = cache::load_cached_fetch(root, request);
            if (!hit) return 1;
            if (*hit) {
                counters->hits.fetch_add(1);
                // Only ever a whole store.
                const std::string text = text_of((*hit)->result.bytes);
                if (text.size() < 16 || text.find_first_not_of("0123456789") != std::string::npos)
                    counters->wrong.fetch_add(1);
            }
        }
        return 0;
    });
    EXPECT_EQ(ok, 5);
    EXPECT_EQ(counters->stores.load(), kStorers * kRounds);
    EXPECT_EQ(counters->lost.load(), 0);
    EXPECT_EQ(counters->wrong.load(), 0);
    EXPECT_GT(counters->hits.load(), 0);
    std::vector<std::string> aside;
    for (const std::string& f : files_below(bytes_path.parent_path())) {
        if (f.find(".corrupt-") != std::string::npos) aside.push_back(f);
    }
    EXPECT_TRUE(aside.empty()) << aside.size() << " files set aside, the first " << aside.front();
    RecordProperty("lookup_hits", counters->hits.load());
}

TEST(KilledStore, LeavesNothingTakenForValid) {
    // A store of 12 MiB is killed over and over: as its bytes are being
    // written, as its metadata is, or at a random moment. Every later load is
    // a miss (clean, or after setting the remains aside) or a hit on the
    // complete entry.
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc", {}, SourceId::Aws);
    std::mt19937 random(20240115);
    int interrupted = 0, bytes_only = 0;
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE(run);
        TempDir dir;
        const fs::path ready = dir / "ready";
        const fs::path root = dir / "cache";
        const auto [bytes_path, metadata_path] = cache::fetch_cache_paths(root, request);
        const auto entry_files = [&] { return files_below(bytes_path.parent_path()); };
        const pid_t pid = spawn({VORLANT_IO_HELPER, "store", root.string(), "12", ready.string()});
        while (!fs::exists(ready)) std::this_thread::sleep_for(20us);
        switch (run % 3) {
            case 0:  // the bytes are on their way
                while (entry_files().empty()) std::this_thread::sleep_for(20us);
                break;
            case 1:  // the bytes are in place, the metadata on its way
                while (!fs::exists(bytes_path)) std::this_thread::sleep_for(20us);
                break;
            default: std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
        }
        ::kill(pid, SIGKILL);
        reap(pid);
        const bool complete = fs::exists(metadata_path);
        interrupted += !complete && !files_below(root).empty();
        bytes_only += !complete && fs::exists(bytes_path);
        const auto loaded = cache::load_cached_fetch(root, request);
        ASSERT_TRUE(loaded.has_value());
        if (*loaded) {
            EXPECT_TRUE(complete);
            EXPECT_EQ((*loaded)->result.bytes.size(), 12u << 20);
            continue;
        }
        // What a killed store leaves: temporary files, which nothing reads,
        // and a bytes file without metadata, set aside as incomplete.
        const std::regex remains(
            R"((\.(fetch\.grib2|fetch_meta\.json)\.tmp-\d+-\d+-\d+|fetch\.grib2\.corrupt-incomplete_fetch_cache-\d+-\d+))");
        for (const std::string& f : files_below(bytes_path.parent_path())) EXPECT_TRUE(std::regex_match(f, remains)) << f;
        EXPECT_FALSE(cache::load_cached_fetch(root, request)->has_value());
    }
    // The kills did land in the middle of stores, in both halves.
    EXPECT_GE(interrupted, 4);
    EXPECT_GE(bytes_only, 1);
}

}  // namespace
