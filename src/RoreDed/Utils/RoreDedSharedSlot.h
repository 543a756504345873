#pragma once

#include "RoreDed/Runtime/GatedLock.h"

#include <memory>
#include <mutex>
#include <utility>

// A shared pointer that one thread may replace or clear while others copy it: each access takes the slot's own
// lock, so a reader gets the old object or the new one, never a torn pointer to a freed one. Reads through `->`
// hold the object until the end of the expression.
template<typename T>
class RoreDedSharedSlot {
public:
    RoreDedSharedSlot() = default;
    RoreDedSharedSlot(const RoreDedSharedSlot& other) : m_value(other.load()) {}
    RoreDedSharedSlot& operator=(const RoreDedSharedSlot& other)
    {
        store(other.load());
        return *this;
    }
    RoreDedSharedSlot& operator=(std::shared_ptr<T> value)
    {
        store(std::move(value));
        return *this;
    }

    std::shared_ptr<T> load() const
    {
        std::lock_guard lock(m_lock);
        return m_value;
    }
    void reset() { store(nullptr); }

    operator std::shared_ptr<T>() const { return load(); }
    explicit operator bool() const { return load() != nullptr; }
    std::shared_ptr<T> operator->() const { return load(); }

private:
    void store(std::shared_ptr<T> value)
    {
        {
            std::lock_guard lock(m_lock);
            m_value.swap(value);
        }
        // The object let go of is destroyed outside the lock.
    }

    mutable roreded::GatedMutex m_lock;
    std::shared_ptr<T> m_value;
};
