#pragma once
// The hosts that one availability-probing call no longer asks. A probe only
// learns "there" or "not there", and a call asks the same few hosts about
// hundreds of files: once a host's name cannot be resolved or the host
// refuses the connection, every later request of the call to that host
// fails at once with the first failure's text, instead of waiting for the
// same answer again (with no network, a forecast-hour listing once took
// over ten minutes). Both HTTP layers that talk to the archives keep one:
// the download client's agent (when it gives hosts up) and the latest-run
// probe. Any number of threads may use one set.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane_core::download {

// The system's error (EMFILE or ENFILE) when a failed libcurl transfer (its
// easy handle) failed for want of a file descriptor, else 0. libcurl reports
// a socket it could not create as a connection that failed ("Couldn't
// connect to server") and keeps no error number for it, so the process is
// asked whether it can open a descriptor now.
[[nodiscard]] int descriptor_shortage(void* curl_handle) noexcept;

class UnreachableHosts {
public:
    // The "host[:port]" of a URL, lower-cased, as written after "//" (no
    // user information); empty when the URL has no host.
    [[nodiscard]] static std::string host_of(std::string_view url);

    // The failure that gave up the host of `url`, if it was given up.
    [[nodiscard]] std::optional<std::string> given_up(std::string_view url) const;
    // Gives up the host of `url` (the first failure's text is kept).
    void give_up(std::string_view url, std::string_view why);
    // Gives up the host of `url` when a failed libcurl transfer (its easy
    // handle and result code) says the host cannot be reached at all: its
    // name does not resolve (or resolving it ran out of time before any
    // address was known), or it refuses the connection (or no route leads
    // to it). A process out of file descriptors reaches no host, but the
    // host is not given up for it. Whether it did.
    bool give_up_if_unreachable(void* curl_handle, int curl_code, std::string_view url, std::string_view why);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> hosts_;
};

}  // namespace kelvane_core::download
