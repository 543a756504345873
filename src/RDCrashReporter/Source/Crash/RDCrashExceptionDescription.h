#pragma once
// What a report says of a C++ exception: its demangled type and its what() (empty for a type that is no
// std::exception). Allocates; never while crashing.
#include <exception>
#include <string>

struct RDCrashExceptionDescription {
    std::string name;
    std::string reason;
};

RDCrashExceptionDescription rdcrash_describe_exception(const std::exception_ptr& exception);
