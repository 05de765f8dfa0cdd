#include "vorlant_io/model_file_check.hpp"

#include <chrono>

#include <fmt/format.h>

#include "tarnwell/grib2/parser.hpp"
#include "vorlant_io/earth2_archive/archive.hpp"

namespace vorlant_io {

namespace {

using tarnwell::grib2::parser::DateTime;
using tarnwell::grib2::parser::Grib2Message;
using tarnwell::grib2::parser::ProductDefinition;

constexpr std::int64_t kHour = 3600;

// Seconds since the epoch of a date and time without a zone.
std::int64_t epoch_seconds(const DateTime& t) {
    using namespace std::chrono;
    const sys_days date = year_month_day(year(t.year), month(t.month), day(t.day));
    return date.time_since_epoch().count() * 86400 + t.hour * kHour + t.minute * 60 + t.second;
}

// Seconds in one step of a time unit (code table 4.4), for the units that
// have a fixed length.
std::optional<std::int64_t> unit_seconds(std::uint8_t unit) {
    switch (unit) {
        case 0: return 60;
        case 1: return kHour;
        case 2: return 24 * kHour;
        case 10: return 3 * kHour;
        case 11: return 6 * kHour;
        case 12: return 12 * kHour;
        case 13: return 1;
        default: return std::nullopt;
    }
}

// Templates 4.0 to 4.15 keep the forecast time at octets 18 to 22, which is
// where the parser reads it; of those, 4.8 to 4.12 end with a statistic over
// a time range.
bool time_is_read(const ProductDefinition& p) { return p.template_number <= 15; }
bool is_statistic(const ProductDefinition& p) { return p.template_number >= 8 && p.template_number <= 12; }

// Seconds from the reference time to the time the message describes: its
// forecast time, or for a statistic the end of its range (the end of the
// overall interval as stated, else the forecast time plus the range).
// Nothing when the time cannot be read.
std::optional<std::int64_t> valid_seconds(const Grib2Message& m) {
    const ProductDefinition& p = m.product;
    if (!time_is_read(p)) return std::nullopt;
    const auto unit = unit_seconds(p.time_unit);
    if (!unit) return std::nullopt;
    const std::int64_t start = std::int64_t{p.forecast_time} * *unit;
    if (!is_statistic(p)) return start;
    if (p.interval_end) return epoch_seconds(*p.interval_end) - epoch_seconds(m.reference_time);
    if (!p.range_length) return start;
    const auto range_unit = unit_seconds(p.range_time_unit.value_or(p.time_unit));
    if (!range_unit) return std::nullopt;
    return start + std::int64_t{*p.range_length} * *range_unit;
}

std::string valid_time_text(std::int64_t seconds) {
    if (seconds % kHour == 0) return fmt::format("{}", seconds / kHour);
    if (seconds % 60 == 0) return fmt::format("{} h {} min", seconds / kHour, (seconds % kHour) / 60);
    return fmt::format("{} s", seconds);
}

}  // namespace

std::optional<std::string> model_file_mismatch(const FetchRequest& request, std::span<const std::uint8_t> bytes) {
    const ModelRunRequest& run = request.request;
    if (run.model == ModelId::WrfGdex) return std::nullopt;
    if (run.model == ModelId::Aifs && earth2_archive::looks_like_earth2_archive(bytes)) return std::nullopt;
    const auto file = tarnwell::grib2::parser::Grib2File::headers_from_bytes(bytes);
    if (!file) return fmt::format("it is not GRIB2 ({})", file.error().message());
    if (file->messages.empty()) return std::string("it holds no GRIB2 message");
    const std::string_view date = run.cycle.date_yyyymmdd;
    const bool every_hour = file_holds_every_forecast_hour(request);
    const std::int64_t hour_end = std::int64_t{run.forecast_hour} * kHour;
    for (const Grib2Message& m : file->messages) {
        const DateTime& t = m.reference_time;
        const std::string reference = fmt::format("{:04}{:02}{:02}", t.year, t.month, t.day);
        if (reference != date || t.hour != run.cycle.hour_utc) {
            return fmt::format("it holds a message of run {} {:02}z, not {} {:02}z", reference, t.hour, date,
                               run.cycle.hour_utc);
        }
        if (every_hour) continue;
        const auto valid = valid_seconds(m);
        if (valid && (*valid <= hour_end - kHour || *valid > hour_end)) {
            return fmt::format("it holds a message for forecast hour {}, not {}", valid_time_text(*valid),
                               run.forecast_hour);
        }
    }
    return std::nullopt;
}

}  // namespace vorlant_io
