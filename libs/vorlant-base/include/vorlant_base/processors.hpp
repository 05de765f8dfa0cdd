#pragma once
// The processors this process may run on, which size every worker pool, and
// the address space it may hold.
//
// The count is the process's CPU affinity (what `taskset` or a container's
// cpuset leaves it), not every online processor: a process pinned to one
// CPU that starts a worker per online processor only makes its threads wait
// for each other, each with its own stack and allocator arena.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vorlant_base {

// The CPUs of the calling thread's affinity mask (sched_getaffinity); the
// online processors when the mask cannot be read; absent when neither can.
[[nodiscard]] std::optional<std::size_t> usable_processor_count();

// The soft limit of the process's address space (RLIMIT_AS) in bytes;
// absent when there is none.
[[nodiscard]] std::optional<std::uint64_t> address_space_limit();

// The address space the process holds now (VmSize), in bytes; absent when
// it cannot be read.
[[nodiscard]] std::optional<std::uint64_t> address_space_in_use();

}  // namespace vorlant_base
