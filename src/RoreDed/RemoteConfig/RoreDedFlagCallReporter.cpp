/*
 * Filters out repeated reads of a flag and builds the event properties for a read that is new.
 * reportOnce searches the values recorded for the key and adds the new one under
 * m_flagCallReportedLock, then calls makeReport with the lock released. makeReport collects
 * request, evaluation, detail and bootstrap data from the remote configuration as they are at that
 * moment, and attaches the allowlist when a reduced event is due. reset() empties the record under
 * the same lock.
 */
#include "RoreDed/RemoteConfig/RoreDedFlagCallReporter.h"

#include "RoreDed/RemoteConfig/FlagsResponse.h"

#include <algorithm>

namespace {

// Only none, Booleans and texts are told apart: any other value never matches, so it is reported every time.
bool sameReportedValue(const std::optional<RoreDedValue>& reported, const std::optional<RoreDedValue>& value)
{
    // Two absent values match, so an unknown flag is reported once; an absent value and a present
    // one differ.
    if (!reported || !value)
        return !reported && !value;
    // The kinds must agree before the values are compared: true and the text "true" make two
    // reports.
    if (reported->is<bool>() && value->is<bool>())
        return *reported == *value;
    if (reported->is<std::string>() && value->is<std::string>())
        return *reported == *value;
    return false;
}

RoreDedValue entryOrNull(const RoreDedProperties& dictionary, const std::string& key)
{
    auto entry = dictionary.find(key);
    return entry == dictionary.end() ? RoreDedValue(nullptr) : entry->second;
}

} // namespace

std::optional<RoreDedFlagCallReporter::Report> RoreDedFlagCallReporter::reportOnce(
    RoreDedRemoteConfig& remoteConfig, const std::string& flagKey, const std::optional<RoreDedValue>& flagValue)
{
    {
        // The search and the insertion share one hold of the lock; if it were released in between,
        // two threads could both find the value new.
        std::lock_guard lock(m_flagCallReportedLock);
        std::vector<std::optional<RoreDedValue>>& reported = m_flagCallReported[flagKey];
        if (std::any_of(reported.begin(), reported.end(),
                        [&](const auto& each) { return sameReportedValue(each, flagValue); }))
            return std::nullopt;
        // A key keeps each distinct value, so a flag that goes true, false, true is reported twice
        // and not three times.
        reported.push_back(flagValue);
    }
    // Built after the lock is released, so other readers do not wait for the calls into the remote
    // configuration.
    return makeReport(remoteConfig, flagKey, flagValue);
}

void RoreDedFlagCallReporter::reset()
{
    std::lock_guard lock(m_flagCallReportedLock);
    m_flagCallReported.clear();
}

RoreDedFlagCallReporter::Report RoreDedFlagCallReporter::makeReport(RoreDedRemoteConfig& remoteConfig,
                                                                    const std::string& flagKey,
                                                                    const std::optional<RoreDedValue>& flagValue)
{
    // These three are present in each report: no value is sent as null, and no request id as an
    // empty text. The evaluation time below is left out instead when it is unknown.
    RoreDedProperties properties{{"$feature_flag", flagKey},
                                 {"$feature_flag_response", flagValue.value_or(RoreDedValue(nullptr))},
                                 {"$feature_flag_request_id", remoteConfig.lastRequestId().value_or("")}};
    if (std::optional<int64_t> evaluatedAt = remoteConfig.lastEvaluatedAt())
        properties.emplace("$feature_flag_evaluated_at", *evaluatedAt);
    std::optional<RoreDedValue> details = remoteConfig.getFeatureFlagDetails(flagKey);
    if (const auto* flag = details ? details->getIf<RoreDedProperties>() : nullptr) {
        // A reason object without a description gives null, while no reason object adds no
        // property at all. The id and version below follow the same pattern.
        if (std::optional<RoreDedProperties> reason = dictionaryEntry(*flag, "reason"))
            properties.emplace("$feature_flag_reason", entryOrNull(*reason, "description"));
        if (std::optional<RoreDedProperties> metadata = dictionaryEntry(*flag, "metadata")) {
            properties.emplace("$feature_flag_id", entryOrNull(*metadata, "id"));
            properties.emplace("$feature_flag_version", entryOrNull(*metadata, "version"));
            if (std::optional<bool> hasExperiment = booleanEntry(*metadata, "has_experiment"))
                properties.emplace("$feature_flag_has_experiment", *hasExperiment);
        }
    }
    if (std::optional<RoreDedRemoteConfig::BootstrapCallMetadata> bootstrap = remoteConfig.getBootstrapCallMetadata(flagKey)) {
        properties.emplace("$feature_flag_bootstrapped_response", bootstrap->response);
        if (bootstrap->payload)
            properties.emplace("$feature_flag_bootstrapped_payload", *bootstrap->payload);
        properties.emplace("$used_bootstrap_value", bootstrap->usedBootstrapValue);
    }
    Report report{std::move(properties), std::nullopt};
    // The event is reduced only when the flag is known to have no experiment; true, or no
    // "has_experiment" Boolean at all, keeps the full event.
    auto hasExperiment = report.properties.find("$feature_flag_has_experiment");
    if (hasExperiment != report.properties.end() && hasExperiment->second == RoreDedValue(false)
        && remoteConfig.sendMinimalFlagCalledEvents())
        report.propertyAllowlist = minimalFeatureFlagCalledProperties();
    return report;
}

const std::set<std::string>& RoreDedFlagCallReporter::minimalFeatureFlagCalledProperties()
{
    // Names such as "$session_id" that makeReport does not add are listed because the allowlist
    // applies to the whole sent event. The bootstrap properties are not listed, so a reduced event
    // drops them.
    static const std::set<std::string> s_properties{
        "$feature_flag",          "$feature_flag_response",     "$feature_flag_has_experiment",
        "$feature_flag_id",       "$feature_flag_version",      "$feature_flag_reason",
        "$feature_flag_request_id", "$feature_flag_evaluated_at", "$groups",
        "$process_person_profile", "$session_id",               "$lib",
        "$lib_version",           "$os_name",                   "$os_version",
        "$app_version",           "$feature_flag_error",        "$window_id",
        "$device_id"};
    return s_properties;
}
