// Set-up of a client with error auto-capture while something hostile lies at the previous run's crash report.
// Each set-up runs in a forked child with a watchdog, so that one that blocks, never ends or crashes fails its own
// case; the child tells what set-up made of the report and how much memory it took.
#include "HostileCrashReports.h"

#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Support/FacadeEnvironment.h"
#include "RoreDed/Support/LogCapture.h"
#include "Support/ForkedChild.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Far beyond any set-up that returns; it only ends one that does not.
constexpr unsigned watchdogSeconds = 20;

class PendingCrashReportAtLaunch : public FacadeEnvironment {};

long maximumResidentKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(PendingCrashReportAtLaunch, SetUpReturnsWhateverLiesAtTheReportsNameAndTakesItAway)
{
    const std::filesystem::path report = pendingCrashReportPath("org.example.app");
    for (const HostileCrashReport& each : hostileCrashReports()) {
        SCOPED_TRACE(each.name);
        each.plant(report);
        const ForkedChildResult result = runInForkedChild([&](int pipe) {
            alarm(watchdogSeconds);
            const long residentBefore = maximumResidentKilobytes();
            LogCapture log;
            auto config = quietConfig();
            config->errorTrackingConfig().autoCapture = true;
            config->debug = true;
            std::string outcome;
            config->setBeforeSend([&](std::shared_ptr<RoreDedEvent> event) {
                if (event->event == "$exception")
                    outcome = crashEventSummary(*event);
                return event;
            });
            auto client = RoreDedSDK::with(config);
            constexpr std::string_view logPrefix = "[RoreDed] ";
            for (const std::string& line : log.lines())
                if (outcome.empty() && line.substr(logPrefix.size()).starts_with(unreadCrashReportDiagnostic))
                    outcome = line.substr(logPrefix.size());
            const long grownMegabytes = (maximumResidentKilobytes() - residentBefore) / 1024;
            const std::string text = outcome + "\n" + std::to_string(grownMegabytes);
            if (write(pipe, text.data(), text.size()) < 0)
                _exit(2);
        });
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(report)));
        if (!WIFEXITED(result.status)) {
            ADD_FAILURE() << "set-up ended by signal " << WTERMSIG(result.status)
                          << (WTERMSIG(result.status) == SIGALRM ? " (the watchdog: it did not return)" : "");
            std::filesystem::remove(report);
            continue;
        }
        const size_t lineEnd = result.report.find('\n');
        ASSERT_NE(lineEnd, std::string::npos) << result.report;
        EXPECT_EQ(result.report.substr(0, std::min(lineEnd, each.outcome.size())), each.outcome);
        EXPECT_LT(std::stol(result.report.substr(lineEnd + 1)), 512) << "megabytes grown during set-up";
    }
}

} // namespace
