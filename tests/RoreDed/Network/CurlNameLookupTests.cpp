// The names the client looks up itself for libcurl: where a request connects (connect-to entries applied as libcurl
// applies them, a proxy configured or taken from the environment), and the entries that hand libcurl the addresses.
#include "RoreDed/Network/CurlCloseOnExec.h"
#include "Support/EnvironmentOverride.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

void PrintTo(const HostAndPort& name, std::ostream* stream)
{
    *stream << name.host << ":" << name.port;
}

namespace {

struct NamesCase {
    const char* what;
    std::string url;
    std::vector<std::string> connectTo;
    std::optional<std::string> proxy;
    std::vector<HostAndPort> names;
};

TEST(CurlNameLookupTests, ARequestIsLookedUpWhereItConnects)
{
    const NamesCase cases[] = {
        {"the URL's host and default port", "https://api.example/batch", {}, {}, {{"api.example", 443}}},
        {"the URL's own port", "https://api.example:8443/batch", {}, {}, {{"api.example", 8443}}},
        {"an IPv4 address written short, whole", "https://127.1/", {}, {}, {{"127.0.0.1", 443}}},
        {"an IPv6 address in brackets", "https://[::1]:9/", {}, {}, {{"[::1]", 9}}},
        {"the first matching connect-to entry",
         "https://localhost:9/",
         {"other:9:elsewhere:1", "LOCALHOST:9:127.1:10", "localhost:9:later:11"},
         {},
         {{"127.1", 10}}},
        {"a connect-to entry whose empty fields match and keep anything",
         "https://api.example:8443/",
         {"::backend:"},
         {},
         {{"backend", 8443}}},
        {"a connect-to entry to an IPv6 address", "https://api.example/", {"api.example:443:[::1]:9"}, {},
         {{"[::1]", 9}}},
        {"a connect-to entry for another port", "https://api.example/", {"api.example:80:backend:9"}, {},
         {{"api.example", 443}}},
        {"a proxy's own port besides the request's name", "https://api.example/", {}, "http://proxy.example:3128",
         {{"api.example", 443}, {"proxy.example", 3128}}},
        {"a proxy without scheme or port on libcurl's default port", "https://api.example/", {}, "proxy.example",
         {{"api.example", 443}, {"proxy.example", 1080}}},
        {"an https proxy without port on 443", "https://api.example/", {}, "https://proxy.example",
         {{"api.example", 443}, {"proxy.example", 443}}},
    };
    const EnvironmentOverride noProxy("https_proxy", nullptr), noUpperProxy("HTTPS_PROXY", nullptr),
        noAllProxy("all_proxy", nullptr), noUpperAllProxy("ALL_PROXY", nullptr);
    for (const NamesCase& testCase : cases) {
        RoreDedURLSessionConfiguration configuration;
        configuration.connectTo = testCase.connectTo;
        configuration.proxy = testCase.proxy;
        EXPECT_EQ(namesToLookUp(testCase.url, configuration), testCase.names) << testCase.what;
    }
}

TEST(CurlNameLookupTests, TheEnvironmentsProxyIsLookedUpAsLibcurlTakesIt)
{
    const EnvironmentOverride secure("https_proxy", nullptr), upperSecure("HTTPS_PROXY", nullptr),
        all("all_proxy", "socks5h://all.example:1081"), upperAll("ALL_PROXY", nullptr);
    EXPECT_EQ(namesToLookUp("https://api.example/", {}),
              (std::vector<HostAndPort>{{"api.example", 443}, {"all.example", 1081}}));
    const EnvironmentOverride upperSecureSet("HTTPS_PROXY", "secure.example:3128");
    EXPECT_EQ(namesToLookUp("https://api.example/", {}),
              (std::vector<HostAndPort>{{"api.example", 443}, {"secure.example", 3128}}));
}

TEST(CurlNameLookupTests, ALookUpHandsLibcurlEveryAddressOfTheName)
{
    // Names the C library answers without a name server.
    EXPECT_EQ(lookUp({"127.1", 9}), "127.1:9:127.0.0.1");
    const std::optional<std::string> localhost = lookUp({"localhost", 443});
    ASSERT_TRUE(localhost);
    EXPECT_TRUE(localhost->starts_with("localhost:443:")) << *localhost;
    EXPECT_NE(localhost->find("127.0.0.1"), std::string::npos) << *localhost;
    // libcurl takes an IPv6 address as it is, and cannot be handed one.
    EXPECT_EQ(lookUp({"[::1]", 443}), std::nullopt);
}

} // namespace
