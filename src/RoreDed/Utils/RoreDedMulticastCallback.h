#pragma once

#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/GuardedTask.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <vector>

// The handle of one subscription: the subscription lasts exactly as long as the token does.
class RegistrationToken {
public:
    explicit RegistrationToken(std::function<void()> onDealloc) : m_onDealloc(std::move(onDealloc)) {}
    ~RegistrationToken()
    {
        if (m_onDealloc)
            m_onDealloc();
    }
    RegistrationToken(const RegistrationToken&) = delete;
    RegistrationToken& operator=(const RegistrationToken&) = delete;

private:
    std::function<void()> m_onDealloc;
};

// The payload of buses that carry none.
struct RoreDedNoPayload {};

// The client's internal event bus for one payload type. Subscribers run on the thread that invokes the bus,
// outside its lock, from a snapshot taken when the invocation began; so a subscriber may subscribe, drop a
// token or invoke the bus again. Neither the bus nor a token keeps the other alive. A host's threads use it too,
// so every use is inside the client's fork gate (see GatedLock); subscribers run inside it as well, as callbacks
// of the client. Where the client is off in a forked child, the bus does nothing.
template<typename T>
class RoreDedMulticastCallback {
public:
    using Callback = std::function<void(const T&)>;
    using SubscriberCountChanged = std::function<void(int64_t count)>;

    explicit RoreDedMulticastCallback(SubscriberCountChanged onSubscriberCountChanged = {})
        : m_state(std::make_shared<State>())
    {
        m_state->onSubscriberCountChanged = std::move(onSubscriberCountChanged);
    }
    RoreDedMulticastCallback(const RoreDedMulticastCallback&) = delete;
    RoreDedMulticastCallback& operator=(const RoreDedMulticastCallback&) = delete;

    // Keeps the callback subscribed for as long as the returned token lives.
    [[nodiscard]] std::shared_ptr<RegistrationToken> subscribe(Callback callback)
    {
        roreded::GatedLock lock(m_state->lock);
        if (!lock)
            return std::make_shared<RegistrationToken>(std::function<void()>());
        const uint64_t id = m_state->nextId++;
        m_state->callbacks.emplace(id, std::move(callback));
        const auto count = static_cast<int64_t>(m_state->callbacks.size());
        lock.unlock();
        if (m_state->onSubscriberCountChanged)
            m_state->onSubscriberCountChanged(count);
        std::weak_ptr<State> weakState = m_state;
        return std::make_shared<RegistrationToken>([weakState, id] {
            std::shared_ptr<State> state = weakState.lock();
            if (!state)
                return;
            roreded::GatedLock lock(state->lock);
            auto entry = lock ? state->callbacks.find(id) : state->callbacks.end();
            if (entry == state->callbacks.end())
                return;
            // Destroyed after the lock: what it captured may use the bus.
            Callback removed = std::move(entry->second);
            state->callbacks.erase(entry);
            const auto remaining = static_cast<int64_t>(state->callbacks.size());
            lock.unlock();
            if (state->onSubscriberCountChanged)
                state->onSubscriberCountChanged(remaining);
        });
    }

    // Calls every subscriber with the value, one after another on this thread. A subscriber that throws is
    // reported as a diagnostic; the others are still called, and nothing reaches whoever fired the bus.
    void invoke(const T& value) const
    {
        roreded::GatedLock lock(m_state->lock);
        if (!lock)
            return;
        std::vector<Callback> snapshot;
        snapshot.reserve(m_state->callbacks.size());
        for (const auto& entry : m_state->callbacks)
            snapshot.push_back(entry.second);
        lock.unlock();
        for (const Callback& callback : snapshot)
            roreded::runGuarded([&] { callback(value); }, "a bus subscriber");
    }

    void invoke() const
        requires std::is_same_v<T, RoreDedNoPayload>
    {
        invoke(T{});
    }

    int64_t subscriberCount() const
    {
        roreded::GatedLock lock(m_state->lock);
        return lock ? static_cast<int64_t>(m_state->callbacks.size()) : 0;
    }

private:
    struct State {
        std::mutex lock;
        std::map<uint64_t, Callback> callbacks;
        uint64_t nextId = 0;
        SubscriberCountChanged onSubscriberCountChanged;
    };

    std::shared_ptr<State> m_state;
};
