#pragma once

#include "RoreDed/RemoteConfig/RoreDedRemoteConfig.h"
#include "RoreDed/Runtime/ThreadMainLoop.h"
#include "RoreDed/Storage/RoreDedStorageManager.h"
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/StorageEnvironment.h"
#include "Support/Http/HttpsTestServer.h"

#include <condition_variable>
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

// A client state in a fresh storage folder talking to a loopback HTTPS server, with a main loop of its own.
class RemoteConfigEnvironment : public StorageEnvironment {
protected:
    static constexpr const char* remoteConfigPath = "/array/phc_test_token/config";

    void SetUp() override
    {
        StorageEnvironment::SetUp();
        useHost(server.baseUrl());
        notificationToken = notificationCenter.addObserver(RoreDedRemoteConfig::didReceiveFeatureFlags, nullptr,
                                                           [this](const auto&) { notifications.add(std::nullopt); });
    }

    void useHost(const std::string& host)
    {
        config = configForServer(host, server.authorityCertificate());
        config->storageManager = std::make_shared<RoreDedStorageManager>(*config);
        storage = std::make_shared<RoreDedStorage>(*config);
    }

    // Made with the current configuration; its flag announcements are collected in `flagAnnouncements`.
    std::shared_ptr<RoreDedRemoteConfig> makeRemoteConfig(RoreDedRemoteConfig::FeatureFlagCalled featureFlagCalled = {})
    {
        flagAnnouncements = std::make_shared<Announcements>();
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
    // Every flag announcement of every instance, counted from before the first was made.
    NotificationCenter notificationCenter;
    Announcements notifications;
    std::shared_ptr<RegistrationToken> notificationToken;
    // Stopped before what its tasks reach goes.
    std::shared_ptr<ThreadMainLoop> mainLoop = std::make_shared<ThreadMainLoop>();
    std::shared_ptr<Announcements> flagAnnouncements;
    std::vector<std::shared_ptr<RegistrationToken>> tokens;
};
