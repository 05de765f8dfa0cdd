#pragma once
// How the running software was built, recorded in every run manifest: the
// version-control state of the product's repository and of its sibling
// repositories, the digest of the workspace's dependency lock file, and the
// toolchain.
//
// Nothing here starts a process. The commit and the reference are read from
// the repositories' metadata files (HEAD, loose references, packed-refs; a
// worktree's shared references through its "commondir"); whether the working
// tree had changes, the compiler's version line, the build profile and the
// target are what the build recorded when it compiled this library. A
// repository's configuration is never read, so nothing it names is run.
// Capturing never fails: what cannot be found is left out.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorlant_base/json.hpp"

namespace vorlant_products::publication_provenance {

struct GitRepoProvenance {
    std::string name;
    std::filesystem::path path;
    std::optional<std::string> git_sha;  // the commit HEAD points at
    std::optional<std::string> git_ref;  // HEAD's symbolic reference, e.g. refs/heads/main
    std::optional<bool> dirty;           // the working tree had changes when this build was made
    friend bool operator==(const GitRepoProvenance&, const GitRepoProvenance&) = default;
};

struct ToolchainProvenance {
    std::string profile;        // the build profile, "release" for optimised builds
    std::string target_triple;  // "{architecture}-{operating system}", e.g. x86_64-linux
    std::optional<std::string> tolvic_version;  // the compiler's version line
    friend bool operator==(const ToolchainProvenance&, const ToolchainProvenance&) = default;
};

struct BuildProvenance {
    GitRepoProvenance vorlant;
    std::vector<GitRepoProvenance> siblings;  // in the order of the sibling table
    std::optional<std::string> marrel_lock_sha256;
    ToolchainProvenance toolchain;
    friend bool operator==(const BuildProvenance&, const BuildProvenance&) = default;
};

// What the build recorded about itself.
struct BuildRecord {
    std::filesystem::path source_root;  // the source tree this library was built from
    std::optional<bool> dirty;          // its working-tree state at build time
    std::optional<std::string> compiler_version;
    std::string profile;
    std::string target_triple;
};
[[nodiscard]] const BuildRecord& build_record() noexcept;

// The first of `dir` and its ancestors that holds "Marrel.lock", else `dir`.
[[nodiscard]] std::filesystem::path workspace_root_from_manifest_dir(const std::filesystem::path& dir);

// The repository at the workspace root (named "vorlant"), the siblings of
// the table below it that exist (vendor/corvane, vendor/kelvane-core,
// vendor/kelvane-field, vendor/kelvane-math, vendor/kelvane-radar,
// vendor/tarnwell, vendor/pellorin, vendor/talvex), the lock file's digest
// and the recorded toolchain.
[[nodiscard]] BuildProvenance capture_build_provenance(const std::filesystem::path& workspace_root);

// The state of the repository in `dir`; `dirty` only for the source tree
// the build recorded.
[[nodiscard]] GitRepoProvenance capture_git_repo_provenance(std::string name, const std::filesystem::path& dir);

// A fresh attempt id: 16 lower-case hex digits of the 64-bit FNV-1a hash of
// the process id, the wall-clock time in ns and a process-wide counter (each
// as 8 little-endian bytes), so that two calls never hash the same input.
[[nodiscard]] std::string new_attempt_id();

}  // namespace vorlant_products::publication_provenance

namespace vorlant_base::json {

template <>
struct Codec<vorlant_products::publication_provenance::GitRepoProvenance> {
    static void encode(Writer& w, const vorlant_products::publication_provenance::GitRepoProvenance& p);
};
template <>
struct Codec<vorlant_products::publication_provenance::ToolchainProvenance> {
    static void encode(Writer& w, const vorlant_products::publication_provenance::ToolchainProvenance& p);
};
template <>
struct Codec<vorlant_products::publication_provenance::BuildProvenance> {
    static void encode(Writer& w, const vorlant_products::publication_provenance::BuildProvenance& p);
};

}  // namespace vorlant_base::json
