#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What this machine says about itself, read from the places Linux keeps it. The places are parameters so tests
// can point them at files of their own.
struct SystemFactPaths {
    std::filesystem::path dmiFolder = "/sys/class/dmi/id";
    std::filesystem::path osRelease = "/etc/os-release";
    std::filesystem::path localtime = "/etc/localtime";
    std::filesystem::path timezoneFile = "/etc/timezone";
};

// One DMI value (such as sys_vendor or product_name) without its line break; nothing when absent or blank.
std::optional<std::string> dmiValue(const SystemFactPaths& paths, std::string_view name);

// The operating system's name: NAME of os-release, else the kernel's name (uname).
std::string operatingSystemName(const SystemFactPaths& paths);

// The language code of the user's locale from LC_ALL, LC_MESSAGES or LANG (the first one set), such as "en" for
// "en_US.UTF-8"; nothing for the C and POSIX locales or when none is set.
std::optional<std::string> localeLanguageCode();

// The time zone's identifier, such as "Europe/Berlin": from TZ, else the /etc/localtime link, else
// /etc/timezone, else "UTC".
std::string currentTimeZone(const SystemFactPaths& paths);

// The zone identifier within a path into the zone database, such as "Europe/Berlin" for
// "/usr/share/zoneinfo/Europe/Berlin"; the text itself when it holds no "zoneinfo/".
std::string zoneIdentifierFromPath(std::string_view path);
