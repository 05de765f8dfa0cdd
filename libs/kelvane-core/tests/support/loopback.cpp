/*
 * Gives the download tests their surroundings: temporary directories and environment changes
 * undone on destruction, files of predictable bytes, child processes, a scripted HTTP or HTTPS
 * server and a port that refuses connections. FixtureServer ties most of it together: it writes a
 * script file, takes certificates from test_ca() when TLS is asked for, and starts the server
 * through ServerProcess, which reads the port from the child's first output line. From then on
 * test and server communicate through two files, the script that script() replaces and the request
 * log that requests() parses. Setup failures throw, while run_program reports them as -1.
 */
#include "loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "vorlant_base/json.hpp"

// Both spawn calls pass this on, so a child sees the variables that ScopedEnv or setenv changed
// before it started.
extern char** environ;

namespace kelvane_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string, and path_ is taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "kelvane-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copies the old value before changing it, since setenv may invalidate the pointer getenv
    // returned. An empty old_ means the variable was unset, which differs from set to an empty
    // string. Nested objects for one name must end in reverse order to restore the first value.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as an empty string, so requests() returns an empty list while
// there is no log.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string pattern_bytes(std::uint64_t start, std::uint64_t count) {
    std::string out(count, '\0');
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t p = start + i;
        // The shifted terms keep the pattern from repeating every 256 bytes, so data from a wrong
        // offset shows up: position 0 gives 0, position 256 gives 7 and position 65536 gives 1. A
        // byte depends only on its absolute position, so any range can be checked without the
        // whole file.
        out[i] = static_cast<char>((p * 131 + (p >> 8) * 7 + (p >> 16)) & 0xFF);
    }
    return out;
}

void write_pattern_file(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    constexpr std::uint64_t kBlock = 1 << 20;
    // Writes in blocks of 1 MiB so that a large file is never held in memory. A size of 1500000
    // gives blocks of 1048576 and 451424 bytes; size 0 leaves an empty file.
    for (std::uint64_t at = 0; at < size; at += kBlock) {
        const std::string block = pattern_bytes(at, std::min(kBlock, size - at));
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {

pid_t spawn_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Searches PATH, which lets test_ca() name plain openssl. The result is an error number, not
    // -1 with errno, hence the test against 0.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
    // A failed spawn must stop here: waitpid with -1 would wait for any child, possibly a running
    // server.
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // Death by a signal also gives -1, so it cannot be mistaken for an exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run_program(const std::vector<std::string>& argv) { return wait_for(spawn_quietly(argv)); }

std::vector<int> run_programs(const std::vector<std::vector<std::string>>& argvs) {
    std::vector<pid_t> pids;
    // Starts all programs before waiting for the first, so that they run at the same time; the
    // statuses keep the order of argvs.
    for (const auto& argv : argvs) pids.push_back(spawn_quietly(argv));
    std::vector<int> statuses;
    for (pid_t pid : pids) statuses.push_back(wait_for(pid));
    return statuses;
}

const TestCa& test_ca() {
    static TempDir dir;
    static TestCa ca;
    static std::once_flag once;
    // An exception leaves the flag unset, so the next call tries again. After success the same
    // files serve the whole test process, and dir removes them at exit.
    std::call_once(once, [] {
        ca.ca_pem = dir / "ca.pem";
        ca.server_pem = dir / "srv.pem";
        ca.server_key = dir / "srv.key";
        const std::string d = dir.path().string();
        write_file(dir / "ext.cnf",
                   "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        const int a = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                   "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2",
                                   "-subj", "/CN=vorlant test CA", "-addext",
                                   "basicConstraints=critical,CA:TRUE", "-addext",
                                   "keyUsage=critical,keyCertSign,cRLSign"});
        const int b = run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                   "-keyout", d + "/srv.key", "-out", d + "/srv.csr", "-subj", "/CN=localhost"});
        const int c = run_program({"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey",
                                   d + "/ca.key", "-CAcreateserial", "-out", d + "/srv.pem", "-days", "2", "-extfile",
                                   d + "/ext.cnf"});
        if (a != 0 || b != 0 || c != 0) throw std::runtime_error("openssl could not make the test CA");
    });
    return ca;
}

// Blocks until the child has printed one line with its port. argv[0] must be a path, as
// posix_spawn does not search PATH.
ServerProcess::ServerProcess(const std::vector<std::string>& argv) {
    // Loopback requests never go through a proxy the environment may name.
    ::setenv("no_proxy", "127.0.0.1,localhost,.localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost,.localhost", 1);
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe ends are close-on-exec, but dup2 clears that flag on the copies, so the child keeps
    // just its stdin and stdout. The parent then closes its own copy of the write end; otherwise
    // the read below would never see end of file if the child died silently.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    if (rc != 0) {
        ::close(out_pipe[0]);
        throw std::runtime_error("cannot start the loopback server");
    }
    std::string line;
    char c = 0;
    while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out_pipe[0]);
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    // atoi gives 0 for an empty or non-numeric line, which covers a child that exits before
    // reporting.
    if (port_ == 0) throw std::runtime_error("the loopback server did not report a port");
}

ServerProcess::~ServerProcess() {
    ::close(stdin_fd_);
    // kill with 0 or -1 would signal a whole group of processes instead of one child.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

FixtureServer::FixtureServer(fs::path root, bool tls) : root_(std::move(root)), tls_(tls) {
    // The script exists before the server starts, since its path is on the command line.
    write_file(state_ / "script.json", "{}");
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     KELVANE_FIXTURE_SERVER,
                                     "--root",
                                     root_.string(),
                                     "--script",
                                     (state_ / "script.json").string(),
                                     "--log",
                                     (state_ / "requests.log").string(),
                                     "--lifetime",
                                     "600"};
    if (tls) {
        const TestCa& ca = test_ca();
        argv.insert(argv.end(), {"--tls", ca.server_pem.string(), ca.server_key.string()});
    }
    process_.emplace(argv);
    port_ = process_->port();
}

FixtureServer::~FixtureServer() = default;

std::string FixtureServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FixtureServer::url(std::string_view path) const {
    return std::string(tls_ ? "https://" : "http://") + host() + std::string(path);
}

void FixtureServer::script(std::string_view json) {
    // A generation key makes every call a new script, so the server restarts
    // its per-path action counters even when the text repeats.
    static int generation = 0;
    std::string text(json);
    const auto brace = text.find('{');
    const bool empty = text.find_first_not_of(" \t\n", brace + 1) == text.find('}', brace);
    // An empty object gets no comma, which would be invalid JSON: {} becomes {"_gen": 1}, while
    // {"a":1} becomes {"_gen": 1,"a":1}. The text must hold an object.
    text.insert(brace + 1, "\"_gen\": " + std::to_string(++generation) + (empty ? "" : ","));
    write_file(state_ / "script.tmp", text);
    // Renaming within one directory replaces the script in one step, so the server reads either
    // the old or the new text, never half of it.
    fs::rename(state_ / "script.tmp", state_ / "script.json");
    std::error_code ignored;
    fs::remove(state_ / "requests.log", ignored);
}

RefusingPort::RefusingPort() {
    // Bound but not listening, the socket reserves its port while the kernel refuses connections
    // to it. Non-blocking mode lets the accept loop in connections() end once the queue is empty.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 in the zeroed address lets the kernel choose a free one, which getsockname then reads
    // back.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind failed");
    }
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

std::string RefusingPort::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void RefusingPort::listen() {
    // From here clients connect without any accept call, because the kernel completes the
    // handshake and queues them; they get no answer.
    if (::listen(fd_, 16) != 0) throw std::runtime_error("listen failed");
}

// The count is cumulative: after a result of 3, one more connection makes the next result 4.
// Before listen() accept4 fails at once and the count stays as it is.
std::size_t RefusingPort::connections() {
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ::close(c);
        ++taken_;
    }
    return taken_;
}

std::vector<LoggedRequest> FixtureServer::requests() const {
    std::vector<LoggedRequest> out;
    std::istringstream lines(read_file(state_ / "requests.log"));
    for (std::string line; std::getline(lines, line);) {
        auto v = vorlant_base::json::parse(line);
        // Skips a line that does not parse, such as one the server is still writing.
        if (!v) continue;
        LoggedRequest r;
        if (auto m = v->find("m")) r.method = m->text();
        if (auto p = v->find("p")) r.path = p->text();
        // A missing range and a null one both leave r.range untouched.
        if (auto g = v->find("range"); g && !g->is_null()) r.range = g->text();
        if (auto a = v->find("act")) r.action = a->text();
        if (auto t = v->find("t")) r.time = std::strtod(t->text().c_str(), nullptr);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace kelvane_test
