#pragma once
// The crash reporter's interface. Enabling it (once per process) prepares everything the crash path needs and
// installs the capture: signal handlers for the six crash signals with a 64 KiB alternate stack per thread, the
// thread-stopping signal, and a terminate handler for uncaught C++ exceptions. A crash then leaves
// "live_report.rdcrash" in the reporter's directory, the pending report of the next launch.
//
// Threads and their alternate stacks: the enabling thread and every thread that exists when the reporter is
// enabled (up to 512 others) get one at enabling, and every thread started later through pthread_create
// (std::thread included) that reaches the reporter's definition gets one before it runs the program's code
// (Crash/RDCrashThreadCreation.h); each is unmapped when its thread ends. A thread started another way gets one when
// it calls prepareCurrentThread() first; without one, a crash on it is still reported, except a stack overflow,
// which the kernel cannot deliver to a handler without a separate stack.
#include "RDCrashReporter/Source/Crash/RDCrashReporterCallbacks.h"
#include "RDCrashReporter/Source/Foundation/RDCrashResult.h"
#include "RDCrashReporter/Source/RDCrashApplicationIdentity.h"
#include "RDCrashReporter/Source/RDCrashReporterConfig.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>
#include <sys/types.h>
#include <ucontext.h>

namespace platformfiles {
class PrivateFolder;
}
struct rdcrash_async_thread_state;

class RDCrashReporter {
public:
    using Bytes = std::vector<std::uint8_t>;

    // The application identifier names the reporter's directory, always a child of the reporter's own folder ("/"
    // and NUL become "_", and so does each dot of "." and ".."). An empty one is replaced by the process name, with a
    // warning; RDCrashReporterException when there is no process name either.
    RDCrashReporter(std::string applicationIdentifier, std::string applicationVersion,
                    std::optional<std::string> applicationMarketingVersion, RDCrashReporterConfig config);
    // Names from the application's identity: without an identifier the process name stands in, without a version
    // the empty text; each with a warning.
    RDCrashReporter(const RDCrashApplicationIdentity& identity, RDCrashReporterConfig config);
    // From the main identity (RDCrashApplicationIdentity::setMain).
    explicit RDCrashReporter(RDCrashReporterConfig config = RDCrashReporterConfig::defaultConfiguration());

    // One process-wide reporter from the main identity and the default configuration, made on first use.
    static RDCrashReporter& sharedReporter();

    // The reporter's directory: the base path (or the user's data home), the reporter's own directory name, then
    // the application identifier. Every folder below the base path is the owner's alone (mode 0700); enabling
    // refuses one that is a link, another user's or open to other writers, and a base path that another user than
    // the superuser owns or others may write to without the sticky bit.
    const std::string& crashReportDirectory() const { return m_crashReportDirectory; }
    std::string queuedCrashReportDirectory() const;
    std::string crashReportPath() const;

    // Whether anything lies at the pending report's name (a link is not followed).
    bool hasPendingCrashReport() const;
    // The pending report, read only from a regular file of at most pendingReportByteLimit() bytes, opened without
    // following a link and without blocking; anything else is an error (the caller purges it).
    RDCrashResult<Bytes> loadPendingCrashReportData() const;
    bool purgePendingCrashReport(std::optional<RDCrashError>* error = nullptr);
    // The larger of the configured report cap and a floor, so every report this reporter writes can be read back.
    std::uint64_t pendingReportByteLimit() const;
    static constexpr std::uint64_t minimumPendingReportByteLimit = 4 * 1024 * 1024;

    // Once per process, whichever instance: a second call fails with code 3.
    bool enableCrashReporter(std::optional<RDCrashError>* error = nullptr);
    bool isEnabled() const { return m_enabled; }

    // Takes effect at once for the crash path, whichever reporter of the process was enabled; none clears it.
    // Libraries loaded since enabling join the crash path's image list here too (this system's loader has no
    // callbacks to keep it current).
    void setCustomData(std::optional<Bytes> data);
    const std::optional<Bytes>& customData() const { return m_customData; }

    // Raises RDCrashReporterException on an enabled reporter; a version other than 0 stops the process.
    void setCrashCallbacks(const RDCrashReporterCallbacks* callbacks);

    // A report of the calling thread, taken now, from a healthy process. Its fault address is the caller's code
    // address. Live reports are taken one at a time: a second thread asking meanwhile waits for the first.
    __attribute__((noinline)) RDCrashResult<Bytes> generateLiveReport();
    // The same, carrying an exception (its type and what(); a C++ exception keeps no call stack).
    __attribute__((noinline)) RDCrashResult<Bytes> generateLiveReportWithException(const std::exception_ptr& exception);
    // A report with the given thread as the crashed one, with the exception when given. Another thread leaves the
    // calling thread out of the report; the calling thread's own id makes it the crashed one, as it stands now.
    __attribute__((noinline)) RDCrashResult<Bytes> generateLiveReportWithThread(
        pid_t thread, const std::exception_ptr& exception = nullptr);

    // Gives the calling thread the reporter's alternate stack unless it has one of its own of at least 64 KiB; for
    // threads started after enabling other than through pthread_create. A thread that installed a smaller stack of
    // its own since has its crash reported without it: the handler goes on on the process's crash stack.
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
    RDCrashResult<Bytes> generateLiveReport(pid_t crashedThread, const rdcrash_async_thread_state* currentState,
                                            std::uint64_t callerAddress, const std::exception_ptr& exception);
    void adoptNames(std::string applicationIdentifier, std::string applicationVersion,
                    std::optional<std::string> applicationMarketingVersion);
    // The reporter's directory, made (queued_reports too) and checked, as a descriptor of its own that is never
    // closed; -1 with the error.
    int openCrashReportDirectory(std::optional<RDCrashError>* error) const;
    std::string basePath() const;
    // The reporter's directory as it is now, checked; nothing is made. None, with why, when it is refused.
    std::shared_ptr<const platformfiles::PrivateFolder> existingFolder(std::string* refusal) const;

    RDCrashReporterConfig m_config;
    bool m_enabled = false;
    std::string m_applicationIdentifier;
    std::string m_applicationVersion;
    std::optional<std::string> m_applicationMarketingVersion;
    std::string m_crashReportDirectory;
    std::optional<Bytes> m_customData;
};
