#pragma once

#include "Platform/Files/FileError.h"

#include <utility>
#include <variant>

namespace platformfiles {

// Either a value or the `Error` that prevented it. Nothing here throws: callers ask which one they hold.
template <typename Value>
class [[nodiscard]] Result {
public:
    Result(Value value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool hasValue() const { return m_state.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    // Only meaningful for the alternative the result holds.
    const Value& value() const { return std::get<0>(m_state); }
    Value& value() { return std::get<0>(m_state); }
    const Error& error() const { return std::get<1>(m_state); }

private:
    std::variant<Value, Error> m_state;
};

} // namespace platformfiles
