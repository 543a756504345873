/*
 * Builds the property map in one pass and returns early with the link alone when there is no
 * referrer.
 */
#include "RoreDed/Integrations/RoreDedDeepLinkHelper.h"

RoreDedProperties RoreDedDeepLinkHelper::buildDeepLinkProperties(const RoreDedURL& url,
                                                                 const std::optional<std::string>& referrer)
{
    RoreDedProperties properties{{"url", url.absoluteString()}};
    if (!referrer)
        return properties;
    properties["$referrer"] = *referrer;
    // A referrer that does not parse or has no host still keeps its raw text.
    if (std::optional<RoreDedURL> referrerURL = RoreDedURL::parse(*referrer); referrerURL && !referrerURL->host().empty())
        properties["$referring_domain"] = referrerURL->host();
    return properties;
}
