/*
 * Builds the default in-app prefixes, leaving out the executable's name when its path could not be
 * read.
 */
#include "RoreDed/ErrorTracking/RoreDedErrorTrackingConfig.h"

#include "RoreDed/ErrorTracking/RoreDedExecutablePath.h"
#include "RoreDed/Utils/RoreDedApplicationInfo.h"

namespace roreded {

std::vector<std::string> defaultInAppIncludes()
{
    std::vector<std::string> includes;
    const std::optional<std::string> identifier = RoreDedApplicationInfo::current().identifier;
    // An empty prefix would begin every module name, so an empty identifier counts as missing.
    includes.push_back(identifier && !identifier->empty() ? *identifier : roreDedFallbackApplicationIdentifier);
    const std::string executableName = lastPathComponent(roreDedExecutablePath());
    if (!executableName.empty())
        includes.push_back(executableName);
    return includes;
}

} // namespace roreded
