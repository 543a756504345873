#pragma once

#include "RoreDed/Storage/RoreDedStorage.h"

#include <memory>
#include <optional>
#include <string>

// The stored subscription: a device token and its push application id, and the person the service last
// accepted it for.
struct PushSubscriptionRecord {
    std::string deviceToken;
    std::string appId;
    std::optional<std::string> deliveredForDistinctId;
};

// A registration still to be removed from the service.
struct PushPendingUnregister {
    std::string distinctId;
    std::string deviceToken;
    std::string appId;

    bool operator==(const PushPendingUnregister&) const = default;
};

// The push subscription's two stored slots, "roreded.pushSubscription" and "roreded.pushPendingUnregister",
// one JSON object of strings each. An object with any value that is not a string, or without a required key,
// counts as no record. Takes no lock of its own: the subscription handler calls it under its record lock.
class PushSubscriptionRecords {
public:
    explicit PushSubscriptionRecords(std::shared_ptr<RoreDedStorage> storage) : m_storage(std::move(storage)) {}

    std::optional<PushSubscriptionRecord> loadRecord() const;
    void writeRecord(const PushSubscriptionRecord& record);
    void removeRecord();

    std::optional<PushPendingUnregister> loadPendingUnregister() const;
    void writePendingUnregister(const PushPendingUnregister& pending);
    void removePendingUnregister();

private:
    std::shared_ptr<RoreDedStorage> m_storage;
};
