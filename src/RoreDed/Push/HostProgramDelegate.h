#pragma once

#include "RoreDed/Interposition/RoreDedInterposition.h"
#include "RoreDed/Runtime/GatedLock.h"

#include <memory>

// On this desktop the host program is the application, and it hands the client's notification centre and
// application what a platform reports to the application's delegates (the user's responses to notifications, the
// device token). Until the application sets delegates of its own, this object stands for the host program as both:
// it has no handlers of its own, so only those the client puts in front of its class run for it.
const std::shared_ptr<InterposableObject>& hostProgramDelegate();

// The delegate an application set, held weakly as the platform holds it; the host program's stand-in without one.
class DelegateSlot {
public:
    void set(const std::shared_ptr<InterposableObject>& delegate);
    std::shared_ptr<InterposableObject> get() const;

private:
    mutable roreded::GatedMutex m_lock;
    std::weak_ptr<InterposableObject> m_delegate;
};
