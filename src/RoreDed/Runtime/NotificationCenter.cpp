/*
 * Delivers named notifications through one multicast callback: each subscription wraps its
 * observer in a filter on name and sender, and post() hands the notification to the wrappers,
 * which call through on a match.
 */
#include "RoreDed/Runtime/NotificationCenter.h"

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Never destroyed: the client's threads may still post while the process exits.
    static NotificationCenter* const s_default = new NotificationCenter;
    return *s_default;
}

std::shared_ptr<RegistrationToken> NotificationCenter::addObserver(std::string name, const void* object,
                                                                   Observer observer)
{
    return m_observers.subscribe(
        [name = std::move(name), object, observer = std::move(observer)](const RoreDedNotification& notification) {
            // The sender is compared by address and never dereferenced here.
            if ((name.empty() || name == notification.name) && (!object || object == notification.object))
                observer(notification);
        });
}

void NotificationCenter::post(std::string name, const void* object) const
{
    m_observers.invoke(RoreDedNotification{std::move(name), object});
}
