#pragma once

#include <cstddef>
#include <string>

// Symbol and type names longer than this are cut: a name is read only up to here, and a demangled name is
// truncated (at a character boundary) to this many bytes.
inline constexpr size_t maximumSymbolNameLength = 1024;

// The readable form of a mangled C++ name (a symbol or a type_info name); names that are not mangled, and
// those too long to read whole, come back as they are, within the bound.
std::string demangledName(const char* name);
