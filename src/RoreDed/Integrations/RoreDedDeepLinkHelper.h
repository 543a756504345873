#pragma once

#include "RoreDed/Utils/RoreDedURL.h"
#include "RoreDed/Utils/RoreDedValue.h"

#include <optional>
#include <string>

// The properties of a "Deep Link Opened" event: {"url": the link}; with a referrer also "$referrer" and, when
// the referrer is a URL with a host, "$referring_domain".
RoreDedProperties buildDeepLinkProperties(const RoreDedURL& url, const std::optional<std::string>& referrer);
