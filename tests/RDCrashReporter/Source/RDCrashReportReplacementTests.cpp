// The crash report replaces the earlier one only once it is whole: real children that enable the reporter and crash
// while another thread ends the process, under a file-size limit, on a full volume, and in a folder moved and
// swapped for a link after enabling. Whatever happens, the report's name holds the earlier report or a whole new one.
// Another process of the application enabling meanwhile leaves a live writer's temporary report alone, and a program
// that closes or replaces the descriptor the folder is held by never has the report written into another folder.
#include "RDCrashReporter/Source/Crash/RDCrashTemporaryReport.h"
#include "RDCrashReporter/Source/RDCrashReporter.h"
#include "RDCrashReporter/Source/Reader/RDCrashReport.h"
#include "Support/ChildProgram.h"
#include "Support/CrashTestSupport.h"
#include "Support/Sandbox.h"
#include "Support/SmallVolume.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* identifier = "replacement";
// The child's statuses when it did not get as far as its crash.
constexpr int enablingFailed = 3;
constexpr int notCrashed = 4;
// Long enough for a slow machine under the sanitizers; a child that hangs is killed and fails its case.
constexpr std::chrono::seconds childTimeLimit{20};
constexpr std::size_t customDataSize = 64 * 1024;

std::filesystem::path reportFolderIn(const std::filesystem::path& base) {
    return base / "org.vemblark.crashreporter" / identifier;
}

// A whole report of this process, written before any crash: the earlier report a crash may replace.
const Bytes& earlierReport() {
    static const Bytes bytes = [] {
        RDCrashReporter reporter("earlier", "1", std::nullopt, RDCrashReporterConfig());
        return reporter.generateLiveReport().value();
    }();
    return bytes;
}

void plantEarlierReport(const std::filesystem::path& base) {
    std::filesystem::create_directories(reportFolderIn(base));
    const Bytes& bytes = earlierReport();
    std::ofstream(reportFolderIn(base) / "live_report.rdcrash", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What stands at the report's name in `base`: "earlier" for the planted report, "crash" for a whole report of a
// SIGSEGV, otherwise what is wrong.
std::string reportAt(const std::filesystem::path& base) {
    const std::filesystem::path path = reportFolderIn(base) / "live_report.rdcrash";
    if (!std::filesystem::exists(std::filesystem::symlink_status(path))) {
        return "no report";
    }
    const Bytes bytes = readFileBytes(path);
    if (bytes == earlierReport()) {
        return "earlier";
    }
    const auto report = RDCrashReport::initWithData(bytes);
    if (!report.ok()) {
        return "a report of " + std::to_string(bytes.size()) + " bytes that cannot be read";
    }
    return report->signalInfo().name() == "SIGSEGV" ? "crash" : "a report of " + report->signalInfo().name();
}

// What the reporter's folder holds with a report and nothing half written.
const std::set<std::string> reportFolderEntries{"live_report.rdcrash", "queued_reports"};

std::set<std::string> entriesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::string describe(std::optional<int> status) {
    if (!status) {
        return "hung";
    }
    if (WIFSIGNALED(*status)) {
        return "signal " + std::to_string(WTERMSIG(*status));
    }
    return "exit " + std::to_string(WEXITSTATUS(*status));
}

bool endedBy(std::optional<int> status, int signal) {
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

// A forked child that enables a reporter over `base` and then runs `crash`.
pid_t startCrashingChild(const std::filesystem::path& base, const std::function<void()>& crash) {
    const pid_t child = fork();
    if (child == 0) {
        // The fault ends the child by its signal, whatever handler a sanitizer installed before.
        signal(SIGSEGV, SIG_DFL);
        RDCrashReporter reporter(identifier, "1", std::nullopt,
                                 RDCrashReporterConfig(RDCrashSignalHandlerType::BSD, 1, true, base.string()));
        // Larger than any size limit or room on a volume below leaves, so that no whole report fits there.
        reporter.setCustomData(Bytes(customDataSize, 'c'));
        if (!reporter.enableCrashReporter()) {
            _exit(enablingFailed);
        }
        crash();
        _exit(notCrashed);
    }
    return child;
}

// The same, waited for: how it ended (nothing when it hung and was killed).
std::optional<int> runCrashingChild(const std::filesystem::path& base, const std::function<void()>& crash) {
    return waitStatusWithin(startCrashingChild(base, crash), childTimeLimit);
}

int* volatile nowhere = nullptr;

__attribute__((noinline, no_sanitize("undefined"))) void writeThroughNull() {
    *nowhere = 1;
}

std::atomic<bool> s_fault{false};

void* faultWhenAsked(void*) {
    while (!s_fault.load()) {
    }
    writeThroughNull();
    return nullptr;
}

// Ends the process with status 0 a little after the fault, while the crash waits for this thread to stop.
void* exitAfterTheFault(void*) {
    while (!s_fault.load()) {
    }
    const timespec delay{0, 20L * 1000 * 1000};
    nanosleep(&delay, nullptr);
    _exit(0);
}

void startThread(void* (*body)(void*)) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, body, nullptr) != 0) {
        _exit(notCrashed);
    }
}

// A worker faults as the main thread returns from main: the process ends by the fault with its report whole, or, where
// the exit got there first, by the exit with the earlier report still in place; never with a broken report.
TEST(ReportReplacement, AFaultRacingTheProcesssExitLeavesTheEarlierReportOrAWholeNewOne) {
    constexpr int runs = 150;
    std::map<std::string, int> outcomes;
    std::string firstFault;
    for (int run = 0; run < runs; ++run) {
        TemporaryDirectory base;
        plantEarlierReport(base.path());
        const std::optional<int> status = runCrashingChild(base.path(), [] {
            startThread(faultWhenAsked);
            s_fault.store(true);
            std::exit(0);
        });
        const std::string report = reportAt(base.path());
        const std::string outcome = describe(status) + ", " + report;
        outcomes[outcome]++;
        const bool sound = (endedBy(status, SIGSEGV) && report == "crash") ||
                           (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && report == "earlier");
        if (!sound && firstFault.empty()) {
            firstFault = "run " + std::to_string(run) + ": " + outcome;
        }
    }
    EXPECT_TRUE(firstFault.empty()) << firstFault << "; outcomes " << ::testing::PrintToString(outcomes);
}

// A thread the crash cannot stop ends the process while the crash waits for it: the earlier report stays whole. What
// an earlier process that ended while writing an hour ago left is gone once the reporter is enabled.
TEST(ReportReplacement, AThreadThatBlocksEverySignalAndExitsDuringTheCrashLeavesTheEarlierReport) {
    TemporaryDirectory base;
    plantEarlierReport(base.path());
    const std::filesystem::path leftover = reportFolderIn(base.path()) / ".live_report.rdcrash.1234.tmp";
    std::ofstream(leftover) << "half a report";
    std::filesystem::last_write_time(leftover, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    const std::optional<int> status = runCrashingChild(base.path(), [] {
        // Started with every signal blocked, so the crash's stop never reaches it.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        startThread(exitAfterTheFault);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        s_fault.store(true);
        writeThroughNull();
    });
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(status);
    EXPECT_EQ(reportAt(base.path()), "earlier");
    EXPECT_EQ(entriesIn(reportFolderIn(base.path())), reportFolderEntries);
}

struct SizeLimitCase {
    const char* name;
    rlim_t limit;
    // What the report's name holds afterwards.
    const char* report;
};

void PrintTo(const SizeLimitCase& limitCase, std::ostream* stream) {
    *stream << limitCase.name;
}

class FileSizeLimit : public ::testing::TestWithParam<SizeLimitCase> {};

// Under a file-size limit the process still ends by the crash's signal, never by SIGXFSZ, with a report cut to fit
// the limit, or, when not even the report's signal fits, with the earlier report.
TEST_P(FileSizeLimit, TheProcessEndsByTheCrashsSignalWithAReportWithinTheLimitOrTheEarlierOne) {
    TemporaryDirectory base;
    plantEarlierReport(base.path());
    const rlim_t limit = GetParam().limit;
    const std::optional<int> status = runCrashingChild(base.path(), [limit] {
        const rlimit fileSize{limit, limit};
        setrlimit(RLIMIT_FSIZE, &fileSize);
        writeThroughNull();
    });
    EXPECT_TRUE(endedBy(status, SIGSEGV)) << describe(status);
    const std::string report = reportAt(base.path());
    EXPECT_EQ(report, GetParam().report);
    if (report == "crash") {
        EXPECT_LE(std::filesystem::file_size(reportFolderIn(base.path()) / "live_report.rdcrash"), limit);
    }
    EXPECT_EQ(entriesIn(reportFolderIn(base.path())), reportFolderEntries)
        << "no file left half written";
}

INSTANTIATE_TEST_SUITE_P(Limits, FileSizeLimit,
                         ::testing::Values(SizeLimitCase{"RoomForPartOfTheReport", 4096, "crash"},
                                           SizeLimitCase{"NoRoomForTheSignal", 64, "earlier"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FullVolumeCase {
    const char* name;
    // Bytes left free on the volume once the earlier report and the reporter's folders are in place.
    std::uintmax_t free;
};

void PrintTo(const FullVolumeCase& volumeCase, std::ostream* stream) {
    *stream << volumeCase.name;
}

class FullVolume : public ::testing::TestWithParam<FullVolumeCase> {};

// Fills the volume at `mountPoint` until `free` bytes are left, or fewer.
void fillVolume(const std::filesystem::path& mountPoint, std::uintmax_t free) {
    std::ofstream filler(mountPoint / "filler", std::ios::binary);
    const std::vector<char> block(4096, 'f');
    while (std::filesystem::space(mountPoint).available > free && filler.write(block.data(), block.size())) {
        filler.flush();
    }
}

// On a volume too full for the report the process still ends by the crash's signal, and the earlier report stays,
// with no file half written beside it.
TEST_P(FullVolume, TheEarlierReportStaysAndNoHalfWrittenFileIsLeft) {
    TemporaryDirectory mountPoint;
    const std::uintmax_t free = GetParam().free;
    // Made here: the volume's child compares the report with it.
    earlierReport();
    const std::optional<std::string> outcome = runWithSmallVolume(
        mountPoint.path(), 512, false, [] {},
        [&]() -> std::string {
            const std::filesystem::path base = mountPoint.path() / "base";
            plantEarlierReport(base);
            std::filesystem::create_directory(reportFolderIn(base) / "queued_reports");
            fillVolume(mountPoint.path(), free);
            const std::optional<int> status = runCrashingChild(base, writeThroughNull);
            const bool onlyTheReport = entriesIn(reportFolderIn(base)) == reportFolderEntries;
            return describe(status) + ", " + reportAt(base) + (onlyTheReport ? "" : ", more files left");
        });
    if (!outcome) {
        GTEST_SKIP() << "a private mount namespace with a tmpfs is not allowed here (it needs the superuser)";
    }
    EXPECT_EQ(*outcome, "signal " + std::to_string(SIGSEGV) + ", earlier");
}

INSTANTIATE_TEST_SUITE_P(Volumes, FullVolume,
                         ::testing::Values(FullVolumeCase{"Full", 0}, FullVolumeCase{"RoomForAPage", 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whoever controls the base folder moves the reporter's folder away after enabling and puts a link to a folder of
// their choosing in its place: the report still lands in the reporter's own folder, wherever it now is.
TEST(ReportFolder, MovedAndSwappedForALinkAfterEnablingStillReceivesTheReport) {
    TemporaryDirectory base;
    const std::filesystem::path elsewhere = base.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere / identifier);
    const std::optional<int> status = runCrashingChild(base.path(), [&] {
        const std::filesystem::path reporterFolder = base.path() / "org.vemblark.crashreporter";
        std::filesystem::rename(reporterFolder, base.path() / "moved");
        std::filesystem::create_directory_symlink(elsewhere, reporterFolder);
        writeThroughNull();
    });
    ASSERT_TRUE(endedBy(status, SIGSEGV)) << describe(status);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere / identifier));
    const auto report =
        RDCrashReport::initWithData(readFileBytes(base.path() / "moved" / identifier / "live_report.rdcrash"));
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->signalInfo().name(), "SIGSEGV");
}

// The temporary reports in the reporter's folder under `base` whose names carry the process id `writer`.
std::vector<std::filesystem::path> temporaryReportsIn(const std::filesystem::path& base, pid_t writer) {
    const std::string prefix = ".live_report.rdcrash." + std::to_string(writer) + ".";
    std::vector<std::filesystem::path> found;
    for (const std::string& name : entriesIn(reportFolderIn(base))) {
        if (name.starts_with(prefix) && name.ends_with(".tmp")) {
            found.push_back(reportFolderIn(base) / name);
        }
    }
    return found;
}

// Another process of the application: it enables its reporter over `base` and ends without a crash.
void enableElsewhere(const std::filesystem::path& base) {
    const std::optional<int> status = runCrashingChild(base, [] { _exit(0); });
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(status);
}

// The child's status when its renames could not be held.
constexpr int holdUnavailable = 5;

struct TemporaryReportCase {
    const char* name;
    // The writer is killed while renaming, leaving its temporary report behind.
    bool writerEnds;
    // The temporary report's last change is put an hour back.
    bool changedAnHourAgo;
    // After the other process enabled.
    bool temporaryReportStays;
    // Once the writer ended.
    const char* report;
};

void PrintTo(const TemporaryReportCase& reportCase, std::ostream* stream) {
    *stream << reportCase.name;
}

class TemporaryReport : public ::testing::TestWithParam<TemporaryReportCase> {};

// A crash is stopped inside the rename of its whole temporary report while another process of the application
// enables its reporter on the same folder: a live writer's file stays, however old it looks, and becomes the report;
// a killed writer's file goes once it is a while old (younger, it may be one whose writer has not marked it yet).
TEST_P(TemporaryReport, EnablingElsewhereRemovesItOnlyWhenItsWriterEndedAWhileAgo) {
    TemporaryDirectory base;
    int channel[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    const pid_t writer = startCrashingChild(base.path(), [&] {
        std::string reason;
        const int listener = holdRenames(&reason);
        if (listener < 0 || !sendDescriptor(channel[1], listener)) {
            _exit(holdUnavailable);
        }
        close(listener);
        writeThroughNull();
    });
    close(channel[1]);
    const int listener = receiveDescriptor(channel[0]);
    close(channel[0]);
    if (listener < 0) {
        const std::optional<int> status = waitStatusWithin(writer, childTimeLimit);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == holdUnavailable) << describe(status);
        GTEST_SKIP() << "this kernel or its sandbox does not let a process's system calls wait for another";
    }
    const std::optional<std::uint64_t> rename = waitForHeldRename(listener, childTimeLimit);
    ASSERT_TRUE(rename) << "the crash never renamed its report";
    const std::vector<std::filesystem::path> temporaries = temporaryReportsIn(base.path(), writer);
    ASSERT_EQ(temporaries.size(), 1U) << "the writer's temporary report";
    const std::filesystem::path& temporary = temporaries.front();
    ASSERT_TRUE(std::filesystem::is_regular_file(temporary));
    if (GetParam().changedAnHourAgo) {
        std::filesystem::last_write_time(temporary,
                                         std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
    std::optional<int> status;
    if (GetParam().writerEnds) {
        kill(writer, SIGKILL);
        status = waitStatusWithin(writer, childTimeLimit);
    }

    enableElsewhere(base.path());
    EXPECT_EQ(std::filesystem::exists(temporary), GetParam().temporaryReportStays);

    if (!GetParam().writerEnds) {
        releaseHeldRename(listener, *rename);
        status = waitStatusWithin(writer, childTimeLimit);
    }
    close(listener);
    EXPECT_TRUE(endedBy(status, GetParam().writerEnds ? SIGKILL : SIGSEGV)) << describe(status);
    EXPECT_EQ(reportAt(base.path()), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, TemporaryReport,
    ::testing::Values(TemporaryReportCase{"OfALiveWriter", false, false, true, "crash"},
                      TemporaryReportCase{"OfALiveWriterChangedAnHourAgo", false, true, true, "crash"},
                      TemporaryReportCase{"OfAWriterKilledAnHourAgo", true, true, false, "no report"},
                      TemporaryReportCase{"OfAWriterKilledJustNow", true, false, true, "no report"}),
    [](const auto& info) { return std::string(info.param.name); });

// A process of the same id in another pid namespace is writing its report into the same folder, under the name
// its id gives (".live_report.rdcrash.<id>.tmp"), and holds it as a live writer does: the crash leaves that file
// alone and writes its own whole report.
TEST(ReportReplacement, ACrashLeavesALiveWritersTemporaryReportOfTheSameProcessIdAlone) {
    TemporaryDirectory base;
    int channel[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    // Enabled, it says so, and faults once the neighbour's file is in place.
    const pid_t crashing = startCrashingChild(base.path(), [&] {
        char byte = 'e';
        if (write(channel[1], &byte, 1) != 1 || read(channel[1], &byte, 1) != 1) {
            _exit(notCrashed);
        }
        writeThroughNull();
    });
    close(channel[1]);
    char enabled = 0;
    ASSERT_EQ(read(channel[0], &enabled, 1), 1) << describe(waitStatusWithin(crashing, childTimeLimit));
    const std::string neighbourName = ".live_report.rdcrash." + std::to_string(crashing) + ".tmp";
    const std::filesystem::path neighbours = reportFolderIn(base.path()) / neighbourName;
    const std::string neighboursBytes = "the neighbour's report, half written";
    std::ofstream(neighbours) << neighboursBytes;
    const int neighbour = open(neighbours.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(neighbour, 0);
    const int hold = rdcrash_temporary_report_hold(neighbour);
    ASSERT_GE(hold, 0) << "this file system holds no open file description lock";
    ASSERT_EQ(write(channel[0], "g", 1), 1);
    close(channel[0]);

    const std::optional<int> status = waitStatusWithin(crashing, childTimeLimit);
    EXPECT_TRUE(endedBy(status, SIGSEGV)) << describe(status);
    EXPECT_EQ(reportAt(base.path()), "crash");
    ASSERT_TRUE(std::filesystem::exists(neighbours)) << "the live writer's temporary report was removed";
    EXPECT_EQ(readTextFile(neighbours), neighboursBytes);
    std::set<std::string> expected = reportFolderEntries;
    expected.insert(neighbourName);
    EXPECT_EQ(entriesIn(reportFolderIn(base.path())), expected) << "nothing of the crash's own left behind";
    close(hold);
    close(neighbour);
}

// What a program does to the number of the descriptor the reporter holds its folder open by, after enabling.
enum class FolderNumber { ClosedThenTakenByAnotherFolder, AnotherFolderPutOverIt, ClosedAndLeftClosed,
                          ClosedAndTheFolderReplacedAtItsPath };

struct FolderNumberCase {
    const char* name;
    FolderNumber change;
    // What stands at the report's name in the folder at the reporter's path afterwards.
    const char* report;
};

void PrintTo(const FolderNumberCase& numberCase, std::ostream* stream) {
    *stream << numberCase.name;
}

class HeldFolderNumber : public ::testing::TestWithParam<FolderNumberCase> {};

// A daemon closes every descriptor after enabling (or puts another over the reporter's), and the number comes to
// stand for its own data folder: the crash never writes there. The report reaches the reporter's folder, opened
// again by its path, as long as the folder there is the very one enabling opened; otherwise nothing is written.
TEST_P(HeldFolderNumber, AnotherFolderAtTheNumberNeverReceivesTheReport) {
    TemporaryDirectory base;
    const std::filesystem::path dataFolder = base.path() / "data";
    std::filesystem::create_directory(dataFolder);
    const std::filesystem::path moved = base.path() / "moved";
    const FolderNumber change = GetParam().change;
    const std::optional<int> status = runCrashingChild(base.path(), [&] {
        const std::vector<int> held = descriptorsOpenOn(std::filesystem::canonical(reportFolderIn(base.path())));
        if (held.empty()) {
            _exit(notCrashed);
        }
        if (change != FolderNumber::AnotherFolderPutOverIt) {
            close_range(3, ~0U, 0);
        }
        if (change == FolderNumber::ClosedAndTheFolderReplacedAtItsPath) {
            std::filesystem::rename(reportFolderIn(base.path()), moved);
            std::filesystem::create_directory(reportFolderIn(base.path()));
        }
        if (change == FolderNumber::ClosedThenTakenByAnotherFolder || change == FolderNumber::AnotherFolderPutOverIt) {
            const int data = open(dataFolder.c_str(), O_RDONLY | O_DIRECTORY);
            for (const int number : held) {
                if (number != data) {
                    dup2(data, number);
                }
            }
        }
        writeThroughNull();
    });
    EXPECT_TRUE(endedBy(status, SIGSEGV)) << describe(status);
    EXPECT_TRUE(std::filesystem::is_empty(dataFolder));
    EXPECT_EQ(reportAt(base.path()), GetParam().report);
    EXPECT_FALSE(std::filesystem::exists(moved / "live_report.rdcrash"));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, HeldFolderNumber,
    ::testing::Values(
        FolderNumberCase{"ClosedThenTakenByAnotherFolder", FolderNumber::ClosedThenTakenByAnotherFolder, "crash"},
        FolderNumberCase{"AnotherFolderPutOverIt", FolderNumber::AnotherFolderPutOverIt, "crash"},
        FolderNumberCase{"ClosedAndLeftClosed", FolderNumber::ClosedAndLeftClosed, "crash"},
        FolderNumberCase{"ClosedAndTheFolderReplacedAtItsPath", FolderNumber::ClosedAndTheFolderReplacedAtItsPath,
                         "no report"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
