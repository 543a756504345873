/*
 * Exercises how a launch finds out whether another instance is already running under the same
 * channel name. Handing over gives nullopt when the launch should go on as the instance, and an
 * exit code when it should end: 0 once its files are delivered, 1 when the other instance is
 * silent. Each fixture test has its own channel name and runtime directory, and messages for the
 * user are collected for checking. One test forks a real second process to play an instance that
 * is quitting. The last test covers turning the command line into file paths.
 */
#include "App/SecondLaunch.h"

#include "App/LaunchArguments.h"
#include "Platform/SingleInstance/SingleInstanceChannel.h"
#include "Support/EnvironmentOverride.h"
#include "Support/TemporaryDirectory.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTimer>
#include <QUuid>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Paths = SingleInstanceChannel::Paths;
constexpr std::chrono::milliseconds timeLimit{300};

// QCoreApplication keeps a reference to argc and uses argv for its whole life, so both live
// outside the fixture.
int argc = 1;
char arg0[] = "SecondLaunchTests";
char* argv[] = {arg0, nullptr};

// Whether the process holding the write end of `pipeEnd` has ended (the pipe then reads as closed).
bool writerEnded(int pipeEnd)
{
    // A zero timeout keeps this from waiting. While the writer lives and has sent nothing, poll
    // returns 0 and the read, which would block, is skipped. At end of file poll returns 1 and
    // read returns 0.
    pollfd ended{pipeEnd, POLLIN, 0};
    char byte;
    return poll(&ended, 1, 0) == 1 && read(pipeEnd, &byte, 1) == 0;
}

class SecondLaunchTest : public ::testing::Test {
protected:
    // What the launch would have shown the user.
    TellUser recordMessages()
    {
        return [this](const QString& message) { m_messages << message; };
    }

    QCoreApplication m_application{argc, argv};
    QString m_name = QStringLiteral("vemblark-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    TemporaryDirectory m_runtime;
    // Takes its value from m_runtime, so it must be declared after it.
    EnvironmentOverride m_runtimeVariable{"XDG_RUNTIME_DIR", m_runtime.path().c_str()};
    QStringList m_messages;
};

TEST_F(SecondLaunchTest, TheFirstLaunchGoesOnAsTheInstanceThatListens)
{
    SingleInstanceChannel channel(m_name, timeLimit);
    EXPECT_EQ(handOverToRunningInstance(channel, {"/tmp/a.png"}, recordMessages()), std::nullopt);
    EXPECT_TRUE(m_messages.isEmpty());

    // Connecting from outside shows that the hand-over itself left the channel listening.
    QLocalSocket client;
    client.connectToServer(channel.socketName());
    EXPECT_TRUE(client.waitForConnected(1000));
}

TEST_F(SecondLaunchTest, ALaunchWhoseRunningInstanceDoesNotAnswerTellsTheUserAndLeavesItsSocketAlone)
{
    // This server listens but its event loop never runs, so clients can connect and then get no
    // reply.
    QLocalServer hung;
    ASSERT_TRUE(hung.listen(SingleInstanceChannel(m_name).socketName()));

    SingleInstanceChannel channel(m_name, timeLimit);
    // The byte \xe9 alone is not valid UTF-8, so the message is checked only for the part of the
    // name before it.
    const Paths files{"/home/me/holiday.png", "/home/me/caf\xe9.png"};
    EXPECT_EQ(handOverToRunningInstance(channel, files, recordMessages()), 1);
    ASSERT_EQ(m_messages.size(), 1);
    EXPECT_TRUE(m_messages[0].contains(QStringLiteral("does not answer"))) << m_messages[0].toStdString();
    EXPECT_TRUE(m_messages[0].contains(QStringLiteral("/home/me/holiday.png"))) << m_messages[0].toStdString();
    EXPECT_TRUE(m_messages[0].contains(QStringLiteral("/home/me/caf"))) << m_messages[0].toStdString();

    // A long list is cut short, saying how many files it leaves out.
    Paths many;
    // Ten names are shown, so twelve files leave "and 2 more", and the eleventh must not appear.
    for (int index = 1; index <= 12; ++index)
        many.push_back("/photos/" + std::to_string(index) + ".png");
    EXPECT_EQ(handOverToRunningInstance(channel, many, recordMessages()), 1);
    ASSERT_EQ(m_messages.size(), 2);
    EXPECT_TRUE(m_messages[1].contains(QStringLiteral("/photos/10.png\nand 2 more"))) << m_messages[1].toStdString();
    EXPECT_FALSE(m_messages[1].contains(QStringLiteral("/photos/11.png")));

    QLocalSocket client;
    client.connectToServer(hung.serverName());
    EXPECT_TRUE(client.waitForConnected(1000));
    EXPECT_TRUE(hung.waitForNewConnection(1000));
}

TEST_F(SecondLaunchTest, WhereNoChannelCanBeMadeTheLaunchRunsWithoutIt)
{
    EnvironmentOverride noRuntime("XDG_RUNTIME_DIR", nullptr);
    EnvironmentOverride noHome("HOME", "/nonexistent/vemblark-no-home");
    SingleInstanceChannel channel(m_name, timeLimit);
    EXPECT_EQ(handOverToRunningInstance(channel, {}, recordMessages()), std::nullopt);
    EXPECT_TRUE(m_messages.isEmpty());
}

// The instance that was quit in the middle of a conversion lives on for a moment to finish it, holding the tray
// icon and the hot key; a launch then neither gives its files to it nor fails, but becomes the next instance once
// that process has ended, and serves the launches after it.
TEST_F(SecondLaunchTest, ALaunchWhileTheInstanceQuitsBecomesTheNextInstanceOnceTheOldProcessHasEnded)
{
    // The first pipe carries one byte saying how the child fared. The second never carries data:
    // its closing shows that the child has ended.
    int quitting[2];
    int alive[2];
    ASSERT_EQ(pipe(quitting), 0);
    ASSERT_EQ(pipe(alive), 0);
    const pid_t previous = fork();
    ASSERT_GE(previous, 0);
    if (previous == 0) {
        close(alive[0]);
        SingleInstanceChannel old(m_name, timeLimit);
        const bool listened = old.listen() == SingleInstanceChannel::Listening::listening;
        // Qt calls slots in the order they were connected, so the release is set up before the
        // lambda whose byte tells the parent to go on.
        releaseChannelOnQuit(m_application, old);
        QObject::connect(&m_application, &QCoreApplication::aboutToQuit,
                         [&] { (void)!write(quitting[1], listened ? "q" : "x", 1); });
        // Quitting before exec() has started would have no effect, so it is queued for the loop's
        // first round.
        QTimer::singleShot(0, &m_application, &QCoreApplication::quit);
        QCoreApplication::exec();
        // Finishing the conversion it was busy with.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Ends the child without running destructors or the rest of the test program; the kernel
        // then closes its end of the alive pipe.
        _exit(0);
    }
    // The parent's copies of the write ends must go, or the alive pipe would never read as closed,
    // and the read below would hang if the child died without writing.
    close(alive[1]);
    close(quitting[1]);
    char state = 0;
    ASSERT_EQ(read(quitting[0], &state, 1), 1);
    close(quitting[0]);
    ASSERT_EQ(state, 'q');

    SingleInstanceChannel next(m_name, timeLimit);
    QSignalSpy opened(&next, &SingleInstanceChannel::filesOpened);
    EXPECT_EQ(handOverToRunningInstance(next, {"/tmp/relaunched.png"}, recordMessages()), std::nullopt);
    EXPECT_TRUE(writerEnded(alive[0])) << "the new instance went on before the old one had ended";
    close(alive[0]);
    ASSERT_EQ(waitpid(previous, nullptr, 0), previous);

    // The hand-over blocks its thread while this one must process events for `next` to answer, so
    // it runs on another. Its messages are dropped, which keeps m_messages to one thread.
    auto later = std::async(std::launch::async, [this] {
        SingleInstanceChannel channel(m_name, timeLimit);
        return handOverToRunningInstance(channel, {"/tmp/later.png"}, [](const QString&) {});
    });
    while (later.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(later.get(), 0);
    // Only the later launch's file is signalled; the relaunched file belonged to the launch that
    // went on, not to one handed over.
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.at(0).at(0).value<Paths>(), Paths{"/tmp/later.png"});
    EXPECT_TRUE(m_messages.isEmpty());
}

TEST_F(SecondLaunchTest, QuittingGivesTheChannelUpAtOnce)
{
    SingleInstanceChannel channel(m_name, timeLimit);
    ASSERT_EQ(channel.listen(), SingleInstanceChannel::Listening::listening);
    releaseChannelOnQuit(m_application, channel);
    // Starts as true so that the test fails if the slot never runs.
    bool reachableWhileQuitting = true;
    QObject::connect(&m_application, &QCoreApplication::aboutToQuit, [&] {
        const SingleInstanceChannel launch(m_name, timeLimit);
        reachableWhileQuitting = launch.forwardToRunningInstance({}) != SingleInstanceChannel::Forwarding::noInstance;
    });
    QTimer::singleShot(0, &m_application, &QCoreApplication::quit);
    QCoreApplication::exec();
    EXPECT_FALSE(reachableWhileQuitting);
    // `channel` is still in scope here, so the name was freed by quitting and not by its
    // destructor.
    EXPECT_EQ(SingleInstanceChannel(m_name, timeLimit).listen(), SingleInstanceChannel::Listening::listening);
}

TEST(LaunchArguments, EveryArgumentThatIsNotOneOfQtsOptionsIsAFileNamedByteForByte)
{
    TemporaryDirectory folder;
    const std::filesystem::path previous = std::filesystem::current_path();
    // Relative names are expected under the working directory. Paths compare element by element,
    // so "./e.png" must keep its dot, while the empty argument yields no file.
    std::filesystem::current_path(folder.path());
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        std::vector<std::filesystem::path> files;
    } cases[] = {
        {"no files", {"vemblark"}, {}},
        {"absolute and relative names", {"vemblark", "/a/b.png", "c d.png", "./e.png", ""},
         {"/a/b.png", folder / "c d.png", folder / "./e.png"}},
        {"names that look like options", {"vemblark", "-rf.png", "--help"}, {folder / "-rf.png", folder / "--help"}},
        {"names that are not UTF-8", {"vemblark", "caf\xe9.png", "/x/\xff\xfe"},
         {folder / "caf\xe9.png", "/x/\xff\xfe"}},
        {"Qt's options before \"--\", files after it", {"vemblark", "-reverse", "a.png", "--", "-reverse", "--"},
         {folder / "a.png", folder / "-reverse", folder / "--"}},
    };
    for (const auto& launch : cases) {
        SCOPED_TRACE(launch.what);
        // argv needs writable characters and the cases are const, hence the copy. The pointers
        // stay valid because `bytes` is not resized afterwards.
        std::vector<std::string> bytes = launch.arguments;
        std::vector<char*> pointers;
        for (std::string& argument : bytes)
            pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        LaunchArguments arguments(static_cast<int>(bytes.size()), pointers.data());
        // Built before files() is checked, so the result must hold after Qt has handled its own
        // options. It is destroyed before `arguments` and before the next round, as only one
        // application may exist at a time.
        QGuiApplication application(arguments.qtArgc(), arguments.qtArgv());
        EXPECT_EQ(arguments.files(), launch.files);
    }
    // The working directory belongs to the whole process, so it is put back before `folder` goes
    // out of scope.
    std::filesystem::current_path(previous);
}

} // namespace
