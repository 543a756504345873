/*
 * Turns raw caller input into the option values the client reads, and derives from those options
 * what set-up installs. Construction trims both strings and settles the host once, with no setter
 * to change it later. The deprecated entry points log a message and then, except for the remote
 * config switch, work on the same fields as their replacements.
 */
#include "RoreDed/RoreDedConfig.h"

#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/RoreDedText.h"

namespace {

constexpr const char* apiKeyDeprecation =
    "apiKey is deprecated and will be removed in the next major version. Use projectToken instead.";

RoreDedURL normalizedHost(std::string_view host)
{
    std::string trimmed = trimmingWhitespaceAndNewlines(host);
    // A host of only spaces trims to empty and takes the default here; text that fails to parse
    // falls through to the return below.
    if (std::optional<RoreDedURL> url = RoreDedURL::parse(trimmed.empty() ? RoreDedConfig::defaultHost : trimmed))
        return *url;
    // Dereferenced without a check, so defaultHost must stay parsable.
    return *RoreDedURL::parse(RoreDedConfig::defaultHost);
}

} // namespace

namespace roreded {

const char* integrationTypeName(RoreDedIntegrationKind kind)
{
    switch (kind) {
    case RoreDedIntegrationKind::errorTrackingAutoCapture:
        return "RoreDedErrorTrackingAutoCaptureIntegration";
    case RoreDedIntegrationKind::screenViews:
        return "RoreDedScreenViewIntegration";
    case RoreDedIntegrationKind::appLifeCycle:
        return "RoreDedAppLifeCycleIntegration";
    case RoreDedIntegrationKind::pushNotificationOpen:
        return "RoreDedPushNotificationOpenIntegration";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

} // namespace roreded

std::optional<RoreDedConfig::RoreDedDataMode> RoreDedConfig::dataModeFromRawValue(int64_t rawValue)
{
    // The bounds mirror the enumerators 0 to 2: 2 gives any, 3 gives nothing. A new mode needs the
    // upper bound raised too.
    if (rawValue < 0 || rawValue > 2)
        return std::nullopt;
    return static_cast<RoreDedDataMode>(rawValue);
}

RoreDedConfig::RoreDedConfig(std::string_view projectToken, std::string_view host)
    : m_host(normalizedHost(host))
    , m_projectToken(trimmingWhitespaceAndNewlines(projectToken))
{
}

std::shared_ptr<RoreDedConfig> RoreDedConfig::fromApiKey(std::string_view apiKey, std::string_view host)
{
    roreDedLog(apiKeyDeprecation);
    return std::make_shared<RoreDedConfig>(apiKey, host);
}

const std::string& RoreDedConfig::apiKey() const
{
    roreDedLog(apiKeyDeprecation);
    return m_projectToken;
}

void RoreDedConfig::setRemoteConfig(bool enabled)
{
    if (!enabled)
        roreDedLog("remoteConfig is deprecated and is now always enabled. Setting it to false has no effect.");
}

void RoreDedConfig::setEvaluationEnvironments(std::optional<std::vector<std::string>> environments)
{
    // Passing nothing clears the contexts silently, while an empty list still logs.
    if (environments)
        roreDedLog("evaluationEnvironments is deprecated. Use evaluationContexts instead.");
    evaluationContexts = std::move(environments);
}

std::vector<RoreDedIntegrationKind> RoreDedConfig::integrationKinds() const
{
    std::vector<RoreDedIntegrationKind> kinds;
    if (m_errorTrackingConfig.autoCapture)
        kinds.push_back(RoreDedIntegrationKind::errorTrackingAutoCapture);
    if (captureScreenViews)
        kinds.push_back(RoreDedIntegrationKind::screenViews);
    kinds.push_back(RoreDedIntegrationKind::appLifeCycle);
    // optOut is read at this moment, so a later opt-in does not alter a list already returned.
    if (capturePushNotificationOpened && enableSwizzling && !optOut)
        kinds.push_back(RoreDedIntegrationKind::pushNotificationOpen);
    return kinds;
}

void RoreDedConfig::setBeforeSend(std::vector<BeforeSendChain<RoreDedEvent>::Transform> transforms)
{
    m_beforeSend.set(std::move(transforms));
}
