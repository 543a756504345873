/*
 * Makes symbol names readable while bounding both the bytes read from the input and the length of
 * the result.
 */
#include "RoreDed/ErrorTracking/RoreDedSymbolNames.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>

namespace {

// Cuts the text to the bound without splitting a UTF-8 sequence.
std::string bounded(const char* text, size_t length)
{
    if (length > maximumSymbolNameLength) {
        length = maximumSymbolNameLength;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    }
    return std::string(text, length);
}

} // namespace

std::string demangledName(const char* name)
{
    if (!name)
        return {};
    // Looking one byte past the bound tells a name of exactly 1024 bytes, still demangled, from a
    // longer one, which is cut and stays mangled.
    const size_t length = strnlen(name, maximumSymbolNameLength + 1);
    if (length > maximumSymbolNameLength)
        return bounded(name, length);
    int status = 0;
    // The demangler allocates its result with malloc, so it must be released with free.
    const std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                                 &std::free);
    if (status != 0 || !demangled)
        return std::string(name, length);
    return bounded(demangled.get(), std::strlen(demangled.get()));
}
