#include "RoreDed/Lifecycle/ApplicationLifecyclePublisher.h"

ApplicationLifecyclePublisher& ApplicationLifecyclePublisher::shared()
{
    // Never destroyed: a client torn down while the process exits still unsubscribes from it.
    static ApplicationLifecyclePublisher* publisher = new ApplicationLifecyclePublisher;
    return *publisher;
}
