#pragma once
// Test support: temporary directories, scoped environment variables, a test
// certificate authority made by openssl, and the scripted loopback server of
// fixtures/fixture_server.py run as a child process.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane_test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nothing, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);
// A file of `size` bytes with a position-dependent pattern.
void write_pattern_file(const std::filesystem::path& path, std::uint64_t size);
[[nodiscard]] std::string pattern_bytes(std::uint64_t start, std::uint64_t count);

// A certificate authority and a server certificate for 127.0.0.1 and
// localhost, made once per test process.
struct TestCa {
    std::filesystem::path ca_pem;
    std::filesystem::path server_pem;
    std::filesystem::path server_key;
};
[[nodiscard]] const TestCa& test_ca();

// One request as the server logged it.
struct LoggedRequest {
    std::string method;
    std::string path;
    std::optional<std::string> range;
    std::string action;
    double time = 0;
};

// A loopback server run as a child process: started with `argv`, it prints
// its port on standard output and stops when its standard input closes. The
// destructor closes that input, sends SIGTERM and reaps the child.
class ServerProcess {
public:
    explicit ServerProcess(const std::vector<std::string>& argv);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::uint16_t port_ = 0;
};

class FixtureServer {
public:
    // Serves files from `root`; with `tls`, over HTTPS with the test CA's certificate.
    explicit FixtureServer(std::filesystem::path root, bool tls = false);
    ~FixtureServer();
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] std::string host() const;  // 127.0.0.1:<port>
    [[nodiscard]] std::string url(std::string_view path) const;
    // Replaces the fault script (JSON object: path -> list of actions) and
    // resets the request log.
    void script(std::string_view json);
    [[nodiscard]] std::vector<LoggedRequest> requests() const;

private:
    std::filesystem::path root_;
    TempDir state_;
    bool tls_ = false;
    std::optional<ServerProcess> process_;
    std::uint16_t port_ = 0;
};

// A loopback port (127.0.0.1) that refuses connections, being bound but not
// listening, until listen(); from then on the kernel completes connections
// that nobody answers, and connections() counts those made so far.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] std::string url(std::string_view path) const;  // http://127.0.0.1:<port><path>
    void listen();
    // Takes and closes the connections waiting since the last call; the
    // count of all taken so far.
    [[nodiscard]] std::size_t connections();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::size_t taken_ = 0;
};

// Runs a program with arguments; returns its exit status (-1 when it could not run).
int run_program(const std::vector<std::string>& argv);
// Runs several programs at the same time; returns their exit statuses.
std::vector<int> run_programs(const std::vector<std::vector<std::string>>& argvs);

}  // namespace kelvane_test
