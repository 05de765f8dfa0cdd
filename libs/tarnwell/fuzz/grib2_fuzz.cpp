// libFuzzer target: any bytes through the message parser, then every field
// through unpacking and grid geometry. Built by scripts/fuzz-tarnwell with
// clang, AddressSanitizer and UndefinedBehaviorSanitizer.

#include <cstddef>
#include <cstdint>

#include "tarnwell/grib2/grid.hpp"
#include "tarnwell/grib2/parser.hpp"
#include "tarnwell/grib2/unpack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto file = tarnwell::grib2::parser::Grib2File::from_bytes({data, size});
    if (!file) return 0;
    for (const auto& message : file->messages) {
        auto values = tarnwell::grib2::unpack::unpack_message(message);
        if (values && !values->empty()) {
            volatile double first = values->front();
            (void)first;
        }
        // Coordinates of grids up to a few million points; larger ones are
        // legal (up to 100 million) but only slow the search down.
        const auto& g = message.grid;
        const std::uint64_t points = g.is_reduced ? 0 : std::uint64_t{g.nx} * g.ny;
        if (points <= (1u << 22) || g.is_reduced) {
            auto coordinates = tarnwell::grib2::grid::grid_latlon(g);
            (void)coordinates;
        }
    }
    return 0;
}
