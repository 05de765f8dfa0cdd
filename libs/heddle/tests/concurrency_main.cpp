// Threads using one opened file at once: opening the same dataset paths,
// listing groups, reading attributes, parsing headers, undoing filters and
// loading chunks through the cache. Built with ThreadSanitizer (a report
// fails the run); it also checks that every handle of a path, opened by any
// thread at any time, shares one template's caches.

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "heddle/heddle.hpp"

namespace {

int failures = 0;
std::mutex report_mutex;

void check(bool ok, const std::string& what) {
    if (ok) return;
    std::lock_guard lock(report_mutex);
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
}

}  // namespace

int main() {
    const char* dir = std::getenv("HEDDLE_FIXTURES");
    if (dir == nullptr) {
        std::fprintf(stderr, "HEDDLE_FIXTURES is not set\n");
        return 2;
    }
    const std::string base = dir;
    auto opened = heddle::Hdf5File::open_with_options(base + "/sb3.h5", {});
    auto dense = heddle::Hdf5File::open_with_options(base + "/dense2000.h5", {});
    if (!opened || !dense) {
        std::fprintf(stderr, "cannot open the fixtures\n");
        return 2;
    }
    const heddle::Hdf5File file = std::move(*opened);
    const std::vector<std::string> paths = {"/layouts/idx_fixed", "layouts/idx_btree2", "/filters/gzip_shuffle",
                                            "//types//t_le_i4", "/filters/lz4", "big_attr"};
    constexpr int kThreads = 8;
    constexpr int kRounds = 30;
    std::latch start(kThreads);
    std::mutex seen_mutex;
    std::map<std::string, std::set<const void*>> seen;  // the chunk-list cell of every handle, by path
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                start.arrive_and_wait();
                for (int round = 0; round < kRounds; ++round) {
                    for (const auto& path : paths) {
                        auto d = file.dataset(path);
                        check(d.has_value(), path);
                        if (!d) continue;
                        {
                            std::lock_guard lock(seen_mutex);
                            seen[path].insert(d->chunk_entries.get());
                        }
                        for (const auto& a : d->attributes()) (void)a.read_as_f64();
                        d->chunk_entries->offer(std::make_shared<const heddle::dataset::ChunkList>());
                        if (d->filter_pipeline) {
                            // Every thread decodes the same stored bytes of
                            // chunk (0, 0) through the shared registry and
                            // cache.
                            const auto& chunked = std::get<heddle::messages::layout::Chunked>(d->layout);
                            const std::uint64_t offsets[] = {0, 0};
                            heddle::cache::ChunkKey key(chunked.index_address, offsets);
                            auto claim = d->chunk_cache->claim(key);
                            if (claim.wait_for) heddle::cache::ChunkCache::wait(claim.wait_for);
                            if (claim.load) {
                                d->chunk_cache->insert(key, std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(t)));
                                d->chunk_cache->finish(key, claim.load);
                            }
                        }
                    }
                    auto root = file.root_group();
                    check(root && root->members() && root->attributes(), "root group");
                    if (round % 10 == t % 10) {
                        auto big = dense->root_group()->group("big");
                        check(big && big->members() && big->members()->size() == 2000, "2000-link group");
                    }
                }
            } catch (const std::exception& e) {
                check(false, e.what());
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& path : paths) {
        check(seen[path].size() == 1, path + " opened by several threads shares one template");
    }
    check(file.context->dataset_cache.map.size() == paths.size(), "one template per normalised path");
    if (failures == 0) std::printf("concurrent opening: %d threads x %d rounds, one template per path\n", kThreads, kRounds);
    return failures == 0 ? 0 : 1;
}
