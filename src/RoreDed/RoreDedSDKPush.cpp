// Push notifications: opens of notifications and the device token's subscription.
#include "RoreDed/RoreDedSDK.h"

#include "RoreDed/Integrations/DI.h"
#include "RoreDed/Network/Reachability.h"
#include "RoreDed/Push/RoreDedPushSubscriptionHandler.h"
#include "RoreDed/RemoteConfig/RoreDedFeatureFlags.h"
#include "RoreDed/RemoteConfig/RoreDedRemoteConfig.h"
#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Storage/RoreDedStorage.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Utils/RoreDedBundleInfo.h"

namespace {

// The end of the window is open: a repeat after 299 seconds is skipped, and one after exactly 300
// is captured again.
constexpr std::chrono::seconds pushOpenDeduplicationWindow{300};
// Bounds both the memory used and the linear search in recordPushOpen.
constexpr size_t maximumRecentPushOpens = 20;

// The pointer leads into the map, so it holds just as long as the map lives unchanged. Null stands
// for a missing key as well as for a value that isn't text.
const std::string* textEntry(const RoreDedProperties& map, const std::string& key)
{
    auto entry = map.find(key);
    return entry == map.end() ? nullptr : entry->second.getIf<std::string>();
}

} // namespace

void RoreDedSDK::prewarmPushNotificationOpenCapture()
{
    DI::main().pushNotificationPublisher().prewarmNotificationResponseCapture();
}

// The payload may come as a dictionary or as JSON text, and both end up as a dictionary. Text that
// doesn't parse is logged, while a value of any other type is dropped without a word.
std::optional<RoreDedProperties> RoreDedSDK::rorededPayload(const std::optional<RoreDedValue>& value)
{
    if (!value)
        return std::nullopt;
    if (const RoreDedProperties* map = value->getIf<RoreDedProperties>())
        return *map;
    const std::string* text = value->getIf<std::string>();
    if (!text)
        return std::nullopt;
    std::optional<RoreDedProperties> parsed = fromJSONData(*text);
    if (!parsed)
        roreDedLog("[RoreDed] Push notification 'roreded' payload is not a JSON object; ignoring.");
    return parsed;
}

void RoreDedSDK::capturePushNotificationOpened(const RoreDedNotificationResponse& response)
{
    const RoreDedNotificationContent& content = response.request.content;
    std::optional<std::string> title, subtitle, body;
    // The visible texts are passed on just for notifications with this entry. For others the open
    // is still captured, but without title, subtitle or body.
    if (content.userInfo.count("roreded")) {
        title = content.title;
        subtitle = content.subtitle;
        body = content.body;
    }
    capturePushNotificationOpened(title, subtitle, body, content.userInfo, response.actionIdentifier,
                                  response.request.identifier);
}

// Checks consent, reads the service's data, drops repeats, then captures the event. Consent comes
// before recordPushOpen, so an open during opt-out leaves no record that could later make a real
// one look like a repeat.
void RoreDedSDK::capturePushNotificationOpened(const std::optional<std::string>& title,
                                               const std::optional<std::string>& subtitle,
                                               const std::optional<std::string>& body,
                                               const std::optional<RoreDedProperties>& payload,
                                               const std::optional<std::string>& action,
                                               const std::optional<std::string>& deliveryId)
{
    std::optional<Components> current = setUpComponents();
    if (!current || isOptOutState(*current->config))
        return;
    std::optional<RoreDedProperties> serviceData;
    if (payload)
        if (auto entry = payload->find("roreded"); entry != payload->end())
            serviceData = rorededPayload(entry->second);
    // Records the open as it tests it, so it must run once for each open: a second call with the
    // same data would report a repeat.
    if (!recordPushOpen(serviceData, deliveryId, *current->config->clock))
        return;

    RoreDedProperties properties;
    // Missing and empty texts leave their key out, so the event has no blank entries.
    auto setText = [&](const char* key, const std::optional<std::string>& text) {
        if (text && !text->empty())
            properties[key] = *text;
    };
    setText("$notification_title", title);
    setText("$notification_subtitle", subtitle);
    setText("$notification_body", body);
    // Written after the texts above, so the service's own entries win: a "title" in its data
    // replaces the notification's title under "$notification_title".
    if (serviceData)
        for (const auto& [key, value] : *serviceData)
            properties["$notification_" + key] = value;
    // A plain tap is the usual case and is not reported as an action. A missing action also gets
    // past this test, but setText then drops it.
    if (action != RoreDedNotificationResponse::defaultActionIdentifier)
        setText("$notification_action", action);
    capture("$push_notification_opened", properties);
}

// Answers whether the open should be captured, and remembers it if so. Without a textual,
// non-empty "invocation_id" there is nothing to compare by, so the open is captured and not
// remembered.
bool RoreDedSDK::recordPushOpen(const std::optional<RoreDedProperties>& serviceData,
                                const std::optional<std::string>& deliveryId, const roreded::Clock& clock)
{
    const std::string* invocationId = serviceData ? textEntry(*serviceData, "invocation_id") : nullptr;
    if (!invocationId || invocationId->empty())
        return true;
    const std::string* actionId = textEntry(*serviceData, "action_id");
    // The action is part of the key, so two different actions on one notification count as two
    // opens. Invocation "n1" gives "n1/" without an action and "n1/reply" with the action "reply".
    std::string key = *invocationId + "/" + (actionId ? *actionId : "");

    // Held from the search to the insertion, so two threads reporting the same open can't both
    // find it missing.
    std::lock_guard guard(m_recentPushOpensLock);
    RoreDedDate now = clock.now();
    auto same = std::find_if(m_recentPushOpens.begin(), m_recentPushOpens.end(),
                             [&](const RecentPushOpen& open) { return open.key == key; });
    if (same != m_recentPushOpens.end()) {
        auto age = now - same->capturedAt;
        // Only two known and different delivery ids prove a new delivery. If either is missing,
        // the open is taken for the same one, and the time window decides.
        bool sameDelivery = !same->deliveryId || !deliveryId || same->deliveryId == deliveryId;
        // A negative age means the clock was set back. The record can't be judged then, so the
        // open is captured and gets a fresh record.
        if (age >= RoreDedDuration::zero() && age < pushOpenDeduplicationWindow && sameDelivery) {
            roreDedLog("Skipped $push_notification_opened: notification " + key + " was already captured.");
            return false;
        }
        // The outdated record goes before the new one is added, so each key has at most one and
        // the list stays in order of capture, oldest first.
        m_recentPushOpens.erase(same);
    }
    // Measured before the insertion: with 20 records the new one makes 21, and the oldest at the
    // front is dropped to return to 20.
    bool full = m_recentPushOpens.size() >= maximumRecentPushOpens;
    m_recentPushOpens.push_back({std::move(key), now, deliveryId});
    if (full)
        m_recentPushOpens.pop_front();
    return true;
}

// Null when the fork gate gives no pass or before startPushSubscriptions has run.
std::shared_ptr<RoreDedPushSubscriptionHandler> RoreDedSDK::pushSubscriptionHandler() const
{
    ForkGate::Pass pass;
    if (!pass)
        return nullptr;
    std::lock_guard guard(m_setupLock);
    return m_pushSubscriptionHandler;
}

// Called under the set-up lock. The providers hold the client weakly and read it as every operation does.
void RoreDedSDK::startPushSubscriptions(const std::shared_ptr<RoreDedConfig>& config,
                                        std::shared_ptr<const RoreDedApi> api)
{
    std::weak_ptr<RoreDedSDK> weak = weak_from_this();
    RoreDedPushSubscriptionHandler::Providers providers;
    // An empty id stands for a client that is gone or not set up.
    providers.distinctId = [weak] {
        std::shared_ptr<RoreDedSDK> client = weak.lock();
        return client && client->setUpComponents() ? client->getDistinctId() : std::string();
    };
    // With no reachability monitor, or with it disabled for tests, the client counts as connected,
    // so a missing monitor can't block requests for good.
    providers.isConnected = [weak] {
        std::shared_ptr<RoreDedSDK> client = weak.lock();
        if (!client)
            return false;
        Components current = client->components();
        if (!current.reachability || current.config->disableReachabilityForTesting)
            return true;
        return current.reachability->connection() != ReachabilityConnection::unavailable;
    };
    // Read anew on each call, so a later opt-out or close takes effect on a handler that is
    // already running.
    providers.isAllowed = [weak] {
        std::shared_ptr<RoreDedSDK> client = weak.lock();
        if (!client)
            return false;
        Components current = client->components();
        return current.enabled && !current.config->optOut;
    };
    // Unlike isAllowed, this leaves opt-out aside and tells just whether the client is still set
    // up.
    providers.isEnabled = [weak] {
        std::shared_ptr<RoreDedSDK> client = weak.lock();
        return client && client->components().enabled;
    };
    // The project's push application ids come with the remote configuration; until then every id passes.
    std::shared_ptr<RoreDedRemoteConfig> remoteConfig = m_featureFlags ? m_featureFlags->remoteConfig() : nullptr;
    std::weak_ptr<RoreDedRemoteConfig> weakRemoteConfig = remoteConfig;
    providers.pushAppIds = [weakRemoteConfig] {
        std::shared_ptr<RoreDedRemoteConfig> current = weakRemoteConfig.lock();
        return current ? current->getPushAppIds() : std::nullopt;
    };
    // Must come after the providers are filled in, as they are moved into the handler here, and
    // before the subscriptions below, which refer to it.
    m_pushSubscriptionHandler = RoreDedPushSubscriptionHandler::make(std::move(api), m_storage, config,
                                                                     std::move(providers), onEventContextChanged);
    if (remoteConfig) {
        std::weak_ptr<RoreDedPushSubscriptionHandler> weakHandler = m_pushSubscriptionHandler;
        // The callback is kept by the remote configuration's own event, so a strong reference to
        // that object would keep it alive through itself. With weak ones, a load that arrives
        // after either side is gone does nothing.
        m_remoteConfigLoadedToken = remoteConfig->onRemoteConfigLoaded.subscribe(
            [weakHandler, weakRemoteConfig](const std::optional<RoreDedProperties>&) {
                std::shared_ptr<RoreDedRemoteConfig> current = weakRemoteConfig.lock();
                std::shared_ptr<RoreDedPushSubscriptionHandler> handler = weakHandler.lock();
                if (!current || !handler)
                    return;
                std::set<std::string> appIds = current->consumeNewlyRegisterablePushAppIds();
                // The ids are marked as migrated in the callback given to the handler and not
                // right here, so the handler decides when that step is reached.
                if (!appIds.empty())
                    handler->onPushAppIdsChanged(std::move(appIds), [weakRemoteConfig] {
                        if (std::shared_ptr<RoreDedRemoteConfig> loaded = weakRemoteConfig.lock())
                            loaded->markPushAppIdsMigrated();
                    });
            });
    }
    // Turns off just the automatic registration. The handler already exists by now, so
    // pushSubscriptionHandler() still returns it.
    if (!config->capturePushNotificationSubscriptions)
        return;
    // A new device token is registered for this application.
    std::weak_ptr<RoreDedPushSubscriptionHandler> handler = m_pushSubscriptionHandler;
    // The publisher is shared and may outlive the client, so the callback holds the handler weakly
    // and drops a token that comes too late.
    m_deviceTokenToken = DI::main().pushNotificationPublisher().onDeviceToken.subscribe([handler](const std::string& token) {
        if (std::shared_ptr<RoreDedPushSubscriptionHandler> current = handler.lock())
            current->registerDeviceToken(token, applicationIdentifierOrFallback());
    });
}
