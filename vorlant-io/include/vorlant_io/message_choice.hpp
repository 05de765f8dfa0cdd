#pragma once
// Which GRIB2 message serves a field. Every road from fetched bytes to a
// field (the direct maps, the surface, pressure and model-diagnostic decodes
// of the derived maps, the hourly inputs of the windowed maps, the point
// series and stores) chooses through here, so that no two of them read one
// file differently: the table of the parameters and levels this system
// reads is here, with the score of a message, the tie rule, and the grid of
// fields that are combined point by point. A message serves a want when
//
//   - its parameter (discipline, category, number) is a candidate, a local
//     number (192 to 254) only from the centre whose local table defines it,
//     and its fixed surfaces pass the level rule;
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
// the file on a tie (the one rule of every lane: a file that lists one
// element twice is read from the first, and the choice names the second so
// that what is drawn can say the file was doubtful); a precipitation total
// prefers the accumulation that starts at the run's start, wherever it
// stands in the file. When none
// serves, the choice says which message was set aside and why, so that what
// a product blocks on names the cause.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwell/grib2/parser.hpp"
#include "vorlant_core/field.hpp"
#include "vorlant_core/field_identity.hpp"
#include "vorlant_core/request.hpp"
#include "vorlant_io/error.hpp"

namespace vorlant_io {

using tarnwell::grib2::parser::Grib2Message;
using tarnwell::grib2::parser::GridDefinition;

// The test on a message's fixed surfaces (code table 4.5).
struct LevelRule {
    enum Kind : std::uint8_t {
        Surface,                     // type 1
        MeanSeaLevel,                // type 101
        Isobaric,                    // type 100, value / 100 within 0.25 of `parameter` hPa
        Hybrid,                      // type 105, value within 0.25 of `parameter`
        EntireAtmosphere,            // type 10 or 200, or the column from the ground (1) to the top (8)
        NominalTop,                  // type 8
        SurfaceType,                 // type equals `parameter`
        HeightAboveGround,           // type 103, value within 0.25 of `parameter` metres
        HeightAboveGroundOrSurface,  // type 1, or the height test
        TypeAt,                      // type equals `type`, value within 0.25 of `value` (the type's own unit)
    };
    Kind kind = Surface;
    std::uint16_t parameter = 0;
    std::uint8_t type = 0;  // for TypeAt
    double value = 0.0;     // for TypeAt

    [[nodiscard]] bool passes(const tarnwell::grib2::parser::ProductDefinition& product) const noexcept;
    friend bool operator==(const LevelRule&, const LevelRule&) = default;
};

// Originating centres (common code table C-11) whose local tables this
// system reads.
inline constexpr std::uint16_t kNcep = 7;
inline constexpr std::uint16_t kEcmwf = 98;
inline constexpr std::uint16_t kAnyCentre = 0xFFFF;

// A parameter (code table 4.2) as a message gives it, and the factor that
// takes its values to the quantity's unit.
struct ParameterCode {
    std::uint8_t discipline = 0;
    std::uint8_t category = 0;
    std::uint8_t number = 0;
    // A number from a local table (any of the three from 192 to 254) means
    // what that centre's table says: it is read only from messages of that
    // centre that use local tables (section 1 octet 11 not 0).
    std::uint16_t centre = kAnyCentre;
    double to_unit = 1.0;  // ECMWF's precipitation in metres of water: 1000 kg m-2 each

    [[nodiscard]] constexpr bool is_local() const noexcept {
        const auto local = [](std::uint8_t x) { return x >= 192 && x <= 254; };
        return local(discipline) || local(category) || local(number);
    }
    // Whether a message carries this parameter.
    [[nodiscard]] bool names(const Grib2Message& message) const noexcept;
    friend bool operator==(const ParameterCode&, const ParameterCode&) = default;
};

// What the quantity is over time, which decides the statistics (code table
// 4.10) that may stand for it.
enum class Quantity : std::uint8_t {
    Value,          // a value at the hour; an average over a range ending at it stands in, at a worse score
    AnyStatistic,   // the categorical precipitation types and gusts: any statistic ending at the hour serves as well
    Accumulation,   // an accumulation ending at the hour, from the run's start before any shorter one; an
                    // instantaneous message counts from the run's start
    Probability,    // a probability (templates 4.5, 4.9), with any statistic
    Maximum,        // a maximum over a range ending at the hour, and nothing else
};

// What a caller wants of a message.
struct MessageWant {
    std::span<const ParameterCode> candidates;
    LevelRule level;
    vorlant_core::FieldProduct product;  // the default: a deterministic forecast
    Quantity quantity = Quantity::Value;
    // The lengths in hours of the ranges a statistic may be over, the first
    // preferred; any range when empty. The probability of precipitation
    // names its event's windows here.
    std::span<const std::uint32_t> windows;

    // The want of a field selector: its parameters and level from the
    // table of the fields this system reads, its product as given;
    // UnsupportedStructuredSelector outside the table.
    [[nodiscard]] static Result<MessageWant, IoError> for_selector(const vorlant_core::FieldSelector& selector);
    // The parameter and level tests alone.
    [[nodiscard]] bool matches(const Grib2Message& message) const noexcept;
    // The factor from the message's unit to the quantity's (1 for a message
    // that does not match).
    [[nodiscard]] double to_unit(const Grib2Message& message) const noexcept;
};

// The quantities the model decodes read beside the field selectors'.
enum class Read : std::uint8_t {
    // The surface record: surface pressure, terrain (height, else surface
    // geopotential), 2 m temperature and moisture, 10 m wind, and the model's
    // own CAPE (surface-based, 90-0 and 255-0 hPa above ground) and boundary
    // layer height.
    SurfacePressure,
    TerrainHeight,
    SurfaceGeopotential,
    Temperature2m,
    SpecificHumidity2m,
    DewPoint2m,
    RelativeHumidity2m,
    UWind10m,
    VWind10m,
    SurfaceBasedCape,
    MixedLayerCape,
    MostUnstableCape,
    BoundaryLayerHeight,
    // The pressure record, at every isobaric level.
    IsobaricTemperature,
    IsobaricUWind,
    IsobaricVWind,
    IsobaricHeight,
    IsobaricGeopotential,
    IsobaricSpecificHumidity,
    IsobaricDewPoint,
    IsobaricRelativeHumidity,
    IsobaricOmega,
    IsobaricAbsoluteVorticity,
    IsobaricCloudWater,
    IsobaricCloudIce,
    IsobaricIceWater,
    IsobaricRain,
    IsobaricSnow,
    IsobaricGraupel,
    IsobaricGraupelMixingRatio,
    // The windowed hours: precipitation over any window, the 2-5 km updraft
    // helicity and 10 m wind speed maxima.
    PrecipitationWindows,
    UpdraftHelicityMaximum,
    WindSpeedMaximum10m,
    // The models' own diagnostics beside the CAPEs of the surface record:
    // CIN of the surface parcel and of the 90-0 and 255-0 hPa layers above
    // ground, the height of the surface parcel's condensation level and of
    // the cloud base, NCEP's surface lifted index and the 500-1000 hPa
    // lifted index.
    SurfaceCin,
    MixedLayerCin,
    MostUnstableCin,
    CondensationLevelHeight,
    CloudBaseHeight,
    SurfaceLiftedIndex,
    LiftedIndex500To1000,
};

// The last quantity, for the tables that list every one.
inline constexpr Read kLastRead = Read::LiftedIndex500To1000;

// The wants of a quantity, in the order they are tried (a field at its own
// level before one at any level of its surface type).
[[nodiscard]] std::span<const MessageWant> wants_of(Read quantity) noexcept;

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
// of the range (the end of the overall interval as stated, or the forecast
// time plus the range; the two when both are given must agree). Nothing when
// a time is in a unit without a fixed length, the template keeps its times
// elsewhere (4.16 on), or the stated end and the range disagree.
struct MessageTimes {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool statistic = false;
};
[[nodiscard]] std::optional<MessageTimes> message_times(const Grib2Message& message) noexcept;
// Why message_times reads no time of a statistic whose stated end and range
// disagree: "its stated end of the time range (12 h) disagrees with its
// forecast time and range (0 h + 11 h)"; nothing for every other message.
[[nodiscard]] std::optional<std::string> disagreeing_ends_text(const Grib2Message& message);

// The length in whole hours of the range of a statistic: nothing for an
// instantaneous message, a time that cannot be read or a range that is no
// whole number of hours.
[[nodiscard]] std::optional<std::uint32_t> statistic_hours(const Grib2Message& message) noexcept;

// The hours after its run's start that a statistic sums over (an
// accumulation's window): nothing for an instantaneous message, a time that
// cannot be read, a range that does not fall on whole hours or one of no
// length past the run's start.
struct AccumulationWindow {
    std::uint32_t start_hour = 0;
    std::uint32_t end_hour = 0;

    friend bool operator==(const AccumulationWindow&, const AccumulationWindow&) = default;
};
[[nodiscard]] std::optional<AccumulationWindow> accumulation_window(const Grib2Message& message) noexcept;
// The same of a decoded field's identity: the window its message stated.
[[nodiscard]] std::optional<AccumulationWindow> accumulation_window(const vorlant_core::FieldIdentity& identity) noexcept;

// What a message states it is (vorlant_core::FieldIdentity): what the
// chooser read, for the field it decodes and the words of its titles.
[[nodiscard]] vorlant_core::FieldIdentity identity_of(const Grib2Message& message) noexcept;

// The product of an identity in words: "control", "member 3", "ensemble
// mean", "spread", "percentile 50", "probability of more than 0.254 over 12
// h" (the limits in the unit of the message).
[[nodiscard]] std::string product_text(const vorlant_core::FieldIdentity& identity);

// "120", "119 h 45 min", "30 s": a time after the reference time.
[[nodiscard]] std::string time_after_reference_text(std::int64_t seconds);

// Whether two messages lie on one grid: every number of their grid sections
// but the resolution and component flags (flag table 3.3), which say how the
// increments and the wind components are given, not where the points are;
// or, where those differ, the same points once in the one row order
// (grid_points_key of grib_decode.hpp).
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
    // A later message that serves as well as the one chosen (the file lists
    // the element twice): the first is read, this one named.
    const Grib2Message* duplicate = nullptr;

    // duplicate_text of the message read and its duplicate; nothing without one.
    [[nodiscard]] std::optional<std::string> duplicate_text() const;

    // "it is a maximum over 6 h, not a value at the hour", ...: why the
    // message set aside was, for the texts of what then blocks; nothing when
    // no message matched at all.
    [[nodiscard]] std::optional<std::string> set_aside_text(const MessageWant& want, const ReadAt& at) const;
};

// Walks the messages in file order and keeps the best that serves.
[[nodiscard]] MessageChoice choose_message(std::span<const Grib2Message> messages, const MessageWant& want,
                                           const ReadAt& at, const GridDefinition* grid = nullptr);

// Offers one message to a choice being made (the walk of choose_message, for
// callers choosing for several wants in one pass over the messages).
void offer_message(MessageChoice& choice, const Grib2Message& message, const MessageWant& want, const ReadAt& at,
                   const GridDefinition* grid = nullptr) noexcept;

// The first of the wants that the chooser serves, on `grid` when given; with
// no message, the first message set aside by any of them, and why in words.
struct WantsChoice {
    const Grib2Message* message = nullptr;
    const MessageWant* want = nullptr;  // the want it serves
    const Grib2Message* set_aside = nullptr;
    SetAside why = SetAside::OtherProduct;
    std::optional<std::string> why_text;
    // MessageChoice::duplicate_text of the message chosen.
    std::optional<std::string> duplicate_text;
};
[[nodiscard]] WantsChoice choose_first(std::span<const Grib2Message> messages, std::span<const MessageWant> wants,
                                       const ReadAt& at, const GridDefinition* grid = nullptr);

// The best message of each key (an isobaric level, a window length ...),
// by the chooser's score and tie rule; keys less than 0.25 from the first
// key of a group are that key. `key_of` gives a serving message's key, or
// nothing to set it aside for the reason `no_key` gives. Keys in the order
// they are first met.
struct KeyedChoice {
    double key = 0.0;
    const Grib2Message* message = nullptr;
    int score = 0;
    const Grib2Message* duplicate = nullptr;  // as MessageChoice's
};
struct KeyedChoices {
    std::vector<KeyedChoice> chosen;
    std::optional<std::string> set_aside;  // why the first message set aside was
};
[[nodiscard]] KeyedChoices choose_each(std::span<const Grib2Message> messages, const MessageWant& want,
                                       const ReadAt& at, const GridDefinition* grid,
                                       const std::function<std::optional<double>(const Grib2Message&)>& key_of,
                                       std::string_view no_key = {});

// The grid of fields combined point by point: the one most of the messages
// serving any of the wants lie on, the first met on a tie; nothing when no
// message serves. Messages on any other grid, of whatever shape, are then
// set aside, and what blocks on one names it.
[[nodiscard]] const GridDefinition* combined_grid(std::span<const Grib2Message> messages,
                                                  std::span<const MessageWant> wants, const ReadAt& at);
[[nodiscard]] const GridDefinition* combined_grid(std::span<const Grib2Message> messages,
                                                  std::initializer_list<Read> quantities, const ReadAt& at);

// Words for a file that lists one element twice: "the file holds it twice;
// the first message is read" and whether the second holds other values.
[[nodiscard]] std::string duplicate_text(const Grib2Message& read, const Grib2Message& other);

// Why a message was set aside, in words.
[[nodiscard]] std::string set_aside_text(const Grib2Message& message, SetAside why, const MessageWant& want,
                                         const ReadAt& at);

}  // namespace vorlant_io
