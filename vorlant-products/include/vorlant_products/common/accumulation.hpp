#pragma once
// How a map's title and a point series' label name the window of an
// accumulation that does not start with the run, so that every product that
// shows one says the same.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorlant_io/message_choice.hpp"

namespace vorlant_products::common {

using vorlant_io::AccumulationWindow;

// A title naming the window of its accumulation when that does not start
// with the run: "Total QPF" over 114 to 120 h is "6-h QPF F114-F120" (a
// leading "Total " dropped), any other title followed by
// "F{start:03}-F{end:03}". A window from the run's start, or none, leaves the
// title as it is.
[[nodiscard]] std::string accumulation_title(std::string_view title, const std::optional<AccumulationWindow>& window);

// The label of a series of accumulations read over `windows` (those of its
// hours, in report order): `total` ("Accumulated Precipitation") when each
// starts with the run or none is known; accumulation_title of "Total
// {noun}" for one window that does not ("6-h Precipitation F114-F120");
// otherwise "{noun} over F000-F006, F006-F012", each window once, in the
// order met.
[[nodiscard]] std::string accumulation_series_label(std::string_view total, std::string_view noun,
                                                    std::span<const AccumulationWindow> windows);

}  // namespace vorlant_products::common
