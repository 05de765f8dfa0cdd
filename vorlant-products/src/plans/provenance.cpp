/*
 * Gathers where a build came from (commit and reference of the root checkout and its siblings,
 * lock file digest, toolchain) and writes it as JSON. capture_build_provenance drives it, calling
 * capture_git_repo_provenance for the root and for each sibling directory that exists; that reads
 * git's own files directly and runs no git command. A piece that cannot be read becomes an empty
 * optional instead of an error, and the encoders leave its key out. new_attempt_id stands apart
 * and keeps a process-wide counter.
 */
#include "vorlant_products/plans/provenance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "vorlant_base/fnv.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"

namespace vorlant_products::publication_provenance {

namespace fs = std::filesystem;

namespace {

struct Sibling {
    std::string_view name;
    std::string_view dir;
};
constexpr Sibling kSiblings[] = {{"corvane", "vendor/corvane"},           {"kelvane-core", "vendor/kelvane-core"},
                                 {"kelvane-field", "vendor/kelvane-field"}, {"kelvane-math", "vendor/kelvane-math"},
                                 {"kelvane-radar", "vendor/kelvane-radar"}, {"tarnwell", "vendor/tarnwell"},
                                 {"pellorin", "vendor/pellorin"},           {"talvex", "vendor/talvex"}};

std::atomic<std::uint64_t> g_attempt_counter{0};

// The content of a regular file (nothing else is opened for reading: a FIFO
// in a repository's metadata must not block the capture).
std::optional<std::string> read_text(const fs::path& path) {
    // O_NONBLOCK makes opening a FIFO with no writer return at once, and the fstat below then
    // turns away what is not a regular file. Testing the descriptor instead of the path means that
    // the thing tested is the thing read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string text;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A signal that interrupts the read is no failure, so the read is tried again. Any
            // other error drops the part already read: a caller gets the whole content or nothing.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ::close(fd);
                return std::nullopt;
            }
            if (n == 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        out = std::move(text);
    }
    ::close(fd);
    return out;
}

// ASCII white space only (git's own trimming of these files).
std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Finds the directory that holds HEAD. In a plain checkout that is .git itself; in a linked
// worktree .git is a text file, and "gitdir: ../main/.git/worktrees/a" yields that path joined to
// dir, because a relative target counts from the directory that holds the file.
std::optional<fs::path> metadata_dir(const fs::path& dir) {
    const fs::path g = dir / ".git";
    std::error_code ec;
    const auto status = fs::status(g, ec);
    if (ec || !fs::exists(status)) return std::nullopt;
    if (fs::is_regular_file(status)) {
        const auto text = read_text(g);
        if (!text) return std::nullopt;
        const std::string_view t = trim(*text);
        if (!t.starts_with("gitdir:")) return std::nullopt;
        const fs::path target(std::string(trim(t.substr(7))));
        return target.is_absolute() ? target : dir / target;
    }
    return g;
}

// A linked worktree keeps HEAD in its own metadata directory and shares the
// references of the main repository, which its "commondir" file names.
std::optional<fs::path> common_dir(const fs::path& meta) {
    const auto text = read_text(meta / "commondir");
    if (!text) return std::nullopt;
    const fs::path target(std::string(trim(*text)));
    if (target.empty()) return std::nullopt;
    return target.is_absolute() ? target : meta / target;
}

// A useful line is an id, a space and a reference name. Lines with # hold the header and lines
// with ^ the peeled id of the tag above them, so neither may match. The whole name must be equal:
// asking for refs/heads/a does not find refs/heads/ab.
std::optional<std::string> packed_ref(const fs::path& file, std::string_view ref) {
    const auto text = read_text(file);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with('#') || line.starts_with('^') || trim(line).empty()) continue;
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        if (trim(line.substr(space + 1)) == ref) return std::string(trim(line.substr(0, space)));
    }
    return std::nullopt;
}

// Loose files are tried in both directories before any packed-refs file, since git writes updates
// loose and may leave an older id in the packed file. The worktree's own directory comes first,
// then the common one.
std::optional<std::string> resolve_ref(const fs::path& meta, std::string_view ref) {
    std::vector<fs::path> dirs{meta};
    if (auto common = common_dir(meta)) dirs.push_back(*common);
    for (const fs::path& d : dirs) {
        if (auto loose = read_text(d / std::string(ref))) return std::string(trim(*loose));
    }
    for (const fs::path& d : dirs) {
        if (auto packed = packed_ref(d / "packed-refs", ref)) return packed;
    }
    return std::nullopt;
}

bool same_directory(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return !a.empty() && !b.empty() && fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

// Climbs from dir until a directory holds Marrel.lock: from /w/vendor/x it tries /w/vendor/x,
// /w/vendor, /w and /. An absolute root is its own parent and a relative path ends up empty, which
// stops the loop; without a match dir comes back unchanged.
fs::path workspace_root_from_manifest_dir(const fs::path& dir) {
    std::error_code ec;
    for (fs::path p = dir;; p = p.parent_path()) {
        if (fs::exists(p / "Marrel.lock", ec)) return p;
        if (p.empty() || p == p.parent_path()) break;
    }
    return dir;
}

GitRepoProvenance capture_git_repo_provenance(std::string name, const fs::path& dir) {
    GitRepoProvenance out{std::move(name), dir, std::nullopt, std::nullopt, std::nullopt};
    if (const auto meta = metadata_dir(dir)) {
        if (const auto head = read_text(*meta / "HEAD")) {
            const std::string_view h = trim(*head);
            // A HEAD of "ref: refs/heads/main" sets git_ref to refs/heads/main and looks up its
            // commit, which stays unset on a branch with no commit yet. Otherwise HEAD is detached
            // and its text is the commit itself.
            if (h.size() > 4 && h.starts_with("ref: ")) {
                out.git_ref = std::string(trim(h.substr(5)));
                out.git_sha = resolve_ref(*meta, *out.git_ref);
            } else if (!h.empty()) {
                out.git_sha = std::string(h);
            }
        }
    }
    // The working-tree state is known for the tree this build came from,
    // recorded when it was built.
    if (same_directory(dir, build_record().source_root)) out.dirty = build_record().dirty;
    return out;
}

BuildProvenance capture_build_provenance(const fs::path& root) {
    BuildProvenance out;
    out.vorlant = capture_git_repo_provenance("vorlant", root);
    for (const Sibling& s : kSiblings) {
        const fs::path dir = root / std::string(s.dir);
        std::error_code ec;
        if (fs::exists(dir, ec)) out.siblings.push_back(capture_git_repo_provenance(std::string(s.name), dir));
    }
    if (const auto lock = read_text(root / "Marrel.lock")) {
        out.marrel_lock_sha256 = vorlant_io::cache::sha256_hex(
            {reinterpret_cast<const std::uint8_t*>(lock->data()), lock->size()});
    }
    const BuildRecord& record = build_record();
    out.toolchain = ToolchainProvenance{record.profile, record.target_triple, record.compiler_version};
    return out;
}

std::string new_attempt_id() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    vorlant_base::Fnv1a64 h;
    // Two calls within one clock tick still feed in different counter values, and two processes
    // with equal counters differ in process id. Relaxed order is enough because only the increment
    // must be atomic; no other data is published through it. The hash is padded to 16 digits: 0x2a
    // gives 000000000000002a.
    h.add_le(static_cast<std::uint64_t>(::getpid()), 8);
    h.add_le(ns < 0 ? 0 : static_cast<std::uint64_t>(ns), 8);
    h.add_le(g_attempt_counter.fetch_add(1, std::memory_order_relaxed), 8);
    return fmt::format("{:016x}", h.value());
}

}  // namespace vorlant_products::publication_provenance

namespace vorlant_base::json {

using namespace vorlant_products::publication_provenance;

void Codec<GitRepoProvenance>::encode(Writer& w, const GitRepoProvenance& p) {
    w.begin_object();
    w.key("name").string(p.name);
    w.key("path").string(p.path.native());
    // An unset value leaves out its key instead of writing null, so a reader can tell an unknown
    // dirty state from false.
    if (p.git_sha) w.key("git_sha").string(*p.git_sha);
    if (p.git_ref) w.key("git_ref").string(*p.git_ref);
    if (p.dirty) w.key("dirty").boolean(*p.dirty);
    w.end_object();
}

void Codec<ToolchainProvenance>::encode(Writer& w, const ToolchainProvenance& t) {
    w.begin_object();
    w.key("profile").string(t.profile);
    w.key("target_triple").string(t.target_triple);
    if (t.tolvic_version) w.key("tolvic_version").string(*t.tolvic_version);
    w.end_object();
}

void Codec<BuildProvenance>::encode(Writer& w, const BuildProvenance& b) {
    w.begin_object();
    w.key("vorlant").write(b.vorlant);
    if (!b.siblings.empty()) {
        w.key("siblings").begin_array();
        for (const GitRepoProvenance& s : b.siblings) w.write(s);
        w.end_array();
    }
    if (b.marrel_lock_sha256) w.key("marrel_lock_sha256").string(*b.marrel_lock_sha256);
    w.key("toolchain").write(b.toolchain);
    w.end_object();
}

}  // namespace vorlant_base::json
