#pragma once
// What the field loader's GRIB2 source (field_loader.hpp) lays a decoded
// message out by, and what it carries from file to file: the one row order
// (first row northernmost, rows in ascending i, the coordinates moved
// together with the values), the scanning modes that cannot be laid out in
// it, the projection of the grid a field came from, and the grids of a run
// shared by its hours. Fields are loaded through the loader only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwell/grib2/parser.hpp"
#include "vorlant_core/grid.hpp"
#include "vorlant_io/earth2_archive/ensemble.hpp"
#include "vorlant_io/error.hpp"
#include "vorlant_io/message_choice.hpp"
#include "vorlant_io/shared_grid_field.hpp"

namespace vorlant_io {

using tarnwell::grib2::parser::Grib2Message;
using vorlant_core::FieldSelector;
using vorlant_core::SelectedField2D;

// A missing selector whose file held messages of its parameter and level,
// none of which serves (another hour, statistic, product, run ...), and why
// the first of them was set aside.
struct SetAsideSelector {
    FieldSelector selector;
    std::string why;
    friend bool operator==(const SetAsideSelector&, const SetAsideSelector&) = default;
};

namespace detail {
struct RunAccess;
}

// What the loading of several files (the hours of one run) carries from
// file to file: the coordinates of the grid definitions met so far, shared
// by the fields of later files on the same grid, and storage to decode into.
// A caller passes one to each load (field_loader.hpp); each grid is then
// computed once, and value lists the caller gives back are filled again
// instead of fresh memory (on a large grid, touching fresh memory costs more
// than decoding). Keeps the few grids used last; for one thread at a time.
class RunDecoding {
public:
    RunDecoding();
    ~RunDecoding();
    RunDecoding(RunDecoding&&) noexcept;
    RunDecoding& operator=(RunDecoding&&) noexcept;

    // How many grids are kept.
    [[nodiscard]] std::size_t size() const noexcept;

    // A field's value list the caller is done with; a later field of the
    // same size is written into its storage. At most a few dozen are kept.
    void give_back(std::vector<float> values);
    // An empty list with room for `count` values: one given back when one is
    // large enough, else a fresh one. For callers reading values elsewhere.
    [[nodiscard]] std::vector<float> take_list(std::size_t count);

    struct Kept;

private:
    friend struct detail::RunAccess;
    std::unique_ptr<Kept> kept_;
};

// The one row order of decoded grids, applied in place to the three lists
// together (values, latitudes, longitudes in the storage order of the
// message), for every scanning mode of flag table 3.4 that a regular grid
// holds: points stored column after column (scanning flag 0x20) are laid out
// row after row, rows (or columns) stored the other way every other time
// (0x10) are turned back, rows that scan in -i (0x80) are reversed, rows
// stored south to north (0x40) are flipped so that the first row is
// northernmost; longitudes above 180 lose 360, and full-circle rows of
// latitude/longitude grids (templates 0 and 40) are rotated to start at
// their westernmost point. Rows of every other grid stay whole: a projected
// grid that crosses 180 degrees keeps its neighbours. Lists that do not hold
// nx * ny entries, and grids whose points are offset (offset_points), are
// left in storage order; every decode refuses the latter (unplaced_points).
void normalize_grid_rows(const tarnwell::grib2::parser::GridDefinition& grid, std::vector<double>& values,
                         std::vector<double>& latitudes, std::vector<double>& longitudes);

// Whether a scanning mode offsets points by half a step (flags 0x08 and
// 0x04: the points of odd or even rows, 0x02: along j), which no regular
// grid holds.
[[nodiscard]] constexpr bool offset_points(std::uint8_t scanning_mode) noexcept { return (scanning_mode & 0x0E) != 0; }

// Whether the one row order keeps a grid's stored rows whole, each from its
// first point, at most in reverse order (0x40): no row scanned in -i (0x80),
// none the other way (0x10), not column after column (0x20).
[[nodiscard]] constexpr bool keeps_stored_rows(std::uint8_t scanning_mode) noexcept {
    return (scanning_mode & 0xB0) == 0 && !offset_points(scanning_mode);
}

// Why a message's points cannot be laid out in the one row order, naming the
// scanning flags and the field: "scanning mode 0x08: points of odd rows
// offset by half a step (flag 0x08), which no regular grid holds, in
// Temperature (0/0/0) at ..."; nothing for every other message.
[[nodiscard]] std::optional<std::string> unplaced_points(const tarnwell::grib2::parser::Grib2Message& message);

// The projection of the grid a message came from, with whether its winds
// are grid-relative (flag table 3.3 bit 5).
[[nodiscard]] vorlant_core::NativeGridProjection native_projection(
    const tarnwell::grib2::parser::GridDefinition& grid);

}  // namespace vorlant_io
