#pragma once

#include "RoreDed/Network/RoreDedURLSessionConfiguration.h"

#include <curl/curl.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

// libcurl's own name lookup wakes it through a socket pair made without close-on-exec. So the client looks names up
// itself, with the C library (whose descriptors are close-on-exec), and hands libcurl the addresses. It also decides
// itself which proxy a request takes, and tells libcurl, so that it looks up exactly the names libcurl connects to.

// A name as libcurl connects to it.
struct HostAndPort {
    std::string host; // as in a URL: an IPv6 address in brackets
    long port = 0;

    auto operator<=>(const HostAndPort&) const = default;
};

// How a request reaches its server.
struct Route {
    // The proxy's URL as configured or taken from the environment; none when the request goes to its host.
    std::optional<std::string> proxy;
    // The names libcurl looks up, in its order: the proxy's, then the request's host (where a connect-to entry
    // leads it) when there is no proxy or the proxy is a SOCKS one that is handed addresses rather than names.
    std::vector<HostAndPort> names;
};

// The route of a request for `url`, as libcurl takes it: through the configured proxy, else the environment's,
// unless the environment's no_proxy list names the URL's host.
Route routeOf(const std::string& url, const RoreDedURLSessionConfiguration& configuration);

// Whether a no_proxy list ("host.example, .domain, 10.0.0.0/8", or "*") sends requests for `host` (an IPv6
// address without brackets) past the proxy, as libcurl reads it.
bool bypassesProxy(std::string_view host, std::string_view noProxy);

// Makes libcurl take the route's proxy, or none, whatever the environment says.
void followRoute(CURL* easy, const Route& route);

// A link-local IPv6 address and the interface it lies on, which libcurl cannot be handed with the address.
struct ScopedAddress {
    in6_addr address{};
    uint32_t scope = 0;
};

// What a lookup found for a name.
struct Addresses {
    // The entry that hands libcurl the addresses, in order ("host:port:address,...", for CURLOPT_RESOLVE).
    std::string entry;
    std::vector<ScopedAddress> scopes;
};

// The name's addresses: the C library's, in its order, or for "localhost" and the names under it the loopback
// addresses, as libcurl answers them itself. None when the name has none, or is an IPv6 address, which libcurl
// takes as it is.
std::optional<Addresses> lookUp(const HostAndPort& name);

bool isIPv6Address(const HostAndPort& name);

// Makes a transfer fail a name that libcurl was not handed addresses for (`unhanded`) as one without addresses,
// instead of libcurl looking it up; unless every such name is an IPv6 address, which libcurl takes without a lookup.
void refuseCurlsOwnLookUps(CURL* easy, const std::vector<HostAndPort>& unhanded);
