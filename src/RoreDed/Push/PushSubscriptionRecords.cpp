/*
 * Translates the two push records to and from JSON objects of strings in storage. Both loaders
 * share one path: stringObject checks that the stored value is an object holding strings and
 * nothing else, entry picks out the keys, and a missing required key ends in no record. The
 * writers produce the shape the loaders accept, so the key names in both must stay the same.
 */
#include "RoreDed/Push/PushSubscriptionRecords.h"

#include <map>

namespace {

// The object's entries when every value is a string; nothing otherwise.
std::optional<std::map<std::string, std::string>> stringObject(const std::optional<RoreDedValue>& document)
{
    // A slot that was never written and one holding something other than an object both leave the
    // pointer null and give nothing.
    const RoreDedProperties* object = document ? document->getIf<RoreDedProperties>() : nullptr;
    if (!object)
        return std::nullopt;
    std::map<std::string, std::string> strings;
    for (const auto& [key, value] : *object) {
        const std::string* text = value.getIf<std::string>();
        // One value of another type rejects the whole object, so {"deviceToken": "ab", "appId": 5}
        // gives nothing rather than a record with half its keys.
        if (!text)
            return std::nullopt;
        strings.emplace(key, *text);
    }
    return strings;
}

// A missing key gives nothing, while a key with empty text gives an empty string, which the
// loaders accept as present.
std::optional<std::string> entry(const std::map<std::string, std::string>& object, const std::string& key)
{
    auto found = object.find(key);
    if (found == object.end())
        return std::nullopt;
    return found->second;
}

} // namespace

std::optional<PushSubscriptionRecord> PushSubscriptionRecords::loadRecord() const
{
    std::optional<std::map<std::string, std::string>> object = stringObject(m_storage->getJson(StorageKey::pushSubscription));
    if (!object)
        return std::nullopt;
    std::optional<std::string> deviceToken = entry(*object, "deviceToken");
    std::optional<std::string> appId = entry(*object, "appId");
    if (!deviceToken || !appId)
        return std::nullopt;
    // The delivered id is optional, so a record without it still loads and means the token has not
    // been accepted for anyone yet.
    return PushSubscriptionRecord{*deviceToken, *appId, entry(*object, "deliveredForDistinctId")};
}

void PushSubscriptionRecords::writeRecord(const PushSubscriptionRecord& record)
{
    RoreDedProperties object{{"deviceToken", record.deviceToken}, {"appId", record.appId}};
    // The key is left out when there is no id, which loadRecord reads back as none; a value that
    // is not a string here would make the whole record unreadable.
    if (record.deliveredForDistinctId)
        object["deliveredForDistinctId"] = *record.deliveredForDistinctId;
    m_storage->setJson(StorageKey::pushSubscription, object);
}

void PushSubscriptionRecords::removeRecord()
{
    m_storage->remove(StorageKey::pushSubscription);
}

std::optional<PushPendingUnregister> PushSubscriptionRecords::loadPendingUnregister() const
{
    std::optional<std::map<std::string, std::string>> object
        = stringObject(m_storage->getJson(StorageKey::pushPendingUnregister));
    if (!object)
        return std::nullopt;
    std::optional<std::string> distinctId = entry(*object, "distinctId");
    std::optional<std::string> deviceToken = entry(*object, "deviceToken");
    std::optional<std::string> appId = entry(*object, "appId");
    if (!distinctId || !deviceToken || !appId)
        return std::nullopt;
    return PushPendingUnregister{*distinctId, *deviceToken, *appId};
}

void PushSubscriptionRecords::writePendingUnregister(const PushPendingUnregister& pending)
{
    m_storage->setJson(StorageKey::pushPendingUnregister,
                       RoreDedProperties{{"distinctId", pending.distinctId},
                                         {"deviceToken", pending.deviceToken},
                                         {"appId", pending.appId}});
}

void PushSubscriptionRecords::removePendingUnregister()
{
    m_storage->remove(StorageKey::pushPendingUnregister);
}
