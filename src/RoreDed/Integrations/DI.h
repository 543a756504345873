#pragma once

#include "RoreDed/Integrations/ApplicationScreenViewPublisher.h"
#include "RoreDed/Lifecycle/ApplicationLifecyclePublisher.h"
#include "RoreDed/Push/PushNotificationPublisher.h"

// Where integrations and the client find the process-wide publishers of platform events. Every read returns the
// same object for the life of the process.
class DI {
public:
    class Container {
    public:
        ApplicationLifecyclePublisher& appLifecyclePublisher() { return ApplicationLifecyclePublisher::shared(); }
        ApplicationScreenViewPublisher& screenViewPublisher() { return ApplicationScreenViewPublisher::shared(); }
        PushNotificationPublisher& pushNotificationPublisher() { return PushNotificationPublisher::shared(); }
    };

    static Container& main()
    {
        static Container container;
        return container;
    }
};
