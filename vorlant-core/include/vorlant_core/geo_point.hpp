#pragma once
// A point on the earth named by a request: latitude and longitude in degrees.

#include "vorlant_base/json.hpp"

namespace vorlant_core {

struct GeoPoint {
    double lat_deg = 0;
    double lon_deg = 0;
    friend bool operator==(const GeoPoint&, const GeoPoint&) = default;
};

}  // namespace vorlant_core

namespace vorlant_base::json {

// {"lat_deg": 35.2, "lon_deg": -97.4} (both required, other keys skipped) or
// [35.2, -97.4], exactly two numbers, latitude first; a third element is
// "trailing characters".
template <>
struct Codec<vorlant_core::GeoPoint> {
    static Result<vorlant_core::GeoPoint, Error> decode(const Value& v);
    static void encode(Writer& w, const vorlant_core::GeoPoint& p);
};

}  // namespace vorlant_base::json
