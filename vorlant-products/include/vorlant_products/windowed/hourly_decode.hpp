#pragma once
// Decoding the hourly inputs of the windowed products from one forecast
// hour's GRIB2 file, through a decode cache per hour and kind.
//
// Messages are picked by discipline / parameter category / number and the
// first fixed surface (level values match when less than 0.25 apart) and
// unpacked into the row order of the surface geometry, the same
// normalisation as the surface decode: a global grid stored from 0 degrees
// east lines up with its geometry, which starts at the westernmost point.
//
//   kind      messages                                  window length
//   APCP      0/1/8, surface (type 1)                   the statistical time range in hours;
//                                                       without one (or not in hours) the hour itself
//   UH        any/7/15 or 199, type 103 or 118 at 5000  the time range; a message without
//                                                       one fails the hour
//   WIND      0/2/1, type 103 at 10                     the time range; a message without one
//                                                       is skipped
//   SNAPSHOT  0/0/0 (T), 0/1/1 (RH), 0/0/6 (Td),        none
//             type 103 at 2
//
// A time range counts when its length is given in hours (unit code 1) and
// is below 65536. For the windowed kinds the first message of each window
// length in file order is kept and the records are sorted by length; for the
// snapshot the last message of each quantity wins.

#include <cstdint>
#include <filesystem>
#include <span>

#include "vorlant_products/common/error.hpp"
#include "vorlant_products/plans/decode_cache.hpp"
#include "vorlant_products/windowed/hourly_records.hpp"

namespace vorlant_products::windowed_decoder {

using common::ProductsError;
using vorlant_base::Result;

// The records of one file; the GRIB2 decoder's error, or "no APCP surface
// accumulation fields were found in subset", "no native 2-5 km UH max fields
// were found in subset", "native UH message missing hourly max-window
// metadata", "no native 10 m wind max fields were found in subset", "no
// native 2 m temperature/RH/dewpoint fields were found in subset".
[[nodiscard]] Result<HrrrApcpDecode, ProductsError> decode_apcp_hour(std::span<const std::uint8_t> bytes,
                                                                     std::uint16_t forecast_hour);
[[nodiscard]] Result<HrrrUhDecode, ProductsError> decode_uh_hour(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<HrrrWind10mMaxDecode, ProductsError> decode_wind10m_hour(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<HrrrSurfaceSnapshotDecode, ProductsError> decode_surface_snapshot_hour(
    std::span<const std::uint8_t> bytes);

// One hour of one kind through its decode cache.
template <class T>
struct HourDecode {
    HourEntry<T> entry;
    bool from_cache = false;
    std::uint64_t decode_ms = 0;  // cache read, GRIB2 decode and cache write
};

// With `use_cache` an existing cache file is read first: a valid record of
// version 3 made from these bytes at this place is the hour's record; any
// other file (another version, the older forms, a damaged or foreign file,
// something that is not a regular file) is set aside under its quarantine
// name and the hour decoded again; memory or descriptors running out fail
// the hour with that text. A fresh decode is then stored; a store that fails
// keeps the record and prints one warning line on standard error. Without
// `use_cache` no cache file is read, written or moved. A decode failure is
// the entry's text.
template <class T>
[[nodiscard]] HourDecode<T> load_or_decode_hour(const cache::DecodeCacheFile& cache_file,
                                                std::span<const std::uint8_t> bytes, std::uint16_t forecast_hour,
                                                bool use_cache);

// The cache name of a record type.
template <class T>
constexpr std::string_view cache_name();
template <>
constexpr std::string_view cache_name<HrrrApcpDecode>() { return kApcpCacheName; }
template <>
constexpr std::string_view cache_name<HrrrUhDecode>() { return kUhCacheName; }
template <>
constexpr std::string_view cache_name<HrrrWind10mMaxDecode>() { return kWind10mCacheName; }
template <>
constexpr std::string_view cache_name<HrrrSurfaceSnapshotDecode>() { return kSnapshotCacheName; }

extern template HourDecode<HrrrApcpDecode> load_or_decode_hour<HrrrApcpDecode>(const cache::DecodeCacheFile&,
                                                                              std::span<const std::uint8_t>,
                                                                              std::uint16_t, bool);
extern template HourDecode<HrrrUhDecode> load_or_decode_hour<HrrrUhDecode>(const cache::DecodeCacheFile&,
                                                                          std::span<const std::uint8_t>,
                                                                          std::uint16_t, bool);
extern template HourDecode<HrrrWind10mMaxDecode> load_or_decode_hour<HrrrWind10mMaxDecode>(
    const cache::DecodeCacheFile&, std::span<const std::uint8_t>, std::uint16_t, bool);
extern template HourDecode<HrrrSurfaceSnapshotDecode> load_or_decode_hour<HrrrSurfaceSnapshotDecode>(
    const cache::DecodeCacheFile&, std::span<const std::uint8_t>, std::uint16_t, bool);

}  // namespace vorlant_products::windowed_decoder
