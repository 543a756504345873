/*
 * Describes the application to the analytics client and forwards Qt's screen, focus and quit
 * signals to it. Configuration is built separately from starting, so a caller can adjust it in
 * between. Starting needs an existing QGuiApplication whose name and version are already set,
 * since both are read once and qApp is the context of the connections.
 */
#include "App/AnalyticsSetup.h"

#include "App/AnalyticsMainLoop.h"
#include "RoreDed/Lifecycle/ApplicationLifecyclePublisher.h"
#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Utils/RoreDedApplicationInfo.h"

#include <QGuiApplication>
#include <QScreen>

#include <cstdlib>

namespace {

constexpr const char* projectKey = "phc_Zq7mTb2WkR9xLp4NvHc6YsJd3GfQa8UeKo5BnXw1Mt0V";
constexpr const char* applicationIdentifier = "org.vemblark.Vemblark";

const char* environmentValue(const char* name)
{
    // A variable set to the empty string counts as unset, so an empty host falls back to the
    // default.
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

void reportPrimaryScreen()
{
    // Qt gives the size in device-independent pixels: a 3840 x 2160 screen at scale 2 is reported
    // as 1920 x 1080. With no screen attached, the size is cleared rather than left stale.
    QScreen* screen = QGuiApplication::primaryScreen();
    RoreDedSDK::screenInfo()->setScreenSize(
        screen ? std::optional(RoreDedScreenSize{double(screen->size().width()), double(screen->size().height())})
               : std::nullopt);
}

// Qt's application state is the desktop's focus: an application without an active window counts as in the
// background.
void reportLifecycle()
{
    ApplicationLifecyclePublisher& lifecycle = ApplicationLifecyclePublisher::shared();
    // Every state other than active, such as inactive, hidden or suspended, is reported as
    // resigning.
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, qApp, [&lifecycle](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            lifecycle.applicationDidBecomeActive();
        else
            lifecycle.applicationDidResignActive();
    });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp,
                     [&lifecycle] { lifecycle.applicationWillTerminate(); });
    // The user has just launched it: the launch counts as becoming active.
    lifecycle.applicationDidFinishLaunching();
    lifecycle.applicationDidBecomeActive();
}

} // namespace

std::shared_ptr<RoreDedConfig> makeAnalyticsConfiguration()
{
    const char* host = environmentValue("VEMBLARK_ANALYTICS_HOST");
    auto configuration = std::make_shared<RoreDedConfig>(projectKey, host ? host : RoreDedConfig::defaultHost);
    configuration->captureApplicationLifecycleEvents = true;
    // The session configuration is replaced only when a certificate file is named; otherwise it
    // stays as the config made it.
    if (const char* authority = environmentValue("VEMBLARK_ANALYTICS_CA_FILE")) {
        RoreDedURLSessionConfiguration session;
        session.caBundle = authority;
        configuration->urlSessionConfiguration = session;
    }
    return configuration;
}

void startAnalytics(std::shared_ptr<RoreDedConfig> configuration)
{
    RoreDedApplicationInfo info;
    info.name = QCoreApplication::applicationName().toStdString();
    info.version = QCoreApplication::applicationVersion().toStdString();
    // The application has no build number of its own: its version text stands for the build.
    info.build = info.version;
    info.identifier = applicationIdentifier;
    RoreDedApplicationInfo::setCurrent(info);
    // Made here because the loop belongs to the thread that constructs it, and installed before
    // setup so that the client finds it in place.
    roreded::MainLoop::setShared(std::make_shared<AnalyticsMainLoop>());
    reportPrimaryScreen();
    QObject::connect(qApp, &QGuiApplication::primaryScreenChanged, qApp, [] { reportPrimaryScreen(); });
    RoreDedSDK::shared().setup(std::move(configuration));
    // Comes last because it announces the launch at once, by which time the client has been set
    // up.
    reportLifecycle();
}
