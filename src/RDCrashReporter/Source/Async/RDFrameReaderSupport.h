#pragma once

// What the frame readers share: where a frame is looked up, and the image list's reading count held
// for the length of a scope. RUNS-DURING-CRASH.

#include "RDCrashReporter/Source/Async/RDFrameWalker.h"

// The pc to look the current frame up at (one byte earlier when it is a return address, whose call may end the
// calling function) and the image that contains it. RDFRAME_BAD_FRAME without a "pc", RDFRAME_NOT_SUPPORTED for 0
// or outside every image. Call while reading the image list.
rdframe_status_t rdframe_lookup_image(rdcrash_async_image_list* image_list, const rdframe_stackframe_t* frame,
                                      std::uint64_t* pc, const rdcrash_async_image** image);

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
