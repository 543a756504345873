#include "Platform/SingleInstance/SingleInstanceChannel.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>
#include <QtEndian>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Forwarding = SingleInstanceChannel::Forwarding;

// Short, so that waiting for a silent client to be dropped stays quick.
constexpr std::chrono::milliseconds timeLimit{300};

QString uniqueName()
{
    return QStringLiteral("vemblark-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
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

Forwarding forwardWhileServing(const SingleInstanceChannel& secondary, const QStringList& paths)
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
    explicit ListeningInstance(const QString& name) : channel(name, timeLimit), listening(channel.listen() == SingleInstanceChannel::Listening::listening) {}

    SingleInstanceChannel channel;
    bool listening;
    QSignalSpy opened{&channel, &SingleInstanceChannel::filesOpened};
    QSignalSpy reopened{&channel, &SingleInstanceChannel::reopened};
};

} // namespace

class SingleInstanceChannelTest : public ::testing::Test {
protected:
    QCoreApplication m_application{argc, argv};
    QString m_name = uniqueName();
};

TEST_F(SingleInstanceChannelTest, WithoutARunningInstanceNothingIsForwarded)
{
    SingleInstanceChannel secondary(m_name, timeLimit);
    EXPECT_EQ(secondary.forwardToRunningInstance({QStringLiteral("/tmp/a.png")}), Forwarding::noInstance);
}

TEST_F(SingleInstanceChannelTest, FilesAndReopensReachTheRunningInstance)
{
    ListeningInstance primary(m_name);
    ASSERT_TRUE(primary.listening);

    SingleInstanceChannel secondary(m_name, timeLimit);
    const QStringList paths = {QStringLiteral("/tmp/one photo.jpg"), QStringLiteral("/tmp/zwei-\u00e4.png"),
                               QStringLiteral("/tmp/line\nbreak.png")};
    EXPECT_EQ(forwardWhileServing(secondary, paths), Forwarding::forwarded);
    EXPECT_EQ(forwardWhileServing(secondary, {}), Forwarding::forwarded);

    ASSERT_EQ(primary.opened.count(), 1);
    EXPECT_EQ(primary.opened.at(0).at(0).toStringList(), paths);
    EXPECT_EQ(primary.reopened.count(), 1);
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
        const char answer = crashing.listen() == SingleInstanceChannel::Listening::listening ? '1' : '0';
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
    EXPECT_EQ(latecomer.listen(), SingleInstanceChannel::Listening::anotherInstance);
    EXPECT_EQ(forwardWhileServing(SingleInstanceChannel(m_name, timeLimit), {}), Forwarding::forwarded);
    EXPECT_EQ(primary.reopened.count(), 1);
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
    EXPECT_EQ(forwardWhileServing(SingleInstanceChannel(m_name, timeLimit), {QStringLiteral("/tmp/x.png")}),
              Forwarding::forwarded);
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
    ListeningInstance primary(m_name);
    ASSERT_TRUE(primary.listening);

    // Clients that hold their connections open without finishing a request fill every place.
    std::vector<std::unique_ptr<QLocalSocket>> holders;
    for (std::size_t i = 0; i < SingleInstanceChannel::maximumClients; ++i) {
        holders.push_back(connectRaw(primary.channel.socketName()));
        holders.back()->write(header(10));
    }
    QTest::qWait(50);
    auto turnedAway = connectRaw(primary.channel.socketName());
    EXPECT_TRUE(closedByPeer(*turnedAway));
    for (const auto& holder : holders)
        EXPECT_EQ(holder->state(), QLocalSocket::ConnectedState);

    // Once they are gone, several launches at once are all served.
    holders.clear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return primary.channel.connectedClients() == 0; }, 10000));
    std::vector<std::future<Forwarding>> launches;
    const QStringList paths[] = {{"/tmp/1.png"}, {"/tmp/2.png"}, {"/tmp/3.png"}, {"/tmp/4.png"}};
    for (const QStringList& launch : paths) {
        launches.push_back(std::async(std::launch::async,
                                      [this, launch] { return SingleInstanceChannel(m_name, timeLimit).forwardToRunningInstance(launch); }));
    }
    for (auto& launch : launches)
        EXPECT_EQ(answerWhileServing(launch), Forwarding::forwarded);
    EXPECT_EQ(primary.opened.count(), 4);
}
