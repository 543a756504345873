#pragma once

#include <QString>

#include <filesystem>
#include <vector>

// What the drop zone shows for the files the panel holds: an invitation while it holds none, the file's name for
// one, and for several a count, a badge and the first three names.
struct DropZoneContent {
    enum class Kind { idle, oneFile, severalFiles };

    Kind kind = Kind::idle;
    QString title;
    QString detail; // empty for one file
    QString badgeText; // only for several files

    static DropZoneContent forFiles(const std::vector<std::filesystem::path>& files);

    bool operator==(const DropZoneContent&) const = default;
};

// The last component of a path, as the zone names a file (a trailing separator is ignored).
QString displayName(const std::filesystem::path& file);
