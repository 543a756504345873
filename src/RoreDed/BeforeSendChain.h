#pragma once

#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/RoreDedLog.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

// The application's transforms of events (or log records) before they are stored: each may change the value
// in place, return another one, or return null to drop it. The chain holds one composed function behind a
// lock; runners copy it under the lock and call it outside, so the transforms may be replaced while values
// are being sent. The lock is a gated one (see GatedLock): a host's thread may replace the chain while it forks.
template<typename T>
class BeforeSendChain {
public:
    using Value = std::shared_ptr<T>;
    using Transform = std::function<Value(Value)>;

    // `callbackName` and `valueName` word the diagnostic of a transform that throws, for example "beforeSend"
    // and "event".
    explicit BeforeSendChain(std::string callbackName = "beforeSend", std::string valueName = "event")
        : m_callbackName(std::move(callbackName))
        , m_valueName(std::move(valueName))
        , m_block([](Value value) { return value; })
    {
    }
    BeforeSendChain(const BeforeSendChain&) = delete;
    BeforeSendChain& operator=(const BeforeSendChain&) = delete;

    // Replaces the chain by the transforms in order, each on the previous one's result; the first null ends the
    // run. An empty list passes every value through. A transform that throws drops the value with a diagnostic.
    void set(std::vector<Transform> transforms)
    {
        Transform composed = [transforms = std::move(transforms), callbackName = m_callbackName,
                              valueName = m_valueName](Value value) {
            for (const Transform& transform : transforms) {
                if (!value)
                    break;
                value = invokeSafely(transform, std::move(value), callbackName, valueName);
            }
            return value;
        };
        roreded::GatedLock lock(m_lock);
        if (lock)
            m_block = std::move(composed);
    }

    // The value to keep, or null when a transform dropped it.
    Value run(Value value) const
    {
        Transform block;
        {
            roreded::GatedLock lock(m_lock);
            if (!lock)
                return nullptr;
            block = m_block;
        }
        return block(std::move(value));
    }

private:
    static Value invokeSafely(const Transform& transform, Value value, const std::string& callbackName,
                              const std::string& valueName)
    {
        std::string name = "unknown exception";
        std::string reason;
        try {
            return transform(std::move(value));
        } catch (const std::exception& error) {
            name = typeName(typeid(error));
            reason = error.what();
        } catch (...) {
            if (const std::type_info* type = abi::__cxa_current_exception_type())
                name = typeName(*type);
        }
        roreDedLog(callbackName + " callback threw " + name + ": " + (reason.empty() ? "No reason provided" : reason)
                   + ". The " + valueName + " was dropped.");
        return nullptr;
    }

    static std::string typeName(const std::type_info& type)
    {
        int status = 0;
        std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                              &std::free);
        return status == 0 && demangled ? demangled.get() : type.name();
    }

    const std::string m_callbackName;
    const std::string m_valueName;
    mutable std::mutex m_lock;
    Transform m_block;
};
