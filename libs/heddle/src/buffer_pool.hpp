#pragma once
// Decoded chunks are short-lived buffers of a few equal sizes: a file's
// chunk cache fills up with them and frees them all when the file closes,
// and the next file needs as many again. Handing freshly mapped memory to
// every one of them costs a page fault per 4 KiB, which on a whole GOES
// disk is most of the read. Freed chunk buffers therefore wait here, up to
// a bound, for the next decode of about the same size.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace heddle::detail {

// The bound on the bytes the pool keeps, over all threads and files.
inline constexpr std::size_t kBufferPoolBytes = std::size_t{64} << 20;
// Buffers outside [kPooledMin, kPooledMax] bytes of capacity are not kept.
inline constexpr std::size_t kPooledMin = std::size_t{4} << 10;
inline constexpr std::size_t kPooledMax = std::size_t{16} << 20;

// A buffer of `n` bytes (contents unspecified), reusing a kept one whose
// capacity is at least `n` and at most twice `n`.
[[nodiscard]] std::vector<std::uint8_t> take_buffer(std::size_t n);
// Keeps the buffer's memory for a later take_buffer while the bound allows;
// frees it otherwise. Never throws.
void recycle_buffer(std::vector<std::uint8_t>&& buffer) noexcept;
// The bytes of capacity the pool holds now.
[[nodiscard]] std::size_t pooled_bytes() noexcept;

}  // namespace heddle::detail
