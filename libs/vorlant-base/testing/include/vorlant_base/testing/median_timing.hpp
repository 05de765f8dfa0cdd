#pragma once
// The median wall time of repeated runs, for the timing programs that print
// figures beside a peer script (one slow repetition does not move it).

#include <algorithm>
#include <chrono>
#include <vector>

namespace vorlant_base::testing {

template <class F>
double median_seconds(int repeats, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (t.empty()) return 0.0;
    std::ranges::sort(t);
    return t[t.size() / 2];
}

}  // namespace vorlant_base::testing
