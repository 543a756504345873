/*
 * Asks the file manager over D-Bus to show the given files, and opens their folders only when that
 * call comes back as an error. The single-file form wraps its path in a list and hands it to the
 * list form, which sends the request without blocking and returns before the outcome is known.
 * What the fallback needs travels inside the callback.
 */
#include "Services/FinderRevealService.h"

#include "Platform/Desktop/LocalFileUrl.h"
#include "Services/PendingAnswer.h"

#include <QDBusMessage>
#include <QDesktopServices>

#include <algorithm>

namespace {

// Each folder once, in the order of the files.
std::vector<QUrl> containingFolders(const std::vector<std::filesystem::path>& urls)
{
    std::vector<QUrl> folders;
    for (const std::filesystem::path& url : urls) {
        const QUrl folder = fileUrl(url.parent_path());
        // Paths /a/x, /b/y and /a/z give /a and /b, so the fallback opens /a once.
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    return folders;
}

} // namespace

void FinderRevealService::revealInFinder(const std::filesystem::path& url, const QDBusConnection& bus,
                                         FolderOpener openFolder)
{
    revealInFinder(std::vector<std::filesystem::path>{url}, bus, std::move(openFolder));
}

void FinderRevealService::revealInFinder(const std::vector<std::filesystem::path>& urls, const QDBusConnection& bus,
                                         FolderOpener openFolder)
{
    if (urls.empty())
        return;
    QDBusMessage showItems = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    showItems << fileUris(urls) << QString();  // no start-up notification id
    // The folders are worked out now and owned by the callback, because the caller's list may be
    // gone when the answer arrives.
    whenAnswered(bus.asyncCall(showItems),
                 [folders = containingFolders(urls), openFolder = std::move(openFolder)](const QDBusPendingCall& answered) {
                     if (!answered.isError())
                         return;
                     for (const QUrl& folder : folders)
                         openFolder(folder);
                 });
}

QStringList FinderRevealService::fileUris(const std::vector<std::filesystem::path>& urls)
{
    QStringList uris;
    // The encoded form is plain ASCII, with a space written as %20, so reading it as Latin-1 loses
    // nothing.
    for (const std::filesystem::path& url : urls)
        uris << QString::fromLatin1(fileUrl(url).toEncoded());
    return uris;
}

void FinderRevealService::openWithDesktop(const QUrl& folder)
{
    QDesktopServices::openUrl(folder);
}
