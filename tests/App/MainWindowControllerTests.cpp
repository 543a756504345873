/*
 * Drives the controller that shows the application's main window, checking what a user would find
 * after each request: how many windows, where, on which page, with which files queued. Each test
 * builds a controller on the fixture's own settings folder and store, calls showWindow with paths
 * and a tab, lets events run where the outcome needs them, then reads the result from the store
 * and the live widgets. Store and settings outlive a controller, so a second controller in the
 * same test starts from what the first one saved. Folders are read in the background, so those
 * tests wait for the queue or a message box.
 */
#include "App/MainWindowController.h"

#include "Features/MainWindow/MainWindowView.h"
#include "Features/MainWindow/Queue/QueueView.h"
#include "Models/ConversionSettingsStore.h"
#include "Platform/Desktop/ManualMainQueue.h"
#include "Platform/Desktop/Thumbnailer.h"
#include "Platform/UserDefaults/UserDefaults.h"
#include "Features/MainWindow/WidgetTestSupport.h"
#include "Support/OtherUser.h"
#include "Support/ShownText.h"
#include "Support/TemporaryDirectory.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Members are built in declaration order and destroyed in reverse: the folder must exist before
// the settings that live in it, and the settings before the store that reads them. Reordering the
// fields would break the constructor's initialisers.
class MainWindowControllerTest : public testing::Test {
protected:
    MainWindowControllerTest()
        : m_defaults(QString::fromStdString((m_folder / "defaults").string())), m_store(m_defaults)
    {
        // Qt allows widgets only once an application object exists, so this comes before any test
        // body can show a window.
        testApplication();
    }

    // The factory handed to the controller captures this fixture and passes out references to its
    // members, so a controller must not outlive the test. The tests keep it in a local variable,
    // which is gone before the fixture is destroyed.
    std::unique_ptr<MainWindowController> makeController()
    {
        return std::make_unique<MainWindowController>(m_store, m_defaults, [this] {
            // These tests press no "Process All": the batch needs nothing beyond the store and the queue.
            MainWindowBatch batch({m_store, m_mainQueue, BatchServices{}});
            return MainWindowServices{m_store, batch, {}, m_thumbnails};
        });
    }

    // The file holds the single byte "x" whatever its name says, so it suits tests about queueing
    // by path; tests that need a real picture save a QImage instead.
    std::filesystem::path makeFile(const std::string& name)
    {
        const std::filesystem::path path = m_folder / name;
        std::ofstream(path) << "x";
        return path;
    }

    // Searches all descendants of the window and gives null if there is no such view.
    static MainWindowView* viewOf(QWidget* window) { return window->findChild<MainWindowView*>(); }

    TemporaryDirectory m_folder;
    UserDefaults m_defaults;
    ConversionSettingsStore m_store;
    ManualMainQueue m_mainQueue;
    Thumbnailer m_thumbnails;
};

TEST_F(MainWindowControllerTest, theFirstWindowIsCentredAtItsInitialSizeOnTheAskedPage)
{
    auto controller = makeController();
    // Constructing the controller creates no window; the first showWindow does.
    EXPECT_EQ(controller->window(), nullptr);
    controller->showWindow({}, SidebarTab::formats);
    processEvents();
    QWidget* window = controller->window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Vemblark");
    EXPECT_EQ(window->size(), QSize(880, 600));
    // Centred before the window manager adds its frame, so the frame's few pixels may tip it off centre.
    const QPoint offCentre = window->geometry().center() - QGuiApplication::primaryScreen()->availableGeometry().center();
    // The Manhattan length adds both offsets: 2 pixels across and 4 down make 6 and pass, 3 and 4
    // make 7 and fail.
    EXPECT_LE(offCentre.manhattanLength(), 6) << offCentre.x() << "," << offCentre.y();
    EXPECT_EQ(m_store.activeSidebarTab(), SidebarTab::formats);
    EXPECT_EQ(viewOf(window)->sidebar()->currentRow(), 2);
}

// One starting situation and its expected outcome. startTab is ignored when window is none, since
// no earlier window exists to be on a tab. Throughout the table, files lead to the queue and no
// files to the requested presets page, whatever tab was active; the same window is expected only
// if it was open or minimised.
struct ShowCase {
    const char* name;
    enum class Window { none, open, closed, minimised } window;
    bool withFiles;
    SidebarTab startTab;
    SidebarTab expectedTab;
    bool expectSameWindow;
};

class MainWindowControllerTable : public MainWindowControllerTest, public testing::WithParamInterface<ShowCase> {};

TEST_P(MainWindowControllerTable, opensOrBringsForwardOneWindowOnTheRightPage)
{
    const ShowCase& test = GetParam();
    auto controller = makeController();
    // A QPointer becomes null when its widget is destroyed, so it can be compared safely later.
    // With no earlier window it stays null and differs from the new one, which matches
    // expectSameWindow being false.
    QPointer<QWidget> before;
    if (test.window != ShowCase::Window::none) {
        controller->showWindow({}, SidebarTab::presets);
        processEvents();
        before = controller->window();
        // Set after the window is up, because showWindow has just chosen presets itself; otherwise
        // the case could not begin on another tab.
        m_store.setActiveSidebarTab(test.startTab);
        if (test.window == ShowCase::Window::closed)
            before->close();
        if (test.window == ShowCase::Window::minimised)
            before->showMinimized();
        processEvents();
    }
    const auto a = makeFile("a.png");
    const auto b = makeFile("b.png");
    std::vector<std::filesystem::path> files;
    if (test.withFiles)
        files = {a, b};

    controller->showWindow(files, SidebarTab::presets);
    processEvents();

    QWidget* window = controller->window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_EQ(window == before.data(), test.expectSameWindow);
    if (test.window == ShowCase::Window::closed) {
        EXPECT_TRUE(before.isNull()) << "the closed window is replaced, not kept beside the new one";
    }
    EXPECT_EQ(m_store.activeSidebarTab(), test.expectedTab);
    const auto tabs = allCases<SidebarTab>();
    EXPECT_EQ(viewOf(window)->sidebar()->currentRow(),
              static_cast<int>(std::find(tabs.begin(), tabs.end(), test.expectedTab) - tabs.begin()));
    if (test.withFiles) {
        ASSERT_EQ(m_store.queueItems().size(), 2u);
        // The queue lists the newest first: a and b handed over in that order are stored as b, a.
        EXPECT_EQ(m_store.queueItems()[0].sourceURL, b);
        EXPECT_EQ(m_store.queueItems()[1].sourceURL, a);
        // The cast gives null for any other page, so this proves that the queue is really on show
        // and not just recorded in the store.
        auto* queue = qobject_cast<QueueView*>(viewOf(window)->currentPage());
        ASSERT_NE(queue, nullptr);
        EXPECT_EQ(queue->rows().size(), 2u);
    } else {
        EXPECT_TRUE(m_store.queueItems().empty());
    }
    // Counts visible windows only, each true condition adding 1, so a second window left open
    // beside the right one fails the case.
    int windows = 0;
    for (QWidget* topLevel : QApplication::topLevelWidgets())
        windows += topLevel->objectName() == "mainWindow" && topLevel->isVisible();
    EXPECT_EQ(windows, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, MainWindowControllerTable, testing::Values(
    ShowCase{"noWindowNoFiles", ShowCase::Window::none, false, SidebarTab::presets, SidebarTab::presets, false},
    ShowCase{"noWindowWithFiles", ShowCase::Window::none, true, SidebarTab::presets, SidebarTab::queue, false},
    ShowCase{"openOnQueueNoFiles", ShowCase::Window::open, false, SidebarTab::queue, SidebarTab::presets, true},
    ShowCase{"openWithFiles", ShowCase::Window::open, true, SidebarTab::formats, SidebarTab::queue, true},
    ShowCase{"closedNoFiles", ShowCase::Window::closed, false, SidebarTab::formats, SidebarTab::presets, false},
    ShowCase{"closedWithFiles", ShowCase::Window::closed, true, SidebarTab::presets, SidebarTab::queue, false},
    ShowCase{"minimisedNoFiles", ShowCase::Window::minimised, false, SidebarTab::queue, SidebarTab::presets, true},
    ShowCase{"minimisedWithFiles", ShowCase::Window::minimised, true, SidebarTab::presets, SidebarTab::queue, true}),
    [](const testing::TestParamInfo<ShowCase>& info) { return std::string(info.param.name); });

// No events are processed between the calls, so the count of 1 also shows that a plain file is
// queued within showWindow, unlike a folder.
TEST_F(MainWindowControllerTest, aFileStillQueuedIsNotQueuedTwice)
{
    auto controller = makeController();
    const auto a = makeFile("a.png");
    controller->showWindow({a}, SidebarTab::presets);
    controller->showWindow({a}, SidebarTab::presets);
    EXPECT_EQ(m_store.queueItems().size(), 1u);
}

TEST_F(MainWindowControllerTest, aHandedOverFolderIsQueuedAsItsImagesOrRefusedWithAMessage)
{
    auto controller = makeController();
    const std::filesystem::path album = m_folder / "Album";
    const std::filesystem::path empty = m_folder / "Empty";
    std::filesystem::create_directories(album / "Inner");
    std::filesystem::create_directories(empty);
    QImage(4, 4, QImage::Format_RGB32).save(QString::fromStdString((album / "a.png").string()));
    // Lies one level down and must stay out of the queue: only images directly inside the folder
    // count.
    QImage(4, 4, QImage::Format_RGB32).save(QString::fromStdString((album / "Inner" / "b.png").string()));

    // The folder is read off the GUI thread: the window is up at once, the images follow.
    controller->showWindow({album}, SidebarTab::presets);
    EXPECT_TRUE(controller->window()->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_store.queueItems().size() == 1; }));
    EXPECT_EQ(m_store.queueItems()[0].sourceURL, album / "a.png");
    EXPECT_EQ(m_store.activeSidebarTab(), SidebarTab::queue);
    EXPECT_EQ(controller->window()->findChild<QMessageBox*>("refusedFoldersMessage"), nullptr);

    controller->showWindow({empty}, SidebarTab::presets);
    QMessageBox* message = nullptr;
    // The box is looked for below the window, so it must belong to that window to be found; the
    // lambda also keeps the pointer for the checks that follow.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (message = controller->window()->findChild<QMessageBox*>("refusedFoldersMessage")) != nullptr; }));
    EXPECT_EQ(m_store.queueItems().size(), 1u) << "nothing of the empty folder is queued";
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->text().toStdString(), "No images found directly inside \"Empty\".");
}

TEST_F(MainWindowControllerTest, aRefusedFolderIsNamedAsItIs)
{
    auto controller = makeController();
    // "&" and "<b>" would be altered or swallowed if the name were put unescaped into rich text.
    const std::filesystem::path folder = m_folder / "R&D <b>drafts";
    std::filesystem::create_directories(folder);
    controller->showWindow({folder}, SidebarTab::presets);
    QMessageBox* message = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (message = controller->window()->findChild<QMessageBox*>("refusedFoldersMessage")) != nullptr; }));
    // Compares what the user reads, given the label's format, so the test holds whether the
    // message is plain text or escaped rich text.
    EXPECT_EQ(shownText(message->text(), message->textFormat()).toStdString(),
              "No images found directly inside \"R&D <b>drafts\".");
}

// A folder of another user's queues its images, and tells over the window that their links were left out and why.
TEST_F(MainWindowControllerTest, linksLeftOutOfAHandedOverFolderAreToldOverTheQueue)
{
    const std::optional<uid_t> other = otherUser();
    if (!other)
        GTEST_SKIP() << "cannot act as another user here";
    const std::filesystem::path home = m_folder / "home";
    const std::filesystem::path shared = m_folder / "Shared";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(shared);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    QImage(4, 4, QImage::Format_RGB32).save(QString::fromStdString((home / "private.png").string()));
    QImage(4, 4, QImage::Format_RGB32).save(QString::fromStdString((shared / "a.png").string()));
    for (const char* name : {"beach.png", "trip.png"}) {
        std::filesystem::create_symlink(home / "private.png", shared / name);
        // lchown changes the owner of the link itself; chown would follow it and give away
        // private.png instead.
        ASSERT_EQ(::lchown((shared / name).c_str(), *other, groupOf(*other)), 0);
    }
    ASSERT_EQ(::chown(shared.c_str(), *other, groupOf(*other)), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);

    auto controller = makeController();
    controller->showWindow({shared}, SidebarTab::presets);
    QMessageBox* message = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (message = controller->window()->findChild<QMessageBox*>("refusedFoldersMessage")) != nullptr; }))
        << "no message; " << m_store.queueItems().size() << " files queued";
    // Of the three entries only the regular file is queued, and it is already there when the
    // message appears.
    ASSERT_EQ(m_store.queueItems().size(), 1u);
    EXPECT_EQ(m_store.queueItems()[0].sourceURL, shared / "a.png");
    EXPECT_EQ(m_store.activeSidebarTab(), SidebarTab::queue);
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(shownText(message->text(), message->textFormat()).toStdString(),
              "2 links in \"Shared\" were left out: another user placed them, and a copy could reveal the files they "
              "lead to.");
}

TEST_F(MainWindowControllerTest, theFrameComesBackAfterClosingAndWithANewController)
{
    const QRect moved(QPoint(30, 40), QSize(900, 620));
    {
        auto controller = makeController();
        controller->showWindow({}, SidebarTab::presets);
        processEvents();
        controller->window()->setGeometry(moved);
        processEvents();
        // Reads back the geometry the window really got, so that reopening is compared with what
        // was there at closing.
        const QRect frame = controller->window()->geometry();
        controller->window()->close();
        processEvents();
        EXPECT_EQ(storedName(DefaultsKey::mainWindowFrame), "VemblarkMainWindow");
        EXPECT_TRUE(QFile::exists(m_defaults.folder() + "/VemblarkMainWindow"));
        controller->showWindow({}, SidebarTab::presets);
        processEvents();
        EXPECT_EQ(controller->window()->geometry(), frame);
    }
    // The first controller is gone by now, so the frame can only come from what was saved.
    auto fresh = makeController();
    fresh->showWindow({}, SidebarTab::presets);
    processEvents();
    EXPECT_EQ(fresh->window()->geometry().size(), moved.size());
    EXPECT_EQ(fresh->window()->geometry().topLeft(), moved.topLeft());
}

TEST_F(MainWindowControllerTest, theWindowCannotShrinkBelowTheViewsMinimum)
{
    auto controller = makeController();
    controller->showWindow({}, SidebarTab::presets);
    processEvents();
    // Asks for less than the minimum in both directions; the window must stop at 820 by 540 or
    // above.
    controller->window()->resize(300, 200);
    processEvents();
    EXPECT_GE(controller->window()->width(), 820);
    EXPECT_GE(controller->window()->height(), 540);
}

} // namespace
