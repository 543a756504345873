#include "Platform/SingleInstance/SingleInstanceChannel.h"

#include "Support/EnvironmentOverride.h"
#include "Support/TemporaryDirectory.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Forwarding = SingleInstanceChannel::Forwarding;
using Listening = SingleInstanceChannel::Listening;
using Paths = SingleInstanceChannel::Paths;

// Short, so that waiting for a silent client to be dropped stays quick.
constexpr std::chrono::milliseconds timeLimit{300};
// Far beyond any wait of a test, so that a client closed within it was not closed for taking too long.
constexpr std::chrono::milliseconds neverReached{600000};

// The user "nobody", whom the tests become in a child process to play another local user.
constexpr uid_t anotherUser = 65534;

// Short enough that a socket path under a temporary home stays within the system's limit.
QString uniqueName()
{
    return QStringLiteral("vt-") + QUuid::createUuid().toString(QUuid::Id128);
}

int argc = 1;
char arg0[] = "SingleInstanceChannelTests";
char* argv[] = {arg0, nullptr};

// A second instance blocks while waiting for an answer, so it runs on another thread while this one serves the
// primary's event loop.
Forwarding answerWhileServing(std::future<Forwarding>& answer)
{
    while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return answer.get();
}

Forwarding forwardWhileServing(const SingleInstanceChannel& secondary, const Paths& paths)
{
    auto answer = std::async(std::launch::async, [&] { return secondary.forwardToRunningInstance(paths); });
    return answerWhileServing(answer);
}

QByteArray header(quint32 size)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(size, bytes.data());
    return bytes;
}

// A client of our own making that may say anything, or nothing.
std::unique_ptr<QLocalSocket> connectRaw(const QString& socketName)
{
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(socketName);
    EXPECT_TRUE(socket->waitForConnected(1000));
    return socket;
}

// Serves the event loop until the running instance has closed `socket`.
bool closedByPeer(QLocalSocket& socket, int limitMs = 10000)
{
    return QTest::qWaitFor([&] { return socket.state() == QLocalSocket::UnconnectedState; }, limitMs);
}

// The running instance, with what it has taken so far.
struct ListeningInstance {
    explicit ListeningInstance(const QString& name, std::chrono::milliseconds limit = timeLimit)
        : channel(name, limit)
        , listening(channel.listen() == Listening::listening)
    {
    }

    SingleInstanceChannel channel;
    bool listening;
    QSignalSpy opened{&channel, &SingleInstanceChannel::filesOpened};
    QSignalSpy reopened{&channel, &SingleInstanceChannel::reopened};
};

// Runs `work` in a child process that has become another user; what `work` returns is the child's report. The
// child uses only system calls, no Qt.
class AnotherUsersProcess {
public:
    explicit AnotherUsersProcess(const std::function<std::string()>& work)
    {
        int report[2];
        if (pipe(report) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(report[0]);
            const std::string result = setgid(anotherUser) == 0 && setuid(anotherUser) == 0 ? work() : "no user";
            (void)!write(report[1], result.data(), result.size());
            _exit(0);
        }
        close(report[1]);
        m_report = report[0];
        fcntl(m_report, F_SETFL, O_NONBLOCK);
    }
    ~AnotherUsersProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_report >= 0)
            close(m_report);
    }

    // Its report once it has ended, serving this process's event loop meanwhile.
    std::string report()
    {
        std::string text;
        const bool ended = QTest::qWaitFor(
            [&] {
                char buffer[256];
                const ssize_t size = read(m_report, buffer, sizeof buffer);
                if (size > 0)
                    text.append(buffer, static_cast<size_t>(size));
                return size == 0;
            },
            10000);
        return ended ? text : "no report";
    }

private:
    pid_t m_pid = -1;
    int m_report = -1;
};

sockaddr_un socketAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
}

// Reads what the other end sends until it closes the connection.
std::string readToEnd(int connection)
{
    std::string received;
    char buffer[256];
    ssize_t size;
    while ((size = read(connection, buffer, sizeof buffer)) > 0)
        received.append(buffer, static_cast<size_t>(size));
    return received;
}

bool folderOnlyForThisUser(const std::filesystem::path& folder)
{
    struct stat status {};
    return lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid()
        && (status.st_mode & 077) == 0;
}

std::filesystem::path socketFolder(const SingleInstanceChannel& channel)
{
    return std::filesystem::path(channel.socketName().toStdString()).parent_path();
}

} // namespace

// Every test runs with a runtime folder of its own, as a desktop session provides one.
class SingleInstanceChannelTest : public ::testing::Test {
protected:
    QCoreApplication m_application{argc, argv};
    QString m_name = uniqueName();
    TemporaryDirectory m_runtime;
    EnvironmentOverride m_runtimeVariable{"XDG_RUNTIME_DIR", m_runtime.path().c_str()};
};

TEST_F(SingleInstanceChannelTest, WithoutARunningInstanceNothingIsForwarded)
{
    SingleInstanceChannel secondary(m_name, timeLimit);
    EXPECT_EQ(secondary.forwardToRunningInstance({"/tmp/a.png"}), Forwarding::noInstance);
}

TEST_F(SingleInstanceChannelTest, FilesAndReopensReachTheRunningInstanceByteForByte)
{
    ListeningInstance primary(m_name);
    ASSERT_TRUE(primary.listening);

    SingleInstanceChannel secondary(m_name, timeLimit);
    // A name that is not valid UTF-8 names its file all the same; so does one that looks like an option.
    const Paths paths = {"/tmp/one photo.jpg", "/tmp/zwei-\xc3\xa4.png", "/tmp/line\nbreak.png",
                         "/tmp/latin1-\xe9t\xe9.png", "/tmp/\xff\xfe", "-rf.png"};
    EXPECT_EQ(forwardWhileServing(secondary, paths), Forwarding::forwarded);
    EXPECT_EQ(forwardWhileServing(secondary, {}), Forwarding::forwarded);

    ASSERT_EQ(primary.opened.count(), 1);
    EXPECT_EQ(primary.opened.at(0).at(0).value<Paths>(), paths);
    EXPECT_EQ(primary.reopened.count(), 1);
}

TEST_F(SingleInstanceChannelTest, TheSocketAndLocksLieInAFolderOnlyThisUserCanReach)
{
    TemporaryDirectory home;
    EnvironmentOverride homeVariable("HOME", home.path().c_str());
    const std::filesystem::path fallback = home / ".cache" / "vemblark-runtime";

    EXPECT_EQ(socketFolder(SingleInstanceChannel(m_name)), m_runtime.path());

    // A runtime folder that others may enter is not used; nor is a relative one.
    std::filesystem::permissions(m_runtime.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(socketFolder(SingleInstanceChannel(m_name)), fallback);
    EXPECT_TRUE(folderOnlyForThisUser(fallback));
    {
        EnvironmentOverride relative("XDG_RUNTIME_DIR", "run/user");
        EXPECT_EQ(socketFolder(SingleInstanceChannel(m_name)), fallback);
    }
    {
        EnvironmentOverride unset("XDG_RUNTIME_DIR", nullptr);
        // A folder of ours that was opened to others is closed again.
        std::filesystem::permissions(fallback, std::filesystem::perms::all);
        ListeningInstance primary(m_name);
        ASSERT_TRUE(primary.listening);
        EXPECT_EQ(socketFolder(primary.channel), fallback);
        EXPECT_TRUE(folderOnlyForThisUser(fallback));
        EXPECT_EQ(forwardWhileServing(SingleInstanceChannel(m_name, timeLimit), {}), Forwarding::forwarded);
    }
    EXPECT_EQ(QDir(QString::fromStdString(std::filesystem::temp_directory_path().string()))
                  .entryList({m_name + QLatin1Char('*')}, QDir::AllEntries | QDir::System),
              QStringList());
}

TEST_F(SingleInstanceChannelTest, TheSocketAndLockOfACrashedInstanceDoNotBlockANewOne)
{
    // A real instance in a child process listens and is killed: it leaves its socket file and lock file behind.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SingleInstanceChannel crashing(m_name, timeLimit);
        const char answer = crashing.listen() == Listening::listening ? '1' : '0';
        (void)!write(ready[1], &answer, 1);
        for (;;)
            pause();
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, '1');
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    close(ready[0]);
    close(ready[1]);

    EXPECT_EQ(SingleInstanceChannel(m_name, timeLimit).forwardToRunningInstance({}), Forwarding::noInstance);
    ListeningInstance primary(m_name);
    ASSERT_TRUE(primary.listening);
    EXPECT_EQ(forwardWhileServing(SingleInstanceChannel(m_name, timeLimit), {}), Forwarding::forwarded);
    EXPECT_EQ(primary.reopened.count(), 1);
}

TEST_F(SingleInstanceChannelTest, ALiveInstanceKeepsItsNameWhenAnotherTriesToListen)
{
    ListeningInstance primary(m_name);
    ASSERT_TRUE(primary.listening);

    SingleInstanceChannel latecomer(m_name, timeLimit);
    EXPECT_EQ(latecomer.listen(), Listening::anotherInstance);
    EXPECT_EQ(forwardWhileServing(SingleInstanceChannel(m_name, timeLimit), {}), Forwarding::forwarded);
    EXPECT_EQ(primary.reopened.count(), 1);
}

TEST_F(SingleInstanceChannelTest, AReleasedChannelDropsWhatItHasNotAnsweredAndTheNextLaunchTakesItOver)
{
    ListeningInstance primary(m_name, neverReached);
    ASSERT_TRUE(primary.listening);
    auto waiting = connectRaw(primary.channel.socketName());
    waiting->write(header(10));
    ASSERT_TRUE(QTest::qWaitFor([&] { return primary.channel.connectedClients() == 1; }, 10000));

    primary.channel.release();
    EXPECT_TRUE(closedByPeer(*waiting));
    EXPECT_FALSE(waiting->readAll().contains('1'));
    EXPECT_EQ(SingleInstanceChannel(m_name, timeLimit).forwardToRunningInstance({}), Forwarding::noInstance);
    ListeningInstance next(m_name);
    EXPECT_TRUE(next.listening);
    EXPECT_EQ(forwardWhileServing(SingleInstanceChannel(m_name, timeLimit), {"/tmp/a.png"}), Forwarding::forwarded);
    EXPECT_EQ(next.opened.count(), 1);
    EXPECT_EQ(primary.opened.count(), 0);
}

TEST_F(SingleInstanceChannelTest, AnInstanceThatTakesNoRequestIsReportedAsNotAnswering)
{
    QLocalServer mute;
    ASSERT_TRUE(mute.listen(SingleInstanceChannel(m_name, timeLimit).socketName()));
    // Connections are accepted by the system but nobody reads or answers them.
    EXPECT_EQ(SingleInstanceChannel(m_name, timeLimit).forwardToRunningInstance({}), Forwarding::noAnswer);
}

// Whatever a client sends, the running instance drops it without taking a request, and still serves the next one.
TEST_F(SingleInstanceChannelTest, MalformedOrOversizedRequestsAreDroppedAndTheInstanceGoesOn)
{
    ListeningInstance primary(m_name);
    ASSERT_TRUE(primary.listening);

    const struct {
        const char* what;
        QByteArray bytes;
    } requests[] = {
        {"a size beyond the largest request", header(0xFFFFFFFFu) + QByteArray(64, 'x')},
        {"a size just beyond the largest request", header(SingleInstanceChannel::maximumRequestBytes + 1)},
        {"a path without its end", header(5) + QByteArray("/a/b\x01", 5)},
        {"an empty path", header(4) + QByteArray("\0/a\0", 4)},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.what);
        auto client = connectRaw(primary.channel.socketName());
        client->write(request.bytes);
        ASSERT_TRUE(client->waitForBytesWritten(1000));
        EXPECT_TRUE(closedByPeer(*client));
        EXPECT_FALSE(client->readAll().contains('1'));
    }
    EXPECT_EQ(primary.opened.count(), 0);
    EXPECT_EQ(primary.reopened.count(), 0);
    EXPECT_EQ(forwardWhileServing(SingleInstanceChannel(m_name, timeLimit), {"/tmp/x.png"}), Forwarding::forwarded);
    EXPECT_EQ(primary.opened.count(), 1);
}

TEST_F(SingleInstanceChannelTest, AClientThatSaysNothingIsDroppedAfterTheTimeLimit)
{
    ListeningInstance primary(m_name);
    ASSERT_TRUE(primary.listening);

    auto silent = connectRaw(primary.channel.socketName());
    auto halfway = connectRaw(primary.channel.socketName());
    halfway->write(header(100) + QByteArray("/only/part"));
    EXPECT_TRUE(closedByPeer(*silent));
    EXPECT_TRUE(closedByPeer(*halfway));
}

TEST_F(SingleInstanceChannelTest, SeveralClientsAtOnceAreServedUpToTheLimitAndTheRestTurnedAway)
{
    // No client here is ever dropped for taking too long, so only the limit can close one.
    ListeningInstance primary(m_name, neverReached);
    ASSERT_TRUE(primary.listening);

    // Clients that hold their connections open without finishing a request fill every place.
    std::vector<std::unique_ptr<QLocalSocket>> holders;
    for (std::size_t i = 0; i < SingleInstanceChannel::maximumClients; ++i) {
        holders.push_back(connectRaw(primary.channel.socketName()));
        holders.back()->write(header(10));
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return primary.channel.connectedClients() == SingleInstanceChannel::maximumClients; }, 10000));
    auto turnedAway = connectRaw(primary.channel.socketName());
    EXPECT_TRUE(closedByPeer(*turnedAway));
    EXPECT_EQ(primary.channel.connectedClients(), SingleInstanceChannel::maximumClients);
    for (const auto& holder : holders)
        EXPECT_EQ(holder->state(), QLocalSocket::ConnectedState);

    // Once they are gone, several launches at once are all served.
    holders.clear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return primary.channel.connectedClients() == 0; }, 10000));
    std::vector<std::future<Forwarding>> launches;
    const Paths paths[] = {{"/tmp/1.png"}, {"/tmp/2.png"}, {"/tmp/3.png"}, {"/tmp/4.png"}};
    for (const Paths& launch : paths) {
        launches.push_back(std::async(std::launch::async, [this, launch] {
            return SingleInstanceChannel(m_name, timeLimit).forwardToRunningInstance(launch);
        }));
    }
    for (auto& launch : launches)
        EXPECT_EQ(answerWhileServing(launch), Forwarding::forwarded);
    EXPECT_EQ(primary.opened.count(), 4);
}

// Another local user: the tests need to be root to become one.
class AnotherUserTest : public SingleInstanceChannelTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "becoming another user needs root";
    }

    // Lets the other user into the private folder, as nothing but a fault of the system would.
    void openFolderToEveryone() { chmod(m_runtime.path().c_str(), 0777); }
    void closeFolder() { chmod(m_runtime.path().c_str(), 0700); }
};

TEST_F(AnotherUserTest, ARuntimeFolderOrChannelFolderOfAnotherUserIsNotUsed)
{
    TemporaryDirectory home;
    EnvironmentOverride homeVariable("HOME", home.path().c_str());
    ASSERT_EQ(chown(m_runtime.path().c_str(), anotherUser, anotherUser), 0);
    EXPECT_EQ(socketFolder(SingleInstanceChannel(m_name)), home / ".cache" / "vemblark-runtime");

    // Our own folder under home, taken by someone else: there is no channel at all rather than theirs.
    ASSERT_EQ(chown((home / ".cache" / "vemblark-runtime").c_str(), anotherUser, anotherUser), 0);
    SingleInstanceChannel channel(m_name, timeLimit);
    EXPECT_TRUE(channel.socketName().isEmpty());
    EXPECT_EQ(channel.forwardToRunningInstance({"/tmp/a.png"}), Forwarding::noInstance);
    EXPECT_EQ(channel.listen(), Listening::failed);
}

TEST_F(AnotherUserTest, ASocketOfAnotherUserIsNeitherToldTheFilesNorReplaced)
{
    SingleInstanceChannel channel(m_name, timeLimit);
    const std::string socketPath = channel.socketName().toStdString();
    openFolderToEveryone();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    AnotherUsersProcess listener([&] {
        const int server = socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = socketAddress(socketPath);
        if (bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 4) != 0)
            return std::string("cannot listen");
        (void)!write(ready[1], "r", 1);
        const int connection = accept(server, nullptr, nullptr);
        return "received: " + readToEnd(connection);
    });
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    close(ready[1]);

    EXPECT_EQ(channel.forwardToRunningInstance({"/home/me/private.png"}), Forwarding::noInstance);
    EXPECT_EQ(listener.report(), "received: ");
    EXPECT_EQ(channel.listen(), Listening::failed);
    struct stat status {};
    ASSERT_EQ(lstat(socketPath.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, anotherUser);
}

TEST_F(AnotherUserTest, ALockOfAnotherUserIsRefused)
{
    SingleInstanceChannel channel(m_name, timeLimit);
    const std::string lockPath = std::filesystem::path(channel.socketName().toStdString()).replace_extension(".lock");
    openFolderToEveryone();
    AnotherUsersProcess locker([&] {
        const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
        return std::string(lock >= 0 ? "made" : "cannot make");
    });
    ASSERT_EQ(locker.report(), "made");
    EXPECT_EQ(channel.listen(), Listening::failed);
}

TEST_F(AnotherUserTest, TheRunningInstanceTakesNoRequestFromAnotherUser)
{
    ListeningInstance primary(m_name);
    ASSERT_TRUE(primary.listening);
    const std::string socketPath = primary.channel.socketName().toStdString();
    openFolderToEveryone();
    chmod(socketPath.c_str(), 0777);
    AnotherUsersProcess sender([&] {
        const int client = socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = socketAddress(socketPath);
        if (connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return std::string("cannot connect");
        const QByteArray request = header(3) + QByteArray("/x\0", 3);
        (void)!write(client, request.constData(), static_cast<size_t>(request.size()));
        return "answer: " + readToEnd(client);
    });
    EXPECT_EQ(sender.report(), "answer: ");
    EXPECT_EQ(primary.opened.count(), 0);
    closeFolder();
    EXPECT_EQ(forwardWhileServing(SingleInstanceChannel(m_name, timeLimit), {"/tmp/x.png"}), Forwarding::forwarded);
    EXPECT_EQ(primary.opened.count(), 1);
}
