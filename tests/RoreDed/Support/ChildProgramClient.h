#pragma once

#include "RoreDed/Network/RoreDedURLSessionConfiguration.h"
#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/Support/QuietConfig.h"
#include "RoreDed/Utils/RoreDedApplicationInfo.h"

#include <memory>
#include <string>

// What the tests' child programs start with: they stand for the tests' application, so that their storage is the
// folder the test's environment (XDG_DATA_HOME) names for it.
inline void actAsTheTestApplication()
{
    RoreDedApplicationInfo application;
    application.identifier = "org.example.app";
    RoreDedApplicationInfo::setCurrent(application);
}

// A quiet configuration for a test's server at `host`, trusting the authorities in `caBundle`.
inline std::shared_ptr<RoreDedConfig> quietConfigForServer(const std::string& host, const std::string& caBundle)
{
    auto config = quietened(std::make_shared<RoreDedConfig>("phc_test_token", host));
    RoreDedURLSessionConfiguration session;
    session.caBundle = caBundle;
    config->urlSessionConfiguration = session;
    return config;
}
