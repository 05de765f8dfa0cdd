#pragma once
// Workers that draw the maps a lane hands them, owned by whoever called the
// lane. A multi-domain hour keeps one set of map workers for the maps of all
// its domains (vorlant_products::orchestration::MapWorkers) and passes it in
// each lane's request; a lane without one renders on threads of its own.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlant_products::common {

// --- Stopping between maps ----------------------------------------------------
// A long call that is asked to stop (Ctrl-C while the host waits on it) ends
// at the next map rather than after the last: every map job not yet begun
// is left undrawn, its map blocked with kStoppedText, so that the call ends
// with its report and manifests saying which maps were drawn.

inline constexpr std::string_view kStoppedText = "interrupted (Ctrl-C) before this map was drawn";

// Asks the map jobs of every call that watches for it to stop; safe in a
// signal handler.
void request_stop() noexcept;
// Whether a stop was asked since the oldest watch still running began.
[[nodiscard]] bool stop_requested() noexcept;

// Watches for a stop while it lives; a stop asked before the first of the
// watches that overlap began is forgotten.
class StopWatch {
public:
    StopWatch() noexcept;
    ~StopWatch();
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;
};

// --- Map jobs -------------------------------------------------------------------

// What became of one job: it ran to its end, it threw, or it was never
// begun because a stop was asked. `failed` is set before the text is copied,
// so that a job whose text cannot be kept (no memory left to copy it) is
// still a failed job, never a drawn map.
struct MapJobOutcome {
    bool failed = false;
    bool stopped = false;
    std::string text;  // what() of a std::exception, else "unknown panic"; empty if it could not be copied
};

// The text of a failed outcome: its own, or "unknown panic" when none was kept.
[[nodiscard]] std::string_view failure_text(const MapJobOutcome& outcome) noexcept;

// Why a job drew no map although the lane asked for one, for the map's
// blocker: kStoppedText when it was never begun; "{worker} worker panicked:
// {}" with what it threw, or with "unknown panic" when it recorded no result
// (`recorded` false); nothing when it ran to its end and recorded one.
[[nodiscard]] std::optional<std::string> render_job_panic(const MapJobOutcome& outcome, bool recorded,
                                                          std::string_view worker = "render");

// Runs job(index) and records in `outcome` whether it threw and what, or,
// when a stop has been asked, leaves it unbegun and says so; nothing leaves
// it.
void run_map_job_caught(const std::function<void(std::size_t)>& job, std::size_t index,
                        MapJobOutcome& outcome) noexcept;

class MapJobs {
public:
    virtual ~MapJobs() = default;
    // The number of workers (at least one).
    [[nodiscard]] virtual std::size_t size() const noexcept = 0;
    // Runs job(0) .. job(n - 1) on the workers and returns when every one
    // has ended, with one outcome per job in job order. Nothing a job throws
    // leaves a worker or this call.
    [[nodiscard]] virtual std::vector<MapJobOutcome> run(std::size_t n, const std::function<void(std::size_t)>& job) = 0;
};

// Runs job(0) .. job(n - 1) and returns one outcome per job, in job order:
// on `jobs` when given; else on the calling thread when `workers` or n is
// below 2; else on up to `workers` threads of its own that take the next
// index from one counter (vorlant_base::run_on_workers: a thread that cannot
// start leaves its share to those that did, to the calling thread when none
// did). Every job runs, whatever the others did; nothing thrown leaves this
// call.
[[nodiscard]] std::vector<MapJobOutcome> run_map_jobs(MapJobs* jobs, std::size_t n, std::size_t workers,
                                                      const std::function<void(std::size_t)>& job);

}  // namespace vorlant_products::common
