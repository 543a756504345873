#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <sys/types.h>

// A second user of this machine, for tests of what other users can reach: "nobody". Nothing when this process
// cannot act as another user (only the superuser can, as in CI) or the machine has no such user.
std::optional<uid_t> otherUser();

// The user's own group. Looked up before a fork: the child of a process with threads calls nothing that may allocate.
gid_t groupOf(uid_t user);

// Turns the calling process (a forked child) into `user` with `group` and no other groups; false when it cannot.
bool becomeUser(uid_t user, gid_t group);

// Whether that user can open the file for reading: tried in a forked child that takes the user's ids.
bool userCanRead(uid_t user, const std::filesystem::path& file);

// Runs `body`, a test's own steps, as a user whom file permissions bind: in a forked child that has become the second
// user when this process is the superuser, whom they do not bind, and here otherwise. The child's failed expectations
// print as usual and fail the calling test. Files the steps need are made inside them, so the second user owns them.
void runBoundByPermissions(const std::function<void()>& body);
