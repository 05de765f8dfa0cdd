#pragma once
// The decoded hourly inputs of the windowed products, one record per
// forecast hour and input kind.
//
// Values are 64-bit floats, nx * ny per field, row-major in the one row
// order of decoded grids (the order of the surface geometry: first row
// northernmost, full-circle latitude/longitude rows starting at their
// westernmost point), NaN where the message's bitmap marks a value missing,
// in the units of the GRIB2 message: kg m-2 (APCP), m2 s-2 (updraft
// helicity), m s-1 (10 m wind speed), K and % (2 m snapshot).
//
// Each record keeps the key of the points of the grid its messages lie on
// (vorlant_io::grid_points_key), so that a product drawn on a map of other
// points refuses it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/result.hpp"
#include "vorlant_core/field_identity.hpp"

namespace vorlant_products::windowed_decoder {

// What a window's message was read as: a forecast, an ensemble's control or
// member n, a mean ... (the parts of its FieldIdentity a title names).
struct ReadProduct {
    vorlant_core::FieldIdentity::Product product = vorlant_core::FieldIdentity::Product::Deterministic;
    std::uint16_t member = 0;
    std::uint8_t derived_code = 0;
    std::uint8_t percentile = 0;

    [[nodiscard]] static ReadProduct of(const vorlant_core::FieldIdentity& identity) noexcept {
        return {identity.product, identity.member, identity.derived_code, identity.percentile};
    }
    // Sets the product an amount or maximum made of these windows was read as.
    void name_in(vorlant_core::FieldIdentity& identity) const noexcept {
        identity.product = product;
        identity.member = member;
        identity.derived_code = derived_code;
        identity.percentile = percentile;
    }
    friend bool operator==(const ReadProduct&, const ReadProduct&) = default;
};

// One field of one hour: the accumulation or maximum over the `window_hours`
// hours that end at the hour.
struct WindowedFieldRecord {
    std::uint16_t window_hours = 0;
    std::vector<double> values;
    ReadProduct read;

    friend bool operator==(const WindowedFieldRecord&, const WindowedFieldRecord&) = default;
};

// The windows of one hour: ascending length, at most one per length.
struct HrrrApcpDecode {
    std::vector<WindowedFieldRecord> windows;
    std::uint64_t grid_key = 0;
    friend bool operator==(const HrrrApcpDecode&, const HrrrApcpDecode&) = default;
};
struct HrrrUhDecode {
    std::vector<WindowedFieldRecord> windows;
    std::uint64_t grid_key = 0;
    friend bool operator==(const HrrrUhDecode&, const HrrrUhDecode&) = default;
};
struct HrrrWind10mMaxDecode {
    std::vector<WindowedFieldRecord> windows;
    std::uint64_t grid_key = 0;
    friend bool operator==(const HrrrWind10mMaxDecode&, const HrrrWind10mMaxDecode&) = default;
};

// The 2 m state of one hour; a quantity the file does not hold is absent.
struct HrrrSurfaceSnapshotDecode {
    std::optional<std::vector<double>> t2_k;
    std::optional<std::vector<double>> rh2_pct;
    std::optional<std::vector<double>> td2_k;
    std::uint64_t grid_key = 0;

    friend bool operator==(const HrrrSurfaceSnapshotDecode&, const HrrrSurfaceSnapshotDecode&) = default;
};

// One hour's decode, or the text of the failure that ended it; and the
// entries of every hour of one input kind.
template <class T>
using HourEntry = vorlant_base::Result<T, std::string>;
template <class T>
using DecodedHours = std::map<std::uint16_t, HourEntry<T>>;

}  // namespace vorlant_products::windowed_decoder
