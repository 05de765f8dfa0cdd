// libFuzzer target: fetched bytes through the field loader, as the fetch of
// each of eight models hands them over (GRIB2 files, and the local AIFS
// archives' HDF5 and NetCDF). The first byte chooses the model and whether
// two files of one run share their grids and storage; the rest are the
// bytes. Built by scripts/fuzz with clang,
// AddressSanitizer and UndefinedBehaviorSanitizer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "allocation_bound.hpp"
#include "tarnwell/grib2/limits.hpp"
#include "vorlant_io/field_loader.hpp"

using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::ModelId;
using vorlant_core::VerticalSelector;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // A field's values, latitudes and longitudes, in f32 and f64 while they
    // are decoded and ordered, on the largest grid a message is decoded for;
    // and a few copies of the input.
    const vorlant_fuzz::AllocationBound bound(8 * size + 48 * tarnwell::grib2::kMaxDecodedGridPoints + (16 << 20), size);
    static const ModelId kModels[] = {ModelId::Hrrr, ModelId::Gfs,  ModelId::Gefs, ModelId::EcmwfOpenData,
                                      ModelId::Aifs, ModelId::Rap,  ModelId::Nbm,  ModelId::RrfsA};
    const ModelId model = kModels[data[0] % 8];
    const bool shared = (data[0] / 8) % 2 == 1;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const std::vector<FieldSelector> selectors{
        {CanonicalField::Temperature, VerticalSelector::height_above_ground(2), {}},
        {CanonicalField::UWind, VerticalSelector::height_above_ground(10), {}},
        {CanonicalField::VWind, VerticalSelector::height_above_ground(10), {}},
        {CanonicalField::Temperature, VerticalSelector::isobaric_hpa(500), {}},
        {CanonicalField::TotalPrecipitation, VerticalSelector::surface(), {}},
    };
    std::vector<vorlant_io::FieldWant> wants;
    for (const FieldSelector& s : selectors) wants.push_back(vorlant_io::FieldWant::of(s));
    if (shared) {
        vorlant_io::LoadOptions options;
        vorlant_io::RunDecoding run;
        options.run = &run;
        for (int file = 0; file < 2; ++file) {
            (void)vorlant_io::load_fields_from_bytes<float>(model, bytes, std::nullopt, wants, vorlant_io::ReadAt::hour(6),
                                                            std::nullopt, options);
        }
    } else {
        (void)vorlant_io::load_fields_from_bytes<float>(model, bytes, std::nullopt, wants, vorlant_io::ReadAt{});
    }
    return 0;
}
