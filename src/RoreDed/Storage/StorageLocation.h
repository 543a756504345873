#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Where the client's storage lives on this machine.

// The name used for a text that becomes one folder name: ordinary names stay as they are; "%", "/" and NUL
// anywhere, and a "." at the start, are written as %XX, and an empty text as "%". So no name climbs out of its
// parent or hides, and two different texts never share a folder.
std::string safePathComponent(std::string_view text);

// The user's data home: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::filesystem::path userDataHome();

// The folder shared by the programs of an application group: "app-groups/<group>" under the data home.
std::filesystem::path applicationGroupContainer(std::string_view groupIdentifier);

// The relative layout inside a group container, under which each program or group keeps a folder.
inline constexpr const char* groupContainerSupportFolder = "Library/Application Support";

// The folder name of the hosting application: its identifier, or a fixed name when it gave none.
std::string applicationFolderName();

// The application's storage root, before the project folder: in the group's container when a group is given
// and its folder can be made, else in the user's data home.
struct StorageRoot {
    std::filesystem::path path;
    // The container's folder of the application itself, where older versions kept their files; only for a group.
    std::optional<std::filesystem::path> legacyGroupFolder;
};
StorageRoot findStorageRoot(const std::optional<std::string>& appGroupIdentifier);
