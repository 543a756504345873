#pragma once

#include "RoreDed/Context/SystemFacts.h"
#include "RoreDed/Logs/RoreDedLogRecord.h"
#include "RoreDed/Logs/RoreDedLogsConfig.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The OpenTelemetry logs document of one upload, in the protocol's JSON encoding: one resource with its
// attributes, one scope, one log record per record. Pure functions, safe on any thread.
namespace RoreDedLogsOTLP {

inline constexpr const char* scopeName = "roreded-ios";

RoreDedProperties buildPayload(const std::vector<std::shared_ptr<RoreDedLogRecord>>& records,
                               const RoreDedProperties& resourceAttributes, const std::string& scopeVersion);

// One log record object. Its attributes are the client's context ("rorededDistinctId", "sessionId",
// "screen.name", "app.state", "feature_flags") overlaid by the record's own attributes.
RoreDedProperties buildLogRecord(const RoreDedLogRecord& record);

// [{"key", "value": AnyValue}] sorted by key; entries whose value has no AnyValue (null) are left out.
RoreDedArray toKeyValueList(const RoreDedProperties& map);

// Arrays and maps nest at most this deep inside one AnyValue; deeper ones are left out with a diagnostic. A log
// record's attribute value sits 10 levels down in the document (the document, "resourceLogs" and its entry,
// "scopeLogs" and its entry, "logRecords" and the record, "attributes" and the key-value pair, the AnyValue), and
// each map level takes four more (the AnyValue, "kvlistValue", "values", the pair; an array level three), which
// must stay within what an upload body may nest, or the upload could not be written.
inline constexpr int maximumAnyValueNesting = 29;
static_assert(10 + 4 * maximumAnyValueNesting <= roreded::maximumJSONNestingDepth);

// The typed AnyValue object of a value; nothing for null. Integers are decimal texts, as the protocol's JSON
// encoding wants 64-bit integers; an unsigned value beyond the signed 64-bit range has no intValue and is sent
// as its exact decimal text instead. Non-finite numbers become "NaN", "Infinity" or "-Infinity" texts.
std::optional<RoreDedProperties> toAnyValue(const RoreDedValue& value);

// The resource attributes of every upload: the settings' own attributes, then service, environment, library
// and the operating system this client runs on (its os-release name and kernel version), each replacing a
// same-named entry.
RoreDedProperties buildResourceAttributes(const RoreDedLogsConfig& settings, const SystemFactPaths& paths = {});

} // namespace RoreDedLogsOTLP
