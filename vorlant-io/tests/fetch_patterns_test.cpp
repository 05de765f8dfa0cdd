// The inventory patterns of a set of wants, matched against inventories as
// NCEP's short inventory (wgrib2's words) and ECMWF's JSON-lines index give
// them: every message the chooser may read is fetched, and nothing a lane
// fetched with its own list before is added.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kelvane_core/download/idx.hpp"
#include "vorlant_io/field_loader.hpp"

namespace {

namespace idx = kelvane_core::download::idx;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::ModelId;
using vorlant_core::VerticalSelector;
using vorlant_io::FieldWant;
using vorlant_io::Read;

// An hour of a convection-allowing model's surface file, in wgrib2's words.
constexpr std::string_view kSurfaceInventory =
    "1:0:d=2024050112:REFC:entire atmosphere:6 hour fcst:\n"
    "2:100:d=2024050112:MXUPHL:5000-2000 m above ground:5-6 hour max fcst:\n"
    "3:200:d=2024050112:MNUPHL:5000-2000 m above ground:5-6 hour min fcst:\n"
    "4:300:d=2024050112:MXUPHL:3000-0 m above ground:5-6 hour max fcst:\n"
    "5:400:d=2024050112:MXUPHL:2000-0 m above ground:5-6 hour max fcst:\n"
    "6:500:d=2024050112:UPHL:5000-2000 m above ground:6 hour fcst:\n"
    "7:600:d=2024050112:TMP:500 mb:6 hour fcst:\n"
    "8:700:d=2024050112:HGT:500 mb:6 hour fcst:\n"
    "9:800:d=2024050112:TMP:2 m above ground:6 hour fcst:\n"
    "10:900:d=2024050112:SPFH:2 m above ground:6 hour fcst:\n"
    "11:1000:d=2024050112:DPT:2 m above ground:6 hour fcst:\n"
    "12:1100:d=2024050112:RH:2 m above ground:6 hour fcst:\n"
    "13:1200:d=2024050112:UGRD:10 m above ground:6 hour fcst:\n"
    "14:1300:d=2024050112:VGRD:10 m above ground:6 hour fcst:\n"
    "15:1400:d=2024050112:WIND:10 m above ground:5-6 hour max fcst:\n"
    "16:1500:d=2024050112:UGRD:80 m above ground:6 hour fcst:\n"
    "17:1600:d=2024050112:TMP:surface:6 hour fcst:\n"
    "18:1700:d=2024050112:APCP:surface:0-6 hour acc fcst:\n"
    "19:1800:d=2024050112:APCP:surface:5-6 hour acc fcst:\n"
    "20:1900:d=2024050112:WEASD:surface:0-6 hour acc fcst:\n"
    "21:2000:d=2024050112:CAPE:surface:6 hour fcst:\n"
    "22:2100:d=2024050112:CAPE:90-0 mb above ground:6 hour fcst:\n"
    "23:2200:d=2024050112:CAPE:255-0 mb above ground:6 hour fcst:\n"
    "24:2300:d=2024050112:TMP:1000 m above ground:6 hour fcst:\n"
    "25:2400:d=2024050112:RH:850 mb:6 hour fcst:\n"
    "26:2500:d=2024050112:PRES:surface:6 hour fcst:\n"
    "27:2600:d=2024050112:RH:0.72-0.94 sigma layer:6 hour fcst:\n";

std::set<std::uint32_t> chosen(const std::vector<idx::IdxEntry>& entries, const std::vector<std::string>& patterns) {
    std::set<std::uint32_t> out;
    for (const std::string& p : patterns) {
        for (const idx::IdxEntry* e : idx::find_entries(entries, p)) out.insert(e->message_number);
    }
    return out;
}

FieldWant selector(CanonicalField field, VerticalSelector level) { return FieldWant::of(FieldSelector{field, level, {}}); }

// The windowed maps' wants beside the hand list their fetch named before:
// the messages of the wants are all fetched, and they are the old list's
// or fewer (the other UH layers are no longer fetched, and a sigma layer is
// no 2 m level).
TEST(FetchPatterns, WindowedInputsFetchWhatTheChooserReads) {
    const auto entries = idx::parse_idx(kSurfaceInventory);
    struct Case {
        const char* name;
        std::vector<FieldWant> wants;
        std::vector<std::string> before;
        std::set<std::uint32_t> needed;
    };
    const std::vector<Case> cases = {
        {"precipitation", {FieldWant::of(Read::PrecipitationWindows, FieldWant::Each::Window)}, {"APCP:surface"},
         {18, 19}},
        {"updraft helicity", {FieldWant::of(Read::UpdraftHelicityMaximum, FieldWant::Each::Window)},
         {"UPHL", "MXUPHL"}, {2, 6}},
        {"10 m wind maximum", {FieldWant::of(Read::WindSpeedMaximum10m, FieldWant::Each::Window)},
         {"WIND:10 m above ground"}, {15}},
        {"2 m snapshot",
         {selector(CanonicalField::Temperature, VerticalSelector::height_above_ground(2)),
          selector(CanonicalField::RelativeHumidity, VerticalSelector::height_above_ground(2)),
          selector(CanonicalField::Dewpoint, VerticalSelector::height_above_ground(2))},
         {"TMP:2 m above ground", "RH:2 m above ground", "DPT:2 m above ground"},
         {9, 11, 12}},
        {"grid of the snapshot's file",
         {FieldWant::of(Read::SurfacePressure),
          selector(CanonicalField::Temperature, VerticalSelector::height_above_ground(2))},
         {"PRES:surface", "TMP:2 m above ground"},
         {9, 26}},
    };
    for (const ModelId model : {ModelId::Hrrr, ModelId::Nam, ModelId::Nbm, ModelId::Gefs, ModelId::RrfsA}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << " of " << static_cast<int>(model));
            const auto now = chosen(entries, vorlant_io::fetch_patterns(c.wants, model));
            const auto before = chosen(entries, c.before);
            EXPECT_EQ(now, c.needed);
            EXPECT_TRUE(std::includes(before.begin(), before.end(), now.begin(), now.end()));
        }
    }
}

// The words of each level rule and parameter: a table of wants and the
// messages of the inventory they fetch.
TEST(FetchPatterns, LevelsAndNames) {
    const auto entries = idx::parse_idx(kSurfaceInventory);
    struct Case {
        const char* name;
        std::vector<FieldWant> wants;
        std::set<std::uint32_t> fetched;
    };
    const std::vector<Case> cases = {
        {"500 hPa temperature", {selector(CanonicalField::Temperature, VerticalSelector::isobaric_hpa(500))}, {7}},
        {"temperature at each isobaric level", {FieldWant::of(Read::IsobaricTemperature, FieldWant::Each::Level)},
         {7}},
        {"850 hPa relative humidity", {selector(CanonicalField::RelativeHumidity, VerticalSelector::isobaric_hpa(850))},
         {25}},
        // The loader reads both components of a wind to turn it.
        {"10 m u", {selector(CanonicalField::UWind, VerticalSelector::height_above_ground(10))}, {13, 14}},
        {"10 m v of the decodes", {FieldWant::of(Read::VWind10m)}, {13, 14}},
        {"surface pressure", {FieldWant::of(Read::SurfacePressure)}, {26}},
        {"the parcels' CAPE",
         {FieldWant::of(Read::SurfaceBasedCape), FieldWant::of(Read::MixedLayerCape), FieldWant::of(Read::MostUnstableCape)},
         {21, 22, 23}},
        {"2 m specific humidity", {FieldWant::of(Read::SpecificHumidity2m)}, {10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chosen(entries, vorlant_io::fetch_patterns(c.wants, ModelId::Hrrr)), c.fetched);
    }
}

// A model whose files carry the 10 m wind as speed and direction fetches
// them for its components; each pattern is named once whatever the wants.
TEST(FetchPatterns, SpeedAndDirectionAndEachOnce) {
    const std::vector<FieldWant> wants = {
        selector(CanonicalField::UWind, VerticalSelector::height_above_ground(10)),
        selector(CanonicalField::VWind, VerticalSelector::height_above_ground(10)),
        FieldWant::of(Read::UWind10m)};
    const auto patterns = vorlant_io::fetch_patterns(wants, ModelId::Nbm);
    const std::set<std::string> distinct(patterns.begin(), patterns.end());
    EXPECT_EQ(distinct.size(), patterns.size());
    const auto has = [&](std::string_view p) { return distinct.contains(std::string(p)); };
    EXPECT_TRUE(has("WIND:10 m above ground"));
    EXPECT_TRUE(has("WDIR:10 m above ground"));
    EXPECT_FALSE(std::ranges::any_of(vorlant_io::fetch_patterns(wants, ModelId::Hrrr),
                                     [](const std::string& p) { return p.starts_with("WDIR"); }));
}

// ECMWF's index is read under NCEP's names: the same wants fetch its
// messages (its precipitation under its local number, its most unstable
// parcel's CAPE under its own name).
TEST(FetchPatterns, EcmwfIndex) {
    const auto entries = idx::parse_json_index(
        R"({"date": "20240501", "time": "1200", "step": "6", "param": "2t", "levtype": "sfc", "_offset": 0, "_length": 10})"
        "\n"
        R"({"date": "20240501", "time": "1200", "step": "6", "param": "tp", "levtype": "sfc", "_offset": 10, "_length": 10})"
        "\n"
        R"({"date": "20240501", "time": "1200", "step": "6", "param": "t", "levtype": "pl", "levelist": "850", "_offset": 20, "_length": 10})"
        "\n"
        R"({"date": "20240501", "time": "1200", "step": "6", "param": "mucape", "levtype": "sfc", "_offset": 30, "_length": 10})"
        "\n"
        R"({"date": "20240501", "time": "1200", "step": "6", "param": "tcwv", "levtype": "sfc", "_offset": 40, "_length": 10})"
        "\n");
    struct Case {
        FieldWant want;
        std::set<std::uint32_t> fetched;
    };
    const Case cases[] = {
        {FieldWant::of(Read::Temperature2m), {1}},
        {FieldWant::of(Read::PrecipitationWindows, FieldWant::Each::Window), {2}},
        {FieldWant::of(Read::IsobaricTemperature, FieldWant::Each::Level), {3}},
        {FieldWant::of(Read::MostUnstableCape), {4}},
        {selector(CanonicalField::PrecipitableWater, VerticalSelector::entire_atmosphere()), {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want.key());
        EXPECT_EQ(chosen(entries, vorlant_io::fetch_patterns(std::span(&c.want, 1), ModelId::EcmwfOpenData)),
                  c.fetched);
    }
}

// Every quantity of the model decodes is fetched by some pattern: a
// parameter the name table misses would leave its file without it.
TEST(FetchPatterns, EveryQuantityIsNamed) {
    for (std::uint8_t q = 0; q <= static_cast<std::uint8_t>(vorlant_io::kLastRead); ++q) {
        const FieldWant want = FieldWant::of(static_cast<Read>(q));
        SCOPED_TRACE(want.key());
        EXPECT_FALSE(vorlant_io::fetch_patterns(std::span(&want, 1), ModelId::Hrrr).empty());
    }
}

}  // namespace
