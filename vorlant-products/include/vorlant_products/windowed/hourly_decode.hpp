#pragma once
// Decoding the hourly inputs of the windowed products from one forecast
// hour's GRIB2 file, through a decode cache per hour and kind.
//
// The fields are read by the field loader (vorlant_io/field_loader.hpp):
// messages chosen by the one chooser at the run and hour of the file, every
// one of an hour's kind on the chooser's grid of combined fields, unpacked
// into the row order of the surface geometry, the same normalisation as the
// surface decode: a global grid stored from 0
// degrees east lines up with its geometry, which starts at the westernmost
// point. Each record keeps the key of its grid's points (grid_points_key),
// for the products to check that it lies where their map does.
//
//   kind      messages                                  window length
//   APCP      0/1/8, surface, an accumulation ending    the length of its time range, in any
//             at the hour                               unit of a fixed length; an
//                                                       instantaneous message: the hour itself
//   UH        0/7/15 or 199, type 103 or 118 at 5000,   the time range; an instantaneous UH
//             a maximum ending at the hour              message fails the hour
//   WIND      0/2/1, type 103 or 118 at 10, a maximum   the time range
//             ending at the hour
//   SNAPSHOT  0/0/0 (T), 0/1/1 (RH), 0/0/6 (Td),        none
//             type 103 or 118 at 2
//
// For the windowed kinds the best message of each window length (the
// earlier on a tie) is kept, ranges that are no whole number of hours are
// left out, and the records are sorted by length; for the snapshot the
// chooser's message of each quantity.

#include <cstdint>
#include <filesystem>
#include <span>

#include "vorlant_io/message_choice.hpp"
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
// native 2 m temperature/RH/dewpoint fields were found in subset" (each
// followed by "; one was set aside: {why}" when the file held messages of
// the kind that the chooser set aside). `at` is the run and forecast hour of
// the file.
[[nodiscard]] Result<HrrrApcpDecode, ProductsError> decode_apcp_hour(vorlant_core::ModelId model, std::span<const std::uint8_t> bytes,
                                                                     const vorlant_io::ReadAt& at);
[[nodiscard]] Result<HrrrUhDecode, ProductsError> decode_uh_hour(vorlant_core::ModelId model, std::span<const std::uint8_t> bytes,
                                                                 const vorlant_io::ReadAt& at);
[[nodiscard]] Result<HrrrWind10mMaxDecode, ProductsError> decode_wind10m_hour(vorlant_core::ModelId model, std::span<const std::uint8_t> bytes,
                                                                              const vorlant_io::ReadAt& at);
[[nodiscard]] Result<HrrrSurfaceSnapshotDecode, ProductsError> decode_surface_snapshot_hour(
    vorlant_core::ModelId model, std::span<const std::uint8_t> bytes, const vorlant_io::ReadAt& at);

// One hour of one kind through its decode cache.
template <class T>
struct HourDecode {
    HourEntry<T> entry;
    bool from_cache = false;
    std::uint64_t decode_ms = 0;  // cache read, GRIB2 decode and cache write
};

// With `use_cache` an existing cache file is read first: a valid record of the
// decode cache's version made from these bytes at this place is the hour's record; any
// other file (another version, the older forms, a damaged or foreign file,
// something that is not a regular file) is set aside under its quarantine
// name and the hour decoded again; memory or descriptors running out fail
// the hour with that text. A fresh decode is then stored; a store that fails
// keeps the record and prints one warning line on standard error. Without
// `use_cache` no cache file is read, written or moved. A decode failure is
// the entry's text.
template <class T>
[[nodiscard]] HourDecode<T> load_or_decode_hour(const cache::DecodeCacheFile& cache_file, vorlant_core::ModelId model,
                                                std::span<const std::uint8_t> bytes, const vorlant_io::ReadAt& at,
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

extern template HourDecode<HrrrApcpDecode> load_or_decode_hour<HrrrApcpDecode>(const cache::DecodeCacheFile&, vorlant_core::ModelId,
                                                                              std::span<const std::uint8_t>,
                                                                              const vorlant_io::ReadAt&, bool);
extern template HourDecode<HrrrUhDecode> load_or_decode_hour<HrrrUhDecode>(const cache::DecodeCacheFile&, vorlant_core::ModelId,
                                                                          std::span<const std::uint8_t>,
                                                                          const vorlant_io::ReadAt&, bool);
extern template HourDecode<HrrrWind10mMaxDecode> load_or_decode_hour<HrrrWind10mMaxDecode>(
    const cache::DecodeCacheFile&, vorlant_core::ModelId, std::span<const std::uint8_t>, const vorlant_io::ReadAt&, bool);
extern template HourDecode<HrrrSurfaceSnapshotDecode> load_or_decode_hour<HrrrSurfaceSnapshotDecode>(
    const cache::DecodeCacheFile&, vorlant_core::ModelId, std::span<const std::uint8_t>, const vorlant_io::ReadAt&, bool);

}  // namespace vorlant_products::windowed_decoder
