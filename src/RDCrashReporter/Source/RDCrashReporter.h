#pragma once
// The crash reporter's interface. Enabling it (once per process) prepares everything the crash path needs and
// installs the capture: signal handlers for the six crash signals with a 64 KiB alternate stack per thread, the
// thread-stopping signal, and a terminate handler for uncaught C++ exceptions. A crash then leaves
// "live_report.rdcrash" in the reporter's directory, the pending report of the next launch.
//
// Threads and their alternate stacks: the enabling thread and every thread that exists when the reporter is
// enabled get one at enabling, and every thread started later through pthread_create (std::thread included) gets
// one before it runs the program's code (Crash/RDCrashThreadCreation.h). A thread started another way gets one when
// it calls prepareCurrentThread() first; without one, a crash on it is still reported, except a stack overflow,
// which the kernel cannot deliver to a handler without a separate stack.
#include "RDCrashReporter/Source/Crash/RDCrashReportCapture.h"
#include "RDCrashReporter/Source/Foundation/RDCrashResult.h"
#include "RDCrashReporter/Source/RDCrashReporterConfig.h"

#include <cstdint>
#include <optional>
#include <string>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

class RDCrashReporter {
public:
    using Bytes = std::vector<std::uint8_t>;

    // The application identifier names the reporter's directory ("/" becomes "_"). Raises
    // RDCrashReporterException when the identifier is empty.
    RDCrashReporter(std::string applicationIdentifier, std::string applicationVersion,
                    std::optional<std::string> applicationMarketingVersion, RDCrashReporterConfig config);

    // The reporter's directory: the base path (or the user's data home), the reporter's own directory name, then
    // the application identifier.
    const std::string& crashReportDirectory() const { return m_crashReportDirectory; }
    std::string queuedCrashReportDirectory() const;
    std::string crashReportPath() const;

    bool hasPendingCrashReport() const;
    RDCrashResult<Bytes> loadPendingCrashReportData() const;
    bool purgePendingCrashReport(std::optional<RDCrashError>* error = nullptr);

    // Once per process, whichever instance: a second call fails with code 3.
    bool enableCrashReporter(std::optional<RDCrashError>* error = nullptr);
    bool isEnabled() const { return m_enabled; }

    // Takes effect at once for the crash path; none clears it. Libraries loaded since enabling join the crash
    // path's image list here too (this system's loader has no callbacks to keep it current).
    void setCustomData(std::optional<Bytes> data);
    const std::optional<Bytes>& customData() const { return m_customData; }

    // Raises RDCrashReporterException on an enabled reporter; a version other than 0 stops the process.
    void setCrashCallbacks(const RDCrashReporterCallbacks* callbacks);

    // A report of the calling thread, taken now, from a healthy process.
    RDCrashResult<Bytes> generateLiveReport();
    // A report with the given thread as the crashed one; the calling thread is left out.
    RDCrashResult<Bytes> generateLiveReportWithThread(pid_t thread);

    // Gives the calling thread its alternate stack; for threads started after enabling other than through
    // pthread_create.
    static bool prepareCurrentThread(std::optional<RDCrashError>* error = nullptr);
    // A std::thread whose body runs after prepareCurrentThread().
    template <typename Function, typename... Arguments>
    static std::thread startThread(Function&& function, Arguments&&... arguments) {
        return std::thread(
            [](auto&& body, auto&&... values) {
                prepareCurrentThread();
                std::invoke(std::move(body), std::move(values)...);
            },
            std::forward<Function>(function), std::forward<Arguments>(arguments)...);
    }

private:
    RDCrashResult<Bytes> generateLiveReport(pid_t crashedThread, const ucontext_t* currentContext);
    bool populateCrashReportDirectory(std::optional<RDCrashError>* error) const;

    RDCrashReporterConfig m_config;
    bool m_enabled = false;
    std::string m_applicationIdentifier;
    std::string m_applicationVersion;
    std::optional<std::string> m_applicationMarketingVersion;
    std::string m_crashReportDirectory;
    std::optional<Bytes> m_customData;
};
