/*
 * Turns a caller's address and optional token into the key by which per-client shares are counted.
 * A token that principalToken accepts is the key itself, after "token:". Otherwise the address
 * loses any gRPC prefix, port, brackets and scope. An IPv4 address, or one mapped into IPv6, keys
 * as its IPv4 text. Any other IPv6 address keys as its /64, and unparseable text is returned
 * unchanged.
 */
#include "limits/agent_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "auth/agent_auth.h"

namespace quor {
namespace agent {

namespace {

const char kTokenPrefix[] = "token:";

// The address part of gRPC's peer names and of bracketed IPv6 text.
std::string bareAddress(const std::string& text) {
    std::string a = text;
    if (a.compare(0, 5, "ipv4:") == 0) {
        a.erase(0, 5);
        const size_t colon = a.rfind(':');
        if (colon != std::string::npos) a.erase(colon);
    } else if (a.compare(0, 5, "ipv6:") == 0) {
        a.erase(0, 5);
    }
    if (!a.empty() && a.front() == '[') {
        const size_t close = a.find(']');
        // Cutting at the bracket also drops an IPv6 port: "[2001:db8::1]:5000" gives
        // "2001:db8::1".
        a = close == std::string::npos ? a.substr(1) : a.substr(1, close - 1);
    }
    // A scope ("fe80::1%eth0") names the host's interface, not the client.
    const size_t scope = a.find('%');
    if (scope != std::string::npos) a.erase(scope);
    return a;
}

}  // namespace

std::string clientKey(const std::string& address, const std::string& token) {
    if (!token.empty() && principalToken(token)) return kTokenPrefix + token;
    const std::string bare = bareAddress(address);
    in_addr v4{};
    if (::inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &v4, text, sizeof text);
        return text;
    }
    in6_addr v6{};
    // The caller's original text, not the stripped one, is the key here.
    if (::inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return address;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, v6.s6_addr + 12, 4);
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &v4, text, sizeof text);
        return text;
    }
    // Zeroing the low 8 bytes keeps the /64 prefix: "2001:db8:0:1::5" keys as "2001:db8:0:1::/64".
    std::memset(v6.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

}  // namespace agent
}  // namespace quor
