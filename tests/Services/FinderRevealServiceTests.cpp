/*
 * Checks that FinderRevealService asks the desktop's file manager to select files, and opens their
 * folders through the given callback when no file manager can be reached. Each test chooses the
 * situation by owning the file manager's name, leaving it unowned, or passing a connection to no
 * bus at all. Calls are then read from the recorder on the bus and fallbacks from the folder
 * opener, after waiting for them in the event loop.
 */
#include "Services/FinderRevealService.h"

#include "DesktopBusFixture.h"

namespace {

class FinderRevealServiceTest : public DesktopBusFixture {
protected:
    FinderRevealService::FolderOpener recordFolders()
    {
        // toString() decodes escapes such as %20, so the expected folder texts contain plain
        // spaces. The function points to the fixture and must not be called after the test ends.
        return [this](const QUrl& folder) { m_openedFolders.push_back(folder.toString().toStdString()); };
    }

    std::vector<std::string> m_openedFolders;
};

QStringList texts(std::initializer_list<const char*> items)
{
    QStringList list;
    for (const char* item : items)
        list << QString::fromUtf8(item);
    return list;
}

TEST_F(FinderRevealServiceTest, SelectsOneFileInTheFileManager)
{
    ownFileManager();
    FinderRevealService::revealInFinder(std::filesystem::path("/tmp/out dir/photo 2.jpg"), m_application, recordFolders());
    ASSERT_TRUE(waitUntil([&] { return m_fileManager.calls.size() == 1; }));
    EXPECT_EQ(m_fileManager.calls[0].uris, texts({"file:///tmp/out%20dir/photo%202.jpg"}));
    EXPECT_TRUE(m_fileManager.calls[0].startupId.isEmpty());
    // The call was recorded before its answer travelled back. Waiting for that answer keeps the
    // check below from passing merely because it ran too early.
    syncWithFileManager();
    EXPECT_TRUE(m_openedFolders.empty());
}

TEST_F(FinderRevealServiceTest, SelectsSeveralFilesInTheirOrder)
{
    ownFileManager();
    // The files are neither sorted nor grouped by folder, and they need not exist, so the test
    // shows that the order is kept and that missing files are passed on. Ü and ï are two UTF-8
    // bytes each, hence %C3%9C and %C3%AF.
    const std::vector<std::filesystem::path> files{"/b/zeta.png", "/a/alpha.heic", "/b/Ünï.tiff", "/missing/file.bmp"};
    FinderRevealService::revealInFinder(files, m_application, recordFolders());
    ASSERT_TRUE(waitUntil([&] { return m_fileManager.calls.size() == 1; }));
    EXPECT_EQ(m_fileManager.calls[0].uris,
              texts({"file:///b/zeta.png", "file:///a/alpha.heic", "file:///b/%C3%9Cn%C3%AF.tiff", "file:///missing/file.bmp"}));
}

TEST_F(FinderRevealServiceTest, AnEmptyListMakesNoCall)
{
    ownFileManager();
    FinderRevealService::revealInFinder(std::vector<std::filesystem::path>{}, m_application, recordFolders());
    // The absence of a call cannot be waited for, so a second reveal acts as a marker: a call for
    // the empty list would have been recorded as well and made the count two.
    FinderRevealService::revealInFinder(std::filesystem::path("/x/after.png"), m_application, recordFolders());
    ASSERT_TRUE(waitUntil([&] { return !m_fileManager.calls.empty(); }));
    syncWithFileManager();
    ASSERT_EQ(m_fileManager.calls.size(), 1u);
    EXPECT_EQ(m_fileManager.calls[0].uris, texts({"file:///x/after.png"}));
    EXPECT_TRUE(m_openedFolders.empty());
}

TEST_F(FinderRevealServiceTest, OpensTheContainingFoldersWhenNoFileManagerAnswers)
{
    // The file manager's name has no owner here. Three files in two folders must open two folders,
    // each once and in order of first appearance.
    const std::vector<std::filesystem::path> files{"/data/shots/a.png", "/data/shots/b.png", "/data/other dir/c.png"};
    FinderRevealService::revealInFinder(files, m_application, recordFolders());
    ASSERT_TRUE(waitUntil([&] { return m_openedFolders.size() == 2; }));
    EXPECT_EQ(m_openedFolders, (std::vector<std::string>{"file:///data/shots", "file:///data/other dir"}));
}

TEST_F(FinderRevealServiceTest, OpensTheContainingFolderWithoutABus)
{
    // No socket exists at this address, so the connection is never established. It still takes up
    // its name within Qt until disconnectFromBus releases it at the end.
    const QDBusConnection nowhere = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                                  QStringLiteral("nowhere-reveal"));
    ASSERT_FALSE(nowhere.isConnected());
    FinderRevealService::revealInFinder(std::filesystem::path("/srv/pictures/one.jpg"), nowhere, recordFolders());
    ASSERT_TRUE(waitUntil([&] { return !m_openedFolders.empty(); }));
    EXPECT_EQ(m_openedFolders, std::vector<std::string>{"file:///srv/pictures"});
    QDBusConnection::disconnectFromBus(QStringLiteral("nowhere-reveal"));
}

// A name that is not valid UTF-8 is percent-encoded byte for byte, so the file manager is shown that very file.
TEST_F(FinderRevealServiceTest, NamesThatAreNotUtf8ReachTheFileManagerAndTheFolderOpenerExactly)
{
    ownFileManager();
    // The byte E9 followed by a dot is not valid UTF-8, and FF never occurs in UTF-8, so a detour
    // through QString would lose the original bytes.
    const std::vector<std::filesystem::path> files{"/photos/caf\xe9.png", "/\xff dir/-x.jpg"};
    FinderRevealService::revealInFinder(files, m_application, recordFolders());
    ASSERT_TRUE(waitUntil([&] { return m_fileManager.calls.size() == 1; }));
    EXPECT_EQ(m_fileManager.calls[0].uris, texts({"file:///photos/caf%E9.png", "file:///%FF%20dir/-x.jpg"}));

    // The same files go through the folder fallback next. toEncoded() keeps the percent-encoded
    // bytes, so %FF can be compared exactly, which the decoded text from recordFolders would not
    // allow.
    std::vector<QByteArray> folders;
    const QDBusConnection nowhere = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                                  QStringLiteral("nowhere-bytes"));
    FinderRevealService::revealInFinder(files, nowhere,
                                        [&](const QUrl& folder) { folders.push_back(folder.toEncoded()); });
    ASSERT_TRUE(waitUntil([&] { return folders.size() == 2; }));
    EXPECT_EQ(folders, (std::vector<QByteArray>{"file:///photos", "file:///%FF%20dir"}));
    QDBusConnection::disconnectFromBus(QStringLiteral("nowhere-bytes"));
}

} // namespace
