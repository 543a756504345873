#pragma once
// Uncaught C++ exceptions. The terminate handler runs on the throwing thread while the thrower's frames are still
// on the stack: it records the exception's demangled type, its what() and that stack in the crash-time writer
// record, then aborts, and the abort is reported as a crash carrying the exception. It allocates (it runs before
// the crash, not during it). Concurrent uncaught exceptions record once; the later ones only abort.
#include "RDCrashReporter/Source/Crash/RDCrashLogWriter.h"

// Installs the terminate handler that records into `writer`, walking the stack with the images of `images`.
void rdcrash_install_uncaught_exception_handler(rdcrash_log_writer_t* writer, rdcrash_async_image_list* images);
