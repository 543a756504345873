#include "RoreDed/ErrorTracking/RoreDedCaughtException.h"

#include "RoreDed/ErrorTracking/RoreDedSymbolNames.h"

#include <cxxabi.h>
#include <typeinfo>

namespace {

// std::throw_with_nested throws a library type wrapping the caller's; the caller's type is the one to name.
std::string unwrappedNestedType(std::string type)
{
    constexpr std::string_view wrapper = "std::_Nested_exception<";
    if (type.starts_with(wrapper) && type.ends_with('>'))
        return type.substr(wrapper.size(), type.size() - wrapper.size() - 1);
    return type;
}

} // namespace

RoreDedCaughtException RoreDedCaughtException::describe(const std::exception_ptr& exception) noexcept
{
    RoreDedCaughtException described;
    if (!exception)
        return described;
    try {
        std::rethrow_exception(exception);
    } catch (...) {
        try {
            if (const std::type_info* type = abi::__cxa_current_exception_type())
                described.type = unwrappedNestedType(demangledName(type->name()));
            try {
                throw;
            } catch (const std::exception& error) {
                if (const char* what = error.what(); what && *what)
                    described.message = what;
            } catch (...) {
            }
            try {
                throw;
            } catch (const std::nested_exception& nested) {
                described.nested = nested.nested_ptr();
            } catch (...) {
            }
        } catch (...) {
            // Only running out of memory while copying the texts gets here; what was read so far stays.
        }
    }
    return described;
}
