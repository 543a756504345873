#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Runs `body` in a child process that has a private mount namespace with a tmpfs of `sizeKilobytes` mounted at
// `mountPoint` (read-only if asked), so tests can meet a really full or read-only volume without touching the
// machine's own mounts. `prepare` runs first, while the volume is still writable. Returns the text `body`
// returned (or "exception: " and its text), or nothing when this machine does not allow the mount (the test
// should then skip).
std::optional<std::string> runWithSmallVolume(const std::filesystem::path& mountPoint, int sizeKilobytes,
                                              bool readOnly, const std::function<void()>& prepare,
                                              const std::function<std::string()>& body);
