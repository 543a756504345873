/*
 * Decides from the remote configuration whether to capture crashes, and if so sends the previous
 * run's crash report and arms a reporter for this run. When the configuration is known to disable
 * capture, the pending report is purged and, if that answer came only from the cache, a
 * process-wide watch waits for the next load. Otherwise the integration claims ownership and
 * installs first, then removes itself if the first load says no. While installed, client callbacks
 * pass context and steps to a writer that stores them in the reporter, and the next run reads them
 * back from the report.
 */
#include "RoreDed/Integrations/RoreDedErrorTrackingAutoCaptureIntegration.h"

#include "RoreDed/ErrorTracking/RoreDedCrashCustomDataWriter.h"
#include "RoreDed/ErrorTracking/RoreDedCrashReportProcessor.h"
#include "RoreDed/ErrorTracking/RoreDedDebugUtils.h"
#include "RoreDed/ErrorTracking/RoreDedIgnoredExceptionTypes.h"
#include "RoreDed/RemoteConfig/RoreDedFeatureFlags.h"
#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Utils/RoreDedBundleInfo.h"
#include "RDCrashReporter/Source/RDCrashReporter.h"
#include "RDCrashReporter/Source/Reader/RDCrashReport.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace {

// Shared by every instance through m_ownership, so that only one integration at a time holds the
// process's crash capture.
RoreDedIntegrationInstallState& autoCaptureInstallState()
{
    static RoreDedIntegrationInstallState state;
    return state;
}

// The watch that adds the integration again once the remote configuration enables it; one for the process.
struct PendingEnable {
    roreded::GatedMutex lock;
    std::shared_ptr<RegistrationToken> token;
};

PendingEnable& pendingEnable()
{
    static PendingEnable* slot = new PendingEnable; // outlives every client, which are never torn down at exit
    return *slot;
}

void replacePendingEnableToken(std::shared_ptr<RegistrationToken> token)
{
    // The old token is moved out and destroyed after the lock is released, so nothing its
    // destruction triggers runs while the lock is held.
    std::shared_ptr<RegistrationToken> previous;
    {
        std::lock_guard guard(pendingEnable().lock);
        previous = std::exchange(pendingEnable().token, std::move(token));
    }
}

// Null when the client has no feature flags; callers treat that as a configuration that is not
// known.
std::shared_ptr<RoreDedRemoteConfig> remoteConfigOf(const RoreDedSDK& client)
{
    std::shared_ptr<RoreDedFeatureFlags> flags = client.featureFlags();
    return flags ? flags->remoteConfig() : nullptr;
}

// Crashes as Mach exceptions, no symbol lookup at crash time, uncaught exceptions recorded.
std::shared_ptr<RDCrashReporter> makeCrashReporter()
{
    try {
        RoreDedApplicationInfo info = RoreDedApplicationInfo::current();
        return std::make_shared<RDCrashReporter>(applicationIdentifierOrFallback(), info.build.value_or(""),
                                                 appVersionString(),
                                                 RDCrashReporterConfig(RDCrashSignalHandlerType::Mach, 0, true));
    } catch (const std::exception&) {
        roreDedLog("Failed to create RDCrashReporter instance");
        return nullptr;
    }
}

std::string describe(const RDCrashError& error)
{
    // Without a localized description the text is built from the parts: domain "io" with code 2
    // reads "io error 2".
    return error.localizedDescription().value_or(error.domain() + " error " + std::to_string(error.code()));
}

void enableCrashReporter(RDCrashReporter& reporter)
{
    if (RoreDedDebugUtils::isDebuggerAttached()) {
        roreDedLog("Crash handler is disabled because a debugger is attached. Crashes will be caught by the "
                   "debugger instead.");
        return;
    }
    std::optional<RDCrashError> error;
    if (reporter.enableCrashReporter(&error))
        roreDedLog("RDCrashReporter enabled successfully");
    else
        roreDedLog("Failed to enable RDCrashReporter: " + (error ? describe(*error) : std::string()));
}

// The crash-time event context the custom data carried: its distinct id, event properties and steps.
struct CrashContext {
    std::optional<std::string> distinctId;
    RoreDedProperties eventProperties;
    std::optional<RoreDedArray> steps;
};

// Each part is optional and checked for its type. Custom data that is absent or does not decode
// gives an empty context, and the crash is still reported without it.
CrashContext crashContext(const RDCrashReport& report)
{
    CrashContext result;
    if (!report.customData())
        return result;
    std::optional<RoreDedProperties> context = fromJSONData(*report.customData());
    if (!context)
        return result;
    if (const std::string* id = (*context)["distinct_id"].getIf<std::string>())
        result.distinctId = *id;
    if (const RoreDedProperties* properties = (*context)["event_properties"].getIf<RoreDedProperties>())
        result.eventProperties = *properties;
    // The steps are taken whole or not at all: one entry that is not an object discards the list.
    // An empty list passes this test and is dropped later, when the event is put together.
    if (const RoreDedArray* steps = (*context)["$exception_steps"].getIf<RoreDedArray>();
        steps && std::all_of(steps->begin(), steps->end(), [](const RoreDedValue& step) {
            return step.getIf<RoreDedProperties>() != nullptr;
        }))
        result.steps = *steps;
    return result;
}

} // namespace

RoreDedErrorTrackingAutoCaptureIntegration::RoreDedErrorTrackingAutoCaptureIntegration()
    : m_ownership(autoCaptureInstallState())
{
}

RoreDedErrorTrackingAutoCaptureIntegration::~RoreDedErrorTrackingAutoCaptureIntegration() = default;

std::string RoreDedErrorTrackingAutoCaptureIntegration::typeName() const
{
    return roreded::integrationTypeName(RoreDedIntegrationKind::errorTrackingAutoCapture);
}

RoreDedIntegrationInstallResult RoreDedErrorTrackingAutoCaptureIntegration::install(
    const std::shared_ptr<RoreDedSDK>& client)
{
    std::shared_ptr<RoreDedRemoteConfig> remote = remoteConfigOf(*client);
    bool fetched = remote && remote->hasFetchedRemoteConfig();
    // A cached configuration is enough to decide, but a finished fetch counts only if it produced
    // a configuration. With neither, the switch is unknown and installation goes ahead, so that
    // early crashes are not missed while waiting.
    bool known = remote && (remote->hasCachedRemoteConfig() || (fetched && remote->getRemoteConfig()));
    if (known && !remote->isAutocaptureExceptionsEnabled()) {
        // This reporter exists only to discard the stored report; it is neither armed nor kept,
        // and no ownership is claimed on this path.
        if (std::shared_ptr<RDCrashReporter> reporter = makeCrashReporter(); reporter && reporter->hasPendingCrashReport()) {
            roreDedLog("Autocapture disabled by remote config, purging pending crash report");
            reporter->purgePendingCrashReport();
        }
        // A cached "disabled" may be out of date, so the next load gets a say. After a completed
        // fetch the answer is current and no watch is set.
        if (!fetched)
            watchForRemoteEnable(client);
        return RoreDedIntegrationInstallResult::skipped(RoreDedIntegrationInstallSkipReason::disabledInRemoteConfig);
    }
    // Installing now makes an earlier watch pointless; left in place, it would add this
    // integration again at the next load.
    replacePendingEnableToken(nullptr);
    if (!m_ownership.claim(client))
        return RoreDedIntegrationInstallResult::skipped(RoreDedIntegrationInstallSkipReason::alreadyInstalledElsewhere);
    installBody(client);
    return RoreDedIntegrationInstallResult::success();
}

// Must run after the ownership claim and with m_crashReporter set, because
// processPendingCrashReport takes its client from the one and its reporter from the other.
void RoreDedErrorTrackingAutoCaptureIntegration::installBody(const std::shared_ptr<RoreDedSDK>& client)
{
    std::shared_ptr<RDCrashReporter> reporter = makeCrashReporter();
    if (!reporter)
        return;
    {
        std::lock_guard guard(m_lock);
        m_crashReporter = reporter;
    }
    // The previous run's report goes before this run's reporter is armed.
    if (reporter->hasPendingCrashReport()) {
        roreDedLog("Found pending crash report, processing...");
        processPendingCrashReport();
    }
    enableCrashReporter(*reporter);

    // The writer holds the reporter, while the subscriptions below hold the writer only weakly.
    // Once uninstall drops the writer, a late callback finds nothing to lock and leaves the custom
    // data alone.
    auto writer = std::make_shared<RoreDedCrashCustomDataWriter>(
        [reporter](const RoreDedData& customData) { reporter->setCustomData(customData); });
    std::weak_ptr<RoreDedCrashCustomDataWriter> weakWriter = writer;
    auto contextToken = client->onEventContextChanged.subscribe([weakWriter](const RoreDedProperties& context) {
        if (auto writer = weakWriter.lock())
            writer->setContext(context);
    });
    auto stepsToken
        = client->onExceptionStepsChanged.subscribe([weakWriter](const std::vector<RoreDedProperties>& steps) {
              if (auto writer = weakWriter.lock())
                  writer->setSteps(steps);
          });
    std::shared_ptr<RegistrationToken> remoteToken;
    // Needed only while no fetch has finished: install() went ahead on a cached or unknown answer,
    // which the first load may overturn.
    if (std::shared_ptr<RoreDedRemoteConfig> remote = remoteConfigOf(*client); remote && !remote->hasFetchedRemoteConfig()) {
        std::weak_ptr<RoreDedErrorTrackingAutoCaptureIntegration> weakSelf = weak_from_this();
        std::weak_ptr<RoreDedSDK> weakClient = client;
        remoteToken = remote->onRemoteConfigLoaded.subscribe([weakSelf, weakClient](const auto&) {
            std::shared_ptr<RoreDedErrorTrackingAutoCaptureIntegration> self = weakSelf.lock();
            std::shared_ptr<RoreDedSDK> client = weakClient.lock();
            if (!self || !client)
                return;
            // Taking the token out of the member limits the check to one load. It is declared
            // outside the locked scope, so m_lock is already free when the token is destroyed and
            // when removeIntegration runs.
            std::shared_ptr<RegistrationToken> onlyTheFirstLoad;
            {
                std::lock_guard guard(self->m_lock);
                onlyTheFirstLoad = std::move(self->m_remoteConfigLoadedToken);
            }
            std::shared_ptr<RoreDedRemoteConfig> remote = remoteConfigOf(*client);
            if (remote && !remote->isAutocaptureExceptionsEnabled())
                client->removeIntegration(self);
        });
    }
    std::lock_guard guard(m_lock);
    m_crashCustomData = std::move(writer);
    m_contextChangedToken = std::move(contextToken);
    m_exceptionStepsChangedToken = std::move(stepsToken);
    m_remoteConfigLoadedToken = std::move(remoteToken);
}

void RoreDedErrorTrackingAutoCaptureIntegration::uninstall(const RoreDedSDK& client)
{
    if (!m_ownership.isReleasableBy(client))
        return;
    // These locals take over the members under the lock and are destroyed after it is released.
    // Locals go in reverse order, so the subscriptions end before the writer and reporter they
    // feed. No call here disarms the reporter.
    std::shared_ptr<RDCrashReporter> reporter;
    std::shared_ptr<RoreDedCrashCustomDataWriter> writer;
    std::shared_ptr<RegistrationToken> tokens[3];
    {
        std::lock_guard guard(m_lock);
        reporter = std::move(m_crashReporter);
        writer = std::move(m_crashCustomData);
        tokens[0] = std::move(m_remoteConfigLoadedToken);
        tokens[1] = std::move(m_contextChangedToken);
        tokens[2] = std::move(m_exceptionStepsChangedToken);
    }
    m_ownership.release();
}

void RoreDedErrorTrackingAutoCaptureIntegration::watchForRemoteEnable(const std::shared_ptr<RoreDedSDK>& client)
{
    std::shared_ptr<RoreDedRemoteConfig> remote = remoteConfigOf(*client);
    if (!remote) {
        replacePendingEnableToken(nullptr);
        return;
    }
    // Unlike the callbacks in installBody, this one holds the integration and client strongly,
    // since an integration that was skipped may have no other owner until the configuration
    // arrives.
    std::shared_ptr<RoreDedErrorTrackingAutoCaptureIntegration> self = shared_from_this();
    replacePendingEnableToken(remote->onRemoteConfigLoaded.subscribe([self, client](const auto&) {
        // Cleared before the integration is added, so that a watch set in the course of adding it
        // would not be wiped out afterwards.
        replacePendingEnableToken(nullptr);
        std::shared_ptr<RoreDedRemoteConfig> remote = remoteConfigOf(*client);
        if (remote && remote->isAutocaptureExceptionsEnabled())
            client->addIntegration(self);
    }));
}

void RoreDedErrorTrackingAutoCaptureIntegration::processPendingCrashReport()
{
    // Copied under the lock, so that the slow loading and decoding below do not hold m_lock.
    std::shared_ptr<RDCrashReporter> reporter;
    {
        std::lock_guard guard(m_lock);
        reporter = m_crashReporter;
    }
    std::shared_ptr<RoreDedSDK> client = m_ownership.client();
    if (!reporter || !client)
        return;
    RDCrashResult<RDCrashReporter::Bytes> data = reporter->loadPendingCrashReportData();
    if (!data) {
        roreDedLog("Failed to load crash report: " + describe(data.error()));
        // A report that cannot be loaded is discarded too, or each launch would fail on it again.
        reporter->purgePendingCrashReport();
        return;
    }
    // Gone before decoding: a report that cannot be decoded or sent is never met again.
    reporter->purgePendingCrashReport();
    // The crash event is built from the crashed thread's stack alone: the others are not decoded on this thread.
    RDCrashResult<RDCrashReport> report =
        RDCrashReport::initWithData(data.value(), RDCrashReportStacks::CrashedThreadOnly);
    if (!report) {
        roreDedLog("Failed to process crash report: " + describe(report.error()));
        return;
    }

    const RoreDedErrorTrackingConfig& config = client->config()->errorTrackingConfig();
    CrashContext context = crashContext(report.value());
    // The crash-time properties go in first and the report's own values overwrite them: if both
    // have a key, the event carries the one from the report.
    RoreDedProperties properties = std::move(context.eventProperties);
    for (auto& [key, value] : RoreDedCrashReportProcessor::processReport(report.value(), config))
        properties[key] = std::move(value);
    // The recorded steps only fill a gap; steps already present from the event properties or the
    // report are kept.
    if (!properties.contains("$exception_steps") && context.steps && !context.steps->empty())
        properties["$exception_steps"] = std::move(*context.steps);
    // Checked on the finished properties, because the exception list comes from them. The stored
    // report is already purged, so an ignored crash does not return at the next launch.
    if (!config.ignoredExceptionTypes.empty()
        && exceptionListMatchesIgnoredTypes(properties, config.ignoredExceptionTypes)) {
        roreDedLog("Crash report skipped: exception type is in errorTrackingConfig.ignoredExceptionTypes");
        return;
    }
    // The event is dated to the crash, in whole seconds, rather than to this launch. The current
    // time serves only when the report has no timestamp.
    RoreDedDate timestamp = std::chrono::system_clock::now();
    if (const std::optional<RDCrashDate>& crashed = report.value().systemInfo().timestamp())
        timestamp = RoreDedDate(std::chrono::seconds(crashed->secondsSince1970()));
    if (client->captureCrashReportEvent(context.distinctId, std::move(properties), timestamp))
        roreDedLog("Crash report processed and captured");
}
