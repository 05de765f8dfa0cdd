// Build provenance read from version-control files laid out by hand (the
// git-made repositories are in test_plans_tools.py), the workspace root,
// siblings and lock file, and what the build recorded.

#include <gtest/gtest.h>

#include "plans_test_support.hpp"
#include "support/loopback.hpp"
#include "vorlant_products/plans/atomic_output.hpp"
#include "vorlant_products/plans/provenance.hpp"

namespace {

using namespace plans_test;
using namespace vorlant_products::publication_provenance;
using kelvane_test::TempDir;
using kelvane_test::write_file;

// Both ids are well-formed 40-digit hex texts and differ from the first digit, so a wrong lookup
// shows as the other id and not as a near match.
constexpr const char* kSha = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kOther = "89abcdef0123456789abcdef0123456789abcdef";

// Makes the parent directories first, so a layout can name a deep file such as
// .git/refs/heads/main in one call.
void make_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    write_file(p, text);
}

TEST(Provenance, CommitAndReferenceFromTheMetadataFiles) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& repo)> lay_out;
        // An empty optional here is an expectation too: the capture must report the value as
        // absent, not as an empty text.
        std::optional<std::string> sha;
        std::optional<std::string> ref;
    };
    const Case cases[] = {
        {"loose reference",
         [](const fs::path& r) {
             make_file(r / ".git" / "HEAD", "ref: refs/heads/main\n");
             make_file(r / ".git" / "refs" / "heads" / "main", std::string(kSha) + "\n");
         },
         kSha, "refs/heads/main"},
        {"packed reference, comments and peeled lines skipped, CRLF",
         [](const fs::path& r) {
             // HEAD has no line end here, while the loose case has one; both must give the same
             // reference name.
             make_file(r / ".git" / "HEAD", "ref: refs/heads/main");
             // kOther stands on another branch's line and on the peeled line that starts with ^,
             // both ahead of the wanted line. Taking the first id, or the id next to a skipped
             // line, would therefore give kOther instead of kSha.
             make_file(r / ".git" / "packed-refs",
                       std::string("# pack-refs with: peeled fully-peeled sorted \r\n") + kOther +
                           " refs/heads/other\r\n^" + kOther + "\r\n\r\n" + kSha + " refs/heads/main\r\n");
         },
         kSha, "refs/heads/main"},
        {"reference in neither place",
         [](const fs::path& r) { make_file(r / ".git" / "HEAD", "ref: refs/heads/gone\n"); }, std::nullopt,
         "refs/heads/gone"},
        {"detached HEAD", [](const fs::path& r) { make_file(r / ".git" / "HEAD", std::string(kSha) + "\n"); }, kSha,
         std::nullopt},
        {"empty HEAD", [](const fs::path& r) { make_file(r / ".git" / "HEAD", "\n"); }, std::nullopt, std::nullopt},
        {"worktree: .git file with a relative gitdir, references in the common directory",
         [](const fs::path& r) {
             // Two relative paths are followed in turn. "../meta/wt" counts from the repo
             // directory and leads to the worktree's own HEAD; "../main" in commondir counts from
             // meta/wt and leads to meta/main, the one place where refs/heads/feature exists.
             make_file(r / ".git", "gitdir: ../meta/wt\n");
             make_file(r / ".." / "meta" / "wt" / "HEAD", "ref: refs/heads/feature\n");
             make_file(r / ".." / "meta" / "wt" / "commondir", "../main\n");
             make_file(r / ".." / "meta" / "main" / "refs" / "heads" / "feature", std::string(kSha) + "\n");
         },
         kSha, "refs/heads/feature"},
        {"a .git file that does not start with gitdir:",
         [](const fs::path& r) { make_file(r / ".git", "something else\n"); }, std::nullopt, std::nullopt},
        {"no .git at all", [](const fs::path& r) { fs::create_directories(r); }, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path repo = dir / "repo";
        fs::create_directories(repo);
        c.lay_out(repo);
        const GitRepoProvenance p = capture_git_repo_provenance("x", repo);
        EXPECT_EQ(p.name, "x");
        EXPECT_EQ(p.path, repo);
        EXPECT_EQ(p.git_sha, c.sha);
        EXPECT_EQ(p.git_ref, c.ref);
        EXPECT_FALSE(p.dirty);  // not the tree this build came from
    }
}

TEST(Provenance, WorkspaceSiblingsLockFileAndToolchain) {
    TempDir dir;
    const fs::path root = dir / "ws";
    // The content is the standard SHA-256 test message, so the digest expected below is the
    // published one for "abc". A line end added here would change it.
    make_file(root / "Marrel.lock", "abc");
    // A bare id in HEAD gives the commit without any reference files, which keeps the layout
    // short.
    make_file(root / ".git" / "HEAD", std::string(kSha) + "\n");
    make_file(root / "vendor" / "tarnwell" / ".git" / "HEAD", std::string(kOther) + "\n");
    // A sibling directory without .git: it must still be listed, but with no commit.
    fs::create_directories(root / "vendor" / "corvane");
    fs::create_directories(root / "a" / "b");

    // The search starts two levels below ws and climbs past a and b, which hold nothing. From the
    // lonely directory it finds no root on the way up and falls back to the directory it was
    // given.
    EXPECT_EQ(workspace_root_from_manifest_dir(root / "a" / "b"), root);
    const fs::path lonely = dir / "lonely" / "x";
    fs::create_directories(lonely);
    EXPECT_EQ(workspace_root_from_manifest_dir(lonely), lonely);

    const BuildProvenance p = capture_build_provenance(root);
    EXPECT_EQ(p.vorlant.name, "vorlant");
    EXPECT_EQ(p.vorlant.git_sha, kSha);
    ASSERT_EQ(p.siblings.size(), 2u);  // table order: corvane before tarnwell; missing ones left out
    EXPECT_EQ(p.siblings[0].name, "corvane");
    EXPECT_FALSE(p.siblings[0].git_sha);
    EXPECT_EQ(p.siblings[1].name, "tarnwell");
    EXPECT_EQ(p.siblings[1].git_sha, kOther);
    EXPECT_EQ(p.marrel_lock_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(p.toolchain.profile, build_record().profile);
    EXPECT_EQ(p.toolchain.target_triple, build_record().target_triple);
    EXPECT_EQ(p.toolchain.tolvic_version, build_record().compiler_version);

    // Nothing surrounds this directory, so both parts come back empty. The JSON must then leave
    // their keys out altogether, instead of writing an empty list or null.
    const BuildProvenance bare = capture_build_provenance(lonely);
    EXPECT_TRUE(bare.siblings.empty());
    EXPECT_FALSE(bare.marrel_lock_sha256);
    vorlant_base::json::Writer w(vorlant_base::json::Style::Compact);
    w.write(bare);
    EXPECT_EQ(w.text().find("siblings"), std::string::npos);
    EXPECT_EQ(w.text().find("marrel_lock_sha256"), std::string::npos);
}

TEST(Provenance, TheBuildRecordedItsOwnTree) {
    const BuildRecord& r = build_record();
    // The recorded source root is looked up on disk, so this test has to run where the source tree
    // of the build is still present.
    EXPECT_TRUE(fs::exists(r.source_root / "CMakeLists.txt")) << r.source_root;
    EXPECT_FALSE(r.profile.empty());
    EXPECT_NE(r.target_triple.find('-'), std::string::npos);
    ASSERT_TRUE(r.compiler_version);
    // Compilers tend to print several lines for their version; the record must hold a single line.
    EXPECT_EQ(r.compiler_version->find('\n'), std::string::npos);
    // The working-tree state is reported for that tree only, as recorded.
    EXPECT_EQ(capture_git_repo_provenance("vorlant", r.source_root).dirty, r.dirty);
}

}  // namespace
