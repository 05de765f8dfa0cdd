#pragma once
// Gaussian latitudes: the roots of the Legendre polynomial of degree 2N that
// the rows of a Gaussian grid (template 3.40) lie on. The parser checks a
// grid's rows against its N with them, the grid geometry places the rows.

#include <cstdint>
#include <optional>

namespace tarnwell::grib2::gaussian {

// Computing one latitude costs O(N); beyond this N a grid's rows are spaced
// equally between its corners rather than stall the decoder.
inline constexpr std::uint32_t kMaxN = 16384;

// Latitude `i` (0-based from the north, i < 2n) in degrees.
[[nodiscard]] double latitude(std::uint32_t n, std::uint64_t i);

// Where `rows` rows from `lat1` towards `lat2` lie among the 2n latitudes of
// N = n: the index of the first and the step (+1 southwards, -1 northwards).
struct RowSpan {
    std::int64_t first = 0;
    std::int64_t step = 1;
};

// Nothing when lat1 is not one of the latitudes of N (to the precision the
// message stores it with) or the rows run past the last one. Only for
// 0 < n <= kMaxN, rows > 0 and, when rows > 1, lat2 != lat1.
[[nodiscard]] std::optional<RowSpan> row_span(std::uint32_t n, double lat1, double lat2, std::uint32_t rows);

}  // namespace tarnwell::grib2::gaussian
