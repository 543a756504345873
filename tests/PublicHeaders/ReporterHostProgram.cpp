// A host program that enables the crash reporter itself and sets the client up with crash capture, in the order
// and crash mode its arguments name, then crashes. It is built as a host is: the installed headers only, linked
// against the client's and the crash reporter's shared libraries. Usage: ReporterHostProgram signal|mach
// host-first|client-first. Its standard output says how each enabling went, then the steady clock's time of the
// crash in nanoseconds.
#include "RDCrashReporter/Source/RDCrashReporter.h"
#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Utils/RoreDedApplicationInfo.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace {

void enableHostsReporter(RDCrashSignalHandlerType mode)
{
    // Kept for the rest of the process, as a host keeps the reporter it enabled.
    static RDCrashReporter reporter("org.example.reporterhost", "1", std::nullopt, RDCrashReporterConfig(mode));
    std::optional<RDCrashError> error;
    if (reporter.enableCrashReporter(&error))
        std::printf("host's reporter enabled\n");
    else
        std::printf("host's reporter not enabled: %s\n",
                    error ? error->localizedDescription().value_or("no description").c_str() : "no error");
}

void setUpClientWithCrashCapture()
{
    RoreDedApplicationInfo facts;
    facts.identifier = "org.example.reporterhost.client";
    RoreDedApplicationInfo::setCurrent(facts);
    auto config = std::make_shared<RoreDedConfig>("phc_reporter_host", "https://127.0.0.1:9");
    config->debug = true;
    config->errorTrackingConfig().autoCapture = true;
    config->disableQueueTimerForTesting = true;
    config->disableReachabilityForTesting = true;
    config->disableRemoteConfigForTesting = true;
    config->preloadFeatureFlags = false;
    RoreDedSDK::shared().setup(config);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const auto mode = std::string_view(argv[1]) == "mach" ? RDCrashSignalHandlerType::Mach
                                                           : RDCrashSignalHandlerType::BSD;
    if (std::string_view(argv[2]) == "host-first") {
        enableHostsReporter(mode);
        setUpClientWithCrashCapture();
    } else {
        setUpClientWithCrashCapture();
        enableHostsReporter(mode);
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::printf("crashing at %lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    std::fflush(stdout);
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
    return 0;
}
