#include "Features/MenuBarPanel/DropZoneContent.h"

#include <QStringList>

namespace {

constexpr std::size_t namesShownForSeveral = 3;

} // namespace

QString displayName(const std::filesystem::path& file)
{
    std::filesystem::path trimmed = file;
    if (!trimmed.has_filename() && trimmed.has_parent_path())
        trimmed = trimmed.parent_path();
    return QString::fromStdString(trimmed.filename().string());
}

DropZoneContent DropZoneContent::forFiles(const std::vector<std::filesystem::path>& files)
{
    if (files.empty())
        return {Kind::idle, "Drop files here", "Drag single or multiple files in one go", QString()};
    if (files.size() == 1)
        return {Kind::oneFile, displayName(files.front()), QString(), QString()};

    const QString count = QString::number(files.size());
    QStringList names;
    for (std::size_t index = 0; index < files.size() && index < namesShownForSeveral; ++index)
        names.append(displayName(files[index]));
    QString detail = names.join(", ");
    if (files.size() > namesShownForSeveral)
        detail += "...";
    return {Kind::severalFiles, count + " files selected", detail, count};
}
