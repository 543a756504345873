// The real program launched while an instance runs: what it hands over, and what it shows when it cannot.

#include "Platform/SingleInstance/FileLock.h"
#include "Platform/SingleInstance/SingleInstanceChannel.h"
#include "Support/ChildProgram.h"
#include "Support/EnvironmentOverride.h"
#include "Support/TemporaryDirectory.h"
#include "Support/VirtualDisplay.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/wait.h>

namespace {

using Paths = SingleInstanceChannel::Paths;
constexpr int waitMs = 20000;

int argc = 1;
char arg0[] = "ProgramLaunchTests";
char* argv[] = {arg0, nullptr};

class ProgramLaunchTest : public ::testing::Test {
protected:
    ~ProgramLaunchTest() override
    {
        if (m_program > 0 && !m_status) {
            kill(m_program, SIGKILL);
            waitpid(m_program, nullptr, 0);
        }
    }

    // Starts the real program with these arguments after its name, as a launch from a terminal or a file manager.
    void launch(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
    {
        std::vector<std::string> command{VEMBLARK_APP_BINARY};
        command.insert(command.end(), arguments.begin(), arguments.end());
        // Whatever the program keeps, it keeps in a home of the test's.
        std::vector<std::string> variables{"HOME=" + m_home.path().string(),
                                           "XDG_CONFIG_HOME=" + (m_home / ".config").string(),
                                           "XDG_RUNTIME_DIR=" + m_runtime.path().string(),
                                           "VEMBLARK_INSTANCE_NAME=" + m_name.toStdString(),
                                           "VEMBLARK_ANALYTICS_HOST=http://127.0.0.1:9"};
        variables.insert(variables.end(), environment.begin(), environment.end());
        m_program = startProgram(command, variables);
        ASSERT_GT(m_program, 0);
    }

    // Its exit status once it has ended, this process serving its event loop meanwhile; -2 when it runs on.
    int exitStatus()
    {
        QTest::qWaitFor([&] { return (m_status = exitStatusIfEnded(m_program)).has_value(); }, waitMs);
        return m_status.value_or(-2);
    }

    QCoreApplication m_application{argc, argv};
    QString m_name = QStringLiteral("vemblark-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    TemporaryDirectory m_home;
    TemporaryDirectory m_runtime;
    EnvironmentOverride m_runtimeVariable{"XDG_RUNTIME_DIR", m_runtime.path().c_str()};
    pid_t m_program = -1;
    std::optional<int> m_status;
};

} // namespace

TEST_F(ProgramLaunchTest, TheFilesOfALaunchReachTheRunningInstanceByteForByte)
{
    SingleInstanceChannel running(m_name);
    ASSERT_EQ(running.listen(), SingleInstanceChannel::Listening::listening);
    QSignalSpy opened(&running, &SingleInstanceChannel::filesOpened);

    TemporaryDirectory folder;
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    // "-reverse" is one of Qt's options; after "--" even that is a file.
    launch({"-rf.png", "caf\xe9.png", "/photos/\xff\xfe.jpg", "-reverse", "--", "-reverse"},
           {"QT_QPA_PLATFORM=offscreen"});
    std::filesystem::current_path(previous);

    EXPECT_EQ(exitStatus(), 0);
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.at(0).at(0).value<Paths>(),
              (Paths{folder / "-rf.png", folder / "caf\xe9.png", "/photos/\xff\xfe.jpg", folder / "-reverse"}));
}

// The instance before was quit and gave its channel up, but its process still finishes a conversion: the launch takes
// the name, waits for that process to end, and then serves as the instance.
TEST_F(ProgramLaunchTest, ALaunchWhileTheInstanceQuitsWaitsForItsProcessAndBecomesTheInstance)
{
    auto quitting = std::make_unique<SingleInstanceChannel>(m_name);
    ASSERT_EQ(quitting->listen(), SingleInstanceChannel::Listening::listening);
    quitting->release();

    launch({"/photos/relaunched.png"}, {"QT_QPA_PLATFORM=offscreen"});
    const std::filesystem::path lock
        = std::filesystem::path(quitting->socketName().toStdString()).replace_extension(".lock");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            FileLock probe(lock);
            return probe.tryLock() == FileLock::Outcome::heldElsewhere;
        },
        waitMs));
    EXPECT_EQ(SingleInstanceChannel(m_name).forwardToRunningInstance({}), SingleInstanceChannel::Forwarding::noInstance);
    EXPECT_FALSE(exitStatusIfEnded(m_program).has_value());

    // The old process ends.
    quitting.reset();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return SingleInstanceChannel(m_name).forwardToRunningInstance({})
                == SingleInstanceChannel::Forwarding::forwarded;
        },
        waitMs));
    EXPECT_FALSE(exitStatusIfEnded(m_program).has_value());
}

TEST_F(ProgramLaunchTest, ALaunchThatCannotHandOverItsFilesSaysSoOnScreen)
{
    VirtualDisplay display;
    ASSERT_TRUE(display.isRunning());
    // Something listens in the instance's place but never takes a request.
    QLocalServer hung;
    ASSERT_TRUE(hung.listen(SingleInstanceChannel(m_name).socketName()));

    launch({"/photos/holiday.png"}, {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb"});

    // The message box comes up; a person reads it and presses Return.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display.name()));
    QProcess xdotool;
    xdotool.setProcessEnvironment(environment);
    xdotool.start(QStringLiteral("xdotool"), {"search", "--sync", "--onlyvisible", "--name", "Vemblark"});
    ASSERT_TRUE(xdotool.waitForFinished(waitMs));
    const QString window = QString::fromLatin1(xdotool.readAllStandardOutput()).trimmed();
    ASSERT_FALSE(window.isEmpty());
    QProcess screenshot;
    screenshot.setProcessEnvironment(environment);
    screenshot.start(QStringLiteral("import"),
                     {"-window", "root",
                      QString::fromStdString((testArtifactsDirectory() / "launch-not-answered.png").string())});
    screenshot.waitForFinished(waitMs);
    xdotool.start(QStringLiteral("xdotool"), {"windowfocus", "--sync", window, "key", "Return"});
    ASSERT_TRUE(xdotool.waitForFinished(waitMs));

    EXPECT_EQ(exitStatus(), 1);
}
