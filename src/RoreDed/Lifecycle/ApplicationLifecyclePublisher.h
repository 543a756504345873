#pragma once

#include "RoreDed/Utils/RoreDedMulticastCallback.h"

// The application's lifecycle as the client sees it. The hosting application tells it, on its main thread, when
// it has finished launching, when it becomes active, and when it stops being active (on a desktop that is losing
// the focus, which counts as entering the background); each report fires the matching bus.
class ApplicationLifecyclePublisher {
public:
    // The process-wide publisher the client subscribes to unless given another.
    static ApplicationLifecyclePublisher& shared();

    void applicationDidFinishLaunching() const { onDidFinishLaunching.invoke(); }
    void applicationDidBecomeActive() const { onDidBecomeActive.invoke(); }
    void applicationDidResignActive() const { onDidEnterBackground.invoke(); }

    RoreDedMulticastCallback<RoreDedNoPayload> onDidFinishLaunching;
    RoreDedMulticastCallback<RoreDedNoPayload> onDidBecomeActive;
    RoreDedMulticastCallback<RoreDedNoPayload> onDidEnterBackground;
};
