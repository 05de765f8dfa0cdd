#pragma once
// Decoding the hourly inputs of the windowed products from one forecast
// hour's GRIB2 file, through the field loader's decoded cache.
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
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorlant_io/field_loader.hpp"
#include "vorlant_io/message_choice.hpp"
#include "vorlant_products/common/error.hpp"
#include "vorlant_products/windowed/catalogue.hpp"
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

// What the field loader is asked of an hour's file for each input kind:
// what the decoders read and what the hourly plan fetches
// (vorlant_io::fetch_patterns).
[[nodiscard]] std::span<const vorlant_io::FieldWant> hourly_wants(windowed::WindowedInputKind kind);

// The loader's options of the hourly inputs: values on the one grid of the
// kind's wants, no coordinates (each record keeps its grid's key instead);
// with a cache root, through its decoded cache.
[[nodiscard]] vorlant_io::LoadOptions hourly_load_options(std::optional<std::filesystem::path> cache_root);

// One hour of one kind.
template <class T>
struct HourDecode {
    HourEntry<T> entry;
    bool from_cache = false;      // every field served from the loader's decoded cache
    std::uint64_t decode_ms = 0;  // cache reads, GRIB2 decode and cache writes
    // The fields read that the file lists twice (common::duplicate_note:
    // the first message is read), cold or from the decoded cache alike.
    std::vector<std::string> notes;
};

// One hour of one kind from a fetched file, through the loader's decoded
// cache below `cache_root` (none: the cache is neither read nor written),
// which keeps each want's fields tied to the file's bytes and the rules
// that loaded them. A decode failure is the entry's text.
template <class T>
[[nodiscard]] HourDecode<T> load_hour(const vorlant_io::ModelFile& file,
                                      std::optional<std::filesystem::path> cache_root);

extern template HourDecode<HrrrApcpDecode> load_hour<HrrrApcpDecode>(const vorlant_io::ModelFile&,
                                                                    std::optional<std::filesystem::path>);
extern template HourDecode<HrrrUhDecode> load_hour<HrrrUhDecode>(const vorlant_io::ModelFile&,
                                                                std::optional<std::filesystem::path>);
extern template HourDecode<HrrrWind10mMaxDecode> load_hour<HrrrWind10mMaxDecode>(
    const vorlant_io::ModelFile&, std::optional<std::filesystem::path>);
extern template HourDecode<HrrrSurfaceSnapshotDecode> load_hour<HrrrSurfaceSnapshotDecode>(
    const vorlant_io::ModelFile&, std::optional<std::filesystem::path>);

}  // namespace vorlant_products::windowed_decoder
