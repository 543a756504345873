#pragma once

#include <QString>

#include <filesystem>
#include <functional>
#include <vector>

// The files that a drop or a hand-over ("Open With", a second launch) names, as the batches take them. A file
// stays as it is, whatever it holds: the conversion tells what it cannot read. A folder becomes the image files
// directly inside it, in name order, read as the conversion reads them; another user's link that the conversion
// would not follow is left out, and counted so that the user learns of it. So is a folder or a file whose way passes
// such a link (a link to a folder among them). A folder with neither images nor such links is refused, so that it is
// never queued as a file that fails or silently dropped.
struct HandedOverFiles {
    struct LeftOutLinks {
        std::filesystem::path folder;
        std::size_t count = 0;
    };

    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> refusedFolders;
    std::vector<LeftOutLinks> leftOutLinks;

    // What to tell the user about the refused folders and the links left out, a line each; empty when there are none.
    QString refusalMessage() const;
};

// Reads the start of every file in the folders; `fileExamined` (optional) is told after each, on the calling thread.
HandedOverFiles takeHandedOverFiles(const std::vector<std::filesystem::path>& paths,
                                    const std::function<void()>& fileExamined = {});
