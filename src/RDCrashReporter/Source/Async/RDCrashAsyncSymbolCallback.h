#pragma once

#include <cstdint>

// Receives the start address (in the task) and the NUL-terminated name of the symbol an address lies in. The name
// is valid only during the call. RUNS-DURING-CRASH: callers run at crash time.
using rdcrash_async_found_symbol_cb = void (*)(std::uint64_t address, const char* name, void* context);
