/*
 * Checks that a text is a host with an optional port, and looks up two settings in the process
 * environment. The host setting has to pass that check before it is used, otherwise the built-in
 * default takes its place. The roots file setting is only tested for being empty.
 */
#include "vorlant_base/env.hpp"
#include "vorlant_core/network.hpp"

namespace vorlant_core {

namespace {

bool is_port(std::string_view digits) {
    // Five digits at most keep value at or below 99999, so the sum cannot overflow; 65536 gets
    // through the loop and fails the range test.
    if (digits.empty() || digits.size() > 5) return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool is_ipv6_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

}  // namespace

bool is_host_with_port(std::string_view text) noexcept {
    std::string_view host = text;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // The second test rejects "[]", where the closing bracket directly follows the opening
        // one.
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : text.substr(1, close - 1)) {
            if (!is_ipv6_char(c)) return false;
        }
        const std::string_view rest = text.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)));
    }
    // Splitting at the first colon makes an unbracketed "::1" fail, because ":1" is not a port.
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        if (!is_port(text.substr(colon + 1))) return false;
        host = text.substr(0, colon);
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    for (char c : host) {
        if (!is_name_char(c)) return false;
    }
    return true;
}

std::string nomads_host() {
    auto value = vorlant_base::Environment::process().get(kNomadsHostVariable);
    if (value && is_host_with_port(*value)) return *std::move(value);
    return std::string(kDefaultNomadsHost);
}

bool is_nomads_url(std::string_view url) { return url.find(nomads_host()) != std::string_view::npos; }

std::optional<std::string> trusted_roots_file() {
    auto value = vorlant_base::Environment::process().get(kTrustedRootsVariable);
    // A variable set to an empty text counts as unset.
    if (!value || value->empty()) return std::nullopt;
    return value;
}

}  // namespace vorlant_core
