// The real program under a private X server, pointed at a loopback HTTPS server: what its analytics send at launch
// and when its window is activated and deactivated.

#include "RoreDed/Utils/JSONUtils.h"
#include "Support/ChildProgram.h"
#include "Support/Http/HttpsTestServer.h"
#include "Support/TemporaryDirectory.h"
#include "Support/VirtualDisplay.h"
#include "Support/WindowManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;

// Must equal the key built into the program, because sentEvents() compares the api_key of the
// batches it reads with this value.
constexpr const char* projectKey = "phc_Zq7mTb2WkR9xLp4NvHc6YsJd3GfQa8UeKo5BnXw1Mt0V";

// One entry of a received batch, copied out of the parsed body so that it can be kept after that
// body is gone.
struct SentEvent {
    std::string name;
    RoreDedProperties properties;
};

class AnalyticsLaunchTest : public ::testing::Test {
protected:
    // The destructor's body runs before the members are destroyed, so both programs are ended
    // while the display and the server still exist and before the temporary directories go.
    ~AnalyticsLaunchTest() override
    {
        // A pid of -1 means that nothing was started, or that endOfProgram() has already reaped
        // the program. It must be skipped, since kill(-1, ...) signals every process the user may
        // signal.
        for (pid_t pid : {m_program, m_otherWindow})
            if (pid > 0) {
                kill(pid, SIGKILL);
                // Waiting after the kill reaps the child and makes sure that it no longer writes
                // into its home directory.
                waitpid(pid, nullptr, 0);
            }
    }

    // The order matters: the window manager needs a running display, and xdotool's windowactivate
    // needs a window manager to carry out the activation.
    void SetUp() override
    {
        ASSERT_TRUE(m_display.isRunning()) << m_display.whyNot();
        m_windowManager.emplace(m_display.name());
        ASSERT_TRUE(m_windowManager->isReady()) << m_windowManager->whyNot();
        // A second application gives the tests something else to activate. Its title is the one
        // that activateAndDeactivate() looks up.
        m_otherWindow = startProgram({"xmessage", "-title", "Another application", "another application"},
                                     {"DISPLAY=" + m_display.name()});
        ASSERT_GT(m_otherWindow, 0);
    }

    // May be called again once the previous program has ended: home and server stay the same, so a
    // later launch finds what the earlier one stored.
    void launch()
    {
        // Home, configuration, data and runtime directories are temporary, so nothing comes from
        // or reaches the user's own. The test's pid in the instance name keeps test processes
        // running side by side apart, and the bus address names a socket that does not exist, so
        // no session bus is reached.
        m_program = startProgram(
            {VEMBLARK_APP_BINARY},
            {"HOME=" + m_home.path().string(), "XDG_CONFIG_HOME=" + (m_home / ".config").string(),
             "XDG_DATA_HOME=" + (m_home / ".local/share").string(), "XDG_RUNTIME_DIR=" + m_runtime.path().string(),
             "VEMBLARK_INSTANCE_NAME=vemblark-analytics-test-" + std::to_string(getpid()),
             "DISPLAY=" + m_display.name(), "QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
             "VEMBLARK_ANALYTICS_HOST=" + m_server.baseUrl(),
             "VEMBLARK_ANALYTICS_CA_FILE=" + m_server.authorityCertificate()});
        // A failed ASSERT leaves launch() but not the test that called it; the test stops at its
        // own check that the window was found.
        ASSERT_GT(m_program, 0);
    }

    // The id of the first window of that title; the program's main window opens at launch on a desktop without a
    // tray.
    std::string windowNamed(const std::string& title)
    {
        // With --sync xdotool waits for the window to appear, and timeout ends the wait after 20
        // seconds. The title is matched whole, between ^ and $, and goes unescaped into a quoted
        // shell word and a regular expression, so it must hold no single quote and no pattern
        // characters.
        std::string command
            = "DISPLAY=" + m_display.name() + " timeout 20 xdotool search --sync --onlyvisible --name '^" + title + "$'";
        FILE* output = popen(command.c_str(), "r");
        char line[64] = {};
        // Just the first line is read, so the first match wins. When the search times out nothing
        // is printed, the read fails and the id is empty.
        bool read = output && std::fgets(line, sizeof line, output);
        if (output)
            pclose(output);
        std::string id = read ? std::string(line) : "";
        // The id is passed on as a program argument, so the line end that fgets keeps has to go.
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r'))
            id.pop_back();
        return id;
    }

    // Fails the test when xdotool exits with anything but 0, though the caller goes on, as the
    // ASSERT ends just this helper.
    void xdotool(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command{"xdotool"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        ASSERT_EQ(runProgram(command, {"DISPLAY=" + m_display.name()}), 0);
    }

    // Every event of every batch received so far, in order; checks each batch's key and compression.
    std::vector<SentEvent> sentEvents()
    {
        // The list is rebuilt from all recorded requests on every call, so a polling caller sees
        // new batches without keeping a position.
        std::vector<SentEvent> events;
        for (const RecordedRequest& request : m_server.requests()) {
            if (request.path != "/batch")
                continue;
            // EXPECT rather than ASSERT: a wrong header or key is reported, and the events of the
            // batch are still collected.
            EXPECT_EQ(request.header("Content-Encoding"), "gzip");
            std::optional<RoreDedProperties> body = fromJSONData(request.body);
            if (!body)
                continue;
            EXPECT_EQ((*body)["api_key"], RoreDedValue(projectKey));
            if (const RoreDedArray* batch = (*body)["batch"].getIf<RoreDedArray>())
                for (const RoreDedValue& entry : *batch) {
                    const RoreDedProperties* event = entry.getIf<RoreDedProperties>();
                    if (!event)
                        continue;
                    const std::string* name = event->at("event").getIf<std::string>();
                    const RoreDedProperties* properties = event->at("properties").getIf<RoreDedProperties>();
                    // Entries whose name or properties have another type are left out. The rest
                    // are copied, since both pointers refer into a body that ends with this
                    // iteration.
                    if (name && properties)
                        events.push_back({*name, *properties});
                }
        }
        return events;
    }

    size_t count(const std::string& name)
    {
        size_t found = 0;
        for (const SentEvent& event : sentEvents())
            found += event.name == name;
        return found;
    }

    // Polls every 20 ms for up to 20 seconds until at least `wanted` events of that name have
    // arrived; more than that also counts as success.
    bool waitForEvents(const std::string& name, size_t wanted)
    {
        auto end = std::chrono::steady_clock::now() + 20s;
        while (count(name) < wanted) {
            if (std::chrono::steady_clock::now() > end) {
                std::string received;
                for (const SentEvent& event : sentEvents())
                    received += " \"" + event.name + "\"";
                // The failure lists what did arrive. ADD_FAILURE does not leave the function, so
                // the false result is what lets the caller stop.
                ADD_FAILURE() << m_server.requestCount() << " requests; events:" << received;
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::optional<SentEvent> first(const std::string& name)
    {
        for (const SentEvent& event : sentEvents())
            if (event.name == name)
                return event;
        return std::nullopt;
    }

    // Activating the window makes the application active; activating another application's window makes it
    // inactive, which sends "Application Backgrounded" and flushes the queue.
    void activateAndDeactivate(const std::string& window)
    {
        // With --sync the call returns once the window is active, so the activation has taken
        // place before the other window takes it away again.
        xdotool({"windowactivate", "--sync", window});
        xdotool({"windowactivate", "--sync", windowNamed("Another application")});
    }

    // Whether "Application Backgrounded" was sent, or waits on disk to be sent at the next launch.
    size_t backgroundedSentOrKept()
    {
        // Counts files that hold the name, not occurrences: a file with two such events adds 1.
        size_t kept = 0;
        // The iterator throws where the directory is missing, so the program must have created it
        // before this is called.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_home / ".local/share")) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream file(entry.path());
            const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            kept += content.find("Application Backgrounded") != std::string::npos;
        }
        // Callers compare this sum for growth and do not rely on its exact value.
        return count("Application Backgrounded") + kept;
    }

    // The program's wait status once it has ended; nothing when it is still running after `limit`.
    std::optional<int> endOfProgram(std::chrono::seconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            // With WNOHANG waitpid returns 0 at once while the program runs, and its pid when it
            // has ended and been reaped.
            if (waitpid(m_program, &status, WNOHANG) == m_program) {
                // The pid is free for reuse once reaped, so it is forgotten here and the
                // destructor does not signal a stranger. On a timeout it is kept, and the
                // destructor kills the program.
                m_program = -1;
                return status;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    VirtualDisplay m_display;
    // Optional because it is started in SetUp(), after the display is known to run. Declared after
    // the display, it is destroyed before it.
    std::optional<WindowManager> m_windowManager;
    HttpsTestServer m_server;
    TemporaryDirectory m_home;
    TemporaryDirectory m_runtime;
    pid_t m_otherWindow = -1;
    pid_t m_program = -1;
};

TEST_F(AnalyticsLaunchTest, FirstLaunchSendsInstalledAndOpenedAndTheWindowsActivityOpensAndBackgrounds)
{
    launch();
    std::string window = windowNamed("Vemblark");
    ASSERT_FALSE(window.empty());
    activateAndDeactivate(window);
    // This event ends the round of activation and deactivation, so the earlier ones are looked up
    // after it has arrived.
    ASSERT_TRUE(waitForEvents("Application Backgrounded", 1));

    std::optional<SentEvent> installed = first("Application Installed");
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->properties["version"], RoreDedValue(VEMBLARK_VERSION));
    std::optional<SentEvent> opened = first("Application Opened");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->properties["from_background"], RoreDedValue(false));
    EXPECT_EQ(opened->properties["version"], RoreDedValue(VEMBLARK_VERSION));
    EXPECT_EQ(opened->properties["$app_namespace"], RoreDedValue("org.vemblark.Vemblark"));

    activateAndDeactivate(window);
    ASSERT_TRUE(waitForEvents("Application Backgrounded", 2));
    std::vector<SentEvent> events = sentEvents();
    std::vector<std::string> lifecycle;
    // The prefix drops events that are not about the application's lifecycle, so others may come
    // in between without upsetting the expected order.
    for (const SentEvent& event : events)
        if (event.name.starts_with("Application "))
            lifecycle.push_back(event.name);
    // Each round adds one Opened and Backgrounded pair, while Installed comes once, ahead of the
    // first pair.
    EXPECT_EQ(lifecycle, (std::vector<std::string>{"Application Installed", "Application Opened",
                                                   "Application Backgrounded", "Application Opened",
                                                   "Application Backgrounded"}));
    EXPECT_EQ(count("Application Installed"), 1u);
}

TEST_F(AnalyticsLaunchTest, ALaunchAfterABuildChangeSendsUpdated)
{
    std::filesystem::path defaults = m_home / ".local/share/org.vemblark.Vemblark/roreded.userDefaults";
    std::filesystem::create_directories(defaults.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the launch reads it. The stored build 0.9.0 differs from the current version, which makes
    // this launch an update.
    std::ofstream(defaults) << R"({"RDGBuildKeyV2":"0.9.0","RDGVersionKey":"0.9.0"})";

    launch();
    std::string window = windowNamed("Vemblark");
    ASSERT_FALSE(window.empty());
    activateAndDeactivate(window);
    ASSERT_TRUE(waitForEvents("Application Backgrounded", 1));
    std::optional<SentEvent> updated = first("Application Updated");
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->properties["previous_version"], RoreDedValue("0.9.0"));
    EXPECT_EQ(updated->properties["previous_build"], RoreDedValue("0.9.0"));
    EXPECT_EQ(updated->properties["build"], RoreDedValue(VEMBLARK_VERSION));
    // Stored keys of an earlier build mean an update, so the same launch must not count as an
    // installation too.
    EXPECT_EQ(count("Application Installed"), 0u);
}

// The desktop ends a session with SIGTERM (and a terminal with SIGINT or SIGHUP): the application quits as its Quit
// does, so that "Application Backgrounded" is captured, and ends normally.
TEST_F(AnalyticsLaunchTest, ATerminationSignalQuitsTheApplicationAsQuitDoes)
{
    // The three launches share one home and one server, so events of earlier rounds are still
    // counted in later ones.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        launch();
        std::string window = windowNamed("Vemblark");
        ASSERT_FALSE(window.empty());
        // The window is left active, so no deactivation sends the event and it has to come from
        // quitting.
        xdotool({"windowactivate", "--sync", window});
        // Taken just before the signal, as the baseline that removes earlier rounds from the
        // comparison.
        const size_t before = backgroundedSentOrKept();
        ASSERT_EQ(kill(m_program, signal), 0);
        const std::optional<int> status = endOfProgram(20s);
        ASSERT_TRUE(status) << "still running";
        // A signal left to its default action would end the program with WIFSIGNALED; a handled
        // one lets it exit by itself with status 0.
        EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
        EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0);
        // Growth on either side is enough, since the program may end before the event has been
        // delivered and leave it on disk.
        EXPECT_GT(backgroundedSentOrKept(), before);
    }
}

} // namespace
