#pragma once

#include <chrono>

// Makes this program's fsync(2) calls slow, as a busy disk makes them: linked into a test program, it stands in for
// the C library's fsync (the client is linked in statically, so its calls come here) and, while armed, waits before
// flushing. Only for test programs that run no sanitizer intercepting fsync.
namespace slowflushes {

// The next `count` flushes each wait `delay` first.
void slowNext(int count, std::chrono::milliseconds delay);
// Flushes wait no more; one waiting now goes on at once.
void disarm();
// Whether a slowed flush began within `limit` (it may be waiting still).
bool waitForASlowFlush(std::chrono::milliseconds limit);

} // namespace slowflushes
