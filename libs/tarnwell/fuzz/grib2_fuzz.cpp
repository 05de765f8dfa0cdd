// libFuzzer target: any bytes through the message parser, then every field
// through unpacking and grid geometry. Built by scripts/fuzz-tarnwell with
// clang, AddressSanitizer and UndefinedBehaviorSanitizer.

#include <cstddef>
#include <cstdint>

#include "allocation_bound.hpp"
#include "tarnwell/grib2/grid.hpp"
#include "tarnwell/grib2/limits.hpp"
#include "tarnwell/grib2/parser.hpp"
#include "tarnwell/grib2/unpack.hpp"

namespace {

// Coordinates are computed for grids of up to this many points.
constexpr std::uint64_t kCoordinatePoints = std::uint64_t{1} << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One message's values on the largest grid a message is decoded for
    // (one image or code stream of as many samples beside them), its
    // coordinates, and the parsed file: a few copies of the input.
    const vorlant_fuzz::AllocationBound bound(16 * size + 16 * tarnwell::grib2::kMaxDecodedGridPoints +
                                                  16 * kCoordinatePoints + (16 << 20),
                                              size);
    auto file = tarnwell::grib2::parser::Grib2File::from_bytes({data, size});
    if (!file) return 0;
    for (const auto& message : file->messages) {
        auto values = tarnwell::grib2::unpack::unpack_message(message);
        if (values && !values->empty()) {
            volatile double first = values->front();
            (void)first;
        }
        // Coordinates of grids up to a few million points; larger ones are
        // legal (up to the decoded bound) but only slow the search down.
        const auto& g = message.grid;
        const std::uint64_t points = g.is_reduced ? 0 : std::uint64_t{g.nx} * g.ny;
        if (points <= kCoordinatePoints || g.is_reduced) {
            auto coordinates = tarnwell::grib2::grid::grid_latlon(g);
            (void)coordinates;
        }
    }
    return 0;
}
