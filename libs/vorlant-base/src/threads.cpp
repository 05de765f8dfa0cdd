#include "vorlant_base/threads.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "vorlant_base/processors.hpp"

namespace vorlant_base {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();

std::atomic<std::size_t> g_running{0};
std::atomic<std::size_t> g_limit{kNoBound};

// The whole of a small file (those of /proc and of the cgroup file
// systems), read without the stream machinery: the fitting reads some at
// every call.
std::optional<std::string> read_text(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// mountinfo writes a space, tab, newline and backslash of a path as \ooo.
std::string unescape_mount_path(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string_view digits = text.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// One cgroup mount of /proc/self/mountinfo: the cgroup path of its root and
// where it is mounted.
struct CgroupMount {
    std::string root;
    std::string mount_point;
};

// The mount of the v1 pids hierarchy (`pids` true) or of cgroup v2.
std::optional<CgroupMount> find_cgroup_mount(std::string_view mountinfo, bool pids) {
    for (std::string_view line : split(mountinfo, '\n')) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const auto head = split(line.substr(0, dash), ' ');
        const auto tail = split(line.substr(dash + 3), ' ');
        if (head.size() < 5 || tail.size() < 3) continue;
        if (pids) {
            if (tail[0] != "cgroup") continue;
            const auto options = split(tail[2], ',');
            if (std::find(options.begin(), options.end(), "pids") == options.end()) continue;
        } else if (tail[0] != "cgroup2") {
            continue;
        }
        return CgroupMount{unescape_mount_path(head[3]), unescape_mount_path(head[4])};
    }
    return std::nullopt;
}

// The cgroup path of the v1 pids hierarchy (`pids` true) or of cgroup v2,
// from /proc/self/cgroup.
std::optional<std::string> find_cgroup_path(std::string_view cgroups, bool pids) {
    for (std::string_view line : split(cgroups, '\n')) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (pids) {
            const auto names = split(controllers, ',');
            if (std::find(names.begin(), names.end(), "pids") != names.end()) return std::string(path);
        } else if (line.substr(0, first) == "0" && controllers.empty()) {
            return std::string(path);
        }
    }
    return std::nullopt;
}

// The directories of the cgroup at `path` in `mount` and of its ancestors
// there, the hierarchy's root first.
std::vector<fs::path> dirs_along(const SystemFiles& files, const CgroupMount& mount, std::string_view path) {
    std::string_view below = path;
    if (mount.root != "/") {
        // A mount of part of the hierarchy: only the cgroups inside it are seen.
        if (!below.starts_with(mount.root)) return {};
        below.remove_prefix(mount.root.size());
    }
    std::vector<fs::path> dirs{files.root / fs::path(mount.mount_point).relative_path()};
    for (std::string_view part : split(below, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") break;  // outside what this namespace sees
        dirs.push_back(dirs.back() / std::string(part));
    }
    return dirs;
}

// The directories of the process's pids cgroups and their ancestors, in the
// v1 pids hierarchy and in cgroup v2.
std::vector<fs::path> pids_cgroup_dirs(const SystemFiles& files) {
    const auto cgroups = read_text(files.proc / "self/cgroup");
    const auto mountinfo = read_text(files.proc / "self/mountinfo");
    if (!cgroups || !mountinfo) return {};
    std::vector<fs::path> dirs;
    for (const bool v1 : {true, false}) {
        const auto mount = find_cgroup_mount(*mountinfo, v1);
        const auto path = find_cgroup_path(*cgroups, v1);
        if (!mount || !path) continue;
        for (fs::path& d : dirs_along(files, *mount, *path)) dirs.push_back(std::move(d));
    }
    return dirs;
}

// The least pids.max - pids.current of the directories that have both.
std::optional<std::size_t> room_in(const std::vector<fs::path>& dirs) {
    std::optional<std::size_t> room;
    for (const fs::path& d : dirs) {
        const auto max = read_text(d / "pids.max");
        if (!max) continue;
        const auto limit = parse_count(*max);  // "max": no bound here
        if (!limit) continue;
        const auto current = read_text(d / "pids.current");
        const auto used = current ? parse_count(*current) : std::nullopt;
        if (!used) continue;
        const std::size_t here = *limit > *used ? static_cast<std::size_t>(*limit - *used) : 0;
        room = std::min(room.value_or(kNoBound), here);
    }
    return room;
}

// Tasks of the whole system (the total of /proc/loadavg's "running/total").
std::optional<std::uint64_t> system_tasks(const SystemFiles& files) {
    const auto text = read_text(files.proc / "loadavg");
    if (!text) return std::nullopt;
    const auto fields = split(*text, ' ');
    if (fields.size() < 4) return std::nullopt;
    const std::size_t slash = fields[3].find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return parse_count(fields[3].substr(slash + 1));
}

// How many threads start now, up to `up_to`: they are started, wait for the
// last, and are joined.
std::size_t threads_that_start(std::size_t up_to) {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::thread> started;
    try {
        started.reserve(up_to);
    } catch (...) {
        return 0;
    }
    for (std::size_t i = 0; i < up_to; ++i) {
        try {
            started.emplace_back([&] {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return go; });
            });
        } catch (...) {
            break;
        }
    }
    {
        const std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    for (std::thread& t : started) t.join();
    return started.size();
}

// The threads a per-user limit (RLIMIT_NPROC) leaves, up to `up_to`; absent
// when it cannot be near.
std::optional<std::size_t> user_limit_room(std::size_t up_to) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    if (::getuid() == 0 || ::geteuid() == 0) return std::nullopt;  // the system does not hold root to it
    // The limit counts the user's threads in every process; all the
    // system's tasks are more than those.
    if (const auto tasks = system_tasks({})) {
        if (limit.rlim_cur > *tasks && limit.rlim_cur - *tasks >= up_to) return std::nullopt;
    }
    const std::size_t started = threads_that_start(up_to);
    return started < up_to ? std::optional<std::size_t>(started) : std::nullopt;
}

// The threads of `per_thread` bytes that half the free address space
// holds; absent without a limit.
std::optional<std::size_t> address_space_room(std::uint64_t per_thread) {
    const auto limit = address_space_limit();
    if (!limit) return std::nullopt;
    const std::uint64_t used = address_space_in_use().value_or(0);
    const std::uint64_t free = *limit > used ? *limit - used : 0;
    return static_cast<std::size_t>(free / 2 / std::max<std::uint64_t>(per_thread, 1));
}

// Caps oneTBB's concurrency at `workers` + 1 (absent: lifts the cap). The
// control is never destroyed while it caps: lifting it at the process's end
// would have oneTBB start the workers its loops still ask for.
void cap_onetbb(std::optional<std::size_t> workers) {
    static std::mutex m;
    static tbb::global_control* control = nullptr;
    static std::size_t capped_at = 0;
    const std::lock_guard lock(m);
    if (!workers) {
        delete control;
        control = nullptr;
        return;
    }
    const std::size_t value = *workers + 1;
    if (control != nullptr && capped_at == value) return;
    // The new cap first: the lower of two caps holds while both live.
    auto* next = new tbb::global_control(tbb::global_control::max_allowed_parallelism, value);
    delete control;
    control = next;
    capped_at = value;
}

}  // namespace

std::expected<std::jthread, std::string> try_start_thread(std::function<void()> body,
                                                          const ThreadLauncher& launch) noexcept {
    std::size_t running = g_running.load();
    do {
        if (running >= g_limit.load()) return std::unexpected(std::string("no room for another thread"));
    } while (!g_running.compare_exchange_weak(running, running + 1));
    try {
        std::function<void()> counted = [body = std::move(body)]() noexcept {
            try {
                body();
            } catch (...) {
            }
            g_running.fetch_sub(1);
        };
        return launch ? launch(std::move(counted)) : std::jthread(std::move(counted));
    } catch (const std::exception& e) {
        g_running.fetch_sub(1);
        try {
            return std::unexpected(std::string(e.what()));
        } catch (...) {
        }
    } catch (...) {
        g_running.fetch_sub(1);
    }
    try {
        return std::unexpected(std::string("unknown error"));
    } catch (...) {
        return std::unexpected(std::string());
    }
}

void run_on_workers(std::size_t jobs, std::size_t threads, const std::function<void(std::size_t)>& job,
                    const ThreadLauncher& launch) {
    std::atomic<std::size_t> next{0};
    const auto take = [&]() noexcept {
        for (std::size_t i = next.fetch_add(1); i < jobs; i = next.fetch_add(1)) job(i);
    };
    std::vector<std::jthread> started;
    try {
        started.reserve(std::min(threads, jobs));
        for (std::size_t t = 0; t < std::min(threads, jobs); ++t) {
            auto thread = try_start_thread(take, launch);
            if (!thread) break;
            started.push_back(*std::move(thread));
        }
    } catch (...) {
        // No memory for another slot: those started go on.
    }
    if (started.empty()) take();
    for (std::jthread& t : started) t.join();
}

std::size_t library_threads_running() noexcept { return g_running.load(); }

LibraryThreadLimit::LibraryThreadLimit(std::optional<std::size_t> limit) noexcept
    : previous_(g_limit.exchange(limit.value_or(kNoBound))) {}

LibraryThreadLimit::~LibraryThreadLimit() { g_limit.store(previous_); }

std::optional<std::size_t> pids_cgroup_room(const SystemFiles& files) { return room_in(pids_cgroup_dirs(files)); }

std::optional<std::size_t> thread_room(std::size_t enough, std::uint64_t address_space_per_thread) {
    // Where the process's cgroups are is read once: only their counts change.
    static const std::vector<fs::path> pids_dirs = pids_cgroup_dirs({});
    std::size_t room = enough;
    if (const auto pids = room_in(pids_dirs)) room = std::min(room, *pids);
    if (const auto space = address_space_room(address_space_per_thread)) room = std::min(room, *space);
    // Counted by starting threads, no more than the other bounds allow.
    if (room > 0) {
        if (const auto user = user_limit_room(room)) room = std::min(room, *user);
    }
    return room < enough ? std::optional<std::size_t>(room) : std::nullopt;
}

ThreadShare share_thread_room(std::optional<std::size_t> room, std::size_t onetbb_wanted) {
    if (!room) return ThreadShare{onetbb_wanted, std::nullopt};
    if (*room <= 2) return ThreadShare{0, *room};
    const std::size_t usable = *room - 1;
    const std::size_t onetbb = std::min(onetbb_wanted, usable / 2);
    return ThreadShare{onetbb, usable - onetbb};
}

ThreadShare fit_threads_to_room(bool arenas_capped) noexcept {
    try {
        const std::size_t concurrency = static_cast<std::size_t>(std::max(tbb::info::default_concurrency(), 1));
        const auto room = thread_room(kThreadsPerProcessorEnough * concurrency,
                                      library_thread_stack_bytes() + (arenas_capped ? 0 : kArenaHeapBytes));
        const ThreadShare share = share_thread_room(room, concurrency - 1);
        cap_onetbb(room ? std::optional<std::size_t>(share.onetbb_workers) : std::nullopt);
        g_limit.store(share.library_threads ? g_running.load() + *share.library_threads : kNoBound);
        return share;
    } catch (...) {
        // No memory to measure with: the bounds stay as they were.
        return ThreadShare{};
    }
}

std::uint64_t stack_bytes_of(const ThreadShare& share) noexcept {
    const std::size_t concurrency = static_cast<std::size_t>(std::max(tbb::info::default_concurrency(), 1));
    const std::uint64_t library = share.library_threads.value_or(kThreadsPerProcessorEnough * concurrency);
    return share.onetbb_workers * std::uint64_t{onetbb_thread_stack_bytes()} + library * library_thread_stack_bytes();
}

std::size_t library_thread_stack_bytes() noexcept {
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return std::size_t{8} << 20;
    std::size_t bytes = 0;
    const bool read = ::pthread_attr_getstacksize(&attr, &bytes) == 0;
    ::pthread_attr_destroy(&attr);
    return read && bytes > 0 ? bytes : std::size_t{8} << 20;
}

std::size_t onetbb_thread_stack_bytes() noexcept {
    return tbb::global_control::active_value(tbb::global_control::thread_stack_size);
}

}  // namespace vorlant_base
