/*
 * Turns a log record into the JSON object kept in its queue file and rebuilds a record from such
 * an object. Writing leaves out optional fields that hold nothing. Reading looks each field up by
 * key and checks its type, and a field that fails takes a fallback instead of failing the record;
 * only a missing body yields no record at all. Both directions spell the key names separately, so
 * a key changed in one must be changed in the other, and files written earlier still carry the old
 * one.
 */
#include "RoreDed/Logs/RoreDedLogRecord.h"

#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Utils/RoreDedDates.h"

#include <charconv>

namespace {

// An absent key and a value of another type both give nothing, so callers need only one fallback:
// a number stored under "sessionId" reads as no session id.
std::optional<std::string> textField(const RoreDedProperties& json, const std::string& key)
{
    auto entry = json.find(key);
    if (entry == json.end())
        return std::nullopt;
    if (const std::string* text = entry->second.getIf<std::string>())
        return *text;
    return std::nullopt;
}

void putIfPresent(RoreDedProperties& json, const std::string& key, const std::optional<std::string>& value)
{
    if (value)
        json[key] = *value;
}

} // namespace

RoreDedLogRecord::RoreDedLogRecord(std::string body, RoreDedLogSeverity level, RoreDedProperties attributes,
                                   std::optional<std::string> traceId, std::optional<std::string> spanId,
                                   std::optional<int64_t> traceFlags, std::string timeUnixNano,
                                   std::string observedTimeUnixNano, std::optional<std::string> distinctId,
                                   std::optional<std::string> sessionId, std::optional<std::string> screenName,
                                   std::optional<std::string> appState, std::vector<std::string> featureFlagKeys)
    : body(std::move(body))
    , level(level)
    , attributes(std::move(attributes))
    , traceId(std::move(traceId))
    , spanId(std::move(spanId))
    , traceFlags(traceFlags)
    , distinctId(std::move(distinctId))
    , sessionId(std::move(sessionId))
    , screenName(std::move(screenName))
    , featureFlagKeys(std::move(featureFlagKeys))
    , m_appState(std::move(appState))
    , m_timeUnixNano(std::move(timeUnixNano))
    , m_observedTimeUnixNano(std::move(observedTimeUnixNano))
{
}

RoreDedProperties RoreDedLogRecord::toStorageJSON() const
{
    RoreDedProperties json;
    json["body"] = body;
    json["level"] = std::string(roreded::logSeverityName(level));
    json["timeUnixNano"] = m_timeUnixNano;
    json["observedTimeUnixNano"] = m_observedTimeUnixNano;
    // Written even when empty, unlike the attributes, which get a key only when there are some.
    RoreDedArray flagKeys(featureFlagKeys.begin(), featureFlagKeys.end());
    json["featureFlagKeys"] = std::move(flagKeys);
    // When sanitizing yields no dictionary, an empty object is stored, so the rest of the record
    // is still written.
    if (!attributes.empty())
        json["attributes"] = sanitizeDictionary(attributes).value_or(RoreDedProperties{});
    putIfPresent(json, "traceId", traceId);
    putIfPresent(json, "spanId", spanId);
    if (traceFlags)
        json["traceFlags"] = *traceFlags;
    putIfPresent(json, "distinctId", distinctId);
    putIfPresent(json, "sessionId", sessionId);
    putIfPresent(json, "screenName", screenName);
    putIfPresent(json, "appState", m_appState);
    return json;
}

std::shared_ptr<RoreDedLogRecord> RoreDedLogRecord::fromStorageJSON(const RoreDedProperties& json,
                                                                    const roreded::Clock& clock)
{
    std::optional<std::string> body = textField(json, "body");
    if (!body)
        return nullptr;
    // The first fallback covers a missing or mistyped level, the second a text that names no
    // level: "verbose" becomes info.
    RoreDedLogSeverity level =
        roreded::logSeverityFromName(textField(json, "level").value_or("info")).value_or(RoreDedLogSeverity::info);

    RoreDedProperties attributes;
    if (auto entry = json.find("attributes"); entry != json.end())
        if (const RoreDedProperties* stored = entry->second.getIf<RoreDedProperties>())
            attributes = *stored;

    std::optional<std::string> time = textField(json, "timeUnixNano");
    if (!time || !roreded::isUnixNanoText(*time))
        time = nanosNow(clock);
    // Has to follow the settling of the time above, since it falls back to that result: a record
    // lacking both times gets one clock reading twice, not two differing ones.
    std::optional<std::string> observedTime = textField(json, "observedTimeUnixNano");
    if (!observedTime || !roreded::isUnixNanoText(*observedTime))
        observedTime = time;

    // Elements that are not text are skipped and the others keep their order: ["a", 3, "b"] gives
    // "a" and "b".
    std::vector<std::string> flagKeys;
    if (auto entry = json.find("featureFlagKeys"); entry != json.end())
        if (const RoreDedArray* keys = entry->second.getIf<RoreDedArray>())
            for (const RoreDedValue& key : *keys)
                if (const std::string* text = key.getIf<std::string>())
                    flagKeys.push_back(*text);

    // Only a signed integer is taken here and its range is not checked; buildLogRecord applies the
    // 32-bit limit when the upload is built.
    std::optional<int64_t> traceFlags;
    if (auto entry = json.find("traceFlags"); entry != json.end())
        if (const int64_t* flags = entry->second.getIf<int64_t>())
            traceFlags = *flags;

    return std::make_shared<RoreDedLogRecord>(
        std::move(*body), level, std::move(attributes), textField(json, "traceId"), textField(json, "spanId"),
        traceFlags, std::move(*time), std::move(*observedTime), textField(json, "distinctId"),
        textField(json, "sessionId"), textField(json, "screenName"), textField(json, "appState"),
        std::move(flagKeys));
}

namespace roreded {

// from_chars accepts no leading space or sign for an unsigned value, and the comparison with the
// end refuses trailing text: "12x" stops at the x. "18446744073709551616", one above the 64-bit
// maximum, gives a range error.
bool isUnixNanoText(std::string_view text)
{
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

} // namespace roreded
