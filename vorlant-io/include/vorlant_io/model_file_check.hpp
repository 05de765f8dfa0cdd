#pragma once
// Whether fetched bytes are the model file a request asked for. An archive
// that answers 200 with something else (an error page, another run's or
// another hour's file, ranges cut at the wrong offsets) must never be taken
// for the file: neither stored in the fetch cache nor drawn from by any
// product. Only the messages' headers are read, never their data:
//
// - the bytes parse as GRIB2 and hold at least one message;
// - every message is of the requested run (its reference time has the
//   cycle's date and hour);
// - every message whose time this system reads (product templates 4.0 to
//   4.15) is valid within the hour that ends at the requested forecast hour,
//   or ends its statistic (accumulation, maximum, ...) within it. A file of
//   whole hours thus holds only the requested hour; a sub-hourly file holds
//   the quarter hours up to it.
//
// Files that hold every forecast hour of a run (file_holds_every_forecast_hour)
// are not held to one hour. Local-archive and WRF files are not GRIB2 and
// are not looked at here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vorlant_io/fetch.hpp"

namespace vorlant_io {

// Nothing when `bytes` can be the file; else why not: "it is not GRIB2
// ({parser's text})", "it holds no GRIB2 message", "it holds a message of
// run {date} {HH}z, not {date} {HH}z", "it holds a message for forecast hour
// {valid time}, not {hour}".
[[nodiscard]] std::optional<std::string> model_file_mismatch(const FetchRequest& request,
                                                             std::span<const std::uint8_t> bytes);

}  // namespace vorlant_io
