#pragma once

#include "RoreDed/RemoteConfig/RoreDedRemoteConfig.h"
#include "RoreDed/Runtime/ThreadMainLoop.h"
#include "RoreDed/Storage/RoreDedStorageManager.h"
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/StorageEnvironment.h"
#include "Support/Http/HttpsTestServer.h"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

// Collects what a bus announced, for tests that wait for the n-th announcement.
class Announcements {
public:
    void add(const std::optional<RoreDedProperties>& value)
    {
        std::lock_guard lock(m_mutex);
        m_values.push_back(value);
        m_changed.notify_all();
    }
    // The first `count` announcements; fails the test when they did not come in time.
    std::vector<std::optional<RoreDedProperties>> waitFor(size_t count)
    {
        std::unique_lock lock(m_mutex);
        bool came = m_changed.wait_for(lock, std::chrono::seconds(15), [&] { return m_values.size() >= count; });
        EXPECT_TRUE(came) << "announcements: " << m_values.size() << " of " << count;
        return m_values;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::optional<RoreDedProperties>> m_values;
};

// Holds a main loop while it lives: what is posted to it meanwhile runs afterwards, as on a program's main thread
// while it makes an instance and subscribes to its announcements, which come through the main loop.
class MainLoopHold {
public:
    explicit MainLoopHold(roreded::MainLoop& mainLoop)
    {
        mainLoop.post([released = m_released.get_future().share()] { released.wait(); });
    }
    ~MainLoopHold() { m_released.set_value(); }
    MainLoopHold(const MainLoopHold&) = delete;
    MainLoopHold& operator=(const MainLoopHold&) = delete;

private:
    std::promise<void> m_released;
};

// A new centre that is never destroyed (and stays reachable, so it is not a leak).
inline NotificationCenter& centerForTheProgramsLifetime()
{
    static auto* s_centers = new std::vector<std::unique_ptr<NotificationCenter>>;
    static std::mutex s_mutex;
    std::lock_guard lock(s_mutex);
    return *s_centers->emplace_back(std::make_unique<NotificationCenter>());
}

// A client state in a fresh storage folder talking to a loopback HTTPS server, with a main loop of its own.
class RemoteConfigEnvironment : public StorageEnvironment {
protected:
    static constexpr const char* remoteConfigPath = "/array/phc_test_token/config";

    void SetUp() override
    {
        StorageEnvironment::SetUp();
        useHost(server.baseUrl());
        notificationToken = notificationCenter.addObserver(
            RoreDedRemoteConfig::didReceiveFeatureFlags, nullptr,
            [notifications = notifications](const auto&) { notifications->add(std::nullopt); });
    }

    void useHost(const std::string& host)
    {
        config = configForServer(host, server.authorityCertificate());
        config->storageManager = std::make_shared<RoreDedStorageManager>(*config);
        storage = std::make_shared<RoreDedStorage>(*config);
    }

    // Made with the current configuration; its flag announcements are collected in `flagAnnouncements`, subscribed
    // while the main loop is held, so that an answer quicker than the subscription (a refused connection) is heard.
    std::shared_ptr<RoreDedRemoteConfig> makeRemoteConfig(RoreDedRemoteConfig::FeatureFlagCalled featureFlagCalled = {})
    {
        flagAnnouncements = std::make_shared<Announcements>();
        MainLoopHold hold(*mainLoop);
        auto remoteConfig = RoreDedRemoteConfig::create(
            config, storage, std::make_shared<RoreDedApi>(config),
            [] { return RoreDedProperties{{"$os_name", "Linux"}, {"$app_version", "1.0"}}; },
            std::move(featureFlagCalled), mainLoop, notificationCenter);
        tokens.push_back(remoteConfig->onFeatureFlagsLoaded.subscribe(
            [announcements = flagAnnouncements](const std::optional<RoreDedProperties>& flags) {
                announcements->add(flags);
            }));
        return remoteConfig;
    }

    HttpsTestServer server;
    std::shared_ptr<RoreDedConfig> config;
    std::shared_ptr<RoreDedStorage> storage;
    // Every flag announcement of this test's instances, counted from before the first was made. An instance
    // may outlive the test by the answer it is handling, so the centre lives as long as the program.
    NotificationCenter& notificationCenter = centerForTheProgramsLifetime();
    std::shared_ptr<Announcements> notifications = std::make_shared<Announcements>();
    std::shared_ptr<RegistrationToken> notificationToken;
    // Stopped before what its tasks reach goes.
    std::shared_ptr<ThreadMainLoop> mainLoop = std::make_shared<ThreadMainLoop>();
    std::shared_ptr<Announcements> flagAnnouncements;
    std::vector<std::shared_ptr<RegistrationToken>> tokens;
};
