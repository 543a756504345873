#pragma once

namespace rdcrash {

// Removes from the reporter's open folder what processes that ended while writing their report left under its
// temporary name; a report another process is writing at this moment stays.
void removeUnfinishedReports(int folder);

} // namespace rdcrash
