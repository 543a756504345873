#pragma once

#include "Platform/Files/Result.h"

#include <dirent.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace platformfiles {

// Folders that only their owner can reach, for files that hold a user's data; plain POSIX, no Qt, no heap beyond
// the texts. A folder is taken only when it is a real folder (a link is never followed) that belongs to this user;
// one that others may read, enter or write to is the user's all the same (an older version or a umask of 002 left
// it so) and is closed to them (mode 0700). Folders made here are made one level at a time with mode 0700,
// whatever the umask.

// A folder taken that way, held open: what lies in it is reached from its descriptor (openat and the like), so
// whoever may rename or replace the folders above it later cannot redirect what is read or written in it.
class PrivateFolder {
public:
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    // Checks every folder from below `base` down to `folder`, making the missing ones when `create` is set, and
    // holds the last one open. `base` itself is taken where it leads (the user or the application chose it, links
    // and all) and, with `create`, made with its missing parents; but it is refused when it belongs to another user
    // than this one or the superuser, or others may write to it without the sticky bit, as they could then swap the
    // folders below it. The error's text names the first folder refused and says why: "Refusing the folder <path>:
    // <reason>".
    static Result<std::shared_ptr<const PrivateFolder>> open(const std::filesystem::path& base,
                                                            const std::filesystem::path& folder, bool create = true);

    // The folder `name` inside this one, reached from this one's descriptor and taken the same way.
    Result<std::shared_ptr<const PrivateFolder>> child(const std::string& name, bool create = true) const;

    int descriptor() const { return m_descriptor; }
    // Where the folder was when it was taken, for diagnostics and for callers that still name files by path.
    const std::filesystem::path& path() const { return m_path; }

private:
    PrivateFolder(int descriptor, std::filesystem::path path);

    int m_descriptor;
    std::filesystem::path m_path;
};

// The check of PrivateFolder::open alone: nothing when every folder below `base` is private now, else the
// diagnostic.
std::optional<std::string> preparePrivateFolder(const std::filesystem::path& base, const std::filesystem::path& folder,
                                                bool create = true);

// A listing of the open folder through a descriptor of its own, so that concurrent listings do not share a position;
// null with errno set when it cannot be opened.
DIR* openListing(int folder);

} // namespace platformfiles
