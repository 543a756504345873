#pragma once

#include <QUrl>

#include <filesystem>
#include <optional>

// File names are bytes: these keep them exact on their way into and out of file URLs, where Qt's own conversions
// go through UTF-16 and turn a name that is not valid UTF-8 into another one.

// The file URL of a local path, percent-encoded from the path's bytes.
QUrl fileUrl(const std::filesystem::path& path);

// The local path a file URL names: its path percent-decoded to the very bytes it encodes (with "//host" before
// it when it names a host, as QUrl::toLocalFile() gives it). Nothing for a URL that is no file URL.
std::optional<std::filesystem::path> localFilePath(const QUrl& url);
