// The real program's launch on a StatusNotifierItem desktop (a private X server with a window manager, a private
// session bus whose tray watcher is a stand-in), with every kind of analytics host on loopback.
// - From the process's start until its tray icon registers with the tray. Goal: within 400 ms whether the host
//   serves, refuses, stalls or cannot be reached (median_ms, max_ms).
// - The interface while the client talks to that host: from an activation of the tray icon until the panel is on
//   the screen (panel_median_ms, panel_max_ms), and the longest the GUI thread took to answer a call on the bus,
//   asked every 20 ms: from the icon's registration until the panel is on the screen
//   (longest_answer_opening_ms), and for 2 s after the panel was hidden again, which makes the client flush
//   (longest_answer_flushing_ms). Goal: a frame or so, never a wait on the network. For comparison, the longest
//   the bus daemon took to answer the same way all along: the machine's own delays (longest_answer_bus_ms).
//   host_contacts counts what the serving and the stalling host saw meanwhile.
#include "AnalyticsHostStandIns.h"
#include "TrayWatcherStandIn.h"

#include "Support/ChildProgram.h"
#include "Support/PrivateSessionBus.h"
#include "Support/TemporaryDirectory.h"
#include "Support/VirtualDisplay.h"
#include "Support/WindowManager.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using HostKind = AnalyticsHostStandIns::Kind;

constexpr auto patience = 10s;

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Runs the event loop until `done` holds or the time is up; whether it holds.
bool runUntil(const std::function<bool()>& done, Clock::duration timeout = patience)
{
    const Clock::time_point end = Clock::now() + timeout;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || Clock::now() >= end)
            loop.quit();
    });
    check.start(1);
    if (!done())
        loop.exec();
    return done();
}

void runFor(Clock::duration duration)
{
    const Clock::time_point end = Clock::now() + duration;
    runUntil([end] { return Clock::now() >= end; }, duration);
}

// Notes when a top-level window is next mapped on the display, as the window manager puts it on the screen.
class WindowMapWatch {
public:
    explicit WindowMapWatch(const std::string& display) : m_connection(xcb_connect(display.c_str(), nullptr))
    {
        if (xcb_connection_has_error(m_connection))
            return;
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_request_check(m_connection, xcb_change_window_attributes_checked(m_connection, root, XCB_CW_EVENT_MASK, &mask));
        m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readEvents(); });
    }
    ~WindowMapWatch()
    {
        m_notifier.reset();
        xcb_disconnect(m_connection);
    }

    bool isWatching() const { return m_notifier != nullptr; }
    void arm()
    {
        readEvents();
        m_mapped.reset();
    }
    std::optional<Clock::time_point> mapped() const { return m_mapped; }

private:
    void readEvents()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY && !m_mapped)
                m_mapped = Clock::now();
            std::free(event);
        }
    }

    xcb_connection_t* m_connection;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::optional<Clock::time_point> m_mapped;
};

// Everything the launches share: the display, its window manager, the bus with the tray watcher, the hosts.
struct LaunchDesktop {
    LaunchDesktop()
        : windowManager(display.name())
        , watcher(QString::fromStdString(bus.address()))
        , windows(display.name())
    {
    }

    std::string whyNotReady() const
    {
        if (!display.isRunning())
            return "Xvfb did not start: " + display.whyNot();
        if (bus.address().empty())
            return "the session bus did not start: " + bus.whyNot();
        if (!watcher.isServing())
            return "the tray watcher could not take its name on the bus";
        if (!windows.isWatching())
            return "the display's windows cannot be watched";
        return windowManager.isReady() ? "" : "openbox did not start: " + windowManager.whyNot();
    }

    VirtualDisplay display;
    WindowManager windowManager;
    PrivateSessionBus bus;
    TrayWatcherStandIn watcher;
    WindowMapWatch windows;
    AnalyticsHostStandIns hosts;
};

LaunchDesktop* s_desktop = nullptr;

// One run of the program with a home of its own, as on a first launch; killed when the object goes.
class LaunchedProgram {
public:
    explicit LaunchedProgram(HostKind host)
    {
        s_desktop->watcher.forget();
        const std::string home = m_home.path().string();
        started = Clock::now();
        m_pid = startProgram(
            {VEMBLARK_APP_BINARY},
            {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
             "XDG_CACHE_HOME=" + home + "/.cache", "XDG_RUNTIME_DIR=" + m_runtime.path().string(),
             "XDG_CURRENT_DESKTOP=", "VEMBLARK_INSTANCE_NAME=vemblark-launch-bench-" + std::to_string(getpid()),
             "DISPLAY=" + s_desktop->display.name(), "QT_QPA_PLATFORM=xcb",
             "DBUS_SESSION_BUS_ADDRESS=" + s_desktop->bus.address(),
             "VEMBLARK_ANALYTICS_HOST=" + s_desktop->hosts.url(host),
             "VEMBLARK_ANALYTICS_CA_FILE=" + s_desktop->hosts.authorityCertificate()});
    }
    ~LaunchedProgram()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    LaunchedProgram(const LaunchedProgram&) = delete;
    LaunchedProgram& operator=(const LaunchedProgram&) = delete;

    // The tray icon's registration, once it came.
    std::optional<TrayWatcherStandIn::Registration> waitForTrayIcon()
    {
        runUntil([this] {
            // An ended program is reaped here, and its id no longer ours to signal.
            if (m_pid > 0 && exitStatusIfEnded(m_pid))
                m_pid = -1;
            return s_desktop->watcher.registration() || m_pid < 0;
        });
        return s_desktop->watcher.registration();
    }

    Clock::time_point started;

private:
    TemporaryDirectory m_home;
    TemporaryDirectory m_runtime;
    pid_t m_pid = -1;
};

void reportLaunch(benchmark::State& state, const std::vector<double>& launches)
{
    state.SetLabel(AnalyticsHostStandIns::name(HostKind(state.range(0))));
    state.counters["median_ms"] = median(launches);
    state.counters["max_ms"] = launches.empty() ? 0 : *std::max_element(launches.begin(), launches.end());
}

void BM_LaunchUntilTrayIcon(benchmark::State& state)
{
    std::vector<double> launches;
    for (auto _ : state) {
        LaunchedProgram program(HostKind(state.range(0)));
        std::optional<TrayWatcherStandIn::Registration> icon = program.waitForTrayIcon();
        if (!icon) {
            state.SkipWithError("the tray icon never registered");
            break;
        }
        launches.push_back(milliseconds(icon->when - program.started));
        state.SetIterationTime(launches.back() / 1000);
    }
    reportLaunch(state, launches);
}
BENCHMARK(BM_LaunchUntilTrayIcon)->DenseRange(0, 3)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

// Asks one question on the bus every 20 ms and keeps the longest wait for an answer; a question unanswered when
// it stops counts with its wait so far.
class BusPing {
public:
    explicit BusPing(const QDBusMessage& question)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this, question] {
            const Clock::time_point asked = Clock::now();
            auto* call
                = new QDBusPendingCallWatcher(s_desktop->watcher.connection().asyncCall(question, 10000), &m_calls);
            m_unanswered.push_back(asked);
            QObject::connect(call, &QDBusPendingCallWatcher::finished, &m_calls, [this, call, asked] {
                if (call->isError())
                    m_failed = true;
                m_longest = std::max(m_longest, Clock::now() - asked);
                m_unanswered.erase(std::find(m_unanswered.begin(), m_unanswered.end(), asked));
                call->deleteLater();
            });
        });
        m_timer.start(20);
    }

    bool failed() const { return m_failed; }
    double longestMs() const
    {
        Clock::duration longest = m_longest;
        for (Clock::time_point asked : m_unanswered)
            longest = std::max(longest, Clock::now() - asked);
        return milliseconds(longest);
    }

private:
    QTimer m_timer;
    std::vector<Clock::time_point> m_unanswered;
    Clock::duration m_longest{};
    bool m_failed = false;
    // Owns the calls in flight, and goes first, so that no answer arrives after the rest is gone.
    QObject m_calls;
};

// A question the program's GUI thread answers: one property of its tray icon.
QDBusMessage iconStatus(const TrayWatcherStandIn::Registration& icon)
{
    QDBusMessage get = QDBusMessage::createMethodCall(icon.service, icon.path,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    return get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Status");
}

// The same kind of question to the bus itself: what the machine's load alone costs an answer.
QDBusMessage busIdentity()
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
}

// What a click on the tray icon does: the item's Activate call.
void activate(const TrayWatcherStandIn::Registration& icon)
{
    QDBusMessage call = QDBusMessage::createMethodCall(icon.service, icon.path, QStringLiteral("org.kde.StatusNotifierItem"),
                                                       QStringLiteral("Activate"));
    call << 640 << 790;
    s_desktop->watcher.connection().asyncCall(call);
}

void BM_InterfaceAnswersDuringLaunch(benchmark::State& state)
{
    const HostKind host = HostKind(state.range(0));
    std::vector<double> launches;
    std::vector<double> panels;
    double longestOpening = 0;
    double longestFlushing = 0;
    double longestBus = 0;
    const std::optional<size_t> contactsBefore = s_desktop->hosts.contacts(host);
    for (auto _ : state) {
        LaunchedProgram program(host);
        std::optional<TrayWatcherStandIn::Registration> icon = program.waitForTrayIcon();
        if (!icon) {
            state.SkipWithError("the tray icon never registered");
            break;
        }
        launches.push_back(milliseconds(icon->when - program.started));
        BusPing bus(busIdentity());
        auto opening = std::make_unique<BusPing>(iconStatus(*icon));
        s_desktop->windows.arm();
        const Clock::time_point activated = Clock::now();
        activate(*icon);
        if (!runUntil([] { return s_desktop->windows.mapped().has_value(); })) {
            state.SkipWithError("the panel never came on the screen");
            break;
        }
        panels.push_back(milliseconds(*s_desktop->windows.mapped() - activated));
        state.SetIterationTime(panels.back() / 1000);
        longestOpening = std::max(longestOpening, opening->longestMs());
        const bool openingFailed = opening->failed();
        opening.reset();
        // Hiding the panel leaves the application without an active window, which flushes the client's queue.
        BusPing flushing(iconStatus(*icon));
        activate(*icon);
        runFor(2s);
        if (openingFailed || flushing.failed() || bus.failed()) {
            state.SkipWithError("a question on the bus went unanswered");
            break;
        }
        longestFlushing = std::max(longestFlushing, flushing.longestMs());
        longestBus = std::max(longestBus, bus.longestMs());
    }
    reportLaunch(state, launches);
    state.counters["panel_median_ms"] = median(panels);
    state.counters["panel_max_ms"] = panels.empty() ? 0 : *std::max_element(panels.begin(), panels.end());
    state.counters["longest_answer_opening_ms"] = longestOpening;
    state.counters["longest_answer_flushing_ms"] = longestFlushing;
    state.counters["longest_answer_bus_ms"] = longestBus;
    // Proof that the client did reach the host while the interface was watched.
    if (contactsBefore)
        state.counters["host_contacts"] = double(*s_desktop->hosts.contacts(host) - *contactsBefore);
}
BENCHMARK(BM_InterfaceAnswersDuringLaunch)->DenseRange(0, 3)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

std::string machineLoad()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    QCoreApplication application(argc, argv);
    LaunchDesktop desktop;
    if (const std::string why = desktop.whyNotReady(); !why.empty()) {
        std::cerr << "bench_launch: " << why << "\n";
        return 1;
    }
    s_desktop = &desktop;
    benchmark::AddCustomContext("load before (1, 5, 15 min)", machineLoad());
    benchmark::RunSpecifiedBenchmarks();
    std::cout << "load after (1, 5, 15 min): " << machineLoad() << "\n";
    benchmark::Shutdown();
    return 0;
}
