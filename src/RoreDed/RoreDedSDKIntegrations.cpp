// Integrations, context announcements, screen views and deep links.
#include "RoreDed/RoreDedSDK.h"

#include "RoreDed/Integrations/DI.h"
#include "RoreDed/Integrations/RoreDedAppLifeCycleIntegration.h"
#include "RoreDed/Integrations/RoreDedDeepLinkHelper.h"
#include "RoreDed/Integrations/RoreDedErrorTrackingAutoCaptureIntegration.h"
#include "RoreDed/Integrations/RoreDedScreenNameSanitizer.h"
#include "RoreDed/Integrations/RoreDedPushNotificationOpenIntegration.h"
#include "RoreDed/Integrations/RoreDedScreenViewIntegration.h"
#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/GuardedTask.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <algorithm>
#include <strings.h>

namespace {

// Installs through the application's code, so nothing it throws reaches the client; a throw counts as a skip.
RoreDedIntegrationInstallResult installGuarded(RoreDedIntegration& integration, const std::shared_ptr<RoreDedSDK>& client)
{
    // The result starts out as a skip because a throw inside install leaves this variable
    // untouched, and that first value is then what the caller gets.
    RoreDedIntegrationInstallResult result
        = RoreDedIntegrationInstallResult::skipped(RoreDedIntegrationInstallSkipReason::notAvailableOnPlatform);
    roreded::runGuarded([&] { result = integration.install(client); }, "an integration's install");
    return result;
}

// A throw from uninstall is contained like one from install, so uninstallIntegrations goes on to
// the next integration and removeIntegration still drops its entry.
void uninstallGuarded(RoreDedIntegration& integration, const RoreDedSDK& client)
{
    roreded::runGuarded([&] { integration.uninstall(client); }, "an integration's uninstall");
}

// Gives an empty text when typeName throws. The name goes into log lines and decides nothing, so
// an empty one does no harm.
std::string typeNameOf(const RoreDedIntegration& integration)
{
    std::string name;
    roreded::runGuarded([&] { name = integration.typeName(); }, "an integration's type name");
    return name;
}

} // namespace

// Makes new, not yet installed objects in the order in which the configuration gives the kinds.
// installIntegrations keeps that order when it installs them.
std::vector<std::shared_ptr<RoreDedIntegration>> RoreDedSDK::makeIntegrations(const RoreDedConfig& config) const
{
    std::vector<std::shared_ptr<RoreDedIntegration>> integrations;
    for (RoreDedIntegrationKind kind : config.integrationKinds()) {
        switch (kind) {
        case RoreDedIntegrationKind::appLifeCycle:
            integrations.push_back(std::make_shared<RoreDedAppLifeCycleIntegration>());
            break;
        case RoreDedIntegrationKind::errorTrackingAutoCapture:
            integrations.push_back(std::make_shared<RoreDedErrorTrackingAutoCaptureIntegration>());
            break;
        case RoreDedIntegrationKind::screenViews:
            integrations.push_back(std::make_shared<RoreDedScreenViewIntegration>());
            break;
        case RoreDedIntegrationKind::pushNotificationOpen:
            integrations.push_back(std::make_shared<RoreDedPushNotificationOpenIntegration>());
            break;
        }
    }
    return integrations;
}

// Makes the configured integrations and installs them one by one, keeping those that report
// success. The set-up lock is held throughout, so each integration's install runs under it. The
// client must already be owned by a shared_ptr, since shared_from_this throws otherwise.
void RoreDedSDK::installIntegrations()
{
    std::lock_guard guard(m_setupLock);
    // The test looks at the list, not at whether this ran before. If every integration was skipped
    // the first time, the list is still empty and a second call tries them all again.
    if (!m_installedIntegrations.empty()) {
        roreDedLog("Integrations already installed. Call uninstallIntegrations() first.");
        return;
    }
    std::shared_ptr<RoreDedSDK> self = shared_from_this();
    // Successes are gathered apart and moved into the member after the loop, so
    // m_installedIntegrations changes once, with the full result.
    std::vector<std::shared_ptr<RoreDedIntegration>> installed;
    for (const std::shared_ptr<RoreDedIntegration>& integration : makeIntegrations(*m_config)) {
        std::string type = typeNameOf(*integration);
        // Tested before install, so an integration that needs swizzling doesn't get to touch the
        // application while the configuration forbids it.
        if (integration->requiresSwizzling() && !m_config->enableSwizzling) {
            roreDedLog("Integration " + type
                       + " skipped. Integration requires swizzling but enableSwizzling is disabled in config");
            continue;
        }
        RoreDedIntegrationInstallResult result = installGuarded(*integration, self);
        if (result.installed) {
            installed.push_back(integration);
            roreDedLog("Integration " + type + " installed");
        } else {
            roreDedLog("Integration " + type + " skipped: " + std::string(roreded::description(result.skipReason)));
        }
    }
    m_installedIntegrations = std::move(installed);
}

// Installs an integration supplied by the caller and lists it next to the configured ones, so that
// uninstallIntegrations takes it down too. A null pointer is ignored.
void RoreDedSDK::addIntegration(const std::shared_ptr<RoreDedIntegration>& integration)
{
    ForkGate::Pass pass;
    if (!pass)
        return;
    if (!integration)
        return;
    std::lock_guard guard(m_setupLock);
    // Duplicates are found by pointer. Adding the same object twice installs it once, while two
    // objects of one type are both let through to install.
    if (std::find(m_installedIntegrations.begin(), m_installedIntegrations.end(), integration)
        != m_installedIntegrations.end())
        return;
    // A skip or a throw leaves the list as it was, so it holds just the integrations that reported
    // a successful install.
    if (!installGuarded(*integration, shared_from_this()).installed)
        return;
    m_installedIntegrations.push_back(integration);
    roreDedLog("Integration " + typeNameOf(*integration) + " added");
}

// Uninstalls first and erases afterwards, both under the set-up lock, so no other thread that
// takes this lock sees the list between the two steps.
void RoreDedSDK::removeIntegration(const std::shared_ptr<RoreDedIntegration>& integration)
{
    ForkGate::Pass pass;
    if (!pass)
        return;
    if (!integration)
        return;
    std::lock_guard guard(m_setupLock);
    uninstallGuarded(*integration, *this);
    std::erase(m_installedIntegrations, integration);
    roreDedLog("Integration " + typeNameOf(*integration) + " removed");
}

// Takes down the integrations in the order they were installed. Clearing the list at the end is
// what lets installIntegrations run again, as it refuses while the list has entries.
void RoreDedSDK::uninstallIntegrations()
{
    std::lock_guard guard(m_setupLock);
    for (const std::shared_ptr<RoreDedIntegration>& integration : m_installedIntegrations) {
        uninstallGuarded(*integration, *this);
        roreDedLog("Integration " + typeNameOf(*integration) + " uninstalled");
    }
    m_installedIntegrations.clear();
}

// Returns a copy of the list, so the caller can walk it without the set-up lock while others add
// or remove. The integrations themselves are shared, not copied.
std::vector<std::shared_ptr<RoreDedIntegration>> RoreDedSDK::installedIntegrations() const
{
    ForkGate::Pass pass;
    if (!pass)
        return {};
    std::lock_guard guard(m_setupLock);
    return m_installedIntegrations;
}

// Sends listeners a snapshot of the properties an event would carry now. The last argument asks
// for a read-only session lookup, since this is a look at the state and not an event of its own.
void RoreDedSDK::notifyContextDidChange()
{
    if (!setUpComponents())
        return;
    std::string id = getDistinctId();
    RoreDedProperties properties
        = buildProperties(id, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt, true);
    // These figures move without any change of context: the duration grows with time and the queue
    // size with each event. Left in, they would make two snapshots of the same context differ.
    for (const char* key : {"$sdk_debug_current_session_duration", "$sdk_debug_pending_queue_size",
                            "$sdk_debug_replay_internal_buffer_length"})
        properties.erase(key);
    onEventContextChanged.invoke(RoreDedProperties{{"distinct_id", id}, {"event_properties", std::move(properties)}});
}

// Remembers the screen name, queues a "$screen" event, then tells the screen view listeners, and
// last the context listeners if the name is new. A title that the sanitizer rejects ends the call
// before any of this.
void RoreDedSDK::screen(const std::string& title, const std::optional<RoreDedProperties>& properties)
{
    std::optional<Components> current = setUpComponents();
    if (!current || isOptOutState(*current->config))
        return;
    std::optional<std::string> name = RoreDedScreenNameSanitizer::sanitize(title);
    if (!name)
        return;
    // Compare and store happen under one lock, so two threads that report the same new screen
    // can't both see it as a change. For "Home" followed by "Home", the second call still queues
    // an event but skips the context notice.
    bool unchanged = false;
    {
        std::lock_guard guard(m_lastScreenLock);
        unchanged = m_lastScreenName == name;
        m_lastScreenName = name;
    }
    // Comes after the name is stored, so the name is remembered for later events and logs even
    // when there is no queue to send to.
    if (!current->queue)
        return;
    RoreDedProperties screenProperties{{"$screen_name", *name}};
    // The caller's entries win here. A "$screen_name" among them replaces the sanitized one in the
    // event, while m_lastScreenName and the listeners keep the sanitized name.
    if (std::optional<RoreDedProperties> callerProperties = sanitizeDictionary(properties))
        mergeProperties(screenProperties, *callerProperties, MergePolicy::newWins);
    std::string id = getDistinctId();
    // One instant serves both the session lookup and the event, so the session is judged at the
    // very time the event carries.
    RoreDedDate now = std::chrono::system_clock::now();
    RoreDedProperties built
        = buildProperties(id, screenProperties, std::nullopt, std::nullopt, std::nullopt, true, now, false);
    std::shared_ptr<RoreDedEvent> event = buildEvent(*current, "$screen", id, std::move(built), now);
    if (!event)
        return;
    queueEvent(*current, event, false);
    DI::main().screenViewPublisher().onScreenView.invoke(*name);
    // m_lastScreenLock must be free by now, because buildProperties takes it again on the way to
    // the snapshot.
    if (!unchanged)
        notifyContextDidChange();
}

void RoreDedSDK::captureDeepLink(const RoreDedURL& url)
{
    if (setUpComponents())
        capture("Deep Link Opened", RoreDedProperties{{"url", url.absoluteString()}});
}

void RoreDedSDK::captureDeepLink(const std::vector<RoreDedURL>& urls)
{
    for (const RoreDedURL& url : urls)
        // Schemes are case-insensitive: "FILE:" names a file as well.
        if (strcasecmp(url.scheme().c_str(), "file") != 0)
            captureDeepLink(url);
}

// Without a URL there is no event. A missing referrer doesn't stop it; the helper gets the empty
// optional and builds the properties from the URL.
void RoreDedSDK::captureDeepLink(const std::optional<RoreDedURL>& url, const std::optional<std::string>& referrer)
{
    if (!setUpComponents() || !url)
        return;
    capture("Deep Link Opened", RoreDedDeepLinkHelper::buildDeepLinkProperties(*url, referrer));
}

// Takes web browsing activities that carry a page URL and drops the rest before the client's
// set-up is looked at. The referrer is optional and goes along as text.
void RoreDedSDK::captureDeepLink(const RoreDedUserActivity& userActivity)
{
    if (userActivity.activityType != RoreDedUserActivity::browsingWebActivityType || !userActivity.webpageURL)
        return;
    std::optional<std::string> referrer;
    if (userActivity.referrerURL)
        referrer = userActivity.referrerURL->absoluteString();
    if (setUpComponents())
        capture("Deep Link Opened", RoreDedDeepLinkHelper::buildDeepLinkProperties(*userActivity.webpageURL, referrer));
}
