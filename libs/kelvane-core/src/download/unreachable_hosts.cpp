/*
 * Remembers hosts that could not be reached, each with the reason, so that a caller can skip them.
 * give_up_if_unreachable judges a failed libcurl transfer and records its host; given_up looks the
 * host up under the same host_of key. A mutex guards the map they share.
 */
#include "kelvane_core/download/unreachable_hosts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <curl/curl.h>

namespace kelvane_core::download {

int descriptor_shortage(void* curl_handle) noexcept {
    long os_errno = 0;
    if (curl_easy_getinfo(curl_handle, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && (os_errno == EMFILE || os_errno == ENFILE))
        return static_cast<int>(os_errno);
    // The transfer may have left no such errno, so opening a descriptor here shows whether one is
    // to be had now.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    return errno == EMFILE || errno == ENFILE ? errno : 0;
}

std::string UnreachableHosts::host_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string host(rest);
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return host;
}

std::optional<std::string> UnreachableHosts::given_up(std::string_view url) const {
    const std::string host = host_of(url);
    if (host.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto it = hosts_.find(host);
    if (it == hosts_.end()) return std::nullopt;
    return it->second;
}

void UnreachableHosts::give_up(std::string_view url, std::string_view why) {
    std::string host = host_of(url);
    if (host.empty()) return;
    std::lock_guard lock(mutex_);
    // emplace keeps an existing entry, so the first reason stands.
    hosts_.emplace(std::move(host), std::string(why));
}

bool UnreachableHosts::give_up_if_unreachable(void* curl_handle, int curl_code, std::string_view url,
                                              std::string_view why) {
    const auto rc = static_cast<CURLcode>(curl_code);
    bool unreachable = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT;
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        char* ip = nullptr;
        // A timeout counts only if no peer address is known; a connected but slow host is not
        // given up.
        unreachable = curl_easy_getinfo(curl_handle, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && (ip == nullptr || *ip == '\0');
    }
    // Running out of descriptors is a local condition and says nothing about the host.
    if (unreachable && descriptor_shortage(curl_handle) != 0) unreachable = false;
    if (unreachable) give_up(url, why);
    return unreachable;
}

}  // namespace kelvane_core::download
