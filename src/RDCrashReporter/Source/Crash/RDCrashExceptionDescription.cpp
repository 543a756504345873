/*
 * Describes an exception by reading its type from the exception pointer and its text by rethrowing
 * and catching it; an empty pointer gives two empty strings.
 */
#include "RDCrashReporter/Source/Crash/RDCrashExceptionDescription.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace {

std::string demangledTypeName(const std::exception_ptr& exception) {
    const std::type_info* type = exception.__cxa_exception_type();
    if (type == nullptr) {
        return "";
    }
    int status = 0;
    // "St13runtime_error" becomes "std::runtime_error"; if demangling fails, the raw name is used.
    // The demangler allocates its result with malloc, hence std::free.
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                          &std::free);
    return status == 0 && demangled ? demangled.get() : type->name();
}

std::string reasonOf(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& caught) {
        // The text is copied into the result before `caught` goes out of scope.
        return caught.what();
    } catch (...) {
        return "";
    }
}

} // namespace

RDCrashExceptionDescription rdcrash_describe_exception(const std::exception_ptr& exception) {
    if (!exception) {
        return {};
    }
    return {demangledTypeName(exception), reasonOf(exception)};
}
