#pragma once
// The one maker of the words that say what a drawn or sampled field is: the
// titles of the direct, derived and windowed maps and the labels of the
// point series and stores name the product their field was read as (a
// control, member n, an ensemble mean or spread, a percentile, the event of
// a probability and its window) from the field's identity, the record of
// what the chosen message states (vorlant_core::FieldIdentity), never from a
// file's name or a recipe's wish.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorlant_core/field_identity.hpp"
#include "vorlant_core/ids.hpp"

namespace vorlant_io {
struct RefusedWant;
}

namespace vorlant_products::common {

using vorlant_core::FieldIdentity;

// The words of the product read, as titles show them: nothing for a
// deterministic forecast; "Control", "Member 3", "Mean", "Spread", "Std
// Dev", "Min", "Max", "P05", "P90"; for a probability the window and event,
// "12-h > 0.254 mm" (thresholds in `unit`, the field's own: kg m-2 of
// precipitation shown as mm).
[[nodiscard]] std::string product_words(const FieldIdentity& identity, std::string_view unit);

// A map's title: `title` (the recipe's) naming the product read. The words
// of product_words come after the model's name when the title starts with
// it (else the model's name and the words go first: "GEFS Control 2m
// Temperature"), unless the title says them already in its own words
// ("HREF Mean ...", "... Spread", "... P05"), which it keeps; a
// probability's title takes the window first and the event last ("12-h
// Probability of Precipitation > 0.254 mm"), unless the title states that
// event already, with or without its unit ("... Updraft Helicity > 25"). Without an identity, or for a deterministic
// forecast, the title is as given.
[[nodiscard]] std::string field_title(vorlant_core::ModelId model, std::string_view title,
                                      const std::optional<FieldIdentity>& identity, std::string_view unit);

// A local archive's map title: `title` followed by the view read in
// parentheses, in the words of the view asked for (`view_label`: "member 2",
// "ensemble mean"), else in those of the identity when the file held an
// ensemble ("member 0" of a file of members read with no view asked for);
// as given otherwise.
[[nodiscard]] std::string archive_view_title(std::string_view title, std::optional<std::string_view> view_label,
                                             const std::optional<FieldIdentity>& identity);

// A series' or store's label: `label` followed by the product in
// parentheses ("2 m Temperature (Member 3)"); the identities of the hours
// read, each product once in the order met. Deterministic hours add nothing.
[[nodiscard]] std::string field_label(std::string_view label, std::span<const FieldIdentity> identities,
                                      std::string_view unit);

// The note a report carries for a field whose file lists it twice (the
// loader reads the first message): "{field} at F{hour:03}: {why}", the field
// named by its selector's key (or the quantity read), `why` the loader's
// words ("the file holds it twice, with other values; the first message is
// read").
[[nodiscard]] std::string duplicate_note(const vorlant_io::RefusedWant& twice, std::uint32_t forecast_hour);

}  // namespace vorlant_products::common
