#include "store_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "vorlant_base/json.hpp"

extern char** environ;

namespace satellite_test {

namespace fs = std::filesystem;

namespace {

struct BucketCert {
    fs::path pem;
    fs::path key;
};

// A server certificate for the bucket host names, signed by the test CA.
const BucketCert& bucket_cert() {
    static kelvane_test::TempDir dir;
    static BucketCert cert;
    static std::once_flag once;
    std::call_once(once, [] {
        const auto& ca = kelvane_test::test_ca();
        const fs::path ca_key = ca.ca_pem.parent_path() / "ca.key";
        const std::string d = dir.path().string();
        kelvane_test::write_file(dir / "ext.cnf",
                                 "subjectAltName=DNS:localhost,DNS:noaa-goes16.localhost,DNS:noaa-goes17.localhost,"
                                 "DNS:noaa-goes18.localhost,DNS:noaa-goes19.localhost,DNS:noaa-goes20.localhost,"
                                 "IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        const int a = kelvane_test::run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt",
                                                 "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/srv.key", "-out",
                                                 d + "/srv.csr", "-subj", "/CN=localhost"});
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
    ::setenv("no_proxy", "127.0.0.1,localhost,.localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost,.localhost", 1);
    const BucketCert& cert = bucket_cert();
    kelvane_test::write_file(state_ / "script.json", "{}");
    std::vector<std::string> argv = {"/usr/bin/python3", SATELLITE_STORE_SERVER, "--root", root_.string(),
                                     "--script", (state_ / "script.json").string(), "--log",
                                     (state_ / "requests.log").string(), "--tls", cert.pem.string(),
                                     cert.key.string(), "--lifetime", "600"};
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    if (rc != 0) throw std::runtime_error("cannot start the store server");
    std::string line;
    char c = 0;
    while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out_pipe[0]);
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    if (port_ == 0) throw std::runtime_error("the store server did not report a port");
}

StoreServer::~StoreServer() {
    ::close(stdin_fd_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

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
    const bool empty = text.find_first_not_of(" \t\n", brace + 1) == text.find('}', brace);
    text.insert(brace + 1, "\"_gen\": " + std::to_string(++generation) + (empty ? "" : ","));
    kelvane_test::write_file(state_ / "script.tmp", text);
    fs::rename(state_ / "script.tmp", state_ / "script.json");
    std::error_code ignored;
    fs::remove(state_ / "requests.log", ignored);
}

std::vector<StoreRequest> StoreServer::requests() const {
    std::vector<StoreRequest> out;
    std::istringstream lines(kelvane_test::read_file(state_ / "requests.log"));
    for (std::string line; std::getline(lines, line);) {
        auto v = vorlant_base::json::parse(line);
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
