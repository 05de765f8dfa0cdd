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

}  // namespace vorlant_core
