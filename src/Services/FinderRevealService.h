#pragma once

#include <QDBusConnection>
#include <QStringList>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <vector>

// Shows files selected in the user's file manager, through the freedesktop file-manager interface on the session
// bus. Where no file manager answers, the folder holding the files is opened instead. Stateless: every operation
// is static; the bus and the folder opener are parameters so tests can use a private bus.
class FinderRevealService {
public:
    using FolderOpener = std::function<void(const QUrl& folder)>;

    FinderRevealService() = delete;

    // Call on a thread with an event loop (the GUI thread): the fallback runs when the file manager's answer arrives.
    static void revealInFinder(const std::filesystem::path& url,
                               const QDBusConnection& bus = QDBusConnection::sessionBus(),
                               FolderOpener openFolder = openWithDesktop);
    // Does nothing for an empty list. The files are not checked for existence.
    static void revealInFinder(const std::vector<std::filesystem::path>& urls,
                               const QDBusConnection& bus = QDBusConnection::sessionBus(),
                               FolderOpener openFolder = openWithDesktop);

    // The file URIs handed to the file manager, in order.
    static QStringList fileUris(const std::vector<std::filesystem::path>& urls);
    // Opens the folder with the desktop's default application for folders.
    static void openWithDesktop(const QUrl& folder);
};
