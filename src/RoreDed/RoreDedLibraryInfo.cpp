#include "RoreDed/RoreDedLibraryInfo.h"
#include "RoreDed/Runtime/GatedLock.h"

#include <mutex>

namespace {

roreded::GatedMutex s_mutex;
std::string s_sdkName = roreDediOSSdkName;
std::string s_version = "3.82.0";

} // namespace

std::string roreDedSdkName()
{
    std::lock_guard lock(s_mutex);
    return s_sdkName;
}

void setRoreDedSdkName(std::string name)
{
    std::lock_guard lock(s_mutex);
    s_sdkName = std::move(name);
}

std::string roreDedVersion()
{
    std::lock_guard lock(s_mutex);
    return s_version;
}

void setRoreDedVersion(std::string version)
{
    std::lock_guard lock(s_mutex);
    s_version = std::move(version);
}
