#pragma once

#include "RoreDed/Utils/RoreDedMulticastCallback.h"

#include <functional>
#include <memory>
#include <string>

// One named announcement, optionally from a particular sender.
struct RoreDedNotification {
    std::string name;
    const void* object = nullptr;
};

// Named announcements between parts of the client and the application that hosts it. Observers run on the
// posting thread, outside the centre's lock.
class NotificationCenter {
public:
    using Observer = std::function<void(const RoreDedNotification&)>;

    // The centre everything uses unless given another.
    static NotificationCenter& defaultCenter();

    // Observes notifications of that name (any name when empty) from that sender (any when null) for as long as
    // the returned token lives.
    [[nodiscard]] std::shared_ptr<RegistrationToken> addObserver(std::string name, const void* object, Observer observer);
    void post(std::string name, const void* object = nullptr) const;

private:
    RoreDedMulticastCallback<RoreDedNotification> m_observers;
};
