/*
 * Converts events to their stored form and back. There are two ways out, a dictionary and JSON
 * bytes written directly, and they have to carry the same fields. The way back is lenient: only
 * the event name and distinct id are required, and the other fields are replaced or left out when
 * they cannot be used.
 */
#include "RoreDed/Models/RoreDedEvent.h"

#include "RoreDed/Utils/JSONWriter.h"
#include "RoreDed/Utils/RoreDedDates.h"

namespace {

// Null for a missing key and for a value of another type alike, so a number under "event" counts
// as no event. The pointer leads into the dictionary and lasts no longer than its entry.
const std::string* textAt(const RoreDedProperties& dictionary, const std::string& key)
{
    auto entry = dictionary.find(key);
    return entry == dictionary.end() ? nullptr : entry->second.getIf<std::string>();
}

const RoreDedProperties* dictionaryAt(const RoreDedProperties& dictionary, const std::string& key)
{
    auto entry = dictionary.find(key);
    return entry == dictionary.end() ? nullptr : entry->second.getIf<RoreDedProperties>();
}

} // namespace

RoreDedEvent::RoreDedEvent(std::string event, std::string distinctId, RoreDedProperties properties,
                           RoreDedDate timestamp, RoreDedUUID uuid, std::optional<std::string> apiKey)
    : event(std::move(event))
    , distinctId(std::move(distinctId))
    , properties(std::move(properties))
    , timestamp(timestamp)
    , uuid(uuid)
    , apiKey(std::move(apiKey))
{
}

RoreDedProperties RoreDedEvent::toJSON() const
{
    RoreDedProperties json{
        {"event", event},
        {"distinct_id", distinctId},
        {"properties", properties},
        {"timestamp", toISO8601String(timestamp)},
        {"uuid", uuid.toString()},
    };
    if (apiKey)
        json.emplace("api_key", *apiKey);
    return json;
}

// A field added to toJSON() must be added here too, at its sorted place.
RoreDedData RoreDedEvent::jsonData() const
{
    // The keys of toJSON, in sorted order.
    JSONObjectWriter writer(roreded::eventMaximumNestingDepth);
    if (apiKey)
        writer.addText("api_key", *apiKey);
    writer.addText("distinct_id", distinctId);
    writer.addText("event", event);
    writer.add("properties", properties);
    writer.addText("timestamp", toISO8601String(timestamp));
    writer.addText("uuid", uuid.toString());
    return writer.finish();
}

std::shared_ptr<RoreDedEvent> RoreDedEvent::fromJSON(const RoreDedProperties& json, const roreded::Clock& clock)
{
    const std::string* event = textAt(json, "event");
    if (!event)
        return nullptr;

    const RoreDedDate now = clock.now();
    // A missing time is now written as text and parsed back, so it passes through the same form as
    // a stored one; text that does not parse gives now directly.
    const std::string* timestampText = textAt(json, "timestamp");
    RoreDedDate timestamp = apiDateFormatter.date(timestampText ? *timestampText : toISO8601String(now)).value_or(now);

    RoreDedProperties properties;
    if (const RoreDedProperties* stored = dictionaryAt(json, "properties"))
        properties = *stored;
    // A top-level "$set" replaces the one in the properties whole; the two are not merged.
    if (const RoreDedProperties* set = dictionaryAt(json, "$set"))
        properties.insert_or_assign("$set", *set);

    const std::string* distinctId = textAt(json, "distinct_id");
    if (!distinctId)
        distinctId = textAt(properties, "distinct_id");
    if (!distinctId)
        return nullptr;

    // "message_id" counts only when "uuid" is not text: a malformed "uuid" leads to a fresh
    // identifier, even beside a good "message_id".
    const std::string* identifierText = textAt(json, "uuid");
    if (!identifierText)
        identifierText = textAt(json, "message_id");
    RoreDedUUID uuid = identifierText ? RoreDedUUID::fromString(*identifierText).value_or(RoreDedUUID::v7())
                                      : RoreDedUUID::v7();

    std::optional<std::string> apiKey;
    if (const std::string* key = textAt(json, "api_key"))
        apiKey = *key;

    return std::make_shared<RoreDedEvent>(*event, *distinctId, std::move(properties), timestamp, uuid,
                                          std::move(apiKey));
}
