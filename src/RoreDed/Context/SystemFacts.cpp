/*
 * Reads facts about the host from small system files, environment variables and uname(). Each
 * lookup tries its sources in order and takes the first usable one. Operating system name and time
 * zone end in a fixed fallback, while DMI values and the locale may be absent.
 */
#include "RoreDed/Context/SystemFacts.h"

#include "RoreDed/Utils/BoundedFileReader.h"
#include "RoreDed/Utils/RoreDedText.h"

#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// The system's fact files take a few hundred bytes.
constexpr size_t maximumFactBytes = 64 << 10;

// A system file's text (through a close-on-exec descriptor, as every file of the client), or nothing.
std::string systemFile(const std::filesystem::path& file)
{
    // Following a final link matters because os-release is commonly a symbolic link. A failed read
    // yields an empty string, which callers treat like an empty file.
    auto text = readBoundedFile<std::string>(AT_FDCWD, file, maximumFactBytes, FinalLink::followed);
    return text ? std::move(text.value()) : std::string();
}

std::optional<std::string> readTrimmed(const std::filesystem::path& file)
{
    std::string text = trimmingWhitespaceAndNewlines(systemFile(file));
    if (text.empty())
        return std::nullopt;
    return text;
}

// An os-release value without its shell quoting.
std::string unquoted(std::string value)
{
    // The size test keeps a lone quote from counting as both ends of a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    std::string plain;
    for (size_t index = 0; index < value.size(); ++index) {
        // A backslash is dropped and the next character kept, so a\"b gives a"b; a trailing
        // backslash stays.
        if (value[index] == '\\' && index + 1 < value.size())
            ++index;
        plain += value[index];
    }
    return plain;
}

const char* firstSetVariable(std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (const char* value = std::getenv(name); value && *value)
            return value;
    return nullptr;
}

} // namespace

std::optional<std::string> dmiValue(const SystemFactPaths& paths, std::string_view name)
{
    return readTrimmed(paths.dmiFolder / name);
}

std::string operatingSystemName(const SystemFactPaths& paths)
{
    std::istringstream release(systemFile(paths.osRelease));
    std::string line;
    while (std::getline(release, line))
        if (line.starts_with("NAME=")) {
            // Skips the five characters of "NAME="; PRETTY_NAME= does not match, since the test is
            // on the line's start.
            std::string name = unquoted(line.substr(5));
            if (!name.empty())
                return name;
        }
    utsname names{};
    if (uname(&names) == 0)
        return names.sysname;
    return "Linux";
}

std::optional<std::string> localeLanguageCode()
{
    // The first non-empty variable decides alone: LC_ALL=C gives nothing even if LANG names a
    // language.
    const char* locale = firstSetVariable({"LC_ALL", "LC_MESSAGES", "LANG"});
    if (!locale)
        return std::nullopt;
    std::string_view text(locale);
    // "de_DE.UTF-8" becomes "de", and "C.UTF-8" becomes "C", which is rejected below.
    text = text.substr(0, text.find_first_of("_.@"));
    if (text.empty() || text == "C" || text == "POSIX")
        return std::nullopt;
    return std::string(text);
}

std::string zoneIdentifierFromPath(std::string_view path)
{
    constexpr std::string_view marker = "zoneinfo/";
    // "/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin"; text without the marker is
    // returned whole.
    size_t position = path.rfind(marker);
    if (position == std::string_view::npos)
        return std::string(path);
    return std::string(path.substr(position + marker.size()));
}

std::string currentTimeZone(const SystemFactPaths& paths)
{
    if (const char* zone = std::getenv("TZ"); zone && *zone) {
        std::string_view text(zone);
        // TZ may start with a colon; a colon alone falls through to the files.
        if (text.front() == ':')
            text.remove_prefix(1);
        if (!text.empty())
            return zoneIdentifierFromPath(text);
    }
    char target[4096];
    ssize_t length = readlink(paths.localtime.c_str(), target, sizeof target - 1);
    if (length > 0) {
        // readlink() writes no terminating null, so the length must bound the text.
        std::string_view link(target, static_cast<size_t>(length));
        if (link.find("zoneinfo/") != std::string_view::npos)
            return zoneIdentifierFromPath(link);
    }
    if (std::optional<std::string> zone = readTrimmed(paths.timezoneFile))
        return *zone;
    return "UTC";
}
