// Files left behind by replacement: what a failed, dropped or committed
// write leaves at the target, the names and permissions of what it writes,
// the temporaries a killed process left, and the texts of the errors.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
using vorlant_base::files::sweep_abandoned_temporaries;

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

// A target that is there and is not a regular file (nor a link) is refused
// before anything is written, naming what it is, and stays as it was: the
// rename used to put the new file in place of a FIFO or a socket (and, as
// root, of a device node).
TEST(Files, ATargetThatIsNotARegularFileIsRefusedAndKept) {
    const Scratch dir;
    struct Case {
        std::string name;
        fs::file_type type;  // what is made at the target
        std::string why;     // the end of the refusal's text
    };
    const Case cases[] = {
        {"pipe.png", fs::file_type::fifo, "it is a FIFO, not a regular file"},
        {"socket.png", fs::file_type::socket, "it is a socket, not a regular file"},
        {"dir.png", fs::file_type::directory, std::make_error_code(std::errc::is_a_directory).message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir.path / c.name;
        if (c.type == fs::file_type::fifo) {
            ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
        }
        if (c.type == fs::file_type::directory) {
            fs::create_directory(target);
            std::ofstream(target / "keep") << "x";
        }
        if (c.type == fs::file_type::socket) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(fd, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(target.native().size(), sizeof(address.sun_path));
            std::copy(target.native().begin(), target.native().end(), address.sun_path);
            ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
            ::close(fd);
        }
        const auto before = names(dir.path);
        const auto created = ReplacingFile::create(target);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().message(), "failed to write " + target.string() + ": " + c.why);
        EXPECT_EQ(fs::symlink_status(target).type(), c.type);
        EXPECT_EQ(names(dir.path), before);  // no temporary left beside it
        const auto written = replace_file_atomically(target, bytes("new"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), created.error());
        EXPECT_EQ(fs::symlink_status(target).type(), c.type);
    }
    EXPECT_EQ(read(dir.path / "dir.png" / "keep"), "x");

    // A link to a FIFO is itself replaced, as any link is: the FIFO stays.
    ASSERT_EQ(::mkfifo((dir.path / "elsewhere").c_str(), 0600), 0);
    fs::create_symlink(dir.path / "elsewhere", dir.path / "linked.png");
    ASSERT_TRUE(replace_file_atomically(dir.path / "linked.png", bytes("new")));
    EXPECT_EQ(read(dir.path / "linked.png"), "new");
    EXPECT_EQ(fs::symlink_status(dir.path / "elsewhere").type(), fs::file_type::fifo);

    // A FIFO made at the target while the file is written is still kept.
    auto late = ReplacingFile::create(dir.path / "late.png");
    ASSERT_TRUE(late);
    ASSERT_TRUE(late->write(bytes("new")));
    ASSERT_EQ(::mkfifo((dir.path / "late.png").c_str(), 0600), 0);
    const auto committed = std::move(*late).commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(),
              "failed to write " + (dir.path / "late.png").string() + ": it is a FIFO, not a regular file");
    EXPECT_EQ(fs::symlink_status(dir.path / "late.png").type(), fs::file_type::fifo);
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

// Target names of every length a directory takes, in one- and two-byte
// characters: each is written whole and leaves no temporary. Before, a
// name above about 216 bytes could not be written (its temporary sibling,
// 40 bytes longer, was too long) and the error blamed the target.
TEST(Files, LongNamesAreWrittenAndTooLongOnesNamed) {
    const Scratch dir;
    struct Case {
        std::string name;
        bool fits;
    };
    const auto of = [](std::size_t n, std::string_view unit = "a") {
        std::string s;
        while (s.size() + unit.size() <= n) s += unit;
        return s;
    };
    const Case cases[] = {
        {of(10) + ".png", true},
        {of(212) + ".png", true},
        {of(220) + ".png", true},
        {of(251) + ".png", true},            // 255 bytes, the most an entry holds
        {of(250, "\xc3\xa9") + ".png", true},  // 254 bytes of two-byte characters
        {of(252) + ".png", false},           // 256 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        const fs::path target = dir.path / c.name;
        const auto written = replace_file_atomically(target, bytes(c.name));
        if (!c.fits) {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(),
                      (FileError{FileError::Action::Write, target, std::make_error_code(std::errc::filename_too_long)}));
            continue;
        }
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(read(target), c.name);
    }
    // Two long names that share their first 240 bytes are written side by
    // side, each whole.
    const fs::path a = dir.path / (of(240) + "-first.png"), b = dir.path / (of(240) + "-other.png");
    auto fa = ReplacingFile::create(a);
    auto fb = ReplacingFile::create(b);
    ASSERT_TRUE(fa && fb);
    ASSERT_TRUE(fa->write(bytes("first")) && fb->write(bytes("other")));
    ASSERT_TRUE(std::move(*fb).commit() && std::move(*fa).commit());
    EXPECT_EQ(read(a), "first");
    EXPECT_EQ(read(b), "other");
    for (const auto& name : names(dir.path)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

// A file replaced keeps its permissions; a new one, or one in place of a
// link, gets rw-r--r-- less the umask. Before, a private 0600 file became
// 0644.
TEST(Files, AReplacedFileKeepsItsPermissions) {
    const Scratch dir;
    const mode_t mask = ::umask(022);
    struct Case {
        const char* name;
        int before;  // -1: no file, -2: a link
        mode_t after;
    };
    const Case cases[] = {
        {"private.json", 0600, 0600}, {"shared.png", 0664, 0664}, {"script.sh", 0750, 0750},
        {"read_only.png", 0444, 0444}, {"new.png", -1, 0644},        {"link.png", -2, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir.path / c.name;
        if (c.before == -2) {
            std::ofstream(dir.path / "elsewhere") << "x";
            ::chmod((dir.path / "elsewhere").c_str(), 0600);
            fs::create_symlink(dir.path / "elsewhere", target);
        } else if (c.before >= 0) {
            std::ofstream(target) << "old";
            ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(c.before)), 0);
        }
        ASSERT_TRUE(replace_file_atomically(target, bytes("new")));
        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_EQ(read(target), "new");
    }
    ::umask(mask);
}

// The id of a process that has ended (and been collected).
pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// The temporaries a killed process left are removed the first time a file
// is written into their directory, and only they: a live process's, this
// process's own, one written since this run began, and anything not named
// as a temporary stay. Before, nothing ever removed them.
TEST(Files, TemporariesOfAProcessThatIsGoneAreSwept) {
    const Scratch dir;
    const pid_t gone = ended_process();
    const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    struct Case {
        std::string name;
        bool old;
        bool swept;
        const char* kind = "file";  // "file", "dir", "link"
    };
    const std::string g = std::to_string(gone);
    const std::vector<Case> cases = {
        {".vorlant_gfs_conus_2m_temperature.png.tmp-" + g + "-1700000000000000000-3", true, true},
        {".surface.bin.tmp-" + g + "-1700000000000000000-0", true, true},
        {".manifest.json.tmp-" + g + "-1700000000000", true, true},  // the older form, milliseconds, no count
        {".surface.bin.tmp-" + g + "-1700000000000000000-1", false, false},  // written since this run began
        {".a.png.tmp-" + std::to_string(::getppid()) + "-1700000000000000000-0", true, false},  // alive
        {".a.png.tmp-" + std::to_string(::getpid()) + "-1700000000000000000-0", true, false},   // this process
        {".a.png.tmp-" + g + "-x-0", true, false},
        {".a.png.tmp-" + g, true, false},
        {"a.png.tmp-" + g + "-1700000000000000000-0", true, false},  // not hidden
        {".d.png.tmp-" + g + "-1700000000000000000-0", true, false, "dir"},
        {".l.png.tmp-" + g + "-1700000000000000000-0", true, false, "link"},
    };
    for (const Case& c : cases) {
        const fs::path p = dir.path / c.name;
        if (std::string_view(c.kind) == "dir") {
            fs::create_directory(p);
        } else if (std::string_view(c.kind) == "link") {
            std::ofstream(dir.path / "target") << "x";
            fs::create_symlink(dir.path / "target", p);
            continue;
        } else {
            std::ofstream(p) << "half";
        }
        if (c.old) fs::last_write_time(p, hour_ago);
    }
    // The first file this process writes into the directory sweeps it.
    ASSERT_TRUE(replace_file_atomically(dir.path / "map.png", bytes("png")));
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(fs::symlink_status(dir.path / c.name)), !c.swept) << c.name;
    }
    // Asked again directly, with nothing left to remove.
    const auto now_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    EXPECT_EQ(sweep_abandoned_temporaries(dir.path, now_ns - 600'000'000'000ULL), 0u);
    // With a later bound the one written since this run began goes too.
    EXPECT_EQ(sweep_abandoned_temporaries(dir.path, now_ns + 1'000'000'000ULL), 1u);
    EXPECT_EQ(sweep_abandoned_temporaries(dir.path / "missing", now_ns), 0u);
}

}  // namespace
