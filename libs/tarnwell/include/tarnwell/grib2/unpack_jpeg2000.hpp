#pragma once
// The in-memory stream that JPEG 2000 code streams (template 5.40) are read
// from: a cursor over the data section and the callbacks handed to the
// JPEG 2000 decoder. The types are those of the decoder's callback
// signatures (OPJ_SIZE_T, OPJ_OFF_T, OPJ_BOOL).

#include <cstddef>
#include <cstdint>

namespace tarnwell::grib2::unpack::unpack_jpeg2000 {

struct Cursor {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    std::size_t position = 0;
};

// Copies up to `count` octets into `buffer` and advances; (size_t)-1, the
// end-of-stream mark, when there is no buffer, nothing is asked or the cursor
// is at the end.
std::size_t j2k_read(void* buffer, std::size_t count, void* cursor);
// Moves the position by `count` (which may be negative), clamped to the
// data, and returns `count`.
std::int64_t j2k_skip(std::int64_t count, void* cursor);
// Sets the position; false when `offset` lies outside the data.
int j2k_seek(std::int64_t offset, void* cursor);
// Releases a cursor allocated with new.
void j2k_free(void* cursor);

}  // namespace tarnwell::grib2::unpack::unpack_jpeg2000
