#pragma once

#include "RDCrashReporter/Source/Foundation/RDCrashError.h"

#include <utility>
#include <variant>

// Either a value or the error that prevented it.
template <typename Value>
class [[nodiscard]] RDCrashResult {
public:
    RDCrashResult(Value value) : m_state(std::in_place_index<0>, std::move(value)) {}
    RDCrashResult(RDCrashError error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only valid when ok().
    const Value& value() const& { return std::get<0>(m_state); }
    Value&& value() && { return std::get<0>(std::move(m_state)); }
    const Value* operator->() const { return &std::get<0>(m_state); }

    // Only valid when not ok().
    const RDCrashError& error() const { return std::get<1>(m_state); }

private:
    std::variant<Value, RDCrashError> m_state;
};
