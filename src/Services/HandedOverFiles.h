#pragma once

#include <QString>

#include <filesystem>
#include <functional>
#include <vector>

// The files that a drop or a hand-over ("Open With", a second launch) names, as the batches take them. A file
// stays as it is, whatever it holds: the conversion tells what it cannot read. A folder becomes the image files
// directly inside it, in name order, read as the conversion reads them (a link that another user placed in a folder
// others can write is left out, as its conversion would refuse it); a folder with none is refused, so that it is
// never queued as a file that fails or silently dropped.
struct HandedOverFiles {
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> refusedFolders;

    // What to tell the user about the refused folders; empty when none was refused.
    QString refusalMessage() const;
};

// Reads the start of every file in the folders; `fileExamined` (optional) is told after each, on the calling thread.
HandedOverFiles takeHandedOverFiles(const std::vector<std::filesystem::path>& paths,
                                    const std::function<void()>& fileExamined = {});
