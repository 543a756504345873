#pragma once

#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Utils/RoreDedApplicationInfo.h"
#include "RoreDed/Support/QuietConfig.h"
#include "RoreDed/Support/StorageEnvironment.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

// What a client says, with debug on, when it is called before its set-up.
inline constexpr const char* notSetUp
    = "[RoreDed] RoreDed method was called without `setup` being complete. Call wil be ignored.";

// Collects every event a client hands to its queues, as the capture road built it.
class CapturedEvents {
public:
    explicit CapturedEvents(RoreDedSDK& client)
        : m_token(client.onEventCaptured.subscribe([this](const std::shared_ptr<RoreDedEvent>& event) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(event);
        }))
    {
    }

    std::vector<std::shared_ptr<RoreDedEvent>> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> names;
        for (const auto& event : events())
            names.push_back(event->event);
        return names;
    }
    // The last event of that name; null when there is none.
    std::shared_ptr<RoreDedEvent> last(const std::string& name) const
    {
        std::lock_guard lock(m_mutex);
        for (auto event = m_events.rbegin(); event != m_events.rend(); ++event)
            if ((*event)->event == name)
                return *event;
        return nullptr;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<RoreDedEvent>> m_events;
    std::shared_ptr<RegistrationToken> m_token;
};

// A storage environment for clients made with RoreDedSDK::with: the host application "org.example.app" at
// version 1.4.2, build 42, and configurations whose queues neither flush on a timer nor watch the network.
class FacadeEnvironment : public StorageEnvironment {
protected:
    void SetUp() override
    {
        StorageEnvironment::SetUp();
        RoreDedApplicationInfo info = RoreDedApplicationInfo::current();
        info.version = "1.4.2";
        info.build = "42";
        RoreDedApplicationInfo::setCurrent(info);
    }

    // A quiet configuration (see quietened), of the test project unless another is given.
    static std::shared_ptr<RoreDedConfig> quietConfig(std::shared_ptr<RoreDedConfig> config
                                                      = std::make_shared<RoreDedConfig>("phc_test_token"))
    {
        return quietened(std::move(config));
    }

    static RoreDedValue property(const std::shared_ptr<RoreDedEvent>& event, const std::string& key)
    {
        if (!event)
            return RoreDedValue();
        auto entry = event->properties.find(key);
        return entry == event->properties.end() ? RoreDedValue() : entry->second;
    }
};
