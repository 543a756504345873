#pragma once

#include <string>

// The identifier of the system's time zone, for example "Europe/Berlin": from TZ, else from where
// /etc/localtime points, else /etc/timezone; "UTC" when none of them names one.
std::string currentTimeZoneIdentifier();
