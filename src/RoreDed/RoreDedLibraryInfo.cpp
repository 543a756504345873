#include "RoreDed/RoreDedLibraryInfo.h"
#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/GatedLock.h"

#include <mutex>

namespace {

constexpr const char* builtInVersion = "3.82.0";

roreded::GatedMutex s_mutex;
std::string s_sdkName = roreDediOSSdkName;
std::string s_version = builtInVersion;

} // namespace

// Where the client is off in a forked child, a thread of the parent may have held the lock for good: the built-in
// name and version stand there.
std::string roreDedSdkName()
{
    ForkGate::Pass pass;
    if (!pass)
        return roreDediOSSdkName;
    std::lock_guard lock(s_mutex);
    return s_sdkName;
}

void setRoreDedSdkName(std::string name)
{
    ForkGate::Pass pass;
    if (!pass)
        return;
    std::lock_guard lock(s_mutex);
    s_sdkName = std::move(name);
}

std::string roreDedVersion()
{
    ForkGate::Pass pass;
    if (!pass)
        return builtInVersion;
    std::lock_guard lock(s_mutex);
    return s_version;
}

void setRoreDedVersion(std::string version)
{
    ForkGate::Pass pass;
    if (!pass)
        return;
    std::lock_guard lock(s_mutex);
    s_version = std::move(version);
}
