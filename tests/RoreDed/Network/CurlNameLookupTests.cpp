// The names the client looks up itself for libcurl: the route a request takes (the proxy libcurl would take, the
// names it connects to) and the entries that hand libcurl the addresses.
#include "RoreDed/Network/CurlNameLookup.h"
#include "RoreDed/Support/NoProxyEnvironment.h"
#include "Support/EnvironmentOverride.h"

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest finds this by argument-dependent lookup, so it stays in the global namespace beside
// HostAndPort rather than in the unnamed one below. With it, a failed comparison of names prints
// "backend:9" instead of raw bytes.
void PrintTo(const HostAndPort& name, std::ostream* stream)
{
    *stream << name.host << ":" << name.port;
}

namespace {

// One request and the route expected for it. The url, connectTo and proxy are the input; the route
// holds the proxy text that should be kept and the names to look up, compared in order.
struct RouteCase {
    const char* what;
    std::string url;
    std::vector<std::string> connectTo;
    // No value and an empty string must both end in a route without a proxy, but they are
    // different inputs: the first says nothing, the second asks for none.
    std::optional<std::string> proxy;
    Route route;
};

TEST(CurlNameLookupTests, ARequestLooksUpOnlyTheNamesLibcurlConnectsTo)
{
    const RouteCase cases[] = {
        {"the URL's host and default port", "https://api.example/batch", {}, {}, {{}, {{"api.example", 443}}}},
        {"the URL's own port", "https://api.example:8443/batch", {}, {}, {{}, {{"api.example", 8443}}}},
        {"an IPv4 address written short, whole", "https://127.1/", {}, {}, {{}, {{"127.0.0.1", 443}}}},
        {"an IPv6 address in brackets", "https://[::1]:9/", {}, {}, {{}, {{"[::1]", 9}}}},
        {"the first matching connect-to entry",
         "https://localhost:9/",
         {"other:9:elsewhere:1", "LOCALHOST:9:127.1:10", "localhost:9:later:11"},
         {},
         {{}, {{"127.1", 10}}}},
        {"a connect-to entry whose empty fields match and keep anything",
         "https://api.example:8443/",
         {"::backend:"},
         {},
         {{}, {{"backend", 8443}}}},
        {"a connect-to entry to an IPv6 address", "https://api.example/", {"api.example:443:[::1]:9"}, {},
         {{}, {{"[::1]", 9}}}},
        {"a connect-to entry for another port", "https://api.example/", {"api.example:80:backend:9"}, {},
         {{}, {{"api.example", 443}}}},
        {"an http proxy alone, which the request's name is sent to", "https://api.example/", {},
         "http://proxy.example:3128", {"http://proxy.example:3128", {{"proxy.example", 3128}}}},
        {"a proxy without scheme or port on libcurl's default port", "https://api.example/", {}, "proxy.example",
         {"proxy.example", {{"proxy.example", 1080}}}},
        {"an https proxy without port on 443", "https://[::1]/", {}, "https://proxy.example",
         {"https://proxy.example", {{"proxy.example", 443}}}},
        {"a SOCKS proxy that resolves names itself", "https://api.example/", {}, "socks5h://proxy.example:1081",
         {"socks5h://proxy.example:1081", {{"proxy.example", 1081}}}},
        {"a SOCKS proxy handed addresses, and the request's name where connect-to leads it", "https://api.example/",
         {"api.example:443:backend:9"}, "socks5://proxy.example:1081",
         {"socks5://proxy.example:1081", {{"proxy.example", 1081}, {"backend", 9}}}},
        {"an empty proxy, which is none", "https://api.example/", {}, "", {{}, {{"api.example", 443}}}},
    };
    // With no proxy configured, routeOf turns to the environment, and NO_PROXY can cancel even a
    // configured one, so variables set on the machine running the tests would change these
    // results.
    const NoProxyEnvironment noProxy;
    for (const RouteCase& testCase : cases) {
        RoreDedURLSessionConfiguration configuration;
        configuration.connectTo = testCase.connectTo;
        configuration.proxy = testCase.proxy;
        // The proxy's kind decides whether the request's own name is looked up too. For socks5
        // with connect-to api.example:443:backend:9 the names are proxy.example:1081 and then
        // backend:9, while http, https and socks5h leave the proxy's name alone.
        const Route route = routeOf(testCase.url, configuration);
        EXPECT_EQ(route.proxy, testCase.route.proxy) << testCase.what;
        EXPECT_EQ(route.names, testCase.route.names) << testCase.what;
    }
}

TEST(CurlNameLookupTests, TheEnvironmentsProxyAndItsExceptionsAreTakenAsLibcurlTakesThem)
{
    // Comes before every override, so the variables set below are the only proxy settings in play,
    // and it is destroyed after them.
    const NoProxyEnvironment cleared;
    {
        // An empty https_proxy does not mean "no proxy" here: the search goes on to all_proxy.
        // Both overrides end with this block, so all_proxy cannot answer for the HTTPS_PROXY case
        // that follows.
        const EnvironmentOverride all("all_proxy", "socks5h://all.example:1081"), empty("https_proxy", "");
        const Route route = routeOf("https://api.example/", {});
        EXPECT_EQ(route.proxy, "socks5h://all.example:1081");
        EXPECT_EQ(route.names, (std::vector<HostAndPort>{{"all.example", 1081}}));
    }
    // The upper-case spelling is read as well. The value has no scheme, but its explicit port 3128
    // wins over the default of 1080.
    const EnvironmentOverride secure("HTTPS_PROXY", "secure.example:3128");
    EXPECT_EQ(routeOf("https://api.example/", {}).names, (std::vector<HostAndPort>{{"secure.example", 3128}}));
    // The environment's exceptions apply to a configured proxy as well.
    const EnvironmentOverride exceptions("NO_PROXY", "other.example, .example");
    RoreDedURLSessionConfiguration configured;
    configured.proxy = "http://configured.example:3128";
    const Route route = routeOf("https://api.example/", configured);
    // ".example" covers api.example, and the space after the comma is skipped. The configured
    // proxy is dropped, so the request's own host on 443 becomes the name to look up.
    EXPECT_EQ(route.proxy, std::nullopt);
    EXPECT_EQ(route.names, (std::vector<HostAndPort>{{"api.example", 443}}));
}

TEST(CurlNameLookupTests, ANoProxyListIsReadAsLibcurlReadsIt)
{
    const struct {
        const char* host;
        // Entries are split by commas or spaces. A star counts only as the entire list, so "*,
        // other" does not bypass the proxy for api.example.
        const char* list;
        bool bypasses;
    } cases[] = {
        {"api.example", "*", true},
        {"api.example", "api.example", true},
        {"API.Example.", "api.example", true},
        {"api.example", ".example", true},
        {"api.example", "example.", true},
        {"nonexample", "example", false},
        {"api.example", "other.example,  api.example", true},
        {"api.example", "other.example api.example", true},
        {"api.example", "*, other", false},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.0/24", true},
        {"10.1.2.3", "10.1.3.0/24", false},
        {"10.1.2.3", "10.1.2.0", false},
        {"::1", "::1", true},
        {"::1", "[::1]", false},
        {"api.example", "", false},
    };
    for (const auto& testCase : cases)
        EXPECT_EQ(bypassesProxy(testCase.host, testCase.list), testCase.bypasses)
            << testCase.host << " against \"" << testCase.list << "\"";
}

// An entry is the name, the port and the addresses separated by commas, joined by colons. A failed
// lookup becomes an empty Addresses, so the comparison fails with a readable text instead of
// reading a missing value.
TEST(CurlNameLookupTests, ALookUpHandsLibcurlEveryAddressOfTheName)
{
    // Names answered without a name server.
    EXPECT_EQ(lookUp({"127.1", 9}).value_or(Addresses{}).entry, "127.1:9:127.0.0.1");
    // Both loopback addresses are listed, IPv6 first and in brackets, since its own colons would
    // otherwise run into the separators of the entry.
    EXPECT_EQ(lookUp({"localhost", 443}).value_or(Addresses{}).entry, "localhost:443:[::1],127.0.0.1");
    // Names under localhost are answered the same way in any case of letters, yet the entry keeps
    // the name exactly as it was given.
    EXPECT_EQ(lookUp({"Ingest.LocalHost", 9}).value_or(Addresses{}).entry, "Ingest.LocalHost:9:[::1],127.0.0.1");
    // libcurl takes an IPv6 address as it is, and cannot be handed one.
    EXPECT_FALSE(lookUp({"[::1]", 443}));
}

} // namespace
