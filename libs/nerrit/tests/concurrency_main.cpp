// Sixteen threads make the first request for the group tree of one
// NetCDF-4 file at once: all get the same tree, and ThreadSanitizer finds
// no race (the build of this program is instrumented). Then they read
// variables through the shared chunk cache at the same time.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "nerrit/nerrit.hpp"

int main() {
    const char* dir = std::getenv("NERRIT_FIXTURES");
    const std::string path = std::string(dir ? dir : ".") + "/nc4.nc";
    auto h = heddle::Hdf5File::open(path);
    if (!h) {
        std::fprintf(stderr, "open: %s\n", h.error().message().c_str());
        return 1;
    }
    const nerrit::nc4::Nc4File file(std::move(*h), nerrit::NcMetadataMode::Lossy);
    constexpr int kThreads = 16;
    std::vector<const nerrit::types::NcGroup*> seen(kThreads, nullptr);
    std::vector<std::string> errors(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            try {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                auto g = file.root_group();
                if (!g) {
                    errors[i] = g.error().message();
                    return;
                }
                seen[i] = &g->get();
                auto r = file.read_variable_as_f64(i % 2 ? "temp" : "g1/x");
                if (!r) errors[i] = r.error().message();
            } catch (const std::exception& e) {
                errors[i] = e.what();
            } catch (...) {
                errors[i] = "unknown exception";
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        if (!errors[i].empty()) {
            std::fprintf(stderr, "thread %d: %s\n", i, errors[i].c_str());
            return 1;
        }
        if (seen[i] == nullptr || seen[i] != seen[0]) {
            std::fprintf(stderr, "thread %d got another tree\n", i);
            return 1;
        }
    }
    std::puts("16 threads, one tree");
    return 0;
}
