#pragma once

#include <source_location>
#include <string>

// The client's internal error: a message with the source file and line that raised it.
struct InternalRoreDedError {
    std::string description;

    // "<message> (<module>/<file>:<line>)".
    static InternalRoreDedError make(const std::string& message,
                                     std::source_location location = std::source_location::current());
};
