#include "Platform/SingleInstance/SingleInstanceChannel.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QtConcurrent/QtConcurrentRun>
#include <QUuid>

#include <gtest/gtest.h>

#include <future>

namespace {

QString uniqueName()
{
    return QStringLiteral("vemblark-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

int argc = 1;
char arg0[] = "SingleInstanceChannelTests";
char* argv[] = {arg0, nullptr};

// The second instance blocks while waiting for an answer, so it runs on another thread while this one
// serves the primary's event loop.
bool forwardWhileServing(const SingleInstanceChannel& secondary, const QStringList& paths)
{
    auto answer = std::async(std::launch::async, [&] { return secondary.forwardToRunningInstance(paths); });
    while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return answer.get();
}

} // namespace

class SingleInstanceChannelTest : public ::testing::Test {
protected:
    QCoreApplication m_application{argc, argv};
    QString m_name = uniqueName();
};

TEST_F(SingleInstanceChannelTest, WithoutARunningInstanceNothingIsForwarded)
{
    SingleInstanceChannel secondary(m_name);
    EXPECT_FALSE(secondary.forwardToRunningInstance({QStringLiteral("/tmp/a.png")}));
}

TEST_F(SingleInstanceChannelTest, FilesAndReopensReachTheRunningInstance)
{
    SingleInstanceChannel primary(m_name);
    ASSERT_TRUE(primary.listen());
    QSignalSpy opened(&primary, &SingleInstanceChannel::filesOpened);
    QSignalSpy reopened(&primary, &SingleInstanceChannel::reopened);

    SingleInstanceChannel secondary(m_name);
    const QStringList paths = {QStringLiteral("/tmp/one photo.jpg"), QStringLiteral("/tmp/zwei-\u00e4.png")};
    EXPECT_TRUE(forwardWhileServing(secondary, paths));
    EXPECT_TRUE(forwardWhileServing(secondary, {}));

    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.at(0).at(0).toStringList(), paths);
    EXPECT_EQ(reopened.count(), 1);
}

TEST_F(SingleInstanceChannelTest, ASocketLeftByACrashedInstanceDoesNotBlockANewOne)
{
    {
        // A listener that goes away without cleaning up leaves the same state as a crash as far as
        // the next instance can tell: the name is taken until it is removed.
        QLocalServer stale;
        stale.listen(SingleInstanceChannel(m_name).socketName());
    }
    SingleInstanceChannel primary(m_name);
    EXPECT_TRUE(primary.listen());
}
