#pragma once
// The processors this process may run on, which size every worker pool of
// the map lanes and of an hour, and the allocator fitted to them.
//
// The count is the process's CPU affinity (what `taskset` or a container's
// cpuset leaves it), not every online processor: a process pinned to one
// CPU that starts a worker per online processor only makes its threads wait
// for each other, each with its own stack and allocator arena.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vorlant_products::common {

// The CPUs of the calling thread's affinity mask (sched_getaffinity); the
// online processors when the mask cannot be read; absent when neither can.
[[nodiscard]] std::optional<std::size_t> usable_processor_count();

// The soft limit of the process's address space (RLIMIT_AS) in bytes;
// absent when there is none.
[[nodiscard]] std::optional<std::uint64_t> address_space_limit();

// How many glibc malloc arenas threads of this process may spread over:
// one per usable CPU (glibc's own default is eight per online processor,
// each arena reserving 64 MiB heaps of address space at a time), and under
// an address-space limit no more than one per 512 MiB of it, at least one.
[[nodiscard]] std::size_t fitted_arena_count(std::optional<std::size_t> cpus, std::optional<std::uint64_t> limit);

// Allocations of this size and more get pages of their own from the
// system, handed back when freed. glibc's own threshold starts at 128 KiB
// and rises to the size of each such block freed, up to 32 MiB: after the
// first map image freed, every later one comes from an arena, and what one
// thread's maps freed stays resident in its arena while the threads of the
// other arenas draw. The 300-map hour of 1400 x 1100 maps on 8 CPUs peaked
// at 620-720 MiB that way and at 430-520 MiB with this threshold, for 1.5-3 %
// more processor time (pages faulted in afresh). With one arena the next
// map takes up what the last one freed, and the threshold would only cost.
inline constexpr std::size_t kMapBufferMmapThreshold = std::size_t{1} << 20;

// The mmap threshold to give a process of `arenas` arenas: none (glibc's
// own) with one arena, or when the user chose one, by the
// MALLOC_MMAP_THRESHOLD_ variable (its value as given) or a
// glibc.malloc.mmap_threshold tunable in GLIBC_TUNABLES (null: unset);
// kMapBufferMmapThreshold otherwise.
[[nodiscard]] std::optional<std::size_t> fitted_mmap_threshold(std::size_t arenas, const char* malloc_variable,
                                                               const char* tunables);

// Applies fitted_arena_count and fitted_mmap_threshold to this process once
// (later calls do nothing); the arena count stands unless MALLOC_ARENA_MAX
// is set: the user's own choice. The first multi-domain hour calls it before
// starting its workers.
void fit_allocator_to_processors() noexcept;

// Hands the memory the allocator holds free (in every arena) back to the
// system: a render-maps hour keeps its peak resident memory to what its
// domains drawn at once need, at the cost of page faults when the next maps
// take that memory again.
void return_free_memory() noexcept;

}  // namespace vorlant_products::common
