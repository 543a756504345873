#include "App/SecondLaunch.h"

#include "Platform/SingleInstance/SingleInstanceChannel.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

constexpr std::chrono::milliseconds timeLimit{300};

int argc = 1;
char arg0[] = "SecondLaunchTests";
char* argv[] = {arg0, nullptr};

class SecondLaunchTest : public ::testing::Test {
protected:
    QCoreApplication m_application{argc, argv};
    QString m_name = QStringLiteral("vemblark-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
};

} // namespace

TEST_F(SecondLaunchTest, TheFirstLaunchGoesOnAsTheInstanceThatListens)
{
    SingleInstanceChannel channel(m_name, timeLimit);
    EXPECT_EQ(handOverToRunningInstance(channel, {QStringLiteral("/tmp/a.png")}), std::nullopt);

    QLocalSocket client;
    client.connectToServer(channel.socketName());
    EXPECT_TRUE(client.waitForConnected(1000));
}

TEST_F(SecondLaunchTest, ALaunchWhoseRunningInstanceDoesNotAnswerEndsWithAnErrorAndLeavesItsSocketAlone)
{
    QLocalServer hung;
    ASSERT_TRUE(hung.listen(SingleInstanceChannel(m_name).socketName()));

    SingleInstanceChannel channel(m_name, timeLimit);
    EXPECT_EQ(handOverToRunningInstance(channel, {}), 1);

    QLocalSocket client;
    client.connectToServer(hung.serverName());
    EXPECT_TRUE(client.waitForConnected(1000));
    EXPECT_TRUE(hung.waitForNewConnection(1000));
}

TEST_F(SecondLaunchTest, WhereNoChannelCanBeMadeTheLaunchRunsWithoutIt)
{
    const QByteArray temporary = qgetenv("TMPDIR");
    qputenv("TMPDIR", "/nonexistent/vemblark-no-temporary-folder");
    SingleInstanceChannel channel(m_name, timeLimit);
    EXPECT_EQ(handOverToRunningInstance(channel, {}), std::nullopt);
    if (temporary.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", temporary);
}
