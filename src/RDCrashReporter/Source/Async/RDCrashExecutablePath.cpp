/*
 * Finds the path of the running program, asking the kernel's link at each call and keeping the
 * start path, resolved once, as the fallback.
 */
#include "RDCrashReporter/Source/Async/RDCrashExecutablePath.h"

#include <climits>
#include <cstdlib>
#include <sys/auxv.h>
#include <unistd.h>

namespace {

std::string startedPath() {
    const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    char resolved[PATH_MAX];
    return started != nullptr && realpath(started, resolved) != nullptr ? resolved : "";
}

} // namespace

std::string rdcrash_nasync_executable_path() {
    static const std::string started = startedPath();
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    // readlink adds no NUL and cuts silently, so a length that fills the buffer may be a truncated
    // path.
    if (length > 0 && static_cast<std::size_t>(length) < sizeof path) {
        return std::string(path, static_cast<std::size_t>(length));
    }
    return started;
}
