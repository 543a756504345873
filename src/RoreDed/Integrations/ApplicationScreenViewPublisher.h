#pragma once

#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Utils/RoreDedMulticastCallback.h"

#include <functional>
#include <mutex>
#include <string>

// Announces every screen view the client recorded, with the screen's name, and holds the handler that receives
// screens detected without the application's help. This desktop detects none on its own: a host program that
// detects screens stands in and reports each here, which the screen-view integration, while installed, records as
// a "$screen" event.
class ApplicationScreenViewPublisher {
public:
    using AutoCaptureHandler = std::function<void(const std::string& screenName)>;

    static ApplicationScreenViewPublisher& shared();

    void setAutoCaptureHandler(AutoCaptureHandler handler);
    // Hands an automatically detected screen to the handler, when one is set; false otherwise.
    bool reportDetectedScreen(const std::string& screenName) const;
    bool hasAutoCaptureHandler() const;
    // Whether platform methods were replaced to detect screens: never on this desktop, which has no such hook.
    bool hasSwizzled() const { return false; }

    RoreDedMulticastCallback<std::string> onScreenView;

private:
    mutable roreded::GatedMutex m_handlerLock;
    AutoCaptureHandler m_autoCaptureHandler;
};
