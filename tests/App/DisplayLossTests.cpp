// The real program on a private X server that goes away under it.

#include "Platform/SingleInstance/SingleInstanceChannel.h"
#include "Support/EnvironmentOverride.h"
#include "Support/TemporaryDirectory.h"
#include "Support/VirtualDisplay.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr int waitMs = 10000;

int argc = 1;
char arg0[] = "DisplayLossTests";
char* argv[] = {arg0, nullptr};

class DisplayLossTest : public ::testing::Test {
protected:
    // Starts the program on `display` and waits until it answers a reopen, i.e. it is up and serving events.
    void launch(QProcess& program, const VirtualDisplay& display)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display.name()));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(m_config.path().string()));
        environment.insert(QStringLiteral("VEMBLARK_INSTANCE_NAME"), m_instanceName);
        environment.insert(QStringLiteral("VEMBLARK_ANALYTICS_HOST"), QStringLiteral("http://127.0.0.1:9"));
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.setStandardOutputFile(QProcess::nullDevice());
        program.start(QStringLiteral(VEMBLARK_APP_BINARY), {});
        ASSERT_TRUE(program.waitForStarted(waitMs));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return SingleInstanceChannel(m_instanceName).forwardToRunningInstance({})
                    == SingleInstanceChannel::Forwarding::forwarded;
            },
            waitMs));
    }

    QCoreApplication m_application{argc, argv};
    TemporaryDirectory m_config;
    // Takes the socket and locks that the instances had no chance to remove.
    TemporaryDirectory m_runtime;
    EnvironmentOverride m_runtimeVariable{"XDG_RUNTIME_DIR", m_runtime.path().c_str()};
    QString m_instanceName = QStringLiteral("vemblark-test-") + QUuid::createUuid().toString(QUuid::Id128);
};

TEST_F(DisplayLossTest, TheApplicationEndsWhenItsDisplayGoesAwayAndTheNextLaunchTakesOver)
{
    auto display = std::make_unique<VirtualDisplay>();
    ASSERT_TRUE(display->isRunning()) << display->whyNot();
    QProcess first;
    launch(first, *display);

    // Its hot-key grab and windows go with the server: the process ends with an error status, without hanging or
    // dying by a signal.
    display.reset();
    ASSERT_TRUE(first.waitForFinished(waitMs));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 1);

    // It had no chance to remove its socket and lock; the next launch takes them over.
    VirtualDisplay next;
    ASSERT_TRUE(next.isRunning()) << next.whyNot();
    QProcess second;
    launch(second, next);
    second.terminate();
    EXPECT_TRUE(second.waitForFinished(waitMs));
}

} // namespace
