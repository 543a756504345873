#pragma once

// The crash report file: seven bytes of magic, one version byte, then one rdcrash.CrashReport message in the
// Protocol Buffers wire format that runs to the end of the file.

#ifdef __cplusplus
extern "C" {
#endif

#define RDCRASH_REPORT_FILE_MAGIC "rdcrash"
enum {
    RDCRASH_REPORT_FILE_MAGIC_SIZE = 7,
    RDCRASH_REPORT_FILE_VERSION = 1,
    RDCRASH_REPORT_FILE_HEADER_SIZE = 8,
};

#ifdef __cplusplus
}
#endif
