// Atomic file output: directories made on the way, replacement in one
// rename, nothing half written or left behind, no group- or world-writable
// files; SHA-256 of known messages.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "plans_test_support.hpp"
#include "support/loopback.hpp"
#include "vorlant_products/plans/atomic_output.hpp"
#include "vorlant_products/plans/manifest.hpp"

namespace {

using namespace plans_test;
using namespace vorlant_products::publication;
using kelvane_test::TempDir;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool has_temporary(const fs::path& dir) {
    for (const std::string& name : names_in(dir)) {
        if (name.starts_with('.') && name.find(".tmp-") != std::string::npos) return true;
    }
    return false;
}

TEST(AtomicOutput, WritesReplacesAndLeavesNothingBehind) {
    TempDir dir;
    const fs::path target = dir / "a" / "b" / "c" / "x.json";
    ASSERT_TRUE(atomic_write_bytes(target, bytes_of("first")));
    EXPECT_EQ(kelvane_test::read_file(target), "first");
    ASSERT_TRUE(atomic_write_bytes(target, bytes_of("second, longer")));
    EXPECT_EQ(kelvane_test::read_file(target), "second, longer");
    ASSERT_TRUE(atomic_write_bytes(target, {}));
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"x.json"});
}

TEST(AtomicOutput, AFailedRenameKeepsTheOldTarget) {
    // Before: the target was removed first, so a rename that then failed
    // left neither the old file nor the new one. A non-empty directory in
    // the target's place makes the rename fail.
    TempDir dir;
    const fs::path target = dir / "out.json";
    fs::create_directory(target);
    kelvane_test::write_file(target / "kept", "old");
    const auto written = atomic_write_bytes(target, bytes_of("new"));
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().message().empty());
    EXPECT_EQ(kelvane_test::read_file(target / "kept"), "old");
    EXPECT_FALSE(has_temporary(dir.path()));

    // A parent that cannot be made (a file in the way) writes nothing.
    kelvane_test::write_file(dir / "file", "x");
    EXPECT_EQ(atomic_write_bytes(dir / "file" / "y.json", bytes_of("z")).error().message(),
              "failed to create directory " + (dir / "file").string() + ": Not a directory");
}

TEST(AtomicOutput, WritersOfOneTargetNeverShareATemporaryFile) {
    // Before: temporary names were unique per process and millisecond, and
    // opened truncating, so two writers of one target in the same
    // millisecond wrote into one file and could rename a mixture into place.
    TempDir dir;
    const fs::path target = dir / "shared.bin";
    constexpr int kWriters = 8, kRounds = 25;
    std::vector<std::string> contents;
    for (int i = 0; i < kWriters; ++i) contents.push_back(std::string(200'000 + 1000 * i, static_cast<char>('a' + i)));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) failures += !atomic_write_bytes(target, bytes_of(contents[i])).has_value();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    const std::string final_content = kelvane_test::read_file(target);
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
    EXPECT_FALSE(has_temporary(dir.path()));
}

TEST(AtomicOutput, NothingCreatedIsWritableByGroupOrOthersWhateverTheUmask) {
    TempDir dir;
    const mode_t old = ::umask(0);
    const auto written = atomic_write_bytes(dir / "n" / "m" / "f.json", bytes_of("{}"));
    ::umask(old);
    ASSERT_TRUE(written);
    for (const fs::path& p : {dir / "n", dir / "n" / "m", dir / "n" / "m" / "f.json"}) {
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 022, 0u) << p;
    }
}

TEST(AtomicOutput, Sha256OfKnownMessages) {
    // FIPS 180-4 examples (NIST CSRC).
    EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(AtomicOutput, JsonWithAPathThatIsNotUtf8WritesNothing) {
    TempDir dir;
    RunPublicationManifest m;
    m.output_root = fs::path(std::string("out\xff", 4));
    const fs::path target = dir / "sub" / "m.json";
    const auto written = atomic_write_json(target, m);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(fs::exists(dir / "sub"));
}

}  // namespace
