#pragma once

#include <filesystem>
#include <optional>
#include <sys/types.h>

// A second user of this machine, for tests of what other users can reach: "nobody". Nothing when this process
// cannot act as another user (only the superuser can, as in CI) or the machine has no such user.
std::optional<uid_t> otherUser();

// Whether that user can open the file for reading: tried in a forked child that takes the user's ids.
bool userCanRead(uid_t user, const std::filesystem::path& file);
