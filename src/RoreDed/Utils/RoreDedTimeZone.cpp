/*
 * Tries the time zone sources in a fixed order and returns at the first that gives a name, so a
 * later source is read only when the earlier ones gave none.
 */
#include "RoreDed/Utils/RoreDedTimeZone.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// The part of a zoneinfo path after ".../zoneinfo/".
std::string zoneFromPath(const std::string& path)
{
    static constexpr std::string_view marker = "zoneinfo/";
    size_t at = path.find(marker);
    return at == std::string::npos ? std::string() : path.substr(at + marker.size());
}

} // namespace

std::string currentTimeZoneIdentifier()
{
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string text = tz[0] == ':' ? tz + 1 : tz;
        std::string zone = zoneFromPath(text);
        // A path such as "/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin"; a text without
        // the marker is returned whole.
        return zone.empty() ? text : zone;
    }
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink("/etc/localtime", error);
    if (!error) {
        std::string zone = zoneFromPath(target.string());
        if (!zone.empty())
            return zone;
    }
    std::string zone;
    if (std::ifstream("/etc/timezone") >> zone && !zone.empty())
        return zone;
    return "UTC";
}
