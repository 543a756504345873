#pragma once
// Tells a temporary report a live process is writing from one a process that ended while writing left behind. Its
// writer holds a lock on it (an open file description lock) until the report has its final name. The kernel drops
// such a lock when the process ends, however it ends, and the lock knows nothing of process ids, which are reused and
// differ between pid namespaces that share the folder: the process id in the file's name cannot tell this.
// RUNS-DURING-CRASH: rdcrash_temporary_report_hold.

// Marks the temporary report open for writing at `descriptor` as being written. The mark lasts until the returned
// descriptor is closed, so it outlasts the writer's own close of `descriptor` up to the rename; -1 when it could not
// be marked (the file then passes for one being written only while it is new).
int rdcrash_temporary_report_hold(int descriptor);

// Whether a live process holds the temporary report open at `descriptor` (opened for reading). A file system that
// cannot answer counts as holding it: a report is never taken from its writer.
bool rdcrash_temporary_report_held(int descriptor);
