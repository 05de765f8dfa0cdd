#include "vorlant_core/geo_point.hpp"

namespace vorlant_base::json {

Result<vorlant_core::GeoPoint, Error> Codec<vorlant_core::GeoPoint>::decode(const Value& v) {
    static constexpr FieldSpec kFields[] = {{"lat_deg"}, {"lon_deg"}};
    vorlant_core::GeoPoint p;
    // A longer array is read as a record read in sequence is: its two numbers
    // first, then the third element is "trailing characters".
    if (v.kind() == Kind::Array && v.items().size() > 2) {
        auto lat = json::read<double>(v.items()[0]);
        if (!lat) return std::unexpected(std::move(lat).error());
        auto lon = json::read<double>(v.items()[1]);
        if (!lon) return std::unexpected(std::move(lon).error());
        return std::unexpected(custom_error("trailing characters", v.items()[2].end()));
    }
    auto read = read_record(v, "GeoPoint", kFields, [&](std::size_t i, const Value& x) -> Result<void, Error> {
        auto d = json::read<double>(x);
        if (!d) return std::unexpected(std::move(d).error());
        (i == 0 ? p.lat_deg : p.lon_deg) = *d;
        return {};
    });
    if (!read) return std::unexpected(std::move(read).error());
    return p;
}

void Codec<vorlant_core::GeoPoint>::encode(Writer& w, const vorlant_core::GeoPoint& p) {
    w.begin_object();
    w.key("lat_deg").f64(p.lat_deg);
    w.key("lon_deg").f64(p.lon_deg);
    w.end_object();
}

}  // namespace vorlant_base::json
