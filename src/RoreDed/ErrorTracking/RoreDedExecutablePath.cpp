/*
 * Finds the running program's path, reading it on first use and keeping it for the life of the
 * process, and derives image paths and file names.
 */
#include "RoreDed/ErrorTracking/RoreDedExecutablePath.h"

#include <climits>
#include <unistd.h>

const std::string& roreDedExecutablePath()
{
    static const std::string path = [] {
        char buffer[PATH_MAX];
        // readlink adds no terminating zero, so the string is built from the returned length; a
        // failure returns -1.
        const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
        return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
    }();
    return path;
}

std::string lastPathComponent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string loadedImagePath(const char* loaderName)
{
    if (loaderName && *loaderName)
        return loaderName;
    const std::string& executable = roreDedExecutablePath();
    return executable.empty() ? "unknown" : executable;
}
