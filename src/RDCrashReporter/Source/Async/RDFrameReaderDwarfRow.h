#pragma once

// The call-frame row of one pc of the own process, for an unwinder that found the pc's FDE by its own means and keeps
// rows of its own. Unlike the rest of the frame reader, it reads the image's unwind tables in place: it is not for
// use during a crash.

#include "RDCrashReporter/Source/Async/RDCrashAsyncDwarfCFAState.h"

// Evaluates into `row` the call-frame row that holds at `pc` from the .eh_frame FDE at `fde` in an image this process
// has loaded (and keeps loaded meanwhile), and parses that FDE's CIE into `cie`. RDCRASH_ERR_NOT_FOUND when the FDE
// does not cover `pc`; `pc` is the address of the instruction (one byte before a return address).
rdcrash_error_t rdcrash_async_dwarf_local_row_at(const void* fde, std::uint64_t pc,
                                                 rdcrash::async::dwarf_cfa_state<std::uint64_t>* row,
                                                 rdcrash_async_dwarf_cie_info* cie);
