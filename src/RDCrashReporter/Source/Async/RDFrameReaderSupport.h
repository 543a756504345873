#pragma once

// What the image-based frame readers share: finding the image the current frame lies in while the image list is
// held for reading. RUNS-DURING-CRASH.

#include "RDCrashReporter/Source/Async/RDFrameWalker.h"

// Reads the caller of `current` out of `image`, the image containing `pc`.
typedef rdframe_status_t (*rdframe_image_reader_t)(rdcrash_task_t task, const rdcrash_async_image* image,
                                                   std::uint64_t pc, const rdframe_stackframe_t* current,
                                                   rdframe_stackframe_t* next);

// Holds the image list for reading, looks up the pc of `current` (one byte earlier when it is a return address,
// whose call may end the calling function) and the image that contains it, and hands both to `read`.
// RDFRAME_BAD_FRAME without a "pc", RDFRAME_NOT_SUPPORTED for 0 or outside every image.
rdframe_status_t rdframe_read_from_image(rdcrash_task_t task, rdcrash_async_image_list* image_list,
                                         const rdframe_stackframe_t* current, rdframe_stackframe_t* next,
                                         rdframe_image_reader_t read);
