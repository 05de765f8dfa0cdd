/*
 * Tells whether fetched bytes belong to the run and forecast hour that were requested. It parses
 * only the GRIB2 headers, compares each message's reference time and, unless the file spans the
 * whole forecast, its valid time, and returns the reason for the first mismatch; an empty result
 * means no objection.
 */
#include "vorlant_io/model_file_check.hpp"

#include <fmt/format.h>

#include "tarnwell/grib2/parser.hpp"
#include "vorlant_io/earth2_archive/archive.hpp"
#include "vorlant_io/message_choice.hpp"

namespace vorlant_io {

namespace {

using tarnwell::grib2::parser::DateTime;
using tarnwell::grib2::parser::Grib2Message;

constexpr std::int64_t kHour = 3600;

}  // namespace

std::optional<std::string> model_file_mismatch(const FetchRequest& request, std::span<const std::uint8_t> bytes) {
    const ModelRunRequest& run = request.request;
    // Accepted without looking at the bytes, so an empty result here says nothing about their
    // content.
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
        const auto times = message_times(m);
        // The accepted window is one hour, open at its start: for forecast hour 6 an end of 18001
        // to 21600 s passes, so a 5 h 15 min message does too. Messages whose times can't be told
        // also pass.
        if (times && (times->end <= hour_end - kHour || times->end > hour_end)) {
            return fmt::format("it holds a message for forecast hour {}, not {}", time_after_reference_text(times->end),
                               run.forecast_hour);
        }
    }
    return std::nullopt;
}

}  // namespace vorlant_io
