#pragma once
// The column record read from JSON text: an object (a key the column or its
// metadata does not take refused as "unknown field `{}`, expected one of ...",
// a key twice refused, missing required keys named in order) or an array of
// its values in order, whose optional tail may be left off.

#include <string_view>

#include "vorlant_base/json.hpp"
#include "vorlant_sounding/bridge.hpp"

namespace vorlant_sounding::bridge {

// Array elements are numbers (integers accepted); null in place of an array
// or of the metadata is refused; null optional metadata values are absent.
[[nodiscard]] vorlant_base::Result<SoundingColumn, vorlant_base::json::Error> read_sounding_column(
    std::string_view text);

}  // namespace vorlant_sounding::bridge
