// A host that links the crash reporter's library and the client's, enables the reporter itself and sets the client
// up with crash capture holds one reporter: whichever enables second is refused, and a crash leaves one report,
// promptly, in both crash modes and both orders.
#include "Support/ChildProgram.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <csignal>
#include <sys/wait.h>

namespace {

// One run of the host program: mode and order are passed to it unchanged as arguments.
struct ReporterOrder {
    const char* mode;
    const char* order;
    // The reporter whose enabling comes first, and so the folder the one report lands in.
    const char* reportFolder;
};

// The reason given in both orders; only the text before it tells which side was refused.
constexpr const char* alreadyEnabled = "A RDCrashReporter instance has already been enabled";

// A file that cannot be opened reads as empty text, so the checks on the output then fail instead
// of this function.
std::string fileText(const std::filesystem::path& path)
{
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Gathers every match at any depth instead of stopping at the first, so that a second report shows
// up in the count.
std::vector<std::filesystem::path> reportsUnder(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> reports;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.path().filename() == "live_report.rdcrash")
            reports.push_back(entry.path());
    return reports;
}

} // namespace

// Each case runs the host in a child process, since it has to die of a real crash, then judges it
// by its wait status, its output, the reports on disk and the time from crash to end.
TEST(OneReporterPerProcess, AHostsReporterAndTheClientsCaptureShareOneReporter)
{
    const std::vector<ReporterOrder> cases = {
        {"signal", "host-first", "org.example.reporterhost"},
        {"signal", "client-first", "org.example.reporterhost.client"},
        {"mach", "host-first", "org.example.reporterhost"},
        {"mach", "client-first", "org.example.reporterhost.client"},
    };
    for (const ReporterOrder& one : cases) {
        SCOPED_TRACE(std::string(one.mode) + ", " + one.order);
        // A new home for each case keeps the reports of earlier cases out of the count.
        TemporaryDirectory home;
        const std::filesystem::path output = home / "output.txt";
        // Every data, cache and configuration folder lies under the home, so the search below
        // covers them all.
        const pid_t child = startProgram({REPORTER_HOST_PROGRAM, one.mode, one.order},
                                         {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                          "XDG_CACHE_HOME=" + (home / "cache").string(),
                                          "XDG_CONFIG_HOME=" + (home / "config").string(),
                                          // Under the sanitizers the crash is the reporter's to take.
                                          "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_abort=0:"
                                          "use_sigaltstack=0:verify_asan_link_order=0"},
                                         {output, {}});
        ASSERT_GT(child, 0);
        const std::optional<int> status = waitStatusWithin(child, std::chrono::seconds(60));
        // Taken straight after the wait, so that reading the output and searching for reports do
        // not add to the measured time.
        const auto ended = std::chrono::steady_clock::now();
        const std::string said = fileText(output);
        ASSERT_TRUE(status) << "the host did not end within a minute:\n" << said;
        // The process must die of the SIGSEGV itself: a handler that ended it with an ordinary
        // exit would fail here, even with a report written.
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV) << "wait status " << *status << ":\n"
                                                                          << said;

        const bool hostFirst = std::string(one.order) == "host-first";
        if (hostFirst) {
            EXPECT_NE(said.find("host's reporter enabled\n"), std::string::npos) << said;
            EXPECT_NE(said.find(std::string("[RoreDed] Failed to enable RDCrashReporter: ") + alreadyEnabled),
                      std::string::npos)
                << said;
        } else {
            EXPECT_NE(said.find("[RoreDed] RDCrashReporter enabled successfully"), std::string::npos) << said;
            EXPECT_NE(said.find(std::string("host's reporter not enabled: ") + alreadyEnabled), std::string::npos)
                << said;
        }

        const std::vector<std::filesystem::path> reports = reportsUnder(home.path());
        // Not fatal, so the timing is still checked. With no report the loop below checks nothing,
        // and this count alone fails.
        EXPECT_EQ(reports.size(), 1u) << said;
        for (const std::filesystem::path& report : reports)
            EXPECT_EQ(report.parent_path().filename().string(), one.reportFolder);

        // The matches point into the output text, which therefore has to outlive them.
        std::smatch crashed;
        if (!std::regex_search(said, crashed, std::regex("crashing at (\\d+)"))) {
            ADD_FAILURE() << "the host did not get to its crash:\n" << said;
            // Without the crash time there is nothing to measure; the remaining cases still run.
            continue;
        }
        // The host's number is read as nanoseconds since the steady clock's epoch, which processes
        // on one Linux machine share. A printed 5000000000 and an end at 5.4 seconds give 400 ms.
        const auto crashTook = ended.time_since_epoch() - std::chrono::nanoseconds(std::stoll(crashed[1].str()));
        // Much tighter than the minute allowed for the whole run, so a crash that stalls and then
        // ends still fails.
        EXPECT_LT(crashTook, std::chrono::seconds(8))
            << "the crash took " << std::chrono::duration_cast<std::chrono::milliseconds>(crashTook).count() << " ms";
    }
}
