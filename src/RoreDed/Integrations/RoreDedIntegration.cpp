/*
 * Maps each skip reason to fixed English text; the returned views point at string literals, so
 * they stay valid for the whole process.
 */
#include "RoreDed/Integrations/RoreDedIntegration.h"

namespace roreded {

std::string_view description(RoreDedIntegrationInstallSkipReason reason)
{
    switch (reason) {
    case RoreDedIntegrationInstallSkipReason::alreadyInstalledElsewhere:
        return "Already installed to another RoreDedSDK instance";
    case RoreDedIntegrationInstallSkipReason::disabledInRemoteConfig:
        return "Disabled in remote config";
    case RoreDedIntegrationInstallSkipReason::notAvailableOnPlatform:
        return "Not available on this platform";
    }
    // Reached only by a value that is none of the enumerators.
    return "";
}

} // namespace roreded
