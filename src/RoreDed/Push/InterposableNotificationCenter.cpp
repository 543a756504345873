/*
 * Models the notification centre as an object whose delegate setter is a message handler.
 * setDelegate() sends the message to the centre, and the handler added in centerClass() stores the
 * delegate in m_delegate, so exchanging that handler is enough to step in between.
 */
#include "RoreDed/Push/InterposableNotificationCenter.h"

const std::shared_ptr<InterposableClass>& InterposableNotificationCenter::centerClass()
{
    // Built once, at first use. The protocol is registered in the same step, so the response
    // handler's type encoding can be looked up for a delegate class without one.
    static const std::shared_ptr<InterposableClass> centerClass = [] {
        auto made = InterposableClass::make("UNUserNotificationCenter", rootObjectClass());
        made->addMethod(setDelegateSelector, makeImplementation([](InterposableObject& receiver, const InterposedArguments& arguments) {
            auto& center = static_cast<InterposableNotificationCenter&>(receiver);
            center.m_delegate.set(std::any_cast<std::shared_ptr<InterposableObject>>(arguments.at(0)));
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
    return m_delegate.get();
}
