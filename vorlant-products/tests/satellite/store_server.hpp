#pragma once
// The loopback archive of the satellite tests: fixtures/object_store.py as a
// child process, over HTTPS with a certificate for "<bucket>.localhost"
// names signed by the test CA, and settings that point the client at it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback.hpp"
#include "vorlant_products/satellite/object_store.hpp"

namespace satellite_test {

struct StoreRequest {
    std::string path;  // raw request target
    std::string host;
    std::string action;
};

class StoreServer {
public:
    // Serves root/<bucket>/<key>.
    explicit StoreServer(std::filesystem::path root);
    ~StoreServer();
    StoreServer(const StoreServer&) = delete;
    StoreServer& operator=(const StoreServer&) = delete;

    // Settings for this store: endpoint https://{bucket}.localhost:<port>, a
    // short time limit, the test buckets.
    [[nodiscard]] vorlant_products::satellite::StoreSettings settings() const;
    // Replaces the script (see object_store.py) and clears the log.
    void script(std::string_view json);
    [[nodiscard]] std::vector<StoreRequest> requests() const;
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

private:
    std::filesystem::path root_;
    kelvane_test::TempDir state_;
    std::optional<kelvane_test::ServerProcess> process_;
    std::uint16_t port_ = 0;
};

// The test CA's PEM file (for VORLANT_CA_BUNDLE).
[[nodiscard]] std::filesystem::path ca_bundle();

}  // namespace satellite_test
