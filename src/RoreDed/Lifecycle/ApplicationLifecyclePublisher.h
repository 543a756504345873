#pragma once

#include "RoreDed/Utils/RoreDedMulticastCallback.h"

// The application's lifecycle as the client sees it, which a platform's application object announces elsewhere: the
// host program reports each change, on its main thread, as it happens. On a desktop, stopping being active (losing
// the focus) counts as entering the background, as does terminating: each ends the active spell, records the
// session's activity and uploads what waits. Subscribers (the client's session, its lifecycle events and its
// flush) listen on the buses.
class ApplicationLifecyclePublisher {
public:
    // The process-wide publisher the client subscribes to unless given another.
    static ApplicationLifecyclePublisher& shared();

    void applicationDidFinishLaunching() const { onDidFinishLaunching.invoke(); }
    void applicationDidBecomeActive() const { onDidBecomeActive.invoke(); }
    void applicationDidResignActive() const { onDidEnterBackground.invoke(); }
    void applicationDidEnterBackground() const { onDidEnterBackground.invoke(); }
    void applicationWillTerminate() const { onDidEnterBackground.invoke(); }

    RoreDedMulticastCallback<RoreDedNoPayload> onDidFinishLaunching;
    RoreDedMulticastCallback<RoreDedNoPayload> onDidBecomeActive;
    RoreDedMulticastCallback<RoreDedNoPayload> onDidEnterBackground;
};
