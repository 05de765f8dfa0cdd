#pragma once
// Network settings shared by every layer that talks to the archives: the
// download library, and the catalogue's URL building and run probing. They are
// environment variables, read again on every call, so that a test or a mirror
// can point the system at another server without rebuilding it:
//
//   VORLANT_NOMADS_HOST  host name (with optional ":port") of the rate-limited
//                        NOAA operational server; default nomads.ncep.noaa.gov.
//                        A value that is not a host name keeps the default.
//   VORLANT_CA_BUNDLE    a PEM file of trusted root certificates that replaces
//                        the system's root store; certificates are verified
//                        either way. Unset or empty: the system's store.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vorlant_core {

inline constexpr std::string_view kNomadsHostVariable = "VORLANT_NOMADS_HOST";
inline constexpr std::string_view kDefaultNomadsHost = "nomads.ncep.noaa.gov";
inline constexpr std::string_view kTrustedRootsVariable = "VORLANT_CA_BUNDLE";

// The NOMADS host name in force now.
[[nodiscard]] std::string nomads_host();

// A URL is a NOMADS URL when its text contains the NOMADS host anywhere (a
// plain substring test, so the host in a query string counts too).
[[nodiscard]] bool is_nomads_url(std::string_view url);

// The trusted-root file in force now, or nothing for the system's store.
[[nodiscard]] std::optional<std::string> trusted_roots_file();

// Whether a text is a host name, IPv4 address or bracketed IPv6 address with
// an optional ":port".
[[nodiscard]] bool is_host_with_port(std::string_view text) noexcept;

// The hosts that one availability-probing call no longer asks. A probe only
// learns "there" or "not there", and a call asks the same few hosts about
// hundreds of files: once a host's name cannot be resolved or the host
// refuses the connection, every later request of the call to that host
// fails at once with the first failure's text, instead of waiting for the
// same answer again (with no network, a forecast-hour listing once took
// over ten minutes). Any number of threads may use one set.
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
    // to it). Whether it did.
    bool give_up_if_unreachable(void* curl_handle, int curl_code, std::string_view url, std::string_view why);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> hosts_;
};

}  // namespace vorlant_core
