/*
 * Holds one process-wide SDK name behind a mutex; readers get their own copy while another thread
 * may replace it.
 */
#include "RoreDed/Utils/RoreDedSdkInfo.h"

#include <mutex>

namespace {

std::mutex s_mutex;
std::string s_sdkName = "roreded-ios";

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
