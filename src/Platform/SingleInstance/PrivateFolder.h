#pragma once

#include <filesystem>
#include <optional>

// The folder for this user's sockets and locks, which no other user can reach: $XDG_RUNTIME_DIR when it is a
// folder of this user's that nobody else may enter; otherwise "~/.cache/vemblark-runtime", made with mode 0700 when
// missing. Nothing when neither can be had (that folder belongs to another user, is not a folder, or cannot be made).
std::optional<std::filesystem::path> privateRuntimeFolder();

// True when something is at `path` (a link is not followed) and another user owns it.
bool ownedByAnotherUser(const std::filesystem::path& path);
