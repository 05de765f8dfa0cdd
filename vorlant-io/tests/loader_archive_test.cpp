// The field loader's source of local AIFS archives against netCDF4's reads of
// the files it wrote (make_archive_fixtures.py): the humidity aloft is a
// specific humidity and says so, and its one conversion gives the mixing
// ratio a GRIB2 file's specific humidity gives; each level names itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "archive_fixtures.hpp"
#include "vorlant_io/field_loader.hpp"

namespace {

namespace fs = std::filesystem;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::MoistureKind;
using vorlant_core::VerticalSelector;
using vorlant_io::FieldWant;
using vorlant_io::Read;

using archive_test::fixtures;
using archive_test::reference;

const vorlant_io::ReadAt kAt = vorlant_io::ReadAt::hour(6);

// Before, the archive road of the derived maps stored the archive's specific
// humidity where every consumer reads a mixing ratio (1.5-1.9 % low at
// 20-24 degC dewpoints): the kind now travels with the values, and the one
// conversion is chosen by it.
TEST(LoaderArchive, HumidityAloftIsSpecificAndConvertsOnce) {
    const fs::path path = fixtures() / "global_nc4.nc";
    const std::string path_text = path.string();
    const std::vector<FieldWant> wants = {
        FieldWant::of(Read::IsobaricSpecificHumidity, FieldWant::Each::Level),
        FieldWant::of(FieldSelector{CanonicalField::SpecificHumidity, VerticalSelector::isobaric_hpa(850), {}}),
        FieldWant::of(Read::IsobaricTemperature, FieldWant::Each::Level)};
    const auto loaded = vorlant_io::load_fields_from_bytes<double>(vorlant_core::ModelId::Aifs, {}, path_text, wants, kAt);
    ASSERT_TRUE(loaded) << loaded.error().message();
    // The levels holding q, highest pressure first (600 hPa is absent; 70
    // hPa is not one the archives are read at).
    std::vector<double> levels;
    const vorlant_io::LoadedField64* q850 = nullptr;
    for (const auto& f : loaded->fields) {
        if (f.want != wants[0]) continue;
        levels.push_back(f.identity->level_value / 100.0);
        EXPECT_EQ(f.moisture, MoistureKind::SpecificHumidity);
        EXPECT_EQ(f.units, "kg/kg");
        if (f.identity->level_value == 85000.0) q850 = &f;
    }
    EXPECT_EQ(levels, (std::vector<double>{1000, 925, 850, 700, 500, 400, 300, 250, 200, 150, 100, 50}));
    ASSERT_NE(q850, nullptr);
    const auto ref = reference("global_nc4", "q850");
    EXPECT_EQ(q850->values, ref);
    const auto* selected = loaded->find(wants[1]);
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->values, ref);
    EXPECT_EQ(selected->moisture, MoistureKind::SpecificHumidity);
    // A temperature is no humidity: no kind, no mixing ratio.
    EXPECT_FALSE(loaded->find(wants[2])->moisture);
    EXPECT_FALSE(vorlant_io::mixing_ratio_of(*loaded->find(wants[2])));

    // r = q / (1 - q), by hand for each point, as a GRIB2 file's specific
    // humidity of the same values converts.
    const auto mixing = vorlant_io::mixing_ratio_of(*q850);
    ASSERT_TRUE(mixing);
    ASSERT_EQ(mixing->kgkg.size(), ref.size());
    for (std::size_t i = 0; i < ref.size(); ++i) {
        EXPECT_DOUBLE_EQ(mixing->kgkg[i], std::max(ref[i] / (1.0 - ref[i]), 1e-10)) << i;
    }
    EXPECT_EQ(vorlant_core::to_mixing_ratio(vorlant_core::SpecificHumidity{ref}), *mixing);
    // A mixing ratio stays what it is.
    EXPECT_EQ(vorlant_core::to_mixing_ratio(vorlant_core::MixingRatio{ref}).kgkg, ref);
}

// The surface quantities of the model decodes, read from an archive: its
// winds east and north on a grid that states no projection.
TEST(LoaderArchive, SurfaceQuantitiesAndWinds) {
    const fs::path path = fixtures() / "global_nc4.nc";
    const std::string path_text = path.string();
    const std::vector<FieldWant> wants = {FieldWant::of(Read::SurfacePressure),
                                          FieldWant::of(Read::UWind10m, FieldWant::Each::One, vorlant_io::WindFrame::GridAxes),
                                          FieldWant::of(Read::TerrainHeight)};
    const auto loaded = vorlant_io::load_fields_from_bytes<double>(vorlant_core::ModelId::Aifs, {}, path_text, wants, kAt);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(loaded->fields.size(), 2u);
    EXPECT_EQ(loaded->fields[0].values, reference("global_nc4", "sp"));
    EXPECT_EQ(loaded->fields[1].values, reference("global_nc4", "u10m"));
    EXPECT_FALSE(loaded->fields[1].projection);
    // The archives hold no terrain.
    ASSERT_EQ(loaded->refused.size(), 1u);
    EXPECT_EQ(loaded->refused[0].want, wants[2]);
}

}  // namespace
