#pragma once

#include "RoreDed/Utils/RoreDedURL.h"
#include "RoreDed/Utils/RoreDedValue.h"

#include <optional>
#include <string>

// The properties of a "Deep Link Opened" event.
class RoreDedDeepLinkHelper {
public:
    RoreDedDeepLinkHelper() = delete;

    // {"url": the link's absolute text}; with a referrer also "$referrer" as given and, when the referrer parses
    // as a URL with a host, "$referring_domain" = that host.
    static RoreDedProperties buildDeepLinkProperties(const RoreDedURL& url, const std::optional<std::string>& referrer);
};
