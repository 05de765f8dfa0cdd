// Files left behind by replacement: what a failed, dropped or committed
// write leaves at the target, and the texts of the errors.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "vorlant_base/files.hpp"

namespace {

namespace fs = std::filesystem;
using vorlant_base::files::FileError;
using vorlant_base::files::replace_file_atomically;
using vorlant_base::files::ReplacingFile;

struct Scratch {
    fs::path path = fs::temp_directory_path() / ("vorlant_base_files_" + std::to_string(::getpid()) + "_" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Scratch() { fs::create_directories(path); }
    ~Scratch() { fs::remove_all(path); }
};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Files, ErrorTextsNameThePath) {
    const std::error_code denied = std::make_error_code(std::errc::permission_denied);
    EXPECT_EQ((FileError{FileError::Action::Read, "/a/b", denied}.message()), "failed to read /a/b: Permission denied");
    EXPECT_EQ((FileError{FileError::Action::Write, "/a/b", denied}.message()), "failed to write /a/b: Permission denied");
    EXPECT_EQ((FileError{FileError::Action::CreateDirectory, "/a", denied}.message()),
              "failed to create directory /a: Permission denied");
}

TEST(Files, ALinkAtTheTargetIsReplacedAndWhatItPointsToKept) {
    const Scratch dir;
    std::ofstream(dir.path / "outside") << "keep me";
    fs::create_directory(dir.path / "out");
    fs::create_symlink(dir.path / "outside", dir.path / "out" / "map.png");
    ASSERT_TRUE(replace_file_atomically(dir.path / "out" / "map.png", bytes("new")));
    EXPECT_EQ(fs::symlink_status(dir.path / "out" / "map.png").type(), fs::file_type::regular);
    EXPECT_EQ(read(dir.path / "out" / "map.png"), "new");
    EXPECT_EQ(read(dir.path / "outside"), "keep me");
}

TEST(Files, AFileDroppedUncommittedLeavesTheTargetAsItWas) {
    const Scratch dir;
    std::ofstream(dir.path / "a.gif") << "old";
    {
        auto file = ReplacingFile::create(dir.path / "a.gif");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write(bytes("half")));
    }
    EXPECT_EQ(read(dir.path / "a.gif"), "old");
    EXPECT_EQ(names(dir.path), std::vector<std::string>{"a.gif"});

    auto file = ReplacingFile::create(dir.path / "a.gif");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(bytes("ne")));
    ASSERT_TRUE(file->write(bytes("w")));
    ASSERT_TRUE(std::move(*file).commit());
    EXPECT_EQ(read(dir.path / "a.gif"), "new");
    EXPECT_EQ(names(dir.path), std::vector<std::string>{"a.gif"});
}

TEST(Files, WithoutCreatingTheParentAMissingDirectoryFailsNamingTheTarget) {
    const Scratch dir;
    const fs::path target = dir.path / "missing" / "x.png";
    const auto written = replace_file_atomically(target, bytes("x"), {"artifact", false});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), (FileError{FileError::Action::Write, target,
                                          std::make_error_code(std::errc::no_such_file_or_directory)}));
    EXPECT_FALSE(fs::exists(dir.path / "missing"));
}

}  // namespace
