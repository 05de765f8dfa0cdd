#pragma once
// Volumes of an HRRR hour are hundreds of MiB of fresh memory. The kernel
// clears every new page on its first write, which costs far more than the
// values themselves; the pressure decode and the column computations' own
// volumes therefore take their pages from the pool, in parallel.

#include <cstddef>
#include <vector>

namespace vorlant_products::gridded {

// `n` zeros whose pages were first written from the pool.
[[nodiscard]] std::vector<double> zeroed_volume(std::size_t n);

}  // namespace vorlant_products::gridded
