#pragma once

#include "RoreDed/Network/Reachability.h"

#include <functional>
#include <memory>
#include <mutex>

// A network state the test sets by hand, behind a real network monitor.
class ScriptedNetwork {
public:
    // Flags of a reachable Wi-Fi path, of a cellular one, and of no path.
    static constexpr ReachabilityFlags wifi = ReachabilityFlag::reachable;
    static constexpr ReachabilityFlags cellular = ReachabilityFlag::reachable | ReachabilityFlag::isWWAN;
    static constexpr ReachabilityFlags none = 0;

    explicit ScriptedNetwork(ReachabilityFlags initial) : m_state(std::make_shared<State>()) { m_state->flags = initial; }

    // A monitor over this state, announcing on the given loop. `watchError` makes its notifier fail to start.
    std::shared_ptr<Reachability> makeMonitor(std::shared_ptr<roreded::MainLoop> loop, NotificationCenter& center,
                                              int32_t watchError = 0)
    {
        m_state->watchError = watchError;
        return Reachability::create(std::make_unique<Source>(m_state), std::move(loop), center);
    }

    // Changes the state and tells the monitor, as the system would.
    void change(ReachabilityFlags flags)
    {
        std::function<void()> onChange;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->flags = flags;
            onChange = m_state->onChange;
        }
        if (onChange)
            onChange();
    }

private:
    struct State {
        std::mutex mutex;
        ReachabilityFlags flags = 0;
        int32_t watchError = 0;
        std::function<void()> onChange;
    };

    class Source final : public ReachabilitySource {
    public:
        explicit Source(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        RoreDedExpected<ReachabilityFlags, int32_t> readFlags() override
        {
            std::lock_guard lock(m_state->mutex);
            return m_state->flags;
        }
        int32_t subscribe() override { return 0; }
        int32_t startWatching(std::function<void()> onChange) override
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->watchError)
                return m_state->watchError;
            m_state->onChange = std::move(onChange);
            return 0;
        }
        void stopWatching() override
        {
            std::lock_guard lock(m_state->mutex);
            m_state->onChange = nullptr;
        }

    private:
        std::shared_ptr<State> m_state;
    };

    std::shared_ptr<State> m_state;
};
