/*
 * Builds the upload document from the inside out: attribute values become typed objects, these
 * form key-value lists, and the lists go into log records wrapped in one scope and one resource.
 * Values convert by recursion, in which anyValue picks the form, compositeAnyValue handles arrays
 * and maps, and keyValueList returns to anyValue for map entries. A nesting allowance is passed
 * down this path and drops by one at each array or map, which bounds the depth of the result.
 */
#include "RoreDed/Logs/RoreDedLogsOTLP.h"

#include "RoreDed/Logs/RoreDedTraceContext.h"
#include "RoreDed/RoreDedLibraryInfo.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/RoreDedBundleInfo.h"
#include "RoreDed/Utils/RoreDedDates.h"

#include <cmath>

namespace RoreDedLogsOTLP {
namespace {

RoreDedProperties stringValue(std::string text)
{
    return {{"stringValue", std::move(text)}};
}

// JSON has no literal for NaN or the infinities, so they travel as texts.
RoreDedProperties doubleAnyValue(double value)
{
    if (std::isnan(value))
        return stringValue("NaN");
    if (std::isinf(value))
        return stringValue(value > 0 ? "Infinity" : "-Infinity");
    return {{"doubleValue", value}};
}

// Declared ahead because it and the two functions below call each other in a circle.
std::optional<RoreDedProperties> anyValue(const RoreDedValue& value, int nestingLeft);

// A value that converts to nothing takes its key with it, so no pair is left without a value.
RoreDedArray keyValueList(const RoreDedProperties& map, int nestingLeft)
{
    RoreDedArray list;
    for (const auto& [key, value] : map)
        if (std::optional<RoreDedProperties> converted = anyValue(value, nestingLeft))
            list.emplace_back(RoreDedProperties{{"key", key}, {"value", std::move(*converted)}});
    return list;
}

// Only arrays and maps check the allowance; plain values still convert at zero. With 29 at the
// top, the 29th nested array is entered with 1 left and its elements get 0: its numbers and texts
// are kept, while an array among them is left out.
std::optional<RoreDedProperties> compositeAnyValue(const RoreDedValue& value, int nestingLeft)
{
    if (nestingLeft == 0) {
        roreDedLog("Log attribute nests deeper than " + std::to_string(maximumAnyValueNesting)
                   + " levels, leaving out its deepest values");
        return std::nullopt;
    }
    if (const RoreDedProperties* map = value.getIf<RoreDedProperties>())
        return RoreDedProperties{{"kvlistValue", RoreDedProperties{{"values", keyValueList(*map, nestingLeft - 1)}}}};
    RoreDedArray values;
    // anyValue calls this for arrays and maps only, so what is not a map here must be an array and
    // the pointer is not null. Elements without a value are skipped and later ones move up: [1,
    // null, 2] gives two values.
    for (const RoreDedValue& element : *value.getIf<RoreDedArray>())
        if (std::optional<RoreDedProperties> converted = anyValue(element, nestingLeft - 1))
            values.emplace_back(std::move(*converted));
    return RoreDedProperties{{"arrayValue", RoreDedProperties{{"values", std::move(values)}}}};
}

// The branch is chosen at compile time from the exact held type, so a bool is not mistaken for an
// integer. An alternative without a branch of its own falls to the last one, which sends its type
// name as text and compiles only if the type has a typeName.
std::optional<RoreDedProperties> anyValue(const RoreDedValue& value, int nestingLeft)
{
    return std::visit(
        [&](const auto& held) -> std::optional<RoreDedProperties> {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::nullptr_t>)
                return std::nullopt;
            else if constexpr (std::is_same_v<Held, std::string>)
                return stringValue(held);
            else if constexpr (std::is_same_v<Held, bool>)
                return RoreDedProperties{{"boolValue", held}};
            else if constexpr (std::is_same_v<Held, int64_t>)
                return RoreDedProperties{{"intValue", std::to_string(held)}};
            else if constexpr (std::is_same_v<Held, uint64_t>)
                return stringValue(std::to_string(held));
            else if constexpr (std::is_same_v<Held, double>)
                return doubleAnyValue(held);
            else if constexpr (std::is_same_v<Held, RoreDedArray> || std::is_same_v<Held, RoreDedProperties>)
                return compositeAnyValue(value, nestingLeft);
            else if constexpr (std::is_same_v<Held, RoreDedURL>)
                return stringValue(held.absoluteString());
            else if constexpr (std::is_same_v<Held, RoreDedDate>)
                return stringValue(apiDateFormatter.string(held));
            else if constexpr (std::is_same_v<Held, RoreDedUUID>)
                return stringValue(held.toString());
            else
                return stringValue(held.typeName);
        },
        value.storage());
}

void putIfPresent(RoreDedProperties& map, const std::string& key, const std::optional<std::string>& value)
{
    if (value)
        map[key] = *value;
}

} // namespace

// The record pointers must not be null, as each is dereferenced. An empty vector still gives the
// whole document, with an empty "logRecords" list.
RoreDedProperties buildPayload(const std::vector<std::shared_ptr<RoreDedLogRecord>>& records,
                               const RoreDedProperties& resourceAttributes, const std::string& scopeVersion)
{
    RoreDedArray logRecords;
    logRecords.reserve(records.size());
    for (const std::shared_ptr<RoreDedLogRecord>& record : records)
        logRecords.emplace_back(buildLogRecord(*record));
    RoreDedProperties scopeLogs{
        {"scope", RoreDedProperties{{"name", scopeName}, {"version", scopeVersion}}},
        {"logRecords", std::move(logRecords)},
    };
    RoreDedProperties resourceLogs{
        {"resource", RoreDedProperties{{"attributes", toKeyValueList(resourceAttributes)}}},
        {"scopeLogs", RoreDedArray{std::move(scopeLogs)}},
    };
    return {{"resourceLogs", RoreDedArray{std::move(resourceLogs)}}};
}

RoreDedProperties buildLogRecord(const RoreDedLogRecord& record)
{
    RoreDedProperties object{
        {"timeUnixNano", record.timeUnixNano()},
        {"observedTimeUnixNano", record.observedTimeUnixNano()},
        {"severityNumber", roreded::otlpSeverityNumber(record.level)},
        {"severityText", std::string(roreded::logSeverityName(record.level))},
        {"body", stringValue(record.body)},
    };

    // Context goes in first so that the record's own attributes overwrite it: a caller's
    // "sessionId" attribute replaces the client's. A null attribute also replaces the context
    // value and is then left out of the list, so that key disappears from the upload.
    RoreDedProperties attributes;
    putIfPresent(attributes, "rorededDistinctId", record.distinctId);
    putIfPresent(attributes, "sessionId", record.sessionId);
    putIfPresent(attributes, "screen.name", record.screenName);
    putIfPresent(attributes, "app.state", record.appState());
    if (!record.featureFlagKeys.empty())
        attributes["feature_flags"] = RoreDedArray(record.featureFlagKeys.begin(), record.featureFlagKeys.end());
    for (const auto& [key, value] : record.attributes)
        attributes[key] = value;
    if (!attributes.empty())
        object["attributes"] = toKeyValueList(attributes);

    // The trace ids belong to the record object itself, beside its attributes and not among them.
    putIfPresent(object, "traceId", record.traceId);
    putIfPresent(object, "spanId", record.spanId);
    // The protocol's flags are 32 unsigned bits; a value beyond them would get the whole upload refused.
    if (record.traceFlags && isValidTraceFlags(*record.traceFlags))
        object["flags"] = *record.traceFlags;
    return object;
}

RoreDedArray toKeyValueList(const RoreDedProperties& map)
{
    return keyValueList(map, maximumAnyValueNesting);
}

std::optional<RoreDedProperties> toAnyValue(const RoreDedValue& value)
{
    return anyValue(value, maximumAnyValueNesting);
}

// Works on a copy, so the settings stay unchanged. The client's keys are assigned after the copy,
// which is what makes them win. An empty version or an unset environment assigns nothing, so a
// same-named entry from resourceAttributes then stays.
RoreDedProperties buildResourceAttributes(const RoreDedLogsConfig& settings, const SystemFactPaths& paths)
{
    RoreDedProperties attributes = settings.resourceAttributes;
    attributes["service.name"] = settings.serviceName;
    if (!settings.serviceVersion.empty())
        attributes["service.version"] = settings.serviceVersion;
    if (settings.environment)
        attributes["deployment.environment"] = *settings.environment;
    attributes["telemetry.sdk.name"] = roreDedSdkName();
    attributes["telemetry.sdk.version"] = roreDedVersion();
    attributes["os.name"] = operatingSystemName(paths);
    attributes["os.version"] = osVersionString();
    return attributes;
}

} // namespace RoreDedLogsOTLP
