// Times reads through the access layer for scripts/bench-nerrit: each case
// opens the file afresh (64 MiB / 521-slot chunk cache) and reads, REPEATS
// times; printed as JSON per case: the first read's wall seconds, and the
// median wall and processor seconds of the later (steady) reads.
//
//   nerrit_bench CDF2_FILE GOES_FILE REPEATS

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "talvex/talvex.hpp"

namespace {

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(1);
}

double process_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// {"first": s, "steady": s, "cpu": s} of `repeats` runs of f.
template <class F>
std::string timed(int repeats, F&& f) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = process_seconds();
        f();
        cpu.push_back(process_seconds() - cpu_start);
        wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const double first = wall.front();
    if (wall.size() > 1) {
        wall.erase(wall.begin());
        cpu.erase(cpu.begin());
    }
    char text[128];
    std::snprintf(text, sizeof text, "{\"first\": %.6f, \"steady\": %.6f, \"cpu\": %.6f}", first, median(wall),
                  median(cpu));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) die("usage: nerrit_bench CDF2_FILE GOES_FILE REPEATS");
    const std::string cdf2 = argv[1], goes = argv[2];
    const int repeats = std::max(1, std::atoi(argv[3]));
    double checksum = 0;
    const auto whole = timed(repeats, [&] {
        auto f = talvex::File::open_with_options(cdf2, talvex::default_open_options());
        if (!f) die(f.error().message());
        auto a = f->read_array_f64("t");
        if (!a) die(a.error().message());
        checksum += a->values[a->values.size() / 2];
    });
    const auto window = timed(repeats, [&] {
        auto f = talvex::File::open_with_options(goes, talvex::default_open_options());
        if (!f) die(f.error().message());
        const heddle::dataset::Selection sel = {heddle::dataset::Slice{2000, 2500, 1},
                                                heddle::dataset::Slice{3000, 3500, 1}};
        auto a = f->reader->nc4()->read_variable_slice_as_f64("CMI", sel);
        if (!a) die(a.error().message());
        checksum += a->values()[0];
    });
    std::printf("{\"cdf2_whole\": %s, \"goes_window\": %s, \"checksum\": %.1f}\n", whole.c_str(), window.c_str(),
                checksum);
    return 0;
}
