#pragma once

#include "Platform/Files/OpenFolder.h"

#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace platformfiles {

// Which links are followed. A copy is made beside the name the user gave, so a link must not lead it to a picture
// that only a private folder keeps from another user while the copy lands where they, or the folder's owner, may
// read it. The user's own links and the superuser's (who may read everything already) are followed anywhere,
// another user's only in a folder that is the user's and that no one else may write. The rule holds for every link
// on the way, to a folder as to a file, and for the links in the targets of those followed.
struct RefusedLink {
    enum class Reason {
        // Placed by someone other than its folder's owner in a folder others can write: refused as the kernel's
        // protected_symlinks refuses in sticky folders.
        placedInFolderOthersWrite,
        // In a folder another user owns (the link's owner, often), where its copy would land.
        inAnotherUsersFolder,
    };
    Reason reason;
    // The link as it was met on the way.
    std::filesystem::path link;
};

// Why the link with status `link`, lying in the folder with status `folder`, is not followed; nothing when it is.
std::optional<RefusedLink::Reason> linkRefusal(const struct stat& folder, const struct stat& link);

// A folder reached under the rule; else the first link refused on the way, or else the system's error (an errno).
struct FolderWalk {
    std::optional<OpenFolder> folder;
    std::optional<RefusedLink> refusedLink;
    int error = 0;
};

// Follows `path` one name at a time, from `from` (the working folder when null; an absolute path from the root),
// each link checked by the rule in the folder that holds it and its target read from the very link checked, and
// holds the folder reached open under the path asked for.
FolderWalk walkToFolder(const std::filesystem::path& path, const OpenFolder* from = nullptr);

// The target of the link open (O_PATH | O_NOFOLLOW) at `link`; nothing with errno set when it cannot be read.
std::optional<std::filesystem::path> linkTarget(int link);

} // namespace platformfiles
