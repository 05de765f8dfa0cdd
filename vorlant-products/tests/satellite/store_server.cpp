/*
 * Runs a Python object store as a child process over HTTPS, so that tests can reach buckets at
 * localhost names. The first store built makes one certificate that later stores in the same test
 * program share. Test and server then talk through two files in the store's own temporary
 * directory: script() replaces the script file and drops the log, and requests() parses what the
 * log holds since. A test therefore calls script() before the traffic it wants to inspect.
 */
#include "store_server.hpp"

#include <mutex>
#include <sstream>
#include <stdexcept>

#include "vorlant_base/json.hpp"

namespace satellite_test {

namespace fs = std::filesystem;

namespace {

struct BucketCert {
    fs::path pem;
    fs::path key;
};

// A server certificate for the bucket host names, signed by the test CA.
const BucketCert& bucket_cert() {
    // Static, so the certificate files outlive each StoreServer that was given their paths.
    static kelvane_test::TempDir dir;
    static BucketCert cert;
    static std::once_flag once;
    // If openssl fails, the exception leaves the flag unset and the next caller tries again.
    std::call_once(once, [] {
        const auto& ca = kelvane_test::test_ca();
        const fs::path ca_key = ca.ca_pem.parent_path() / "ca.key";
        const std::string d = dir.path().string();
        // A client that verifies host names accepts just the names listed here, so a new test
        // bucket needs its own DNS entry.
        kelvane_test::write_file(dir / "ext.cnf",
                                 "subjectAltName=DNS:localhost,DNS:noaa-goes16.localhost,DNS:noaa-goes17.localhost,"
                                 "DNS:noaa-goes18.localhost,DNS:noaa-goes19.localhost,DNS:noaa-goes20.localhost,"
                                 "IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        const int a = kelvane_test::run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt",
                                                 "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/srv.key", "-out",
                                                 d + "/srv.csr", "-subj", "/CN=localhost"});
        // The serial file goes into this directory, not beside the shared CA.
        const int b = kelvane_test::run_program({"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA",
                                                 ca.ca_pem.string(), "-CAkey", ca_key.string(), "-CAcreateserial",
                                                 "-CAserial", d + "/ca.srl", "-out", d + "/srv.pem", "-days", "2",
                                                 "-extfile", d + "/ext.cnf"});
        if (a != 0 || b != 0) throw std::runtime_error("openssl could not make the bucket certificate");
        cert.pem = dir / "srv.pem";
        cert.key = dir / "srv.key";
    });
    return cert;
}

}  // namespace

fs::path ca_bundle() { return kelvane_test::test_ca().ca_pem; }

StoreServer::StoreServer(fs::path root) : root_(std::move(root)) {
    const BucketCert& cert = bucket_cert();
    // Written before the child starts, since its path is on the command line.
    kelvane_test::write_file(state_ / "script.json", "{}");
    process_.emplace(std::vector<std::string>{"/usr/bin/python3", SATELLITE_STORE_SERVER, "--root", root_.string(),
                                              "--script", (state_ / "script.json").string(), "--log",
                                              (state_ / "requests.log").string(), "--tls", cert.pem.string(),
                                              cert.key.string(), "--lifetime", "600"});
    port_ = process_->port();
}

// Members go in reverse order of declaration: process_ before state_, the directory with its
// script and log.
StoreServer::~StoreServer() = default;

vorlant_products::satellite::StoreSettings StoreServer::settings() const {
    vorlant_products::satellite::StoreSettings s;
    s.endpoint_template = "https://{bucket}.localhost:" + std::to_string(port_);
    s.timeout_seconds = 20;
    s.max_listing_pages = 50;
    return s;
}

void StoreServer::script(std::string_view json) {
    static int generation = 0;
    std::string text(json);
    // A changing member makes every call a new script for the server.
    const auto brace = text.find('{');
    // An empty object takes no comma after the new member: "{}" becomes {"_gen": 1}, while {"a":
    // 1} becomes {"_gen": 2,"a": 1}.
    const bool empty = text.find_first_not_of(" \t\n", brace + 1) == text.find('}', brace);
    text.insert(brace + 1, "\"_gen\": " + std::to_string(++generation) + (empty ? "" : ","));
    kelvane_test::write_file(state_ / "script.tmp", text);
    // Renaming within one directory swaps the whole file, so a reader never meets a half-written
    // script.
    fs::rename(state_ / "script.tmp", state_ / "script.json");
    std::error_code ignored;
    fs::remove(state_ / "requests.log", ignored);
}

std::vector<StoreRequest> StoreServer::requests() const {
    std::vector<StoreRequest> out;
    std::istringstream lines(kelvane_test::read_file(state_ / "requests.log"));
    for (std::string line; std::getline(lines, line);) {
        auto v = vorlant_base::json::parse(line);
        // Lines that don't parse are skipped; a member that is absent leaves its field empty.
        if (!v) continue;
        StoreRequest r;
        if (auto p = v->find("p")) r.path = p->text();
        if (auto h = v->find("host")) r.host = h->text();
        if (auto a = v->find("act")) r.action = a->text();
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace satellite_test
