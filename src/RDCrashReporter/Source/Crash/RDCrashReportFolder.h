#pragma once
// The reporter's folder as the crash path reaches it. The descriptor held open since enabling may no longer be that
// folder when the crash comes: a program that closes every descriptor it did not open, or puts another over that
// number, leaves the number to whatever it opens next. The crash checks the folder's identity before writing.
// RUNS-DURING-CRASH: rdcrash_report_folder_open and rdcrash_report_folder_release.
#include <climits>
#include <sys/types.h>

struct rdcrash_report_folder {
    // Held open from enabling to the end of the process.
    int descriptor;
    // The folder's identity when it was opened.
    dev_t device;
    ino_t inode;
    // Where it was then, to find it again by; empty when the path was too long to keep.
    char path[PATH_MAX];
};

// Records the folder `descriptor` is open on, found at `path`. False, with errno, when it cannot be examined.
bool rdcrash_report_folder_init(rdcrash_report_folder* folder, int descriptor, const char* path);

// A descriptor of the very folder recorded at enabling: the held one while it still is that folder, otherwise one
// opened again at its path when what stands there is that folder; -1 when neither is. Never another folder.
int rdcrash_report_folder_open(const rdcrash_report_folder* folder);
// Gives back what rdcrash_report_folder_open returned: closes a folder it opened again, never the held number.
void rdcrash_report_folder_release(const rdcrash_report_folder* folder, int descriptor);
