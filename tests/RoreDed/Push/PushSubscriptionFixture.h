/*
 * Runs a push subscription handler against real storage and a local HTTPS server, so a test can
 * check both what was sent and what was stored. The handler asks the fixture for identity,
 * connection and consent through callbacks, and the test changes those values while the handler is
 * alive. Values shared with the callbacks are atomic or guarded by a mutex. `SetUp` has to run
 * before `makeHandler`, since the handler takes the configuration, storage and API made there. A
 * second helper blocks the server's answers, which lets a test act while a request is still under
 * way.
 */
#pragma once

#include "RoreDed/Push/RoreDedPushSubscriptionHandler.h"
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Support/StorageEnvironment.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

// Holds every answer of a server until released, and counts the requests that reached it.
class HeldAnswers {
public:
    explicit HeldAnswers(HttpsTestServer& server)
    {
        server.setHandler([this](const RecordedRequest&) {
            std::unique_lock lock(m_mutex);
            ++m_arrived;
            m_changed.notify_all();
            // Waiting gives up the mutex, so further requests can arrive and be counted, and
            // `release` can get in.
            m_changed.wait(lock, [&] { return m_released; });
            return ScriptedAnswer{};
        });
    }
    // A test that returns early would otherwise leave server threads blocked in the handler.
    ~HeldAnswers() { release(); }

    bool waitForArrivals(int count)
    {
        std::unique_lock lock(m_mutex);
        // Returns false if fewer than `count` requests came within ten seconds. The count is a
        // running total and is never reset.
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_arrived >= count; });
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            // Stays true from here on, so requests that arrive later are counted and answered at
            // once.
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_arrived = 0;
    bool m_released = false;
};

// A subscription handler over real storage that talks to a loopback HTTPS server, with providers a test sets
// by hand and a clock that moves only when told to.
class PushSubscriptionFixture : public StorageEnvironment {
protected:
    void SetUp() override
    {
        StorageEnvironment::SetUp();
        config = configForServer(server);
        storage = std::make_shared<RoreDedStorage>(*config);
        api = std::make_shared<const RoreDedApi>(config);
    }

    std::shared_ptr<RoreDedPushSubscriptionHandler> makeHandler(double mintTimeout = 10.0)
    {
        RoreDedPushSubscriptionHandler::Providers providers;
        providers.distinctId = [this] {
            std::lock_guard guard(m_mutex);
            return m_distinctId;
        };
        providers.isConnected = [this] { return connected.load(); };
        // Allowed needs both conditions, whereas `isEnabled` ignores the opt-out. Setting
        // `optedOut` therefore makes the two callbacks disagree.
        providers.isAllowed = [this] { return enabled.load() && !optedOut.load(); };
        providers.isEnabled = [this] { return enabled.load(); };
        providers.pushAppIds = [this] {
            std::lock_guard guard(m_mutex);
            return m_pushAppIds;
        };
        RoreDedPushSubscriptionHandler::Options options;
        options.clock = clock;
        options.identityTokenMintTimeout = mintTimeout;
        return RoreDedPushSubscriptionHandler::make(api, storage, config, std::move(providers), contextBus, options);
    }

    void setDistinctId(const std::string& id)
    {
        std::lock_guard guard(m_mutex);
        m_distinctId = id;
    }
    void setPushAppIds(std::optional<std::vector<std::string>> ids)
    {
        std::lock_guard guard(m_mutex);
        m_pushAppIds = std::move(ids);
    }
    void announceDistinctId(const std::string& id)
    {
        // The identity is changed before the announcement, so a subscriber that asks the provider
        // during the call already gets the new one. The lock is released by then, and the provider
        // can take it without a deadlock.
        setDistinctId(id);
        contextBus.invoke(RoreDedProperties{{"distinct_id", id}, {"event_properties", RoreDedProperties{}}});
    }

    // The method and the fields of every push request, in order.
    struct PushRequest {
        std::string method;
        RoreDedProperties body;
        std::string field(const std::string& key) const
        {
            auto entry = body.find(key);
            const std::string* text = entry == body.end() ? nullptr : entry->second.getIf<std::string>();
            // Also returned for a field that is present but not a string, so a comparison fails
            // with a readable text rather than a crash.
            return text ? *text : "<absent>";
        }
    };
    std::vector<PushRequest> pushRequests() const
    {
        std::vector<PushRequest> requests;
        for (const RecordedRequest& request : server.requests())
            if (request.path == "/api/push_subscriptions/")
                requests.push_back({request.method, fromJSONData(request.body).value_or(RoreDedProperties{})});
        return requests;
    }

    std::optional<RoreDedProperties> storedRecord() const { return storage->getDictionary(StorageKey::pushSubscription); }
    std::optional<RoreDedProperties> storedRemoval() const
    {
        return storage->getDictionary(StorageKey::pushPendingUnregister);
    }
    // Waits for the record to say it was delivered for that person.
    bool waitForDelivery(const std::string& distinctId) const
    {
        // Measured in real time, because `clock` stands still while the test waits and would never
        // reach the end.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            std::optional<RoreDedProperties> record = storedRecord();
            // The record must name the expected person. A delivery made earlier for someone else
            // does not end the wait.
            if (record && (*record)["deliveredForDistinctId"] == RoreDedValue(distinctId))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    LogCapture logs;
    HttpsTestServer server;
    std::shared_ptr<RoreDedConfig> config;
    std::shared_ptr<RoreDedStorage> storage;
    std::shared_ptr<const RoreDedApi> api;
    std::shared_ptr<roreded::ManualClock> clock
        = std::make_shared<roreded::ManualClock>(std::chrono::system_clock::now());
    RoreDedMulticastCallback<RoreDedProperties> contextBus;
    std::atomic<bool> connected{true};
    std::atomic<bool> enabled{true};
    std::atomic<bool> optedOut{false};

private:
    // Guards the two values below, which the test sets while the handler may be reading them from
    // another thread.
    mutable std::mutex m_mutex;
    std::string m_distinctId = "person-1";
    std::optional<std::vector<std::string>> m_pushAppIds;
};
