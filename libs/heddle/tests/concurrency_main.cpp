// Threads using one opened file at once: opening the same dataset paths,
// listing groups, reading attributes, parsing headers, undoing filters and
// loading chunks through the cache; reading whole datasets and slices.
// Built with ThreadSanitizer (a report fails the run); it also checks that
// every handle of a path, opened by any thread at any time, shares one
// template's caches, and that threads asking for one uncached chunk at once
// decode it once (and each try again after a failed load).

#include <atomic>
#include <chrono>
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

// Changed under report_mutex while threads run. main reads it without the lock, but only after the
// threads have been joined.
int failures = 0;
std::mutex report_mutex;

// May be called from any thread. A passing check returns before the lock, so it does not hold the
// threads up or order them; a failing one is counted and the run goes on.
void check(bool ok, const std::string& what) {
    if (ok) return;
    std::lock_guard lock(report_mutex);
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
}

// A registry whose deflate decoder counts its calls, takes its time (so that
// the other threads arrive while it runs) and fails the first `failures`
// calls.
struct CountingDeflate {
    // Atomic because decoders can run on several threads at once.
    std::atomic<int> calls{0};
    // Hides the counter of the same name outside the struct. It is set before any thread starts
    // and only read afterwards.
    int failures = 0;
    std::shared_ptr<heddle::filters::FilterRegistry> registry;

    // The decoder captures this, so the object must stay in place and outlive every read that uses
    // the registry.
    explicit CountingDeflate(int fail_first) : failures(fail_first) {
        registry = std::make_shared<heddle::filters::FilterRegistry>();
        registry->register_decoder(1, [this](const heddle::filters::FilterDescription& d,
                                             std::span<const std::uint8_t> in, std::size_t es, std::size_t max) {
            // Each call gets its own number from 0 up, so exactly the first `failures` calls fail,
            // however the threads interleave.
            const int n = calls.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            if (n < failures) {
                return heddle::Result<heddle::filters::Bytes>(
                    std::unexpected(heddle::Error(heddle::Error::DecompressionError{"made to fail"})));
            }
            // Later calls really decode, so the readers can check the values they get.
            return heddle::filters::apply_builtin_filter(d, in, es, max);
        });
    }
};

// Eight threads read one dataset whose one chunk is not cached yet.
void one_chunk_eight_threads(const std::string& base, int fail_first, int want_calls, int want_failed) {
    // Declared before the file and joined threads, so it is destroyed after them, as its decoder
    // needs.
    CountingDeflate deflate(fail_first);
    heddle::OpenOptions options;
    options.filter_registry = *deflate.registry;
    // The expected counts hold only while the chunk is not cached, so each call opens the file for
    // itself.
    auto file = heddle::Hdf5File::open_with_options(base + "/reads_latest.h5", options);
    check(file.has_value(), "open reads_latest.h5");
    if (!file) return;
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::atomic<int> failed{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                auto d = file->dataset("/index/single_gzip");
                // The dataset is opened before the latch, so that what starts together is the
                // reading itself.
                start.arrive_and_wait();
                // Half through the whole read, half through a slice.
                if (t % 2 == 0) {
                    auto a = d->read_array<std::int32_t>();
                    if (!a) ++failed;
                    else if (a->values()[11] != 11) ++wrong;
                } else {
                    // Takes row 2 whole. With four elements in a row, entry 3 of it is the element
                    // that the other branch finds at 2 * 4 + 3 = 11, so both expect the value 11.
                    auto a = d->read_slice<std::int32_t>({heddle::dataset::Index{2}, heddle::dataset::Slice{}});
                    if (!a) ++failed;
                    else if (a->values()[3] != 11) ++wrong;
                }
            } catch (const std::exception& e) {
                // An exception that leaves a thread's function ends the whole program, so it is
                // turned into a failed check here.
                check(false, e.what());
            }
        });
    }
    for (auto& th : threads) th.join();
    // The totals are final only after the joins above.
    check(deflate.calls == want_calls, "decoder calls: " + std::to_string(deflate.calls) + ", want " + std::to_string(want_calls));
    check(failed == want_failed, "failed reads: " + std::to_string(failed) + ", want " + std::to_string(want_failed));
    check(wrong == 0, "wrong values");
    // Holds after failed loads as well: a load that stayed registered could leave later readers
    // waiting for it.
    check(file->context->chunk_cache->in_flight_count() == 0, "no load left in flight");
}

// Threads reading whole datasets and slices of one file at once agree with
// what one thread reads.
void reads_agree(const std::string& base) {
    auto file = heddle::Hdf5File::open_with_options(base + "/reads_latest.h5", {});
    check(file.has_value(), "open reads_latest.h5");
    if (!file) return;
    const std::vector<std::string> paths = {"/index/fixed_gzip_w3", "/index/extensible_gzip", "/index/btree2_gzip",
                                            "/index/implicit", "/order/gzip_f4_be", "/fill/partial_btree2"};
    std::vector<std::vector<double>> want;
    {
        // The expected values come from a separately opened file and are read by this thread alone
        // before the others start. Entries of want follow the order of paths.
        auto alone = heddle::Hdf5File::open_with_options(base + "/reads_latest.h5", {});
        for (const auto& p : paths) {
            auto d = alone->dataset(p);
            // Widens every element type to double, so one vector type serves for all datasets.
            auto as_f64 = [&](auto r) {
                std::vector<double> v;
                if (r) for (const auto x : r->values()) v.push_back(static_cast<double>(x));
                return v;
            };
            auto f32 = d->read_array<float>();
            // The element type is found by trying: float, double, 64-bit and then 32-bit integers,
            // and the first read that succeeds is used. The threads below try in the same order,
            // so both sides convert alike.
            want.push_back(f32 ? as_f64(f32) : d->read_array<double>() ? as_f64(d->read_array<double>())
                                                                         : d->read_array<std::int64_t>()
                                                                               ? as_f64(d->read_array<std::int64_t>())
                                                                               : as_f64(d->read_array<std::int32_t>()));
        }
    }
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                start.arrive_and_wait();
                for (int round = 0; round < 6; ++round) {
                    // Spreads the threads over the paths: thread 0 starts at path 0 and thread 1
                    // at path 1, and with eight threads on six paths some share one. In six rounds
                    // each thread visits every path once, and neighbours differ in which ones they
                    // read whole and which as slices.
                    const std::size_t i = static_cast<std::size_t>(t + round) % paths.size();
                    auto d = file->dataset(paths[i]);
                    check(d.has_value(), paths[i]);
                    if (!d) continue;
                    std::vector<double> got;
                    // Returns whether the read worked, so the || chains below stop at the first
                    // type that fits and got is filled once.
                    auto collect = [&](auto r) {
                        if (r) for (const auto x : r->values()) got.push_back(static_cast<double>(x));
                        return r.has_value();
                    };
                    if (round % 2 == 0) {
                        (void)(collect(d->read_array<float>()) || collect(d->read_array<double>()) ||
                               collect(d->read_array<std::int64_t>()) || collect(d->read_array<std::int32_t>()));
                    } else {
                        // One default Slice per dimension selects everything, so the slice path
                        // must give the same values as the whole read.
                        heddle::dataset::Selection all(d->dataspace.dims.size(), heddle::dataset::Slice{});
                        (void)(collect(d->read_slice<float>(all)) || collect(d->read_slice<double>(all)) ||
                               collect(d->read_slice<std::int64_t>(all)) || collect(d->read_slice<std::int32_t>(all)));
                    }
                    check(got == want[i], paths[i] + " read by several threads");
                }
            } catch (const std::exception& e) {
                check(false, e.what());
            }
        });
    }
    for (auto& th : threads) th.join();
}

}  // namespace

// Returns 2 if the fixtures cannot be found or opened, 1 if a check failed and 0 otherwise. The
// shared-template test comes first, then the single-chunk loads, then the comparison of reads.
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
    // Const, so the threads can only use it through its const interface.
    const heddle::Hdf5File file = std::move(*opened);
    // Some spellings lack the leading slash or double it. They name six different datasets, so the
    // number of templates can be compared with the size of this list.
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
                            // The address identifies the shared cell: handles from one template
                            // add the same pointer, and the set stays at one element.
                            seen[path].insert(d->chunk_entries.get());
                        }
                        for (const auto& a : d->attributes()) (void)a.read_as_f64();
                        // Every thread offers a list to the same cell, so offers from one thread
                        // meet those of the others.
                        d->chunk_entries->offer(std::make_shared<const heddle::dataset::ChunkList>());
                        if (d->filter_pipeline) {
                            // Every thread decodes the same stored bytes of
                            // chunk (0, 0) through the shared registry and
                            // cache.
                            const auto& chunked = std::get<heddle::messages::layout::Chunked>(d->layout);
                            const std::uint64_t offsets[] = {0, 0};
                            heddle::cache::ChunkKey key(chunked.index_address, offsets);
                            // The claim tells this thread what to do: wait for a load that another
                            // thread has under way, or do the load itself.
                            auto claim = d->chunk_cache->claim(key);
                            if (claim.wait_for) heddle::cache::ChunkCache::wait(claim.wait_for);
                            if (claim.load) {
                                d->chunk_cache->insert(key, std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(t)));
                                // Comes after the insert, so that the chunk is in place when the
                                // load is reported as done. A claimed load has to be finished, or
                                // threads waiting for it would not be released.
                                d->chunk_cache->finish(key, claim.load);
                            }
                        }
                    }
                    auto root = file.root_group();
                    check(root && root->members() && root->attributes(), "root group");
                    // Each thread does the large listing in 3 of its 30 rounds, thread 3 in rounds
                    // 3, 13 and 23 for example, so different threads do it in different rounds.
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
    // The threads are joined, so seen is read without its mutex.
    for (const auto& path : paths) {
        check(seen[path].size() == 1, path + " opened by several threads shares one template");
    }
    check(file.context->dataset_cache.map.size() == paths.size(), "one template per normalised path");
    if (failures == 0) std::printf("concurrent opening: %d threads x %d rounds, one template per path\n", kThreads, kRounds);

    // One uncached chunk: decoded once; after a failed load every waiter
    // tries again (one of them loads it); a load that always fails is tried
    // by each reader in turn.
    one_chunk_eight_threads(base, 0, 1, 0);
    // The first decode fails one reader; the second succeeds and serves the other seven, which
    // makes 2 calls and 1 failed read.
    one_chunk_eight_threads(base, 1, 2, 1);
    // 1000 is more than the eight readers can use up, so each of them makes one failing call: 8
    // calls, 8 failed reads.
    one_chunk_eight_threads(base, 1000, 8, 8);
    reads_agree(base);
    if (failures == 0) std::printf("concurrent reads: one decode per uncached chunk, failed loads retried\n");
    return failures == 0 ? 0 : 1;
}
