// Push on a real D-Bus session bus: a UnifiedPush distributor hands out an endpoint, a recording notification
// service shows push messages and emits ActionInvoked, and the application's adapter hands both to the analytics
// client, which reports them to a loopback HTTPS server.
#include "App/RoreDedPushEvents.h"
#include "Platform/Push/DesktopNotificationResponses.h"
#include "Platform/Push/UnifiedPushConnector.h"
#include "RoreDed/Integrations/DI.h"
#include "RoreDed/Push/InterposableApplication.h"
#include "RoreDed/Push/InterposableNotificationCenter.h"
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/FacadeEnvironment.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "Services/DesktopServiceRecorder.h"
#include "Support/PrivateSessionBus.h"

#include <QDBusMessage>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

namespace {

// The fake distributor sends this address as Latin-1 text, while the first test expects its bytes
// in hexadecimal as the device token. Both read this one constant, so it can be changed here
// alone.
constexpr const char* endpoint = "https://push.example.org/up/abc";

// A distributor that accepts every registration and then hands the connector its endpoint.
class FakeDistributor : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.unifiedpush.Distributor1")

public:
    // The bus it answers on and calls the connector over.
    void setBus(QDBusConnection bus) { m_bus = std::move(bus); }

public slots:
    // Answers over D-Bus with two values: the returned text and `reason`, which Qt sends back as a
    // second output because it is a non-const reference. The endpoint is not part of the answer;
    // it follows as a separate call to the connector.
    QString Register(const QString& serviceName, const QString& token, const QString&, QString& reason)
    {
        // Runs from the event loop once this slot has returned, so the reply leaves before the
        // endpoint does. The name and token are captured by value because the references end with
        // the slot, and `this` as context cancels the call if the distributor is destroyed first.
        QTimer::singleShot(0, this, [this, serviceName, token] {
            QDBusMessage call = QDBusMessage::createMethodCall(serviceName, QStringLiteral("/org/unifiedpush/Connector"),
                                                               QStringLiteral("org.unifiedpush.Connector1"),
                                                               QStringLiteral("NewEndpoint"));
            // The caller's token goes back unchanged as the first argument, the place where the
            // tests' own calls to the connector carry "instance-1".
            call << token << QString::fromLatin1(endpoint);
            m_bus.send(call);
        });
        reason = QString();
        return QStringLiteral("REGISTRATION_SUCCEEDED");
    }

private:
    // Has to be replaced through setBus() before the first Register arrives; ownDistributor() does
    // so before it exports the object.
    QDBusConnection m_bus{QString()};
};

// Two lower-case digits for each byte, high half first: 'h' is 0x68, so 0x68 >> 4 gives '6' and
// 0x68 & 15 gives '8', and "https" becomes "6874747073".
std::string hexadecimal(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Read as unsigned, because a byte above 0x7f in a signed char would be negative and index
    // before the digits.
    for (unsigned char byte : text) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// Plays both ends of the bus in one process. `application` is the connection given to the code
// under test; `desktop` owns the notification service and, where a test asks for it, the
// distributor. What the client makes of the traffic is then read back from the requests `server`
// has recorded, and what the host sees from `hostResponses`.
class PushOverDBusTests : public FacadeEnvironment {
protected:
    void SetUp() override
    {
        FacadeEnvironment::SetUp();
        ensureApplication();
        // A fatal failure in SetUp skips the test's body but still runs TearDown, which therefore
        // has to cope with a fixture that is only partly set up.
        ASSERT_FALSE(bus.address().empty()) << bus.whyNot();
        const QString address = QString::fromStdString(bus.address());
        // The two names must differ: Qt returns the existing connection for a name it already
        // knows, and both ends would then share one unique bus name.
        application = QDBusConnection::connectToBus(address, QStringLiteral("push-application"));
        desktop = QDBusConnection::connectToBus(address, QStringLiteral("push-desktop"));
        ASSERT_TRUE(application.isConnected() && desktop.isConnected());
        // The object is exported before the service name is taken, so whoever sees the name finds
        // the object behind it.
        ASSERT_TRUE(desktop.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notificationService,
                                           QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(desktop.registerService(QStringLiteral("org.freedesktop.Notifications")));

        // The host application's own delegates: it counts the responses it gets after the client's handler.
        hostDelegateType->addMethod(InterposableNotificationCenter::didReceiveResponseSelector,
                                    makeImplementation([this](InterposableObject&, const InterposedArguments&) {
                                        ++hostResponses;
                                    }),
                                    "v@:@@@?");
        // Both delegates are in place before the client is created below, so it starts with the
        // host's own handlers already there.
        InterposableNotificationCenter::current().setDelegate(hostDelegate);
        InterposableApplication::shared().setDelegate(hostApplicationDelegate);

        std::shared_ptr<RoreDedConfig> config = quietConfig(configForServer(server));
        config->debug = true;
        client = RoreDedSDK::with(config);
        // No test may begin before the hook is in place, or an endpoint could arrive with the
        // client not yet listening for it.
        ASSERT_TRUE(waitUntil([] { return DI::main().pushNotificationPublisher().isAppDelegateSwizzled(); }));
    }
    void TearDown() override
    {
        // Null if SetUp stopped early or if the test has already let go of the client.
        if (client)
            client->close();
        // The notification center and the application are shared by the whole process. A delegate
        // left behind would take the next test's responses and count them through a `this` that no
        // longer exists.
        InterposableNotificationCenter::current().setDelegate(nullptr);
        InterposableApplication::shared().setDelegate(nullptr);
        // Frees the fixed connection names; otherwise the next SetUp would be handed these
        // connections, which belong to this test's bus.
        QDBusConnection::disconnectFromBus(application.name());
        QDBusConnection::disconnectFromBus(desktop.name());
        FacadeEnvironment::TearDown();
    }

    // Call it before registerWithDistributor(), or the connector finds no distributor. A fatal
    // assertion in here leaves only this helper, not the test that called it.
    void ownDistributor()
    {
        distributor.setBus(desktop);
        ASSERT_TRUE(desktop.registerObject(QStringLiteral("/org/unifiedpush/Distributor"), &distributor,
                                           QDBusConnection::ExportAllSlots));
        // Taken last, when the object can already answer. The prefix is what marks a bus name as a
        // distributor; the ending is free.
        ASSERT_TRUE(desktop.registerService(QStringLiteral("org.unifiedpush.Distributor.fake")));
    }
    // Addresses the application by its unique name, so the connector object must already be
    // exported by registerWithDistributor(). Nothing waits for a reply: a call that fails shows
    // only in the effect that a test then waits for in vain.
    void sendToConnector(const QString& method, const QVariantList& arguments)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(application.baseService(), QStringLiteral("/org/unifiedpush/Connector"),
                                                           QStringLiteral("org.unifiedpush.Connector1"), method);
        call.setArguments(arguments);
        desktop.send(call);
    }
    // `id` is the number the notification service gave the notification; the tests count on 1 for
    // the first and 2 for the second. It must stay a uint, as the type becomes part of the
    // signal's signature.
    void emitActionInvoked(uint id, const QString& action)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("ActionInvoked"));
        signal << id << action;
        desktop.send(signal);
    }
    void emitNotificationClosed(uint id, uint reason)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("NotificationClosed"));
        signal << id << reason;
        desktop.send(signal);
    }
    // Push requests so far: method and body.
    std::vector<std::pair<std::string, RoreDedProperties>> pushRequests() const
    {
        std::vector<std::pair<std::string, RoreDedProperties>> requests;
        // Keeps the order in which the server recorded the requests. A body that cannot be parsed
        // still counts, with empty properties, so the number of requests stays right.
        for (const RecordedRequest& request : server.requests())
            if (request.path == "/api/push_subscriptions/")
                requests.emplace_back(request.method, fromJSONData(request.body).value_or(RoreDedProperties{}));
        return requests;
    }
    // The place of the first push request with that method for that distinct id.
    std::optional<size_t> requestIndex(const std::string& method, const std::string& distinctId) const
    {
        // Works on one snapshot. Callers use the index on a later snapshot too, which holds as
        // long as recorded requests are only ever appended.
        const auto requests = pushRequests();
        for (size_t index = 0; index < requests.size(); ++index) {
            auto entry = requests[index].second.find("distinct_id");
            if (requests[index].first == method && entry != requests[index].second.end()
                && entry->second == RoreDedValue(distinctId))
                return index;
        }
        return std::nullopt;
    }
    // Waits for at least `count`, since a repeated flush may add a registration.
    bool waitForPushRequests(size_t count)
    {
        return waitUntil([&] { return pushRequests().size() >= count; });
    }
    // Flattens the uploaded batches into one list, in order of arrival. Bodies that cannot be
    // parsed, bodies without a "batch" array and entries that are not objects are passed over.
    std::vector<RoreDedProperties> uploadedEvents() const
    {
        std::vector<RoreDedProperties> events;
        for (const RecordedRequest& request : server.requests())
            if (request.path == "/batch")
                if (std::optional<RoreDedProperties> body = fromJSONData(request.body))
                    if (const RoreDedArray* batch = (*body)["batch"].getIf<RoreDedArray>())
                        for (const RoreDedValue& event : *batch)
                            if (const RoreDedProperties* object = event.getIf<RoreDedProperties>())
                                events.push_back(*object);
        return events;
    }

    // Declared first and so destroyed last, after everything that talks over it. In the same way
    // `client` goes before `server` and `pushEvents`.
    PrivateSessionBus bus;
    QDBusConnection application{QString()};
    QDBusConnection desktop{QString()};
    NotificationServiceRecorder notificationService;
    FakeDistributor distributor;
    RoreDedPushEvents pushEvents;
    HttpsTestServer server;
    std::shared_ptr<RoreDedSDK> client;
    // Must stay above `hostDelegate`, whose initializer uses it: members are initialized in the
    // order of their declaration.
    std::shared_ptr<InterposableClass> hostDelegateType = InterposableClass::make("VemblarkNotificationDelegate", rootObjectClass());
    std::shared_ptr<InterposableObject> hostDelegate = std::make_shared<InterposableObject>(hostDelegateType);
    std::shared_ptr<InterposableObject> hostApplicationDelegate
        = std::make_shared<InterposableObject>(InterposableClass::make("VemblarkApplicationDelegate", rootObjectClass()));
    int hostResponses = 0;
};

TEST_F(PushOverDBusTests, TheDistributorsEndpointIsRegisteredAndFollowsThePersonThroughIdentifyAndReset)
{
    ScriptedAnswer busy;
    busy.status = 503;
    busy.headers = {{"Retry-After", "1"}};
    // Queued before the distributor exists, so that the very first registration meets the refusal.
    server.queueAnswer("/api/push_subscriptions/", busy);
    ownDistributor();
    DesktopNotificationResponses notifications(application, pushEvents);
    UnifiedPushConnector connector(application, notifications, pushEvents, QStringLiteral("instance-1"));
    connector.registerWithDistributor(QStringLiteral("Vemblark"));

    // Refused for a second: a flush within it sends nothing, the next one after it registers.
    ASSERT_TRUE(waitForPushRequests(1));
    ASSERT_TRUE(waitUntil([&] {
        client->flush();
        return pushRequests().size() >= 2;
    }));
    std::string firstId = client->getDistinctId();
    auto requests = pushRequests();
    EXPECT_EQ(requests[1].first, "POST");
    EXPECT_EQ(requests[1].second["device_token"], RoreDedValue(hexadecimal(endpoint)));
    EXPECT_EQ(requests[1].second["distinct_id"], RoreDedValue(firstId));
    EXPECT_EQ(requests[1].second["app_id"], RoreDedValue("org.example.app"));
    // The retry repeats the refused registration unchanged.
    EXPECT_EQ(requests[0].second, requests[1].second);

    // The flushes above may still have sent one more registration for the first id, so later requests are
    // found by what they carry rather than by their place.
    client->identify("person-2");
    ASSERT_TRUE(waitUntil([&] { return requestIndex("POST", "person-2").has_value(); }));

    client->reset();
    std::string newId = client->getDistinctId();
    ASSERT_TRUE(waitUntil([&] { return requestIndex("DELETE", "person-2") && requestIndex("POST", newId); }));
    // The old person's registration has to be withdrawn before the device is registered for the
    // new id.
    EXPECT_LT(*requestIndex("DELETE", "person-2"), *requestIndex("POST", newId));
    // Fetched again, because the earlier copy dates from before identify() and the index below
    // could lie beyond its end.
    requests = pushRequests();
    EXPECT_EQ(requests[*requestIndex("POST", newId)].second["device_token"], RoreDedValue(hexadecimal(endpoint)));
}

TEST_F(PushOverDBusTests, OpeningAPushNotificationReachesTheServerAsAnOpenEvent)
{
    // Created before any message is sent, so that it sees every event of this test.
    CapturedEvents captured(*client);
    DesktopNotificationResponses notifications(application, pushEvents);
    UnifiedPushConnector connector(application, notifications, pushEvents, QStringLiteral("instance-1"));
    connector.registerWithDistributor(QStringLiteral("Vemblark")); // no distributor: exports the connector only

    sendToConnector(QStringLiteral("Message"),
                    {QStringLiteral("instance-1"),
                     QByteArray(R"({"title":"Presets","body":"New web preset","roreded":{"invocation_id":"inv-9"}})"),
                     QStringLiteral("msg-1")});
    ASSERT_TRUE(waitUntil([&] { return notificationService.notifications.size() == 1; }));
    EXPECT_EQ(notificationService.notifications[0].title, QStringLiteral("Presets"));
    // "default" is the action a desktop reports when the notification itself is clicked, so
    // without it a click would not come back.
    EXPECT_TRUE(notificationService.notifications[0].actions.contains(QStringLiteral("default")));

    // A notification of another program is not answered for; then the user clicks ours.
    emitActionInvoked(77, QStringLiteral("default"));
    emitActionInvoked(1, QStringLiteral("default"));
    ASSERT_TRUE(waitUntil([&] { return hostResponses == 1; }));
    client->flush();
    ASSERT_TRUE(waitUntil([&] { return !uploadedEvents().empty(); }));

    std::vector<RoreDedProperties> events = uploadedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], RoreDedValue("$push_notification_opened"));
    // Falls back to empty properties, so that a malformed event fails the expectations below
    // instead of dereferencing null.
    RoreDedProperties properties = events[0]["properties"].getIf<RoreDedProperties>() ? *events[0]["properties"].getIf<RoreDedProperties>() : RoreDedProperties{};
    EXPECT_EQ(properties["$notification_title"], RoreDedValue("Presets"));
    EXPECT_EQ(properties["$notification_body"], RoreDedValue("New web preset"));
    EXPECT_EQ(properties["$notification_invocation_id"], RoreDedValue("inv-9"));
    // A click on the notification itself names no particular action.
    EXPECT_FALSE(properties.count("$notification_action"));

    // A notification the user dismisses reaches the application, but is no open.
    sendToConnector(QStringLiteral("Message"),
                    {QStringLiteral("instance-1"), QByteArray(R"({"title":"Later","roreded":{"invocation_id":"inv-10"}})"),
                     QStringLiteral("msg-2")});
    ASSERT_TRUE(waitUntil([&] { return notificationService.notifications.size() == 2; }));
    // The second 2 is the reason: dismissed by the user.
    emitNotificationClosed(2, 2);
    ASSERT_TRUE(waitUntil([&] { return hostResponses == 2; }));
    // The host is counted after the client's handler, so an event for the dismissal would already
    // have been captured here.
    EXPECT_EQ(captured.names(), std::vector<std::string>{"$push_notification_opened"});
}

TEST_F(PushOverDBusTests, ATokenOrResponseArrivingWhileTheClientClosesIsDroppedCleanly)
{
    ownDistributor();
    DesktopNotificationResponses notifications(application, pushEvents);
    UnifiedPushConnector connector(application, notifications, pushEvents, QStringLiteral("instance-1"));
    connector.registerWithDistributor(QStringLiteral("Vemblark"));
    // Closed right after registering, so the distributor's endpoint may or may not have been
    // reported by now.
    client->close();
    sendToConnector(QStringLiteral("NewEndpoint"), {QStringLiteral("instance-1"), QStringLiteral("https://push.example.org/up/new")});
    sendToConnector(QStringLiteral("Message"), {QStringLiteral("instance-1"), QByteArray(R"({"title":"Late"})"), QStringLiteral("m")});
    // The message is still shown: displaying it does not depend on an open client.
    ASSERT_TRUE(waitUntil([&] { return notificationService.notifications.size() == 1; }));
    emitActionInvoked(1, QStringLiteral("default"));
    // The host's own delegate goes on receiving responses after the client has closed.
    ASSERT_TRUE(waitUntil([&] { return hostResponses == 1; }));
    client.reset();
    // One request at most, from the registration that raced with close(); the endpoint sent
    // afterwards must add none.
    EXPECT_TRUE(pushRequests().size() <= 1);
}

} // namespace

#include "PushOverDBusTests.moc"
