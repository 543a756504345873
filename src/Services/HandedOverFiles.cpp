#include "Services/HandedOverFiles.h"

#include "Platform/Files/LinkRule.h"
#include "Platform/Image/ImageSource.h"

#include <QStringList>

#include <algorithm>
#include <optional>
#include <set>

namespace {

struct FolderContent {
    std::vector<std::filesystem::path> images;
    std::size_t leftOutLinks = 0;
};

FolderContent imagesDirectlyInside(const std::filesystem::path& folder, const std::function<void()>& fileExamined)
{
    FolderContent content;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code typeError;
        if (!entry->is_regular_file(typeError))
            continue;
        // The entry's type is as the listing found it; read as the conversion reads it, an entry swapped for a
        // named pipe since does not hold the scan, and another user's link it would not follow is left out.
        switch (checkImageFile(entry->path())) {
        case ImageFileCheck::image:
            content.images.push_back(entry->path());
            break;
        case ImageFileCheck::linkNotFollowed:
            ++content.leftOutLinks;
            break;
        case ImageFileCheck::notAnImage:
            break;
        }
        if (fileExamined)
            fileExamined();
    }
    std::sort(content.images.begin(), content.images.end());
    return content;
}

// The folder's own name, also when the path ends with a separator.
QString folderName(const std::filesystem::path& folder)
{
    const std::filesystem::path name = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
    return QString::fromStdString(name.string());
}

// The first link on the way to `path` that the conversion would not follow, as the conversion walks it: through
// the folder itself when it is one, through the folders leading to it when it is a file (a link in a file's own place
// is the conversion's to tell, in the file's row).
std::optional<std::filesystem::path> refusedLinkOnTheWay(const std::filesystem::path& path, bool folder)
{
    const platformfiles::FolderWalk walk = platformfiles::walkToFolder(folder ? path : path.parent_path());
    if (!walk.refusedLink)
        return std::nullopt;
    return walk.refusedLink->link;
}

// One line per folder, however many paths met its links.
void countLeftOutLinks(HandedOverFiles& taken, const std::filesystem::path& folder, std::size_t count)
{
    const auto same = std::find_if(taken.leftOutLinks.begin(), taken.leftOutLinks.end(),
                                   [&](const HandedOverFiles::LeftOutLinks& links) { return links.folder == folder; });
    if (same != taken.leftOutLinks.end())
        same->count += count;
    else
        taken.leftOutLinks.push_back({folder, count});
}

} // namespace

HandedOverFiles takeHandedOverFiles(const std::vector<std::filesystem::path>& paths,
                                    const std::function<void()>& fileExamined)
{
    HandedOverFiles taken;
    std::set<std::filesystem::path> refusedLinks;
    for (const std::filesystem::path& path : paths) {
        std::error_code error;
        const bool folder = std::filesystem::is_directory(path, error);
        if (const std::optional<std::filesystem::path> link = refusedLinkOnTheWay(path, folder)) {
            // Told once per link, in the folder that holds it, as a folder's scan tells the links it leaves out.
            if (refusedLinks.insert(*link).second)
                countLeftOutLinks(taken, link->parent_path(), 1);
            continue;
        }
        if (!folder) {
            taken.files.push_back(path);
            continue;
        }
        const FolderContent content = imagesDirectlyInside(path, fileExamined);
        if (content.leftOutLinks > 0)
            countLeftOutLinks(taken, path, content.leftOutLinks);
        else if (content.images.empty())
            taken.refusedFolders.push_back(path);
        taken.files.insert(taken.files.end(), content.images.begin(), content.images.end());
    }
    return taken;
}

QString HandedOverFiles::refusalMessage() const
{
    QStringList lines;
    if (!refusedFolders.empty()) {
        QStringList names;
        for (const std::filesystem::path& folder : refusedFolders)
            names << '"' + folderName(folder) + '"';
        lines << QStringLiteral("No images found directly inside %1.").arg(names.join(QStringLiteral(", ")));
    }
    for (const LeftOutLinks& links : leftOutLinks) {
        const QString folder = folderName(links.folder);
        lines << (links.count == 1
                      ? QStringLiteral("1 link in \"%1\" was left out: another user placed it, and a copy could "
                                       "reveal the file it leads to.")
                            .arg(folder)
                      : QStringLiteral("%1 links in \"%2\" were left out: another user placed them, and a copy "
                                       "could reveal the files they lead to.")
                            .arg(QString::number(links.count), folder));
    }
    return lines.join('\n');
}
