#pragma once

#include "RoreDed/Context/RoreDedScreenInfo.h"
#include "RoreDed/Context/SystemFacts.h"
#include "RoreDed/Utils/RoreDedValue.h"

#include <memory>
#include <mutex>

class Reachability;

// The device, application, system, screen, locale and network properties of every event, and the default
// person properties of flag requests. The static context and the library information are read once per context;
// the dynamic context anew for each event. Safe to use from any thread.
class RoreDedContext {
public:
    // Without a network monitor events carry no network keys; without screen information no screen keys.
    explicit RoreDedContext(std::shared_ptr<Reachability> reachability,
                            std::shared_ptr<const RoreDedScreenInfo> screenInfo = nullptr,
                            SystemFactPaths paths = {});

    // Application, device and system facts.
    const RoreDedProperties& staticContext();
    // "$lib" and "$lib_version" as they were when first asked for.
    const RoreDedProperties& sdkInfo();
    // The application, system and library facts sent as default person properties.
    const RoreDedProperties& personPropertiesContext();
    // Screen size, locale, time zone and network, as they are now.
    RoreDedProperties dynamicContext() const;

private:
    const std::shared_ptr<Reachability> m_reachability;
    const std::shared_ptr<const RoreDedScreenInfo> m_screenInfo;
    const SystemFactPaths m_paths;
    std::once_flag m_staticOnce;
    std::once_flag m_sdkInfoOnce;
    std::once_flag m_personPropertiesOnce;
    RoreDedProperties m_staticContext;
    RoreDedProperties m_sdkInfo;
    RoreDedProperties m_personPropertiesContext;
};
