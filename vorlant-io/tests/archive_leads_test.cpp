// Lead hours of a local archive found by listing: lead file names, flat
// member file names and the default lead of a run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/loopback.hpp"
#include "vorlant_io/earth2_archive/leads.hpp"

namespace {

namespace fs = std::filesystem;
using vorlant_base::MapEnvironment;
using vorlant_core::ModelId;
using namespace vorlant_io::earth2_archive;

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

TEST(ArchiveLeads, FlatMemberFileNames) {
    struct Case {
        const char* name;
        std::optional<Earth2FlatMemberFile> expected;
    };
    const Case cases[] = {
        {"run_20250101T060000Z_m3_lead6.nc", Earth2FlatMemberFile{{"20250101", 6}, 3, 6}},
        {"aifs_long_20250101T060000Z_m03_lead00006.nc", Earth2FlatMemberFile{{"20250101", 6}, 3, 6}},
        {"20240229T180000Z_m+1_lead+12.nc", Earth2FlatMemberFile{{"20240229", 18}, 1, 12}},
        {"a_b_20250101T000000Z_m0_lead65535.nc", Earth2FlatMemberFile{{"20250101", 0}, 0, 65535}},
        {"run_20250101T060000Z_m3_lead65536.nc", std::nullopt},
        {"run_20250101T060000Z_m-3_lead6.nc", std::nullopt},
        {"run_20250101T060000Z_m3_lead.nc", std::nullopt},
        {"run_20250101T060000Z_m3_lead6.nc4", std::nullopt},
        {"run_20230229T060000Z_m3_lead6.nc", std::nullopt},   // no 29 February in 2023
        {"run_20250101T240000Z_m3_lead6.nc", std::nullopt},   // hour 24
        {"run_20250101T061000Z_m3_lead6.nc", std::nullopt},   // not "0000Z"
        {"run_2025010T060000Z_m3_lead6.nc", std::nullopt},    // 15-byte stamp
        {"run_20250101T060000Z_lead6.nc", std::nullopt},      // no member
    };
    for (const Case& c : cases) EXPECT_EQ(parse_flat_member_file_name(c.name), c.expected) << c.name;
}

TEST(ArchiveLeads, LeadsOfADirectory) {
    kelvane_test::TempDir dir;
    for (const char* name : {"lead006.nc", "m01_lead006.nc", "lead6.nc", "lead012.nc", "x_lead00018.nc",
                             "lead70000.nc", "lead0a1.nc", "_lead.nc", "lead024.grib2", "notes.txt"}) {
        touch(dir / name);
    }
    fs::create_directories(dir / "lead048.nc");  // a directory is not a lead file
    fs::create_symlink(dir / "lead012.nc", dir / "lead036.nc");  // nor is a link
    EXPECT_EQ(available_leads_in_dir(dir.path()), (std::vector<std::uint16_t>{6, 12, 18}));
    EXPECT_TRUE(available_leads_in_dir(dir / "missing").empty());
}

TEST(ArchiveLeads, DefaultLeadHour) {
    kelvane_test::TempDir root;
    touch(root / "aifs/20240229T18Z/lead000.nc");
    touch(root / "aifs/20240229T18Z/lead006.nc");
    touch(root / "aifs/20240301T00Z/lead018.nc");
    touch(root / "aifs/20240301T00Z/lead012.nc");
    touch(root / "aifs/20240228T00Z/lead001.nc");  // two days back: never a candidate
    touch(root / "aifs/20240301T06Z/readme.txt");  // a cycle without leads is passed over
    const MapEnvironment env{{"VORLANT_EARTH2_ARCHIVE", root.path().string()}};

    struct Case {
        std::string date;
        std::optional<std::uint8_t> hour;
        std::optional<std::uint16_t> expected;
    };
    const Case cases[] = {
        {"20240301", std::nullopt, 12},
        {"20240301", 18, 0},  // the day before at 18 UTC
        {"20240301", 6, std::nullopt},
        {"20240229", std::nullopt, 0},
        {"20240302", std::nullopt, 12},
        {"20240303", std::nullopt, std::nullopt},
        {"2024-03-01", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = default_forecast_hour_for_archive(ModelId::Aifs, c.date, c.hour, env);
        ASSERT_TRUE(got.has_value()) << c.date;
        EXPECT_EQ(*got, c.expected) << c.date << " " << (c.hour ? int(*c.hour) : -1);
    }

    // Flat member files at the root count for aifs only, any member; a later
    // cycle among them wins, with its smallest lead.
    touch(root / "aifs_long_20240301T060000Z_m03_lead00030.nc");
    touch(root / "run_20240301T060000Z_m1_lead24.nc");
    EXPECT_EQ(*default_forecast_hour_for_archive(ModelId::Aifs, "20240301", std::nullopt, env), 24);
    fs::create_directories(root / "gfs/20240301T00Z");
    touch(root / "gfs/20240301T00Z/lead003.nc");
    EXPECT_EQ(*default_forecast_hour_for_archive(ModelId::Gfs, "20240301", std::nullopt, env), 3);

    // 1 January goes back to 31 December of the year before.
    touch(root / "aifs/20231231T12Z/lead009.nc");
    EXPECT_EQ(*default_forecast_hour_for_archive(ModelId::Aifs, "20240101", std::nullopt, env), 9);
}

TEST(ArchiveLeads, RootMustBeSet) {
    const auto got = default_forecast_hour_for_archive(ModelId::Aifs, "20240301", std::nullopt, MapEnvironment{});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "earth2 archive error: VORLANT_EARTH2_ARCHIVE is not set");
    // Set but empty counts as set: the listing of a relative path finds nothing.
    const auto empty = default_forecast_hour_for_archive(ModelId::Aifs, "20240301", std::nullopt,
                                                         MapEnvironment{{"VORLANT_EARTH2_ARCHIVE", ""}});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, std::nullopt);
}

}  // namespace
