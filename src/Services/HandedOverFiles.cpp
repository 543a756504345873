#include "Services/HandedOverFiles.h"

#include "Platform/Image/ImageSource.h"

#include <QStringList>

#include <algorithm>

namespace {

std::vector<std::filesystem::path> imagesDirectlyInside(const std::filesystem::path& folder,
                                                        const std::function<void()>& fileExamined)
{
    std::vector<std::filesystem::path> images;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code typeError;
        if (!entry->is_regular_file(typeError))
            continue;
        // The entry's type is as the listing found it; read as the conversion reads it, an entry swapped for a
        // named pipe since does not hold the scan, and a link another user placed is left out.
        if (isReadableImageFile(entry->path()))
            images.push_back(entry->path());
        if (fileExamined)
            fileExamined();
    }
    std::sort(images.begin(), images.end());
    return images;
}

// The folder's own name, also when the path ends with a separator.
QString folderName(const std::filesystem::path& folder)
{
    const std::filesystem::path name = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
    return QString::fromStdString(name.string());
}

} // namespace

HandedOverFiles takeHandedOverFiles(const std::vector<std::filesystem::path>& paths,
                                    const std::function<void()>& fileExamined)
{
    HandedOverFiles taken;
    for (const std::filesystem::path& path : paths) {
        std::error_code error;
        if (!std::filesystem::is_directory(path, error)) {
            taken.files.push_back(path);
            continue;
        }
        std::vector<std::filesystem::path> images = imagesDirectlyInside(path, fileExamined);
        if (images.empty())
            taken.refusedFolders.push_back(path);
        taken.files.insert(taken.files.end(), images.begin(), images.end());
    }
    return taken;
}

QString HandedOverFiles::refusalMessage() const
{
    if (refusedFolders.empty())
        return {};
    QStringList names;
    for (const std::filesystem::path& folder : refusedFolders)
        names << '"' + folderName(folder) + '"';
    return QStringLiteral("No images found directly inside %1.").arg(names.join(QStringLiteral(", ")));
}
