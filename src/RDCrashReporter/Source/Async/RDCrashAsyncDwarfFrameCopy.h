#pragma once

// Private read-only copies of an ELF image's .eh_frame_hdr and of the .eh_frame entries its table lists, made when
// the image joins the image list (a safe point), so that finding and parsing a frame's entries at crash time reads
// no task memory: every load is bounds-checked against the copy, which damage to the image cannot reach.
// rdcrash_nasync_* map and copy and never run while crashing; the copies are read RUNS-DURING-CRASH through the
// memory object functions.

#include "RDCrashReporter/Source/Async/RDCrashAsyncElf.h"

struct rdcrash_async_dwarf_frame_copy {
    rdcrash_async_mobject hdr;
    rdcrash_async_mobject entries;
    // False when the image has no searchable table or the copies could not be made: frames are then read from the
    // task.
    bool ready;
};

void rdcrash_nasync_dwarf_frame_copy_init(rdcrash_async_dwarf_frame_copy* copy, const rdcrash_async_elf* image);
void rdcrash_nasync_dwarf_frame_copy_free(rdcrash_async_dwarf_frame_copy* copy);
