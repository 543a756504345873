#pragma once

#include <exception>
#include <optional>
#include <string>

// What an "$exception" entry tells of one C++ exception.
struct RoreDedCaughtException {
    // The exception's dynamic type as the runtime names it, demangled ("std::runtime_error", "int"); an
    // exception thrown with std::throw_with_nested is named after the type that was wrapped.
    std::optional<std::string> type;
    // what() of an exception derived from std::exception, when not empty; other types have no message.
    std::optional<std::string> message;
    // The exception it was thrown with, for a std::nested_exception; null otherwise.
    std::exception_ptr nested;

    // Never throws, whatever was thrown: the exception is only rethrown inside handlers that catch everything.
    static RoreDedCaughtException describe(const std::exception_ptr& exception) noexcept;
};
