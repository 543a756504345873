#include "RoreDed/Push/HostProgramDelegate.h"

const std::shared_ptr<InterposableObject>& hostProgramDelegate()
{
    // Never destroyed: the client's handlers stay in front of its class for the life of the process.
    static const auto* delegate = new std::shared_ptr<InterposableObject>(
        std::make_shared<InterposableObject>(InterposableClass::make("RoreDedHostProgramDelegate", rootObjectClass())));
    return *delegate;
}
