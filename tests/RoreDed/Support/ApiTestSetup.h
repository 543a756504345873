#pragma once

#include "RoreDed/Network/RoreDedApi.h"
#include "Support/Http/HttpsTestServer.h"

#include <memory>
#include <optional>
#include <string>

// What a request for a dictionary answered.
struct Answer {
    std::optional<RoreDedProperties> dictionary;
    std::optional<RoreDedAPIError> error;
};

// A client configuration that talks to a loopback test server and trusts its certificate authority.
inline std::shared_ptr<RoreDedConfig> configForServer(const std::string& host, const std::string& authority,
                                                      const std::string& projectToken = "phc_test_token")
{
    auto config = std::make_shared<RoreDedConfig>(projectToken, host);
    RoreDedURLSessionConfiguration session;
    session.caBundle = authority;
    config->urlSessionConfiguration = session;
    return config;
}

inline std::shared_ptr<RoreDedConfig> configForServer(const HttpsTestServer& server, const std::string& path = "")
{
    return configForServer(server.baseUrl() + path, server.authorityCertificate());
}
