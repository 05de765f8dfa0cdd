#pragma once
// Which model, which data source and which run: the first words of the system.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vorlant_base/json.hpp"
#include "vorlant_base/result.hpp"
#include "vorlant_core/error.hpp"

namespace vorlant_core {

using vorlant_base::Result;

// The 23 forecast models. The index (one byte) is what tables and binary cache
// records store, so the order is fixed.
class ModelId {
public:
    enum Value : std::uint8_t {
        Hrrr,
        HrrrAk,
        Gfs,
        Gdas,
        Gefs,
        Aigfs,
        Aigefs,
        Hgefs,
        EcmwfOpenData,
        Aifs,
        Rap,
        Nam,
        Hiresw,
        Href,
        Sref,
        Rtma,
        Urma,
        Nbm,
        RrfsA,
        RrfsPublic,
        Refs,
        RrfsFireWx,
        WrfGdex,
    };
    static constexpr std::size_t kCount = 23;

    constexpr ModelId() = default;
    constexpr ModelId(Value v) : v_(v) {}
    constexpr operator Value() const { return v_; }
    [[nodiscard]] constexpr std::uint8_t index() const { return v_; }
    [[nodiscard]] static Result<ModelId, VorlantError> from_index(std::size_t index);

    // Parses a user-typed name: trimmed, ASCII lower-cased, then matched
    // exactly against the accepted names and aliases.
    [[nodiscard]] static Result<ModelId, VorlantError> from_str(std::string_view text);

    [[nodiscard]] std::string_view slug() const;       // display text: "hrrr-ak"
    [[nodiscard]] std::string_view type_name() const;  // JSON and debug text: "HrrrAk"

    [[nodiscard]] static std::span<const ModelId> all();
    [[nodiscard]] static std::span<const std::string_view> type_names();

private:
    Value v_ = Hrrr;
};

// The 9 data sources; the last two are local archives, not download servers.
class SourceId {
public:
    enum Value : std::uint8_t {
        Aws,
        Nomads,
        Google,
        Azure,
        Ecmwf,
        Ncei,
        Gdex,
        AifsInference,
        Earth2Archive,
    };
    static constexpr std::size_t kCount = 9;

    constexpr SourceId() = default;
    constexpr SourceId(Value v) : v_(v) {}
    constexpr operator Value() const { return v_; }
    [[nodiscard]] constexpr std::uint8_t index() const { return v_; }
    [[nodiscard]] static Result<SourceId, VorlantError> from_index(std::size_t index);

    [[nodiscard]] static Result<SourceId, VorlantError> from_str(std::string_view text);

    [[nodiscard]] std::string_view slug() const;
    [[nodiscard]] std::string_view type_name() const;

    [[nodiscard]] static std::span<const SourceId> all();
    [[nodiscard]] static std::span<const std::string_view> type_names();

private:
    Value v_ = Aws;
};

// The calendar check alone: eight ASCII digits YYYYMMDD naming a real date of
// the proleptic Gregorian calendar, years 0000 to 9999.
[[nodiscard]] Result<void, VorlantError> validate_cycle_date(std::string_view text);

// The identity of one model run.
struct CycleSpec {
    std::string date_yyyymmdd;
    std::uint8_t hour_utc = 0;

    // The only validating constructor: a real calendar date and an hour below
    // 24, checked in that order.
    [[nodiscard]] static Result<CycleSpec, VorlantError> make(std::string date_yyyymmdd, std::uint8_t hour_utc);

    friend bool operator==(const CycleSpec&, const CycleSpec&) = default;
    friend auto operator<=>(const CycleSpec&, const CycleSpec&) = default;
};

}  // namespace vorlant_core

template <>
struct fmt::formatter<vorlant_core::ModelId> : fmt::formatter<std::string_view> {
    auto format(vorlant_core::ModelId m, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(m.slug(), ctx);
    }
};

template <>
struct fmt::formatter<vorlant_core::SourceId> : fmt::formatter<std::string_view> {
    auto format(vorlant_core::SourceId s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(s.slug(), ctx);
    }
};

namespace vorlant_base::json {

// Models and sources are written by type name ("HrrrAk"); read from that name
// or from the one-key object {"HrrrAk": null}.
template <>
struct Codec<vorlant_core::ModelId> {
    static Result<vorlant_core::ModelId, Error> decode(const Value& v);
    static void encode(Writer& w, vorlant_core::ModelId m) { w.string(m.type_name()); }
};

template <>
struct Codec<vorlant_core::SourceId> {
    static Result<vorlant_core::SourceId, Error> decode(const Value& v);
    static void encode(Writer& w, vorlant_core::SourceId s) { w.string(s.type_name()); }
};

// {"date_yyyymmdd": "20240115", "hour_utc": 12}, or ["20240115", 12]. The
// calendar is not re-checked (a stored record is taken as stored), but a date
// that is not eight ASCII digits or an hour above 23 is refused, because cycle
// texts end up in cache paths and URLs.
template <>
struct Codec<vorlant_core::CycleSpec> {
    static Result<vorlant_core::CycleSpec, Error> decode(const Value& v);
    static void encode(Writer& w, const vorlant_core::CycleSpec& c);
};

}  // namespace vorlant_base::json
