#pragma once

#include <cstddef>
#include <cstdint>

// Longest name handed to the callback, without its NUL.
constexpr std::size_t RDCRASH_ASYNC_SYMBOL_NAME_MAXIMUM = 255;

// Receives the start address (in the task) and the NUL-terminated name of the symbol an address lies in. The name
// is valid only during the call. RUNS-DURING-CRASH: callers run at crash time.
using rdcrash_async_found_symbol_cb = void (*)(std::uint64_t address, const char* name, void* context);
