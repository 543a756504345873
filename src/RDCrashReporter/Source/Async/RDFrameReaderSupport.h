#pragma once

// What the frame readers share: the address a frame is looked up at, and the image list's reading count held
// for the length of a scope. RUNS-DURING-CRASH.

#include "RDCrashReporter/Source/Async/RDFrameWalker.h"

// The current frame's "pc", one byte earlier when it is a return address (its call may end the calling
// function). RDFRAME_BAD_FRAME without a "pc", RDFRAME_NOT_SUPPORTED for 0.
rdframe_status_t rdframe_lookup_pc(const rdframe_stackframe_t* frame, std::uint64_t* pc);

class ImageReading {
public:
    explicit ImageReading(rdcrash_async_image_list* list) : m_list(list) {
        rdcrash_async_image_list_set_reading(m_list, true);
    }
    ~ImageReading() { rdcrash_async_image_list_set_reading(m_list, false); }
    ImageReading(const ImageReading&) = delete;
    ImageReading& operator=(const ImageReading&) = delete;

private:
    rdcrash_async_image_list* m_list;
};
