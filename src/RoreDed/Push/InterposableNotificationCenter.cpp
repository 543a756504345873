#include "RoreDed/Push/InterposableNotificationCenter.h"

#include "RoreDed/Push/HostProgramDelegate.h"

const std::shared_ptr<InterposableClass>& InterposableNotificationCenter::centerClass()
{
    static const std::shared_ptr<InterposableClass> centerClass = [] {
        auto made = InterposableClass::make("UNUserNotificationCenter", rootObjectClass());
        made->addMethod(setDelegateSelector, makeImplementation([](InterposableObject& receiver, const InterposedArguments& arguments) {
            auto& center = static_cast<InterposableNotificationCenter&>(receiver);
            std::lock_guard guard(center.m_lock);
            center.m_delegate = std::any_cast<std::shared_ptr<InterposableObject>>(arguments.at(0));
        }), "v@:@");
        registerProtocol(delegateProtocol, {{didReceiveResponseSelector, "v@:@@@?"}});
        return made;
    }();
    return centerClass;
}

InterposableNotificationCenter& InterposableNotificationCenter::current()
{
    static InterposableNotificationCenter center;
    return center;
}

InterposableNotificationCenter::InterposableNotificationCenter() : InterposableObject(centerClass()) {}

void InterposableNotificationCenter::setDelegate(const std::shared_ptr<InterposableObject>& delegate)
{
    sendMessage(*this, setDelegateSelector, {delegate});
}

std::shared_ptr<InterposableObject> InterposableNotificationCenter::delegate() const
{
    std::lock_guard guard(m_lock);
    std::shared_ptr<InterposableObject> set = m_delegate.lock();
    return set ? set : hostProgramDelegate();
}
