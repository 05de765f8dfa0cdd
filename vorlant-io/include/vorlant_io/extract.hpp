#pragma once
// The fields a caller asks for, taken out of fetched model bytes: each field
// selector becomes a GRIB2 message matcher (parameter triples and a level
// rule), a preference order on the product definition picks one message per
// selector, and only the chosen messages are unpacked. Every field comes out
// in one row order (first row northernmost, rows in ascending i) with the
// coordinates moved together with the values, and with the projection of the
// grid it came from.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwell/grib2/parser.hpp"
#include "vorlant_core/grid.hpp"
#include "vorlant_io/earth2_archive/ensemble.hpp"
#include "vorlant_io/error.hpp"
#include "vorlant_io/shared_grid_field.hpp"

namespace vorlant_io {

using tarnwell::grib2::parser::Grib2Message;
using vorlant_core::FieldSelector;
using vorlant_core::SelectedField2D;

// The test on a message's first fixed surface.
struct LevelRule {
    enum Kind : std::uint8_t {
        Surface,               // type 1
        MeanSeaLevel,          // type 101
        Isobaric,              // type 100, value / 100 within 0.25 of `parameter` hPa
        Hybrid,                // type 105, value within 0.25 of `parameter`
        EntireAtmosphere,      // type 10 or 200
        NominalTop,            // type 8
        SurfaceType,           // type equals `parameter`
        HeightAboveGround,     // type 103 or 118, value within 0.25 of `parameter` metres
        HeightAboveGroundOrSurface,  // type 1, or the height test
    };
    Kind kind = Surface;
    std::uint16_t parameter = 0;

    [[nodiscard]] bool passes(std::uint8_t type, double value) const noexcept;
    friend bool operator==(const LevelRule&, const LevelRule&) = default;
};

struct ParameterTriple {
    std::uint8_t discipline = 0;
    std::uint8_t category = 0;
    std::uint8_t number = 0;
    friend bool operator==(const ParameterTriple&, const ParameterTriple&) = default;
};

// The matcher made from one selector; the selector's product plays no part.
struct StructuredMessageSelector {
    std::span<const ParameterTriple> candidates;
    std::string_view units;
    LevelRule level;

    // UnsupportedStructuredSelector for a field and level outside the table.
    [[nodiscard]] static Result<StructuredMessageSelector, IoError> try_from(const FieldSelector& selector);
    // The message's triple is a candidate and its first surface passes the level rule.
    [[nodiscard]] bool matches(const Grib2Message& message) const noexcept;
};

struct PartialExtraction {
    std::vector<SelectedField2D> fields;   // in the order of the selectors found
    std::vector<FieldSelector> missing;    // in request order
};

// The same, with the fields of one grid definition sharing one grid.
struct SharedGridExtraction {
    std::vector<SharedGridField> fields;   // in the order of the selectors found
    std::vector<FieldSelector> missing;    // in request order
};

// Decodes one message into a field with the given selector and units:
// coordinates, values, the row normalisation, then the native projection.
[[nodiscard]] Result<SelectedField2D, IoError> build_selected_field(const Grib2Message& message,
                                                                    const FieldSelector& selector,
                                                                    std::string_view units);

// Chooses and decodes one message per selector; a forecast hour, when given,
// keeps messages valid at that hour (or whose statistic ends then).
[[nodiscard]] Result<PartialExtraction, IoError> extract_fields_from_grib2_partial_inner(
    std::span<const Grib2Message> messages, const std::vector<FieldSelector>& selectors,
    std::optional<std::uint16_t> forecast_hour);

// What the extraction of several files (the hours of one run) carries from
// file to file: the coordinates of the grid definitions met so far, shared
// by the fields of later files on the same grid, and storage to decode into.
// A caller passes one to each extraction; each grid is then computed once,
// and value lists the caller gives back are filled again instead of fresh
// memory (on a large grid, touching fresh memory costs more than decoding).
// Keeps the few grids used last; for one thread at a time.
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
    friend Result<SharedGridExtraction, IoError> extract_fields_sharing_grids(
        std::span<const Grib2Message>, const std::vector<FieldSelector>&, std::optional<std::uint16_t>,
        RunDecoding*);
    std::unique_ptr<Kept> kept_;
};

// The same choice and decoding, each distinct grid definition decoded once
// and shared by its fields (and, given `prepared`, by the fields of the
// files decoded with it before); extract_fields_from_grib2_partial_inner
// gives every field a copy of its grid.
[[nodiscard]] Result<SharedGridExtraction, IoError> extract_fields_sharing_grids(
    std::span<const Grib2Message> messages, const std::vector<FieldSelector>& selectors,
    std::optional<std::uint16_t> forecast_hour, RunDecoding* prepared = nullptr);

// The entry point: local AIFS archives (model aifs) go to the archive reader,
// model wrf is refused, everything else is GRIB2; for nbm the 10 m wind
// components are derived from speed and direction when the file lacks them.
[[nodiscard]] Result<PartialExtraction, IoError>
extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
    vorlant_core::ModelId model, std::span<const std::uint8_t> bytes, std::optional<std::string_view> path,
    const std::vector<FieldSelector>& selectors, std::optional<earth2_archive::Earth2EnsembleSelector> ensemble,
    std::optional<std::uint16_t> forecast_hour);

// The GRIB2 road of the entry point on messages already parsed, for callers
// that look at the messages themselves first: the selectors chosen and
// decoded, then for nbm the 10 m wind components derived when missing.
[[nodiscard]] Result<PartialExtraction, IoError> extract_fields_partial_from_grib2_messages(
    vorlant_core::ModelId model, std::span<const Grib2Message> messages, const std::vector<FieldSelector>& selectors,
    std::optional<std::uint16_t> forecast_hour);

// extract_fields_partial_from_grib2_messages with the fields of one grid
// definition sharing one grid.
[[nodiscard]] Result<SharedGridExtraction, IoError> extract_fields_partial_from_grib2_messages_sharing_grids(
    vorlant_core::ModelId model, std::span<const Grib2Message> messages, const std::vector<FieldSelector>& selectors,
    std::optional<std::uint16_t> forecast_hour, RunDecoding* prepared = nullptr);

// Every field with its own grid, moved into a shared one (for fields that
// came by a road that does not share).
[[nodiscard]] SharedGridExtraction share_grids(PartialExtraction extraction);

// The one row order of decoded grids, applied in place to the three lists
// together (values, latitudes, longitudes in the storage order of the
// message): rows that scan in -i are reversed (every row for scanning flag
// 0x80, every other row for 0x10), rows stored south to north (0x40) are
// flipped so that the first row is northernmost, longitudes above 180 lose
// 360, and full-circle rows of latitude/longitude grids (templates 0 and 40)
// are rotated to start at their westernmost point. Rows of every other grid
// stay whole: a projected grid that crosses 180 degrees keeps its neighbours.
// Lists that do not hold nx * ny entries are left in storage order.
void normalize_grid_rows(const tarnwell::grib2::parser::GridDefinition& grid, std::vector<double>& values,
                         std::vector<double>& latitudes, std::vector<double>& longitudes);

// The projection of the grid a message came from, with whether its winds
// are grid-relative (flag table 3.3 bit 5).
[[nodiscard]] vorlant_core::NativeGridProjection native_projection(
    const tarnwell::grib2::parser::GridDefinition& grid);

}  // namespace vorlant_io
