#pragma once
// Fresh grid-size buffers on their first write.

#include <cstddef>

namespace vorlant_render {

// Maps the pages of fresh memory [data, data + bytes) from several threads
// (the data-parallel pool) before its first write: on a virtual machine each
// first touch of a page is slow, and one thread clearing a grid-size buffer
// takes longer than the work that fills it. Advice only (Linux 5.14 and
// later): where it is not known, the first write maps the pages as before;
// the contents never change.
void populate_in_parallel(void* data, std::size_t bytes);

}  // namespace vorlant_render
