#include "RoreDed/Network/CurlNameLookup.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

namespace {

// The port libcurl connects to on a proxy whose URL names none.
constexpr long defaultProxyPort = 1080;
constexpr long defaultSecureProxyPort = 443;

struct ParsedURLCleanUp {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using ParsedURL = std::unique_ptr<CURLU, ParsedURLCleanUp>;

std::optional<std::string> urlPart(const ParsedURL& url, CURLUPart which, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(url.get(), which, &text, flags) != CURLUE_OK)
        return std::nullopt;
    std::string copy = text;
    curl_free(text);
    return copy;
}

// A URL as libcurl parses it to connect (an IPv4 address written short, "127.1", comes out whole). A proxy without
// a scheme is an http one.
ParsedURL parsed(const std::string& text, bool isProxy)
{
    ParsedURL url(curl_url());
    const std::string whole = isProxy && text.find("://") == std::string::npos ? "http://" + text : text;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, whole.c_str(), isProxy ? CURLU_NON_SUPPORT_SCHEME : 0)
            != CURLUE_OK)
        return nullptr;
    return url;
}

std::optional<HostAndPort> requestTarget(const ParsedURL& url)
{
    std::optional<std::string> host = urlPart(url, CURLUPART_HOST);
    std::optional<std::string> port = urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!host || !port)
        return std::nullopt;
    return HostAndPort{*host, std::atol(port->c_str())};
}

// A proxy's port is 1080 when its URL names none, 443 for an https proxy.
std::optional<HostAndPort> proxyTarget(const ParsedURL& url)
{
    std::optional<std::string> host = urlPart(url, CURLUPART_HOST);
    if (!host)
        return std::nullopt;
    if (std::optional<std::string> port = urlPart(url, CURLUPART_PORT))
        return HostAndPort{*host, std::atol(port->c_str())};
    return HostAndPort{*host, urlPart(url, CURLUPART_SCHEME) == "https" ? defaultSecureProxyPort : defaultProxyPort};
}

// A SOCKS proxy that takes addresses, not names: libcurl looks the request's host up as well.
bool proxyTakesAddresses(const ParsedURL& proxy)
{
    const std::optional<std::string> scheme = urlPart(proxy, CURLUPART_SCHEME);
    return scheme && (strcasecmp(scheme->c_str(), "socks4") == 0 || strcasecmp(scheme->c_str(), "socks5") == 0);
}

// The first of the variables set, as libcurl reads them: an empty one counts as not set.
const char* environment(std::initializer_list<const char*> variables)
{
    for (const char* variable : variables)
        if (const char* value = std::getenv(variable); value && *value)
            return value;
    return nullptr;
}

// The proxy libcurl uses for an https request: the configured one, else the environment's; an empty one is none.
std::optional<std::string> proxyFor(const RoreDedURLSessionConfiguration& configuration)
{
    if (configuration.proxy)
        return configuration.proxy->empty() ? std::nullopt : configuration.proxy;
    if (const char* proxy = environment({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}))
        return proxy;
    return std::nullopt;
}

// One field of a connect-to entry, up to the next colon outside brackets; `text` goes on past it and its colon.
std::string_view nextConnectToField(std::string_view& text)
{
    size_t end = 0;
    if (text.starts_with('[')) {
        end = text.find(']');
        end = end == std::string_view::npos ? text.size() : end + 1;
    }
    end = text.find(':', end);
    const std::string_view field = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return field;
}

bool equalIgnoringCase(std::string_view one, std::string_view other)
{
    return one.size() == other.size() && strncasecmp(one.data(), other.data(), one.size()) == 0;
}

// Where the first matching connect-to entry ("host:port:connect-host:connect-port", an empty field matching or
// keeping anything) sends a request's host and port, as libcurl applies them.
HostAndPort connectToTarget(HostAndPort target, const std::vector<std::string>& entries)
{
    for (const std::string& entry : entries) {
        std::string_view rest = entry;
        const std::string_view host = nextConnectToField(rest);
        const std::string_view port = nextConnectToField(rest);
        const std::string_view connectHost = nextConnectToField(rest);
        const std::string_view connectPort = rest;
        if (!(host.empty() || equalIgnoringCase(host, target.host))
            || (!port.empty() && std::atol(std::string(port).c_str()) != target.port))
            continue;
        if (!connectHost.empty())
            target.host = connectHost;
        if (!connectPort.empty())
            target.port = std::atol(std::string(connectPort).c_str());
        break;
    }
    return target;
}

// The host as libcurl matches it against no_proxy: an IPv6 address without brackets or zone.
std::string_view unbracketed(std::string_view host)
{
    if (!host.starts_with('['))
        return host;
    host.remove_prefix(1);
    return host.substr(0, std::min(host.find('%'), host.find(']')));
}

// Whether an IPv4 address lies in a network written "a.b.c.d" or "a.b.c.d/bits" (no bits, or 0, is the address
// alone).
bool inIPv4Network(const in_addr& address, std::string_view network)
{
    const size_t slash = network.find('/');
    const int bits = slash == std::string_view::npos ? 32 : std::atoi(std::string(network.substr(slash + 1)).c_str());
    in_addr base{};
    if (bits < 0 || bits > 32 || inet_pton(AF_INET, std::string(network.substr(0, slash)).c_str(), &base) != 1)
        return false;
    const uint32_t mask = bits == 0 || bits == 32 ? ~0u : ~0u << (32 - bits);
    return ((ntohl(address.s_addr) ^ ntohl(base.s_addr)) & mask) == 0;
}

// Whether a host name is a no_proxy entry's domain or lies under it.
bool inDomain(std::string_view host, std::string_view domain)
{
    if (domain.ends_with('.'))
        domain.remove_suffix(1);
    if (domain.starts_with('.'))
        domain.remove_prefix(1);
    if (domain.size() == host.size())
        return equalIgnoringCase(domain, host);
    return domain.size() < host.size() && host[host.size() - domain.size() - 1] == '.'
        && equalIgnoringCase(domain, host.substr(host.size() - domain.size()));
}

bool isLoopbackName(std::string_view host)
{
    constexpr std::string_view localhost = "localhost";
    return equalIgnoringCase(host, localhost)
        || (host.size() > localhost.size() && host[host.size() - localhost.size() - 1] == '.'
            && equalIgnoringCase(host.substr(host.size() - localhost.size()), localhost));
}

int refuseLookUp(void*, void*, void*)
{
    return 1;
}

} // namespace

bool bypassesProxy(std::string_view host, std::string_view noProxy)
{
    if (host.empty() || noProxy.empty())
        return false;
    if (noProxy == "*")
        return true;
    in_addr address{};
    const bool isIPv4 = inet_pton(AF_INET, std::string(host).c_str(), &address) == 1;
    if (!isIPv4 && host.ends_with('.'))
        host.remove_suffix(1);
    // Entries are separated by commas or blanks.
    constexpr std::string_view separators = ", \t";
    for (size_t start = noProxy.find_first_not_of(separators); start != std::string_view::npos;) {
        const size_t end = std::min(noProxy.find_first_of(separators, start), noProxy.size());
        const std::string_view entry = noProxy.substr(start, end - start);
        if (isIPv4 ? inIPv4Network(address, entry) : inDomain(host, entry))
            return true;
        start = noProxy.find_first_not_of(separators, end);
    }
    return false;
}

Route routeOf(const std::string& url, const RoreDedURLSessionConfiguration& configuration)
{
    Route route;
    const ParsedURL request = parsed(url, false);
    const std::optional<HostAndPort> target = request ? requestTarget(request) : std::nullopt;
    if (!target)
        return route;
    const char* noProxy = environment({"no_proxy", "NO_PROXY"});
    if (!noProxy || !bypassesProxy(unbracketed(target->host), noProxy))
        route.proxy = proxyFor(configuration);
    ParsedURL proxy = route.proxy ? parsed(*route.proxy, true) : nullptr;
    if (proxy)
        if (std::optional<HostAndPort> through = proxyTarget(proxy))
            route.names.push_back(*through);
    if (!route.proxy || !proxy || proxyTakesAddresses(proxy))
        route.names.push_back(connectToTarget(*target, configuration.connectTo));
    return route;
}

void followRoute(CURL* easy, const Route& route)
{
    curl_easy_setopt(easy, CURLOPT_PROXY, route.proxy ? route.proxy->c_str() : "");
    // The environment's no_proxy list has been applied: libcurl must not apply it again.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
}

bool isIPv6Address(const HostAndPort& name)
{
    return name.host.starts_with('[');
}

std::optional<Addresses> lookUp(const HostAndPort& name)
{
    if (isIPv6Address(name))
        return std::nullopt;
    const std::string prefix = name.host + ":" + std::to_string(name.port) + ":";
    if (isLoopbackName(name.host))
        return Addresses{prefix + "[::1],127.0.0.1", {}};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.host.c_str(), nullptr, &hints, &found) != 0)
        return std::nullopt;
    std::string addresses;
    std::vector<ScopedAddress> scopes;
    for (const addrinfo* address = found; address; address = address->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (address->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address->ai_addr)->sin_addr, text, sizeof text);
        } else if (address->ai_family == AF_INET6) {
            const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address->ai_addr);
            inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof text);
            if (ipv6->sin6_scope_id)
                scopes.push_back({ipv6->sin6_addr, ipv6->sin6_scope_id});
        }
        if (!*text)
            continue;
        addresses += addresses.empty() ? "" : ",";
        addresses += address->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : text;
    }
    freeaddrinfo(found);
    if (addresses.empty())
        return std::nullopt;
    return Addresses{prefix + addresses, std::move(scopes)};
}

void refuseCurlsOwnLookUps(CURL* easy, const std::vector<HostAndPort>& unhanded)
{
    if (unhanded.empty() || !std::ranges::all_of(unhanded, isIPv6Address))
        curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, refuseLookUp);
}
