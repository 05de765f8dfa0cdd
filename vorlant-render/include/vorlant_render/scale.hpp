#pragma once
// The colour values a map request carries: the request colour, which open-
// ended bins a scale has, and the discrete colour scale itself, with the JSON
// forms the projected-map requests read.

#include <optional>
#include <string>
#include <vector>

#include "vorlant_base/json.hpp"
#include "vorlant_render/color.hpp"

namespace vorlant_render::request {

// The request colour is the drawing colour: same four bytes, same order, so it
// is handed to the colour maps and primitives unchanged.
using Color = color::Rgba;

enum class ExtendMode : std::uint8_t { Neither, Min, Max, Both };

struct DiscreteColorScale {
    std::vector<double> levels;  // ascending bin boundaries
    std::vector<Color> colors;   // spread over the bins by value position
    ExtendMode extend = ExtendMode::Neither;
    std::optional<double> mask_below;  // values below it are not drawn
    // The units its levels are in ("degF", "in", "m^2/s^2" ...): a map
    // request refuses a field in other units (units::same_unit), whose
    // values the levels would misread. Empty: in whatever units the field
    // is (a caller's own scale for its own field).
    std::string units = {};

    friend bool operator==(const DiscreteColorScale&, const DiscreteColorScale&) = default;
};

}  // namespace vorlant_render::request

namespace vorlant_base::json {

// {"r": 1, "g": 2, "b": 3, "a": 4}, all four required, or [1, 2, 3, 4].
template <>
struct Codec<vorlant_render::color::Rgba> {
    static Result<vorlant_render::color::Rgba, Error> decode(const Value& v);
    static void encode(Writer& w, const vorlant_render::color::Rgba& c);
};

// "Neither", "Min", "Max", "Both", exactly as written.
template <>
struct Codec<vorlant_render::request::ExtendMode> {
    static Result<vorlant_render::request::ExtendMode, Error> decode(const Value& v);
    static void encode(Writer& w, vorlant_render::request::ExtendMode m);
};

}  // namespace vorlant_base::json
