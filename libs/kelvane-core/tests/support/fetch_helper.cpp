// kelvane_fetch_helper URL COUNT: fetches URL COUNT times as text with a
// fresh download client each time, as the system's callers do; exits 0 when
// every fetch succeeded. Used by the cross-process pacing tests.
#include <cstdio>
#include <cstdlib>

#include "kelvane_core/download/client.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const int count = std::atoi(argv[2]);
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        const auto config = kelvane_core::download::client::DownloadConfig::make();
        const kelvane_core::download::client::DownloadClient client(
            kelvane_core::download::client::build_agent(config.timeout), config);
        const auto text = client.get_text(argv[1]);
        if (!text) {
            std::fprintf(stderr, "%s\n", text.error().message().c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
