// A server host as a URL writes it: a numeric IPv6 address in brackets.
#include <netdb.h>
#include <sys/socket.h>

#include "config/upload_target.h"

namespace qv {

namespace {

bool is_ipv6_literal(const char *host)
{
    // Numeric only: no name server is asked.
    struct addrinfo hints = {};
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0)
        return false;
    const bool ipv6 = res && res->ai_family == AF_INET6;
    freeaddrinfo(res);
    return ipv6;
}

} // namespace

std::string url_host(const char *host)
{
    if (is_ipv6_literal(host))
        return std::string("[") + host + "]";
    return host;
}

} // namespace qv
