#pragma once

#include "Support/EnvironmentOverride.h"

// Clears the proxy variables libcurl reads (and the client with it), while the object lives.
struct NoProxyEnvironment {
    EnvironmentOverride secure{"https_proxy", nullptr}, upperSecure{"HTTPS_PROXY", nullptr},
        all{"all_proxy", nullptr}, upperAll{"ALL_PROXY", nullptr}, none{"no_proxy", nullptr},
        upperNone{"NO_PROXY", nullptr};
};
