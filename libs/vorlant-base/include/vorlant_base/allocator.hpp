#pragma once
// glibc's allocator settings that suit a process drawing many large maps on
// several threads, and the one place they are applied. They change the whole
// process, so they are its owner's choice: the `vorlant` command applies
// them at its start, while a call through the module changes nothing of the
// allocator unless VORLANT_ALLOCATOR_POLICY asks for it.
//
// - arenas: as many malloc arenas as usable CPUs (glibc's own default is
//   eight per online processor, each arena reserving 64 MiB heaps of address
//   space at a time), and under an address-space limit no more than one per
//   512 MiB of what the threads' stacks leave of it. MALLOC_ARENA_MAX, when
//   set, stands.
// - mmap-threshold: allocations of kMapBufferMmapThreshold and more get
//   pages of their own from the system, handed back when freed. glibc's own
//   threshold starts at 128 KiB and rises to the size of each such block
//   freed: after the first map image freed, every later one comes from an
//   arena, and what one thread's maps freed stays resident in its arena
//   while the threads of the other arenas draw. With one arena the next map
//   takes up what the last one freed, and the threshold would only cost page
//   faults, so it is set only for two arenas or more.
//   MALLOC_MMAP_THRESHOLD_ or a glibc.malloc.mmap_threshold tunable stands.
// - trim: what the allocator holds free, in every arena, is handed back to
//   the system after each domain of an hour whose domains are drawn side by
//   side, so that the hour's peak resident memory is what the domains drawn
//   at once need (at the cost of page faults when the next maps take that
//   memory again).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vorlant_base/env.hpp"

namespace vorlant_base {

struct AllocatorPolicy {
    bool arenas = false;
    bool mmap_threshold = false;
    bool trim = false;
    friend bool operator==(const AllocatorPolicy&, const AllocatorPolicy&) = default;
};

inline constexpr std::string_view kAllocatorPolicyVariable = "VORLANT_ALLOCATOR_POLICY";

// What the `vorlant` command applies when the variable does not say.
inline constexpr AllocatorPolicy kCommandAllocatorPolicy{true, true, true};

// "none", or a comma-separated list of the words "arenas", "mmap-threshold"
// and "trim" (white space around each word ignored); anything else reads as
// absent.
[[nodiscard]] std::optional<AllocatorPolicy> parse_allocator_policy(std::string_view text);

// The policy VORLANT_ALLOCATOR_POLICY names, or `otherwise` when it is unset
// or does not parse.
[[nodiscard]] AllocatorPolicy allocator_policy(const Environment& env, AllocatorPolicy otherwise);

// The arena count for `cpus` usable CPUs (absent or 0: one) under an
// address-space `limit` (absent: none) of which the threads' stacks take
// `stack_bytes`: one per CPU, no more than one per 512 MiB of the limit the
// stacks leave, at least one.
[[nodiscard]] std::size_t fitted_arena_count(std::optional<std::size_t> cpus, std::optional<std::uint64_t> limit,
                                             std::uint64_t stack_bytes);

inline constexpr std::size_t kMapBufferMmapThreshold = std::size_t{1} << 20;

// The mmap threshold for a process of `arenas` arenas: none (glibc's own)
// with one arena, or when the user chose one by MALLOC_MMAP_THRESHOLD_ (set
// to anything) or by a glibc.malloc.mmap_threshold tunable in
// GLIBC_TUNABLES; kMapBufferMmapThreshold otherwise.
[[nodiscard]] std::optional<std::size_t> fitted_mmap_threshold(std::size_t arenas, const Environment& env);

// Applies the policy: its arenas and its threshold, each the first time a
// policy asks for it (later calls change neither), with the threads'
// stacks taking `stack_bytes` of the address space; and the trim between
// domains, on or off as this policy says. A policy of none changes nothing
// of the allocator.
void apply_allocator_policy(const AllocatorPolicy& policy, const Environment& env, std::uint64_t stack_bytes) noexcept;

// Whether glibc's arena count is capped: by an earlier policy's arenas, by
// MALLOC_ARENA_MAX or by a glibc.malloc.arena_max tunable.
[[nodiscard]] bool arenas_capped(const Environment& env) noexcept;

// Whether the policy applied last asked for the trim between domains.
[[nodiscard]] bool trims_between_domains() noexcept;

// Hands what the allocator holds free, in every arena, back to the system.
void return_free_memory() noexcept;

}  // namespace vorlant_base
