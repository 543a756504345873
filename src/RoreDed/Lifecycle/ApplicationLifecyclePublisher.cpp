#include "RoreDed/Lifecycle/ApplicationLifecyclePublisher.h"

ApplicationLifecyclePublisher& ApplicationLifecyclePublisher::shared()
{
    static ApplicationLifecyclePublisher publisher;
    return publisher;
}
