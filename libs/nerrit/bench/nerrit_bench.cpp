// Times reads through the access layer for scripts/bench-nerrit: each case
// opens the file afresh (64 MiB / 521-slot chunk cache) and reads, and the
// median seconds over the repetitions are printed as JSON.
//
//   nerrit_bench CDF2_FILE GOES_FILE REPEATS

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "talvex/talvex.hpp"
#include "vorlant_base/testing/median_timing.hpp"

namespace {

using vorlant_base::testing::median_seconds;

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) die("usage: nerrit_bench CDF2_FILE GOES_FILE REPEATS");
    const std::string cdf2 = argv[1], goes = argv[2];
    const int repeats = std::atoi(argv[3]);
    double checksum = 0;
    const double whole = median_seconds(repeats, [&] {
        auto f = talvex::File::open_with_options(cdf2, talvex::default_open_options());
        if (!f) die(f.error().message());
        auto a = f->read_array_f64("t");
        if (!a) die(a.error().message());
        checksum += a->values[a->values.size() / 2];
    });
    const double window = median_seconds(repeats, [&] {
        auto f = talvex::File::open_with_options(goes, talvex::default_open_options());
        if (!f) die(f.error().message());
        const heddle::dataset::Selection sel = {heddle::dataset::Slice{2000, 2500, 1},
                                                heddle::dataset::Slice{3000, 3500, 1}};
        auto a = f->reader->nc4()->read_variable_slice_as_f64("CMI", sel);
        if (!a) die(a.error().message());
        checksum += a->values()[0];
    });
    std::printf("{\"cdf2_whole\": %.6f, \"goes_window\": %.6f, \"checksum\": %.1f}\n", whole, window, checksum);
    return 0;
}
