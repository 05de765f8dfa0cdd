// The other processes of the download tests.
//
//   kelvane_fetch_helper URL COUNT [LET_THROUGH_LOG]
//       fetches URL COUNT times as text with a fresh download client each
//       time, as the system's callers do; exits 0 when every fetch succeeded
//       (the cross-process pacing tests). With LET_THROUGH_LOG, appends to
//       it, for each fetch, the pacing clock's reading that let its request
//       through (one request each: the tests' server answers at once).
//   kelvane_fetch_helper whole URL OUT
//   kelvane_fetch_helper idx GRIB_URL IDX_URL OUT PATTERN...
//       one whole-file download in parallel chunks, or the messages of an
//       .idx inventory that the patterns select; writes "ok <size>" or
//       "error: <message>" to OUT and exits 0 (an exception or a signal ends
//       it otherwise). Outside the sanitizer builds the address space is
//       limited to 2 GiB, so that a download that allocates what a hostile
//       server announces fails here instead of exhausting the machine.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kelvane_core/download/client.hpp"

namespace client = kelvane_core::download::client;
namespace idx = kelvane_core::download::idx;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
void limit_address_space() {}
#else
void limit_address_space() {
    const rlimit limit{2ULL << 30, 2ULL << 30};
    ::setrlimit(RLIMIT_AS, &limit);
}
#endif

client::DownloadClient make_client(client::PacingClock pacing = {}) {
    const auto config = client::DownloadConfig::make();
    return client::DownloadClient(client::build_agent(config.timeout, config.stall), config, std::nullopt, {},
                                  std::move(pacing));
}

// Appends one line in one write, so that the lines of processes that append
// at once never mix.
bool append_line(const char* path, const std::string& line) {
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return ::close(fd) == 0 && written;
}

// The same client without its waits between attempts: the downloads of a
// hostile server's sizes retry every body it cuts short, and what they test
// is the memory each attempt holds, not the time between them.
client::DownloadClient make_unpaused_client() {
    const auto config = client::DownloadConfig::make();
    return client::DownloadClient(client::build_agent(config.timeout, config.stall), config, std::nullopt,
                                  [](std::chrono::milliseconds) {});
}

int report(const char* out, const vorlant_base::Result<std::vector<std::uint8_t>, client::CorvaneError>& r) {
    std::ofstream file(out);
    if (r) file << "ok " << r->size();
    else file << "error: " << r.error().message();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "whole" && argc == 4) {
        limit_address_space();
        return report(argv[3], make_unpaused_client().get_bytes_parallel_whole(argv[2]));
    }
    if (mode == "idx" && argc >= 6) {
        limit_address_space();
        const auto c = make_unpaused_client();
        const auto text = c.get_text(argv[3]);
        if (!text) return report(argv[4], vorlant_base::fail(text.error()));
        const auto entries = idx::parse_idx(*text);
        std::vector<const idx::IdxEntry*> chosen;
        for (int i = 5; i < argc; ++i) {
            for (const idx::IdxEntry* e : idx::find_entries(entries, argv[i])) chosen.push_back(e);
        }
        return report(argv[4], c.get_ranges(argv[2], idx::byte_ranges(entries, chosen)));
    }
    if (argc == 3 || argc == 4) {
        const int count = std::atoi(argv[2]);
        const char* let_through_log = argc == 4 ? argv[3] : nullptr;
        // The real clock, remembering its last reading: pacing reads it
        // under the lock, and its last reading lets the request through.
        std::uint64_t last_reading = 0;
        const client::PacingClock remembering{[&last_reading] { return last_reading = client::unix_millis_now(); }, {}};
        int failures = 0;
        for (int i = 0; i < count; ++i) {
            const auto text = make_client(remembering).get_text(argv[1]);
            if (!text) {
                std::fprintf(stderr, "%s\n", text.error().message().c_str());
                ++failures;
            }
            if (let_through_log && !append_line(let_through_log, std::to_string(last_reading) + "\n")) ++failures;
        }
        return failures == 0 ? 0 : 1;
    }
    return 2;
}
