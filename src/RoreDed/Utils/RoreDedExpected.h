#pragma once

#include <utility>
#include <variant>

// A result that holds either a value or the error that prevented it; the client's failures travel as these.
template<typename T, typename E>
class [[nodiscard]] RoreDedExpected {
public:
    RoreDedExpected(T value) : m_storage(std::in_place_index<0>, std::move(value)) {}
    RoreDedExpected(E error) : m_storage(std::in_place_index<1>, std::move(error)) {}

    bool hasValue() const { return m_storage.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    // Only when hasValue().
    const T& value() const& { return std::get<0>(m_storage); }
    T&& value() && { return std::get<0>(std::move(m_storage)); }
    // Only when !hasValue().
    const E& error() const { return std::get<1>(m_storage); }

private:
    std::variant<T, E> m_storage;
};
