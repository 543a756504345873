/*
 * Decides which folder holds the stored data. With an app group, the root lies in the group's
 * container under the user's data home, provided that folder can be opened as a private one;
 * otherwise it is the application's own folder in the data home. Names taken from identifiers are
 * escaped first, so each stays a single path component.
 */
#include "RoreDed/Storage/StorageLocation.h"

#include "Platform/Files/PrivateFolders.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/RoreDedBundleInfo.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

std::filesystem::path homeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    // May be -1 when the system states no limit, hence the fixed size as a fallback.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // The call also returns 0 when the user has no entry, so `found` must be tested too. The text
    // lies in the buffer and is copied into the returned path before the buffer goes.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return std::filesystem::temp_directory_path();
}

} // namespace

std::string safePathComponent(std::string_view text)
{
    // A lone "%" cannot come from other text, since a real percent sign becomes "%25".
    if (text.empty())
        return "%";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string name;
    name.reserve(text.size());
    for (size_t index = 0; index < text.size(); ++index) {
        char character = text[index];
        // Escaping the separator and a leading dot keeps the result from naming a parent or hidden
        // folder: "../a" becomes "%2E.%2Fa".
        if (character == '%' || character == '/' || character == '\0' || (index == 0 && character == '.')) {
            auto byte = static_cast<unsigned char>(character);
            name += '%';
            name += hex[byte >> 4];
            name += hex[byte & 0xF];
        } else {
            name += character;
        }
    }
    return name;
}

std::filesystem::path userDataHome()
{
    // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome && *dataHome == '/')
        return dataHome;
    return homeFolder() / ".local" / "share";
}

std::filesystem::path applicationGroupContainer(std::string_view groupIdentifier)
{
    return userDataHome() / "app-groups" / safePathComponent(groupIdentifier);
}

std::string applicationFolderName()
{
    return safePathComponent(applicationIdentifierOrFallback());
}

StorageRoot findStorageRoot(const std::optional<std::string>& appGroupIdentifier)
{
    if (appGroupIdentifier) {
        std::filesystem::path support = applicationGroupContainer(*appGroupIdentifier) / groupContainerSupportFolder;
        std::filesystem::path root = support / safePathComponent(*appGroupIdentifier);
        // Made, or taken, as the project folder will be: a refused container is not used at all.
        platformfiles::Result<std::shared_ptr<const platformfiles::PrivateFolder>> folder
            = platformfiles::PrivateFolder::open(userDataHome(), root);
        if (folder)
            return {root, support / applicationFolderName()};
        // A refused container is logged, and the data then goes to the application's own folder,
        // with no second path.
        roreDedLog(folder.error().localizedDescription);
    }
    return {userDataHome() / applicationFolderName(), std::nullopt};
}
