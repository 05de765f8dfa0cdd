// A command-line face of loading and publication for the Python tests
// (test_plans_tools.py), which compare it with sha256sum and git and kill it
// in the middle of rewrites.
//
//   plans_tool sha256 FILE         sha256_hex of the file, then its artifact identity
//   plans_tool repo DIR            the provenance of the repository in DIR, as JSON
//   plans_tool publish DIR         finalises and publishes a manifest (capturing provenance)
//   plans_tool rewrite PATH        rewrites PATH for ever, alternating two contents
//   plans_tool height-agl NX NY NZ MISSING OROGRAPHY GH OUT
//                                  heights above ground of the volume in GH (f64,
//                                  little-endian) over OROGRAPHY; MISSING 1 flags
//                                  the orography missing; writes OUT

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>
#include <string>
#include <string_view>

#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_products/plans/atomic_output.hpp"
#include "vorlant_products/plans/heavy_volume.hpp"
#include "vorlant_products/plans/manifest.hpp"
#include "vorlant_products/plans/provenance.hpp"
#include "vorlant_products/plans/records.hpp"

namespace {

using namespace vorlant_products;

int fail(const std::string& text) {
    std::fprintf(stderr, "plans_tool: %s\n", text.c_str());
    return 1;
}

int sha256(const char* path) {
    const auto bytes = vorlant_io::cache::read_whole_file(path);
    if (!bytes) return fail(bytes.error().message());
    const auto identity = publication::artifact_identity_from_path(path);
    if (!identity) return fail(identity.error().message());
    std::printf("%s %llu %s\n", publication::sha256_hex(*bytes).c_str(),
                static_cast<unsigned long long>(identity->bytes_len), identity->sha256.c_str());
    return 0;
}

std::vector<double> read_doubles(const char* path) {
    const auto bytes = vorlant_io::cache::read_whole_file(path);
    std::vector<double> out(bytes ? bytes->size() / 8 : 0);
    if (!out.empty()) std::memcpy(out.data(), bytes->data(), out.size() * 8);
    return out;
}

int height_agl(char** argv) {
    gridded::SurfaceFields s;
    gridded::PressureFields p;
    const std::size_t nx = std::stoul(argv[2]), ny = std::stoul(argv[3]), nz = std::stoul(argv[4]);
    s.orography_missing = std::string_view(argv[5]) == "1";
    s.orography_m = read_doubles(argv[6]);
    p.gh_m_3d = read_doubles(argv[7]);
    const auto h = gridded::compute_height_agl_3d(s, p, nx, ny, nz);
    if (!h) return fail(h.error().message());
    std::FILE* out = std::fopen(argv[8], "wb");
    if (!out) return fail("cannot write the output");
    std::fwrite(h->data(), 8, h->size(), out);
    std::fclose(out);
    return 0;
}

int repo(const char* dir) {
    vorlant_base::json::Writer w(vorlant_base::json::Style::Compact);
    w.write(publication_provenance::capture_git_repo_provenance("repo", dir));
    std::printf("%s\n", w.text().c_str());
    return 0;
}

int publish(const char* dir) {
    publication::RunPublicationManifest m;
    m.attempt_id = publication_provenance::new_attempt_id();
    const auto paths = publication::finalize_and_publish_run_manifest(m, dir, "tool");
    if (!paths) return fail(paths.error().message());
    std::printf("%s\n", paths->first.c_str());
    return 0;
}

// Two contents of different lengths, each a header line naming itself and
// its length, so that the test can tell a whole file from a mixture. The
// first rewrite puts the other content in place; a line on standard output
// says it is done, so that the test times its kill from there.
[[noreturn]] void rewrite(const char* path) {
    std::string a = "A 300000\n", b = "B 100000\n";
    a.resize(300'000, 'a');
    b.resize(100'000, 'b');
    char head = 0;
    if (std::FILE* f = std::fopen(path, "rb")) {
        head = static_cast<char>(std::fgetc(f));
        std::fclose(f);
    }
    const unsigned first = head == 'A' ? 1 : 0;
    for (unsigned round = first;; ++round) {
        const std::string& content = round % 2 ? b : a;
        (void)publication::atomic_write_bytes(
            path, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
        if (round == first) {
            std::printf("rewriting\n");
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 9 && std::string_view(argv[1]) == "height-agl") return height_agl(argv);
    if (argc != 3) return fail("usage: plans_tool sha256|repo|publish|rewrite ARG");
    const std::string_view command = argv[1];
    if (command == "sha256") return sha256(argv[2]);
    if (command == "repo") return repo(argv[2]);
    if (command == "publish") return publish(argv[2]);
    if (command == "rewrite") rewrite(argv[2]);
    return fail("unknown command");
}
