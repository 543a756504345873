// The real program launched while an instance runs: what it hands over, and what it shows when it cannot.

#include "Platform/SingleInstance/FileLock.h"
#include "Platform/SingleInstance/SingleInstanceChannel.h"
#include "Support/ChildProgram.h"
#include "Support/PrivateSessionBus.h"
#include "Support/EnvironmentOverride.h"
#include "Support/HelperProgram.h"
#include "Support/TemporaryDirectory.h"
#include "Support/VirtualDisplay.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>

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

    // Starts the real program with these arguments after its name, as a launch from a terminal or a file manager;
    // what it prints on standard error goes to `errors` when one is given.
    void launch(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                const std::filesystem::path& errors = {})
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
        m_program = startProgram(command, variables, {.standardError = errors});
        ASSERT_GT(m_program, 0);
    }

    // Its exit status once it has ended, this process serving its event loop meanwhile; -2 when it runs on.
    int exitStatus()
    {
        const bool ended =
            QTest::qWaitFor([&] { return (m_status = exitStatusIfEnded(m_program)).has_value(); }, waitMs);
        return ended ? *m_status : -2;
    }

    QCoreApplication m_application{argc, argv};
    QString m_name = QStringLiteral("vemblark-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    TemporaryDirectory m_home;
    TemporaryDirectory m_runtime;
    EnvironmentOverride m_runtimeVariable{"XDG_RUNTIME_DIR", m_runtime.path().c_str()};
    pid_t m_program = -1;
    std::optional<int> m_status;
};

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
    ASSERT_TRUE(display.isRunning()) << display.whyNot();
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

// One accessible object as an assistive technology sees it over AT-SPI.
struct AccessibleNode {
    QString service;
    QString path;
    QString role{};
    QString name{};
    QString description{};
    bool checked = false;
    QList<uint> states{};
    std::vector<AccessibleNode> children{};

    // One of AT-SPI's states, by its number (4 checked, 11 focusable, 12 focused).
    bool has(int state) const
    {
        return states.size() > state / 32 && (states.at(state / 32) & (1u << (state % 32)));
    }
};

QDBusMessage atspiCall(const QDBusConnection& bus, const QString& service, const QString& path,
                       const QString& interface, const QString& method, const QVariantList& arguments = {})
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(arguments);
    return bus.call(call, QDBus::Block, 5000);
}

// The tree under one object, read the way a screen reader reads it.
AccessibleNode readAccessible(const QDBusConnection& bus, const QString& service, const QString& path, int depth = 0)
{
    const QString accessible = QStringLiteral("org.a11y.atspi.Accessible");
    AccessibleNode node{service, path};
    const auto property = [&](const char* name) {
        const QDBusMessage answer = atspiCall(bus, service, path, "org.freedesktop.DBus.Properties", "Get",
                                              {accessible, QString::fromLatin1(name)});
        return answer.arguments().isEmpty() ? QString()
                                            : answer.arguments().at(0).value<QDBusVariant>().variant().toString();
    };
    node.name = property("Name");
    node.description = property("Description");
    const QDBusMessage role = atspiCall(bus, service, path, accessible, "GetRoleName");
    if (!role.arguments().isEmpty())
        node.role = role.arguments().at(0).toString();
    const QDBusMessage state = atspiCall(bus, service, path, accessible, "GetState");
    if (!state.arguments().isEmpty()) {
        state.arguments().at(0).value<QDBusArgument>() >> node.states;
        node.checked = node.has(4);
    }
    const QDBusMessage children = atspiCall(bus, service, path, accessible, "GetChildren");
    if (depth > 40 || children.arguments().isEmpty())
        return node;
    const QDBusArgument list = children.arguments().at(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString childService;
        QDBusObjectPath childPath;
        list.beginStructure();
        list >> childService >> childPath;
        list.endStructure();
        node.children.push_back(readAccessible(bus, childService, childPath.path(), depth + 1));
    }
    list.endArray();
    return node;
}

// Performs the object's action of this name (compared without case), as a screen reader's command does; false when
// the object offers no such action or refuses it.
bool doAccessibleAction(const QDBusConnection& bus, const AccessibleNode& node, const QString& action)
{
    const QString actions = QStringLiteral("org.a11y.atspi.Action");
    const QDBusMessage count = atspiCall(bus, node.service, node.path, "org.freedesktop.DBus.Properties", "Get",
                                         {actions, QStringLiteral("NActions")});
    const int total = count.arguments().isEmpty() ? 0 : count.arguments().at(0).value<QDBusVariant>().variant().toInt();
    for (int index = 0; index < total; ++index) {
        const QDBusMessage name = atspiCall(bus, node.service, node.path, actions, "GetName", {index});
        if (name.arguments().isEmpty() || name.arguments().at(0).toString().compare(action, Qt::CaseInsensitive) != 0)
            continue;
        const QDBusMessage done = atspiCall(bus, node.service, node.path, actions, "DoAction", {index});
        return !done.arguments().isEmpty() && done.arguments().at(0).toBool();
    }
    return false;
}

// The names of the object's actions, as a screen reader lists them.
QStringList accessibleActions(const QDBusConnection& bus, const AccessibleNode& node)
{
    const QString actions = QStringLiteral("org.a11y.atspi.Action");
    const QDBusMessage count = atspiCall(bus, node.service, node.path, "org.freedesktop.DBus.Properties", "Get",
                                         {actions, QStringLiteral("NActions")});
    const int total = count.arguments().isEmpty() ? 0 : count.arguments().at(0).value<QDBusVariant>().variant().toInt();
    QStringList names;
    for (int index = 0; index < total; ++index) {
        const QDBusMessage name = atspiCall(bus, node.service, node.path, actions, "GetName", {index});
        names << (name.arguments().isEmpty() ? QString() : name.arguments().at(0).toString());
    }
    return names;
}

// A property of the object's Value interface (CurrentValue, MinimumValue, ...); NaN when it has none.
double accessibleValue(const QDBusConnection& bus, const AccessibleNode& node, const char* property)
{
    const QDBusMessage answer = atspiCall(bus, node.service, node.path, "org.freedesktop.DBus.Properties", "Get",
                                          {QStringLiteral("org.a11y.atspi.Value"), QString::fromLatin1(property)});
    return answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()
        ? answer.arguments().at(0).value<QDBusVariant>().variant().toDouble()
        : std::nan("");
}

const AccessibleNode* findAccessible(const AccessibleNode& node, const std::function<bool(const AccessibleNode&)>& wanted)
{
    if (wanted(node))
        return &node;
    for (const AccessibleNode& child : node.children) {
        if (const AccessibleNode* found = findAccessible(child, wanted))
            return found;
    }
    return nullptr;
}

// A test of an accessible node's name, for findAccessible.
std::function<bool(const AccessibleNode&)> named(const QString& name)
{
    return [name](const AccessibleNode& node) { return node.name == name; };
}

// A desktop of the test's own with a real AT-SPI registry: an X server, a session bus and the registry's bus.
class AtspiDesktop {
public:
    ~AtspiDesktop()
    {
        // Connections are kept by name: the next desktop's must not find this one's.
        m_bus = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus("atspi");
        QDBusConnection::disconnectFromBus("atspi-session");
        m_launcher.reset();
    }

    void start()
    {
        const std::filesystem::path launcher = "/usr/libexec/at-spi-bus-launcher";
        ASSERT_TRUE(std::filesystem::exists(launcher)) << "scripts/install-deps.sh installs at-spi2-core";
        ASSERT_TRUE(m_display.isRunning()) << m_display.whyNot();
        ASSERT_FALSE(m_session.address().empty()) << m_session.whyNot();
        QDBusConnection session
            = QDBusConnection::connectToBus(QString::fromStdString(m_session.address()), "atspi-session");
        QString address;
        // The launcher is ready once it tells the registry's bus.
        m_launcher.emplace(std::vector<std::string>{launcher.string(), "--launch-immediately"},
                           std::vector<std::string>{sessionVariable(), "DISPLAY=" + m_display.name()},
                           [&](const HelperProgram&) {
                               const QDBusMessage answer
                                   = atspiCall(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
                               address = answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()
                                   ? answer.arguments().at(0).toString()
                                   : QString();
                               return !address.isEmpty();
                           });
        ASSERT_TRUE(m_launcher->isReady()) << m_launcher->whyNot();
        m_bus = QDBusConnection::connectToBus(address, "atspi");
        m_address = address.toStdString();
    }

    const QDBusConnection& bus() const { return m_bus; }

    // Starts listening to the registry's bus for this event, as a screen reader listens; what arrives goes to
    // `record`, one signal after another. Returns the listener's process id (the caller ends it).
    pid_t listen(const QString& event, const std::filesystem::path& record) const
    {
        const QDBusMessage registered = atspiCall(m_bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                                  "org.a11y.atspi.Registry", "RegisterEvent",
                                                  {event, QStringList(), QString()});
        EXPECT_EQ(registered.type(), QDBusMessage::ReplyMessage) << registered.errorMessage().toStdString();
        return startProgram(
            {"dbus-monitor", "--address", m_address, "type='signal',interface='org.a11y.atspi.Event.Object'"}, {},
            {.standardOutput = record});
    }

    // What the program needs to show its windows here and be read over AT-SPI.
    std::vector<std::string> programEnvironment() const
    {
        return {sessionVariable(), "DISPLAY=" + m_display.name(), "QT_QPA_PLATFORM=xcb",
                "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
    }

    // Types these keys (xdotool's names) into the program's main window, as a person at its keyboard does.
    void type(const QStringList& keys) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(m_display.name()));
        QProcess xdotool;
        xdotool.setProcessEnvironment(environment);
        const QStringList toWindow{"search", "--sync", "--onlyvisible", "--name", "^Vemblark$", "windowfocus", "--sync"};
        xdotool.start(QStringLiteral("xdotool"), toWindow + QStringList{"key", "--delay", "0"} + keys);
        ASSERT_TRUE(xdotool.waitForFinished(waitMs));
        EXPECT_EQ(xdotool.exitCode(), 0) << xdotool.readAllStandardError().toStdString();
    }

    // The whole tree as a screen reader reads it, from the desktop down.
    AccessibleNode read() const
    {
        return readAccessible(m_bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root");
    }

private:
    std::string sessionVariable() const { return "DBUS_SESSION_BUS_ADDRESS=" + m_session.address(); }

    VirtualDisplay m_display;
    PrivateSessionBus m_session;
    std::optional<HelperProgram> m_launcher;
    QDBusConnection m_bus{QString()};
    std::string m_address;
};

// A "focused" state change as dbus-monitor prints it: the object's path, and 1 when it was given the focus, 0 when
// it lost it.
const std::regex& focusChange()
{
    static const std::regex change(R"(path=([^;]+);[^\n]*member=StateChanged\n\s*string "focused"\n\s*int32 ([01])\n)");
    return change;
}

// The object that the last "focused" state change in a listener's record gave the focus to: its path, as in
// "/org/a11y/atspi/accessible/12"; empty before any.
std::string lastFocused(const std::string& record)
{
    std::string path;
    for (auto match = std::sregex_iterator(record.begin(), record.end(), focusChange()); match != std::sregex_iterator();
         ++match) {
        if ((*match)[2] == "1")
            path = (*match)[1];
    }
    return path;
}

// Whether the last "focused" state change in a listener's record of the object at `path` took the focus from it.
bool lastLostFocus(const std::string& record, const std::string& path)
{
    bool lost = false;
    for (auto match = std::sregex_iterator(record.begin(), record.end(), focusChange()); match != std::sregex_iterator();
         ++match) {
        if ((*match)[1] == path)
            lost = (*match)[2] == "0";
    }
    return lost;
}

// A screen reader's ear on the registry's bus: it listens for one event, as AtspiDesktop::listen does, until it goes.
class AtspiListener {
public:
    AtspiListener(const AtspiDesktop& desktop, const QString& event)
        : m_pid(desktop.listen(event, m_folder / "events"))
    {
    }
    ~AtspiListener()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

    bool started() const { return m_pid > 0; }
    // Whether it is on the bus, so that nothing sent from now on passes it by.
    bool listening() const { return record().find("NameAcquired") != std::string::npos; }
    // What it has heard so far, as dbus-monitor prints it.
    std::string record() const
    {
        std::ifstream stream(m_folder / "events");
        return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    }

private:
    TemporaryDirectory m_folder;
    pid_t m_pid;
};

std::string printed(const AccessibleNode& tree)
{
    std::string seen;
    std::function<void(const AccessibleNode&, int)> print = [&](const AccessibleNode& node, int depth) {
        seen += std::string(depth * 2, ' ') + node.role.toStdString() + " " + node.name.toStdString() + "\n";
        for (const AccessibleNode& child : node.children)
            print(child, depth + 1);
    };
    print(tree, 0);
    return seen;
}

// The real program under a real AT-SPI registry, read as a screen reader reads it: the mode picker is a group of
// radio buttons with the chosen one checked, and the format buttons say which one is chosen.
TEST_F(ProgramLaunchTest, AssistiveTechnologyHearsThePickersChoicesAndTheChosenFormat)
{
    AtspiDesktop atspi;
    ASSERT_NO_FATAL_FAILURE(atspi.start());
    const QDBusConnection& atspiBus = atspi.bus();
    launch({}, atspi.programEnvironment());
    AccessibleNode desktop;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            desktop = atspi.read();
            return findAccessible(desktop, named("Mode")) && findAccessible(desktop, named("JPG"));
        },
        waitMs)) << printed(desktop);

    const AccessibleNode* mode = findAccessible(desktop, named("Mode"));
    ASSERT_EQ(mode->children.size(), 2u);
    EXPECT_EQ(mode->children[0].name, "Target Size (KB)");
    EXPECT_EQ(mode->children[1].name, "Quality %");
    for (const AccessibleNode& choice : mode->children)
        EXPECT_EQ(choice.role, "radio button") << choice.name.toStdString();
    EXPECT_TRUE(mode->children[0].checked);
    EXPECT_FALSE(mode->children[1].checked);
    EXPECT_TRUE(findAccessible(desktop, named("PNG"))->checked);
    EXPECT_FALSE(findAccessible(desktop, named("JPG"))->checked);

    // A screen reader's Toggle on a format chooses it as a click does: it alone is checked afterwards, and toggling
    // another moves the choice on.
    const auto checkedFormats = [&] {
        desktop = atspi.read();
        QStringList checked;
        for (const char* format : {"PNG", "JPG", "HEIC", "TIFF", "BMP"}) {
            const AccessibleNode* node = findAccessible(desktop, named(format));
            if (node && node->checked)
                checked << format;
        }
        return checked;
    };
    for (const char* format : {"JPG", "HEIC"}) {
        SCOPED_TRACE(format);
        ASSERT_TRUE(doAccessibleAction(atspiBus, *findAccessible(desktop, named(format)), "Toggle"));
        QStringList checked;
        EXPECT_TRUE(QTest::qWaitFor([&] { return (checked = checkedFormats()) == QStringList{format}; }, waitMs))
            << checked.join(' ').toStdString();
    }

    // A file handed over by a second launch shows in the queue; its row's name is described as plain text.
    TemporaryDirectory files;
    const std::string name = "<font color=red>R&D.jpg";
    const pid_t second = startProgram({VEMBLARK_APP_BINARY, (files / name).string()},
                                      {"HOME=" + m_home.path().string(), "XDG_RUNTIME_DIR=" + m_runtime.path().string(),
                                       "VEMBLARK_INSTANCE_NAME=" + m_name.toStdString(), "QT_QPA_PLATFORM=offscreen"});
    ASSERT_GT(second, 0);
    std::optional<int> secondStatus;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (secondStatus = exitStatusIfEnded(second)).has_value(); }, waitMs));
    EXPECT_EQ(*secondStatus, 0);
    const AccessibleNode* row = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            desktop = atspi.read();
            return (row = findAccessible(desktop, named(QString::fromStdString(name)))) != nullptr;
        },
        waitMs));
    EXPECT_EQ(row->description.toStdString(), name);
}

// What a screen reader hears of the compression card over AT-SPI: each group of options tells its choice in its
// description (the bridge carries no value of a group) and tells the new one after a change; the mode picker's
// segments are radio buttons that take the focus on their own without being chosen; the quality slider is named
// and reads, and is set, in the percentage that the page shows.
TEST_F(ProgramLaunchTest, AssistiveTechnologyHearsTheChoicesOfTheGroupsAndTheQualityInPercent)
{
    AtspiDesktop atspi;
    ASSERT_NO_FATAL_FAILURE(atspi.start());
    const QDBusConnection& bus = atspi.bus();
    // A screen reader listens for changed descriptions from the start.
    const AtspiListener listener(atspi, "object:property-change:accessible-description");
    ASSERT_TRUE(listener.started());
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener.listening(); }, waitMs));
    const auto changes = [&] { return listener.record(); };
    launch({}, atspi.programEnvironment());
    AccessibleNode desktop;
    ASSERT_TRUE(QTest::qWaitFor([&] { return findAccessible((desktop = atspi.read()), named("Mode")) != nullptr; },
                                waitMs))
        << printed(desktop);

    // Every group of radio buttons describes itself by the one that is checked.
    const auto groupsAndChoices = [&] {
        desktop = atspi.read();
        std::map<QString, QString> described;
        std::function<void(const AccessibleNode&)> visit = [&](const AccessibleNode& node) {
            if (!node.children.empty() && node.children.front().role == "radio button") {
                QString checked;
                for (const AccessibleNode& choice : node.children)
                    checked += choice.checked ? choice.name : QString();
                EXPECT_EQ(node.description.toStdString(), checked.toStdString()) << node.name.toStdString();
                described[node.name] = node.description;
            }
            for (const AccessibleNode& child : node.children)
                visit(child);
        };
        visit(desktop);
        return described;
    };
    std::map<QString, QString> groups = groupsAndChoices();
    EXPECT_EQ(groups["Mode"].toStdString(), "Target Size (KB)");
    EXPECT_EQ(groups["Output Format"].toStdString(), "PNG");
    EXPECT_EQ(groups.count("Target File Size Limit"), 1u);
    EXPECT_EQ(groups["Max Dimension & Scaling"].toStdString(), "Original");

    // The mode's segments can take the focus, as every other option can; focusing one does not choose it.
    const auto segment = [&](const char* name) {
        const AccessibleNode* mode = findAccessible(desktop, named("Mode"));
        return *findAccessible(*mode, named(name));
    };
    for (const char* name : {"Target Size (KB)", "Quality %"}) {
        const AccessibleNode choice = segment(name);
        EXPECT_TRUE(choice.has(11)) << name << " is not focusable";
        EXPECT_TRUE(accessibleActions(bus, choice).contains("SetFocus", Qt::CaseInsensitive))
            << accessibleActions(bus, choice).join(' ').toStdString();
    }
    ASSERT_TRUE(doAccessibleAction(bus, segment("Quality %"), "SetFocus"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return (desktop = atspi.read(), segment("Quality %").has(12)); }, waitMs))
        << "the segment did not take the focus";
    EXPECT_FALSE(segment("Quality %").checked);
    EXPECT_FALSE(segment("Target Size (KB)").has(12));

    // Choosing it moves the group's description on, and the screen reader that listens hears of the change.
    const AccessibleNode mode = *findAccessible(desktop, named("Mode"));
    ASSERT_TRUE(doAccessibleAction(bus, segment("Quality %"), "Press"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return groupsAndChoices()["Mode"] == "Quality %"; }, waitMs));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const std::string text = changes();
            const std::size_t signal = text.find("path=" + mode.path.toStdString() + ";");
            return signal != std::string::npos && text.find("accessible-description", signal) != std::string::npos;
        },
        waitMs))
        << changes();

    // The quality slider: named, and in percent, as the page shows "Quality Level:" and "80%".
    const AccessibleNode* slider = findAccessible(desktop, [](const AccessibleNode& node) { return node.role == "slider"; });
    ASSERT_NE(slider, nullptr) << printed(desktop);
    EXPECT_EQ(slider->name, "Quality Level");
    EXPECT_EQ(accessibleValue(bus, *slider, "CurrentValue"), 80);
    EXPECT_EQ(accessibleValue(bus, *slider, "MinimumValue"), 10);
    EXPECT_EQ(accessibleValue(bus, *slider, "MaximumValue"), 100);
    EXPECT_EQ(accessibleValue(bus, *slider, "MinimumIncrement"), 5);
    // Set to 85 percent as a screen reader's user sets it, the page shows 85%.
    const QDBusMessage set = atspiCall(bus, slider->service, slider->path, "org.freedesktop.DBus.Properties", "Set",
                                       {QStringLiteral("org.a11y.atspi.Value"), QStringLiteral("CurrentValue"),
                                        QVariant::fromValue(QDBusVariant(85.0))});
    EXPECT_EQ(set.type(), QDBusMessage::ReplyMessage) << set.errorMessage().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return (desktop = atspi.read(), findAccessible(desktop, named("85%"))); }, waitMs))
        << printed(desktop);
    EXPECT_EQ(accessibleValue(bus, *findAccessible(desktop, [](const AccessibleNode& node) { return node.role == "slider"; }),
                              "CurrentValue"),
              85);
}

// Focus that enters the mode picker ends on a segment, and a screen reader hears that segment last, not the picker:
// the segment that assistive technology gives the focus to, the chosen one when Shift+Tab comes back into it. A
// choice made with an arrow key takes the focus with it, as it does between radio buttons: the new segment is heard
// given the focus, and the one left losing it. Changing the choices prints no warning of the bridge.
TEST_F(ProgramLaunchTest, AScreenReaderHearsTheSegmentThatFocusEntersOrAnArrowKeyChoosesWithoutWarnings)
{
    AtspiDesktop atspi;
    ASSERT_NO_FATAL_FAILURE(atspi.start());
    const QDBusConnection& bus = atspi.bus();
    // A screen reader listens to every event of the objects.
    const AtspiListener listener(atspi, "object:");
    ASSERT_TRUE(listener.started());
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener.listening(); }, waitMs));
    const auto record = [&] { return listener.record(); };
    TemporaryDirectory output;
    launch({}, atspi.programEnvironment(), output / "stderr");
    AccessibleNode desktop;
    ASSERT_TRUE(QTest::qWaitFor([&] { return findAccessible((desktop = atspi.read()), named("Mode")) != nullptr; },
                                waitMs))
        << printed(desktop);
    const std::string mode = findAccessible(desktop, named("Mode"))->path.toStdString();
    const auto segment = [&](const char* name) {
        return *findAccessible(*findAccessible(desktop, named("Mode")), named(name));
    };
    ASSERT_TRUE(segment("Target Size (KB)").checked);

    ASSERT_TRUE(doAccessibleAction(bus, segment("Quality %"), "SetFocus"));
    const std::string unchosen = segment("Quality %").path.toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return lastFocused(record()) == unchosen; }, waitMs))
        << "the focus was last given to " << lastFocused(record()) << ", not the segment " << unchosen
        << " (the picker is " << mode << ")";

    // Out with Tab and back with Shift+Tab: the chosen segment has the focus.
    ASSERT_NO_FATAL_FAILURE(atspi.type({"Tab"}));
    const auto inPicker = [&](const std::string& path) {
        return path == mode || path == unchosen || path == segment("Target Size (KB)").path.toStdString();
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return !inPicker(lastFocused(record())); }, waitMs)) << "Tab left no focus";
    ASSERT_NO_FATAL_FAILURE(atspi.type({"shift+Tab"}));
    const std::string chosen = segment("Target Size (KB)").path.toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return lastFocused(record()) == chosen; }, waitMs))
        << "the focus was last given to " << lastFocused(record()) << ", not the chosen segment " << chosen
        << " (the picker is " << mode << ")";
    EXPECT_TRUE(QTest::qWaitFor([&] { return (desktop = atspi.read(), segment("Target Size (KB)").has(12)); }, waitMs));

    const struct {
        const char* key;
        const char* chosen;
        const std::string& left;
        const std::string& reached;
    } moves[] = {{"Right", "Quality %", chosen, unchosen}, {"Left", "Target Size (KB)", unchosen, chosen}};
    for (const auto& move : moves) {
        SCOPED_TRACE(move.key);
        ASSERT_NO_FATAL_FAILURE(atspi.type({move.key}));
        EXPECT_TRUE(QTest::qWaitFor([&] { return (desktop = atspi.read(), segment(move.chosen).checked); }, waitMs))
            << move.chosen << " was not chosen";
        EXPECT_TRUE(segment(move.chosen).has(12)) << move.chosen << " does not report the focus";
        EXPECT_TRUE(QTest::qWaitFor([&] { return lastFocused(record()) == move.reached; }, waitMs))
            << "the focus was last given to " << lastFocused(record()) << ", not the chosen segment " << move.reached;
        EXPECT_TRUE(QTest::qWaitFor([&] { return lastLostFocus(record(), move.left); }, waitMs))
            << "the segment left, " << move.left << ", was never told to have lost the focus";
    }

    // Choices of the picker and of the formats change, and are heard, without the bridge warning of them.
    ASSERT_TRUE(doAccessibleAction(bus, segment("Quality %"), "Press"));
    ASSERT_TRUE(doAccessibleAction(bus, *findAccessible(desktop, named("JPG")), "Toggle"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            desktop = atspi.read();
            const AccessibleNode* jpg = findAccessible(desktop, named("JPG"));
            return findAccessible(desktop, named("Mode"))->description == "Quality %" && jpg && jpg->checked;
        },
        waitMs));
    std::ifstream errors(output / "stderr");
    const std::string printedErrors((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    EXPECT_EQ(printedErrors.find("ValueChanged event and no ValueInterface"), std::string::npos) << printedErrors;
}

} // namespace
