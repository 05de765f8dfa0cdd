#pragma once
// Which GRIB2 message serves a field. Every road from fetched bytes to a
// field (the direct maps, the surface, pressure and model-diagnostic decodes
// of the derived maps, the hourly inputs of the windowed maps, the point
// series) chooses through here, so that no two of them read one file
// differently. A message serves a want when
//
//   - its parameter (discipline, category, number) is a candidate and its
//     first fixed surface passes the level rule;
//   - it is of the run read: its reference time has the run's date and hour;
//   - it is for the hour read: an instantaneous message valid at it, a
//     statistic (templates 4.8 to 4.12) whose range ends at it, whatever
//     unit (code table 4.4) the times are given in;
//   - its product definition gives what is wanted: a deterministic value, an
//     ensemble statistic, a percentile or a probability, with the statistic
//     over its time range that the quantity needs (an accumulation for
//     precipitation, a maximum for the hourly maxima; a value at the hour,
//     or an average over a range ending at it, for everything else);
//   - it lies on the grid the caller names, when it names one (the fields a
//     decode combines point by point).
//
// Among the messages that serve, the lowest score wins, the earlier one in
// the file on a tie. When none serves, the choice says which message was set
// aside and why, so that what a product blocks on names the cause.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwell/grib2/parser.hpp"
#include "vorlant_core/field.hpp"
#include "vorlant_core/request.hpp"
#include "vorlant_io/error.hpp"

namespace vorlant_io {

using tarnwell::grib2::parser::Grib2Message;
using tarnwell::grib2::parser::GridDefinition;

// The test on a message's first fixed surface (code table 4.5).
struct LevelRule {
    enum Kind : std::uint8_t {
        Surface,                     // type 1
        MeanSeaLevel,                // type 101
        Isobaric,                    // type 100, value / 100 within 0.25 of `parameter` hPa
        Hybrid,                      // type 105, value within 0.25 of `parameter`
        EntireAtmosphere,            // type 10 or 200
        NominalTop,                  // type 8
        SurfaceType,                 // type equals `parameter`
        HeightAboveGround,           // type 103 or 118, value within 0.25 of `parameter` metres
        HeightAboveGroundOrSurface,  // type 1, or the height test
        TypeAt,                      // type equals `type`, value within 0.25 of `value` (the type's own unit)
    };
    Kind kind = Surface;
    std::uint16_t parameter = 0;
    std::uint8_t type = 0;  // for TypeAt
    double value = 0.0;     // for TypeAt

    [[nodiscard]] bool passes(std::uint8_t surface_type, double surface_value) const noexcept;
    friend bool operator==(const LevelRule&, const LevelRule&) = default;
};

struct ParameterTriple {
    std::uint8_t discipline = 0;
    std::uint8_t category = 0;
    std::uint8_t number = 0;
    friend bool operator==(const ParameterTriple&, const ParameterTriple&) = default;
};

// What the quantity is over time, which decides the statistics (code table
// 4.10) that may stand for it.
enum class Quantity : std::uint8_t {
    Value,          // a value at the hour; an average over a range ending at it stands in, at a worse score
    AnyStatistic,   // the categorical precipitation types and gusts: any statistic ending at the hour serves as well
    Accumulation,   // an accumulation ending at the hour; an instantaneous message counts from the run's start
    Probability,    // a probability (templates 4.5, 4.9), with any statistic
    Maximum,        // a maximum over a range ending at the hour, and nothing else
};

// What a caller wants of a message.
struct MessageWant {
    std::span<const ParameterTriple> candidates;
    LevelRule level;
    vorlant_core::FieldProduct product;  // the default: a deterministic forecast
    Quantity quantity = Quantity::Value;

    // The want of a field selector: its parameters and level from the
    // table of the fields this system reads, its product as given;
    // UnsupportedStructuredSelector outside the table.
    [[nodiscard]] static Result<MessageWant, IoError> for_selector(const vorlant_core::FieldSelector& selector);
    // The parameter and level tests alone.
    [[nodiscard]] bool matches(const Grib2Message& message) const noexcept;
};

// The run and forecast hour a caller reads. Without a run the reference time
// is not looked at, without an hour the forecast time; every product lane
// gives both.
struct ReadAt {
    std::optional<tarnwell::grib2::parser::DateTime> run;  // its date and hour count
    std::optional<std::uint16_t> forecast_hour;

    // The run and hour of a model-run request.
    [[nodiscard]] static ReadAt of(const vorlant_core::ModelRunRequest& request);
    [[nodiscard]] static ReadAt of(const vorlant_core::CycleSpec& run, std::uint16_t forecast_hour);
    // The hour alone.
    [[nodiscard]] static ReadAt hour(std::optional<std::uint16_t> forecast_hour) { return {std::nullopt, forecast_hour}; }
};

// Seconds in one step of a time unit (code table 4.4), for the units of a
// fixed length (minute, hour, day, 3, 6 and 12 hours, second).
[[nodiscard]] std::optional<std::int64_t> time_unit_seconds(std::uint8_t unit) noexcept;

// When a message is for, in seconds after its reference time: its forecast
// time, and for a statistic over a time range (templates 4.8 to 4.12) the end
// of the range (the end of the overall interval as stated, else the forecast
// time plus the range). Nothing when a time is in a unit without a fixed
// length, or the template keeps its times elsewhere (4.16 on).
struct MessageTimes {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool statistic = false;
};
[[nodiscard]] std::optional<MessageTimes> message_times(const Grib2Message& message) noexcept;

// The length in whole hours of the range of a statistic: nothing for an
// instantaneous message, a time that cannot be read or a range that is no
// whole number of hours.
[[nodiscard]] std::optional<std::uint32_t> statistic_hours(const Grib2Message& message) noexcept;

// The hours after its run's start that a statistic sums over (an
// accumulation's window): nothing for an instantaneous message, a time that
// cannot be read or a range that does not fall on whole hours.
struct AccumulationWindow {
    std::uint32_t start_hour = 0;
    std::uint32_t end_hour = 0;

    friend bool operator==(const AccumulationWindow&, const AccumulationWindow&) = default;
};
[[nodiscard]] std::optional<AccumulationWindow> accumulation_window(const Grib2Message& message) noexcept;

// "120", "119 h 45 min", "30 s": a time after the reference time.
[[nodiscard]] std::string time_after_reference_text(std::int64_t seconds);

// Whether two messages lie on one grid: every number of their grid sections
// but the resolution and component flags (flag table 3.3), which say how the
// increments and the wind components are given, not where the points are.
[[nodiscard]] bool same_grid(const GridDefinition& a, const GridDefinition& b) noexcept;

// "144x73 points of template 3.0 from 90, 0 to -90, 357.5": a grid in words
// (the last point only for the templates that give it).
[[nodiscard]] std::string grid_text(const GridDefinition& grid);

// Why a message that matches the parameter and level does not serve.
enum class SetAside : std::uint8_t {
    OtherRun,        // its reference time is of another run
    UnreadableTime,  // a time in a unit without a fixed length
    OtherHour,       // valid at, or ending its statistic at, another hour
    OtherProduct,    // another product (ensemble, probability, percentile ...)
    OtherStatistic,  // a statistic the quantity cannot stand for
    OtherGrid,       // not on the grid named
};

// A message's score for a want, the message having passed `matches`; or why
// it is set aside. `grid`, when given, is the grid it must lie on.
struct Assessment {
    std::optional<int> score;
    SetAside why = SetAside::OtherProduct;  // when there is no score
};
[[nodiscard]] Assessment assess_message(const Grib2Message& message, const MessageWant& want, const ReadAt& at,
                                        const GridDefinition* grid = nullptr) noexcept;

// The choice for one want.
struct MessageChoice {
    const Grib2Message* message = nullptr;
    int score = 0;
    // With no message: the first one of the file that matched and was set
    // aside, and why.
    const Grib2Message* set_aside = nullptr;
    SetAside why = SetAside::OtherProduct;

    // "it is a maximum over 6 h, not a value at the hour", ...: why the
    // message set aside was, for the texts of what then blocks; nothing when
    // no message matched at all.
    [[nodiscard]] std::optional<std::string> set_aside_text(const MessageWant& want, const ReadAt& at) const;
};

// Walks the messages in file order and keeps the best that serves.
[[nodiscard]] MessageChoice choose_message(std::span<const Grib2Message> messages, const MessageWant& want,
                                           const ReadAt& at, const GridDefinition* grid = nullptr);

// The window of the message chosen for `selector` among `messages` (the
// choice an extraction of the selector makes over the same messages):
// nothing when none serves or the one chosen sums over no window of whole
// hours.
[[nodiscard]] std::optional<AccumulationWindow> chosen_accumulation_window(std::span<const Grib2Message> messages,
                                                                         const vorlant_core::FieldSelector& selector,
                                                                         const ReadAt& at);

// Offers one message to a choice being made (the walk of choose_message, for
// callers choosing for several wants in one pass over the messages).
void offer_message(MessageChoice& choice, const Grib2Message& message, const MessageWant& want, const ReadAt& at,
                   const GridDefinition* grid = nullptr) noexcept;

// Why a message was set aside, in words.
[[nodiscard]] std::string set_aside_text(const Grib2Message& message, SetAside why, const MessageWant& want,
                                         const ReadAt& at);

}  // namespace vorlant_io
