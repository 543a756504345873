#pragma once

// Makes a write that would pass the file size limit set for the process (`ulimit -f`, RLIMIT_FSIZE) fail with
// EFBIG, which the file writer reports and cleans up after, instead of the default SIGXFSZ ending the whole
// application in the middle of a batch. Called once at start-up.
void letWritesPastTheFileSizeLimitFail();
