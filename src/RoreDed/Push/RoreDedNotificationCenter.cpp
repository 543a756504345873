#include "RoreDed/Push/RoreDedNotificationCenter.h"

const std::shared_ptr<InterposableClass>& RoreDedNotificationCenter::centerClass()
{
    static const std::shared_ptr<InterposableClass> centerClass = [] {
        auto made = InterposableClass::make("UNUserNotificationCenter", rootObjectClass());
        made->addMethod(setDelegateSelector, makeImplementation([](InterposableObject& receiver, const InterposedArguments& arguments) {
            auto& center = static_cast<RoreDedNotificationCenter&>(receiver);
            std::lock_guard guard(center.m_lock);
            center.m_delegate = std::any_cast<std::shared_ptr<InterposableObject>>(arguments.at(0));
        }), "v@:@");
        registerProtocol(delegateProtocol, {{didReceiveResponseSelector, "v@:@@@?"}});
        return made;
    }();
    return centerClass;
}

RoreDedNotificationCenter& RoreDedNotificationCenter::current()
{
    static RoreDedNotificationCenter center;
    return center;
}

RoreDedNotificationCenter::RoreDedNotificationCenter() : InterposableObject(centerClass()) {}

void RoreDedNotificationCenter::setDelegate(const std::shared_ptr<InterposableObject>& delegate)
{
    sendMessage(*this, setDelegateSelector, {delegate});
}

std::shared_ptr<InterposableObject> RoreDedNotificationCenter::delegate() const
{
    std::lock_guard guard(m_lock);
    return m_delegate.lock();
}

bool RoreDedNotificationCenter::deliverResponse(const RoreDedNotificationResponse& response, CompletionHandler completion)
{
    std::shared_ptr<InterposableObject> receiver = delegate();
    if (!receiver)
        return false;
    return sendMessage(*receiver, didReceiveResponseSelector,
                       {static_cast<InterposableObject*>(this), response, std::move(completion)});
}
