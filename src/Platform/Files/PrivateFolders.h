#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Folders that only their owner can reach, for files that hold a user's data; plain POSIX, no Qt, no heap beyond
// the texts. A folder is taken only when it is a real folder (a link is never followed), belongs to this user and no
// one else may write to it; one that others may read or enter is closed to them (mode 0700). Folders made here get
// mode 0700 whatever the umask.

// Checks every folder from below `base` down to `folder`, making the missing ones when `create` is set. `base`
// itself is taken as it is (the user or the application chose it, links and all) and, with `create`, made with its
// missing parents. Nothing when every folder below `base` is private now, else a diagnostic that names the first
// one refused and says why.
std::optional<std::string> preparePrivateFolder(const std::filesystem::path& base, const std::filesystem::path& folder,
                                                bool create = true);
