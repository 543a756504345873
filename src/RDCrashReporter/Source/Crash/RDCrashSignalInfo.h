#pragma once
// Names of signals and of their si_code values, keyed by this system's numbers, for the report's signal message.
// RUNS-DURING-CRASH: both lookups only scan constant tables.
#include <cstdint>

// The name of the signal, or none for a number the table does not know.
const char* rdcrash_async_signal_signame(int signal);
// The name of the signal's code, or none when the table has no entry for the pair.
const char* rdcrash_async_signal_sigcode(int signal, int code);
