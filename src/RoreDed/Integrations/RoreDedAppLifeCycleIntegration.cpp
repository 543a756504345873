/*
 * Compares the running build with the stored one once per process and leaves the resulting install
 * or update event pending, then sends lifecycle events for the one integration that claims the
 * process-wide install state. Installing records the version, claims the state, stores the client,
 * subscribes to the lifecycle publisher and sends what is pending. The publisher's callbacks then
 * lead to the capture methods, each of which fetches the client anew and does nothing once it is
 * gone. Two atomic flags decide whether an activation counts as an opening and whether it is the
 * first.
 */
#include "RoreDed/Integrations/RoreDedAppLifeCycleIntegration.h"

#include "RoreDed/Integrations/DI.h"
#include "RoreDed/Lifecycle/RoreDedUserDefaults.h"
#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/RoreDedBundleInfo.h"

#include <utility>

namespace {

constexpr const char* versionKey = "RDGVersionKey";
constexpr const char* buildKey = "RDGBuildKeyV2";

struct PendingEvent {
    std::string event;
    RoreDedProperties properties;
};

// What is recorded once per process, whichever client installs the integration first.
struct VersionRecord {
    roreded::GatedMutex lock;
    bool didRecordAppVersion = false;
    std::optional<PendingEvent> pendingInstallOrUpdate;
};

VersionRecord& versionRecord()
{
    static VersionRecord record;
    return record;
}

// One state for all instances in the process, so that two clients cannot both send the same
// lifecycle events.
RoreDedIntegrationInstallState& appLifeCycleInstallState()
{
    static RoreDedIntegrationInstallState state;
    return state;
}

// The parsed build keeps whichever type parseBundleVersion chose for it, so the event property is
// not forced into text.
RoreDedValue bundleVersionValue(const std::string& text)
{
    return std::visit([](auto&& value) { return RoreDedValue(value); }, parseBundleVersion(text));
}

// A version or build the application does not declare leaves its key out instead of sending an
// empty value.
void addVersionAndBuild(RoreDedProperties& properties, const RoreDedApplicationInfo& info)
{
    if (info.version)
        properties["version"] = *info.version;
    if (info.build)
        properties["build"] = bundleVersionValue(*info.build);
}

// Called with the record's lock held: stores the current version and build and decides the pending event.
void recordAppVersion(VersionRecord& record)
{
    // The flag is set on the first call, so later installs in this process neither compare again
    // nor replace the pending event.
    if (std::exchange(record.didRecordAppVersion, true))
        return;
    RoreDedApplicationInfo info = RoreDedApplicationInfo::current();
    RoreDedUserDefaults defaults;
    // Both old values must be read before setStrings below overwrites them, or every launch would
    // look unchanged.
    std::optional<std::string> previousVersion = defaults.string(versionKey);
    std::optional<std::string> previousBuild = defaults.string(buildKey);
    std::map<std::string, std::string> current;
    if (info.version)
        current[versionKey] = *info.version;
    if (info.build)
        current[buildKey] = *info.build;
    defaults.setStrings(current);

    // No stored build means a first launch as far as the defaults can tell, even when a version is
    // stored.
    if (!previousBuild) {
        RoreDedProperties properties;
        addVersionAndBuild(properties, info);
        record.pendingInstallOrUpdate = PendingEvent{"Application Installed", std::move(properties)};
        return;
    }
    // Only the build decides: a new version under the same build gives no event. With build 41
    // stored and 42 running, the update event carries previous_build 41 and build 42.
    if (info.build && *info.build == *previousBuild)
        return;
    RoreDedProperties properties;
    if (previousVersion)
        properties["previous_version"] = *previousVersion;
    properties["previous_build"] = bundleVersionValue(*previousBuild);
    addVersionAndBuild(properties, info);
    record.pendingInstallOrUpdate = PendingEvent{"Application Updated", std::move(properties)};
}

} // namespace

RoreDedIntegrationInstallResult RoreDedAppLifeCycleIntegration::install(const std::shared_ptr<RoreDedSDK>& client)
{
    {
        // Recorded even when lifecycle capture is off, so that the stored build stays current and
        // turning capture on in a later run does not report an old update as new.
        VersionRecord& record = versionRecord();
        std::lock_guard guard(record.lock);
        recordAppVersion(record);
    }
    if (!lifecycleCaptureEnabled(*client))
        return RoreDedIntegrationInstallResult::success();
    if (!appLifeCycleInstallState().claim())
        return RoreDedIntegrationInstallResult::skipped(RoreDedIntegrationInstallSkipReason::alreadyInstalledElsewhere);
    {
        // The client has to be in place before start(), because every capture step looks it up and
        // gives up without one.
        std::lock_guard guard(m_lock);
        m_ownsLifecycleCapture = true;
        m_roreDed = client;
    }
    start();
    captureAppInstallOrUpdated();
    return RoreDedIntegrationInstallResult::success();
}

void RoreDedAppLifeCycleIntegration::uninstall(const RoreDedSDK& client)
{
    {
        std::lock_guard guard(m_lock);
        if (!m_ownsLifecycleCapture)
            return;
        // A live owner can be uninstalled only by itself. When the owner is already gone, any
        // client may clear the claim, which would otherwise block later installs.
        std::shared_ptr<RoreDedSDK> owner = m_roreDed.lock();
        if (owner && owner.get() != &client)
            return;
    }
    stop();
    {
        std::lock_guard guard(m_lock);
        m_roreDed.reset();
        m_ownsLifecycleCapture = false;
    }
    // Released last, so that another integration can claim the state only after this one's
    // subscriptions and client are dropped.
    appLifeCycleInstallState().release();
}

void RoreDedAppLifeCycleIntegration::start()
{
    ApplicationLifecyclePublisher& publisher = DI::main().appLifecyclePublisher();
    // The callbacks hold the integration weakly: the tokens are its own members, and a strong
    // reference would keep it alive through its own subscriptions.
    std::weak_ptr<RoreDedAppLifeCycleIntegration> weak = weak_from_this();
    auto subscribe = [&weak](RoreDedMulticastCallback<RoreDedNoPayload>& bus,
                             void (RoreDedAppLifeCycleIntegration::*step)()) {
        return bus.subscribe([weak, step](const RoreDedNoPayload&) {
            if (auto integration = weak.lock())
                ((*integration).*step)();
        });
    };
    auto finishLaunching = subscribe(publisher.onDidFinishLaunching, &RoreDedAppLifeCycleIntegration::captureAppInstallOrUpdated);
    auto becomeActive = subscribe(publisher.onDidBecomeActive, &RoreDedAppLifeCycleIntegration::captureAppOpened);
    auto enterBackground = subscribe(publisher.onDidEnterBackground, &RoreDedAppLifeCycleIntegration::captureAppBackgrounded);
    // Taken only after subscribing, since the subscribed steps take m_lock themselves through
    // client().
    std::lock_guard guard(m_lock);
    m_didFinishLaunchingToken = std::move(finishLaunching);
    m_didBecomeActiveToken = std::move(becomeActive);
    m_didEnterBackgroundToken = std::move(enterBackground);
}

void RoreDedAppLifeCycleIntegration::stop()
{
    // Declared outside the locked scope, so that the tokens are destroyed after m_lock is free and
    // whatever their destruction sets off does not run under it.
    std::shared_ptr<RegistrationToken> finishLaunching, becomeActive, enterBackground;
    {
        std::lock_guard guard(m_lock);
        finishLaunching = std::move(m_didFinishLaunchingToken);
        becomeActive = std::move(m_didBecomeActiveToken);
        enterBackground = std::move(m_didEnterBackgroundToken);
    }
}

std::shared_ptr<RoreDedSDK> RoreDedAppLifeCycleIntegration::client() const
{
    std::lock_guard guard(m_lock);
    return m_roreDed.lock();
}

bool RoreDedAppLifeCycleIntegration::lifecycleCaptureEnabled(RoreDedSDK& client) const
{
    return client.config()->captureApplicationLifecycleEvents;
}

// Called both by install() and when launching finishes. Whichever comes first takes the pending
// event out under the lock, so the other finds nothing and the event goes out once.
void RoreDedAppLifeCycleIntegration::captureAppInstallOrUpdated()
{
    std::shared_ptr<RoreDedSDK> roreDed = client();
    if (!roreDed || !lifecycleCaptureEnabled(*roreDed))
        return;
    std::optional<PendingEvent> pending;
    {
        VersionRecord& record = versionRecord();
        std::lock_guard guard(record.lock);
        pending = std::exchange(record.pendingInstallOrUpdate, std::nullopt);
    }
    if (pending)
        roreDed->capture(pending->event, pending->properties);
}

void RoreDedAppLifeCycleIntegration::captureAppOpened()
{
    std::shared_ptr<RoreDedSDK> roreDed = client();
    if (!roreDed)
        return;
    // The flag starts as true, so the first activation counts as an opening; a second one with no
    // backgrounding between them is skipped.
    if (!m_isAppBackgrounded.exchange(false)) {
        roreDedLog("Skipping Application Opened event - app already in foreground");
        return;
    }
    if (!lifecycleCaptureEnabled(*roreDed)) {
        roreDedLog("Skipping Application Opened event - captureApplicationLifecycleEvents is disabled in configuration");
        return;
    }
    // Reached only when the event will be sent, so an opening skipped by configuration does not
    // use up the fresh launch. The first event sent has from_background false plus version and
    // build, later ones only from_background true.
    bool fresh = m_isFreshAppLaunch.exchange(false);
    RoreDedProperties properties{{"from_background", !fresh}};
    if (fresh)
        addVersionAndBuild(properties, RoreDedApplicationInfo::current());
    roreDed->capture("Application Opened", properties);
}

void RoreDedAppLifeCycleIntegration::captureAppBackgrounded()
{
    std::shared_ptr<RoreDedSDK> roreDed = client();
    if (!roreDed)
        return;
    // The state changes before the configuration is checked, so that openings are still told apart
    // correctly if capture is off at this moment.
    if (m_isAppBackgrounded.exchange(true))
        return;
    if (!lifecycleCaptureEnabled(*roreDed)) {
        roreDedLog("Skipping Application Backgrounded event - captureApplicationLifecycleEvents is disabled in configuration");
        return;
    }
    roreDed->capture("Application Backgrounded");
}
