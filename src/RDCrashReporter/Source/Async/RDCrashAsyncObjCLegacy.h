#pragma once

// The legacy object-runtime metadata of 32-bit images: module information listing classes whose method lists are
// read straight from the task. RUNS-DURING-CRASH.

#include "RDCrashReporter/Source/Async/RDCrashAsyncObjC.h"

// Reports the methods of every class and metaclass the image's module information lists; RDCRASH_ERR_NOT_FOUND
// when the image has no (or empty) module information, so the modern metadata is read instead.
rdcrash_error_t rdcrash_async_objc_parse_legacy(const rdcrash_async_macho* image,
                                                rdcrash_async_objc_found_method_cb callback, void* context);
