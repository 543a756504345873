/*
 * Stops the other threads on construction and resumes them on destruction, through one static
 * suspension record.
 */
#include "Support/StoppedThreads.h"

rdcrash_thread_suspension StoppedThreads::s_suspension;

StoppedThreads::StoppedThreads() {
    rdcrash_thread_suspension_prepare();
    rdcrash_thread_suspension_stop_others(&s_suspension);
}

StoppedThreads::~StoppedThreads() {
    rdcrash_thread_suspension_resume(&s_suspension);
}
