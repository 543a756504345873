/*
 * Runs the reporter end to end: enabling it, crashing, taking live reports, and finding, loading
 * and purging the pending report. A process can enable one reporter at most, and a crash ends it,
 * so such tests mostly work in a death-test child that is the test program started afresh and runs
 * the same test body again; parent and child then meet in a folder both can name. Live reports are
 * taken in the test process itself, next to spinning or blocked threads whose ids and counters
 * show how they were stopped and let go. Reports are read back through the decoder, and their
 * fields are compared.
 */
#include "RDCrashReporter/Source/RDCrashReporter.h"
#include "RDCrashReporter/Source/RDCrashReporterErrors.h"
#include "RDCrashReporter/Source/Crash/RDCrashReportCapture.h"
#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"
#include "RDCrashReporter/Source/Foundation/RDCrashProcessInfo.h"
#include "RDCrashReporter/Source/Reader/RDCrashReport.h"
#include "Platform/Mach/Mach.h"
#include "Support/CrashTestSupport.h"
#include "Support/ForkedChild.h"
#include "Support/OtherUser.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <functional>
#include <map>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <csignal>
#include <unistd.h>

namespace {

// Keeps a test's reporter inside its temporary directory. The cap of 1048576 bytes, one mebibyte,
// is far above what these tests write, so a test that wants a cut report passes its own.
RDCrashReporterConfig configIn(const TemporaryDirectory& directory, std::uint64_t maxReportBytes = 1048576,
                               RDCrashSignalHandlerType type = RDCrashSignalHandlerType::BSD) {
    return RDCrashReporterConfig(type, 1, true, directory.path().string(), maxReportBytes);
}

// Turns a missing or undecodable report into an exception, which GoogleTest records as a failure
// of the test. ASSERT macros cannot be used here, since they return from the function without a
// value.
RDCrashReport decoded(const RDCrashResult<RDCrashReporter::Bytes>& bytes) {
    if (!bytes.ok()) {
        throw std::runtime_error("no report");
    }
    auto report = RDCrashReport::initWithData(bytes.value());
    if (!report.ok()) {
        throw std::runtime_error(report.error().localizedDescription().value_or("undecodable"));
    }
    return std::move(report).value();
}

// One report written as the crash path writes it, with the calling thread as the crashed one.
std::vector<std::uint8_t> writeCrashTimeReport(rdcrash_log_writer_t* writer, rdcrash_async_image_list* images) {
    // mkstemp writes the name it chose back into this array, so the array must be writable; the
    // same name is then used for reading the file and for removing it.
    char path[] = "/tmp/custom-swap-XXXXXX";
    const int descriptor = mkstemp(path);
    rdcrash_async_file file;
    rdcrash_async_file_init(&file, descriptor, 0);
    // No real signal is delivered: the record names SIGTRAP, and the same description goes to the
    // stopping and to the writing of the threads.
    const rdcrash_log_signal_info bsd{SIGTRAP, 0, 0};
    const rdcrash_log_signal_description signal{&bsd, nullptr, nullptr};
    ucontext_t context;
    // Takes the registers of this very function, which stand in for the state a signal handler
    // would be given.
    getcontext(&context);
    rdcrash_async_thread_state state;
    rdcrash_async_thread_state_mcontext_init(&state, &context);
    // The order matters: the other threads are stopped first, the report is written while they
    // stand still, and only then are they released. The calling thread passes its own id both
    // times, so it is treated as the crashed one and goes on running.
    const rdcrash_thread_suspension* threads = rdcrash_log_writer_stop_threads(writer, gettid(), &signal);
    rdcrash_log_writer_write(writer, threads, gettid(), images, &file, &signal, &state);
    rdcrash_log_writer_release_threads(writer);
    // The process goes on: the threads the crash-time write keeps stopped are let go.
    rdcrash_thread_suspension_end_crash_stop();
    // Closed before the stream below opens the same path, so that the bytes read back are the
    // finished report.
    rdcrash_async_file_close(&file);
    std::ifstream stream(path, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(stream), {}};
    unlink(path);
    return bytes;
}

// A folder that a death test's child, which runs the test again in a fresh process, finds too: the parent's,
// handed down through the environment. The parent's own folder is removed when the test ends.
class FolderSharedWithDeathTests {
public:
    // In the parent the variable is unset, so a directory is made and its path exported; the child
    // inherits the environment, takes the branch above and uses the same path. In the child m_own
    // stays empty, so its end does not remove the parent's folder.
    FolderSharedWithDeathTests() {
        if (const char* given = std::getenv(variable)) {
            m_path = given;
            return;
        }
        m_own.emplace();
        m_path = m_own->path();
        setenv(variable, m_path.c_str(), 1);
    }
    // Only the process that made the folder clears the variable. Left set, it would send the next
    // test of the same process to a folder already removed.
    ~FolderSharedWithDeathTests() {
        if (m_own) {
            unsetenv(variable);
        }
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    static constexpr const char* variable = "RDCRASH_TEST_SHARED_FOLDER";
    // Holds a value in the parent only, and by that decides who removes the folder.
    std::optional<TemporaryDirectory> m_own;
    std::filesystem::path m_path;
};

// Uses lstat, so a link is seen as a link and not as the file behind it. When the path does not
// exist the result stays 0, which is no file type and no permission.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    lstat(path.c_str(), &status);
    return status.st_mode;
}

TEST(CrashReporter, TheCrashReportAndItsFoldersAreTheOwnersAloneAndALinkPlantedAtTheReportIsNeverFollowed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FolderSharedWithDeathTests base;
    const std::filesystem::path reporterFolder = base.path() / "org.vemblark.crashreporter";
    const std::filesystem::path victim = base.path() / "victim.txt";
    const RDCrashReporterConfig config(RDCrashSignalHandlerType::BSD, 1, true, base.path().string(), 1048576);
    RDCrashReporter reporter("private", "1", std::nullopt, config);
    // The victim file marks that the folder is prepared. The child runs this body again and must
    // skip the block: creating the link a second time would throw, and the wide permissions are to
    // be set once, by the parent.
    if (!std::filesystem::exists(victim)) {
        std::filesystem::permissions(base.path(), std::filesystem::perms(0755));
        // Left open by an older version, with the pending report's name taken by a link to another file.
        std::filesystem::create_directories(reporter.crashReportDirectory());
        std::filesystem::permissions(reporterFolder, std::filesystem::perms(0755));
        std::filesystem::permissions(reporter.crashReportDirectory(), std::filesystem::perms(0755));
        std::ofstream(victim) << "victim";
        std::filesystem::create_symlink(victim, reporter.crashReportPath());
    }
    // With a umask of 0 nothing is taken off the modes the reporter asks for, so the modes checked
    // below are its own doing. Failing to enable exits with 1, which is not the death by SIGABRT
    // expected here.
    EXPECT_EXIT(
        {
            umask(0);
            if (!reporter.enableCrashReporter()) {
                std::exit(1);
            }
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");

    // Had the report been written through the planted link, this text would be gone.
    EXPECT_EQ(readTextFile(victim), "victim");
    // The link itself has been replaced by a regular file, which lstat can tell from a link to
    // one.
    ASSERT_TRUE(S_ISREG(modeOf(reporter.crashReportPath())));
    // The mask 07777 keeps the permission bits together with setuid, setgid and sticky, so none of
    // those may be set either.
    EXPECT_EQ(modeOf(reporter.crashReportPath()) & 07777, 0600U);
    for (const std::filesystem::path& folder :
         {reporterFolder, std::filesystem::path(reporter.crashReportDirectory()),
          std::filesystem::path(reporter.queuedCrashReportDirectory())}) {
        EXPECT_EQ(modeOf(folder) & 07777, 0700U) << folder;
    }
    EXPECT_EQ(decoded(reporter.loadPendingCrashReportData()).signalInfo().name(), "SIGABRT");
    // Opens the file itself to everyone first: what still keeps the other user out is then the
    // mode of the folders alone. Without a second user to try it with, the step is left out.
    if (std::optional<uid_t> other = otherUser()) {
        std::filesystem::permissions(reporter.crashReportPath(), std::filesystem::perms(0644));
        EXPECT_FALSE(userCanRead(*other, reporter.crashReportPath())) << "the folders keep other users out too";
    }
}

// Whoever else controls the base path (its owner, or anyone who may write to it without the sticky bit) could swap
// the folders below it for links, so such a base is refused too.
TEST(CrashReporter, AFolderThatIsALinkOrAnotherUsersOrABaseOthersControlIsRefusedWhenEnabling) {
    // The child repeats the whole loop up to its own case, so the preparation of each case has to
    // bear being done twice.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::optional<uid_t> other = otherUser();
    constexpr const char* reporterFolder = "org.vemblark.crashreporter";
    struct Case {
        const char* name;
        // Prepares the base for one case. It runs after the reporter is constructed and before it
        // is enabled, in the parent and again in the child.
        std::function<void(const std::filesystem::path& base, const std::filesystem::path& elsewhere)> plant;
        // The folder refused, below the base ("" for the base itself), and why.
        const char* refused;
        const char* reason;
        // These cases read the second user's id from the optional, so they must be skipped when it
        // is empty.
        bool needsOtherUser;
    };
    const Case cases[] = {
        {"link", [&](const auto& base, const auto& elsewhere) {
             // In the child the link is already there. The overload with an error code lets that
             // pass, where the other one would throw.
             std::error_code ignored;
             std::filesystem::create_directory_symlink(elsewhere, base / reporterFolder, ignored);
         }, reporterFolder, "it is a symbolic link", false},
        {"another user's", [&](const auto& base, const auto&) {
             std::filesystem::create_directories(base / reporterFolder);
             chown((base / reporterFolder).c_str(), *other, static_cast<gid_t>(-1));
         }, reporterFolder, "it belongs to another user", true},
        {"a base of another user's", [&](const auto& base, const auto&) {
             chown(base.c_str(), *other, static_cast<gid_t>(-1));
         }, "", "it belongs to another user", true},
        {"a base others may write to", [](const auto& base, const auto&) {
             // Mode 0777 without the sticky bit: anyone could rename or replace what lies inside.
             std::filesystem::permissions(base, std::filesystem::perms::all);
         }, "", "others may write to it", false},
    };
    FolderSharedWithDeathTests shared;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        if (each.needsOtherUser && !other) {
            std::printf("skipped \"%s\": no second user without the superuser\n", each.name);
            continue;
        }
        const std::filesystem::path base = shared.path() / each.name;
        // The target a link could lead to. It lies beside the base, not in it, so that anything
        // created there must have come through the link.
        const std::filesystem::path elsewhere = shared.path() / (std::string(each.name) + " elsewhere");
        std::filesystem::create_directories(elsewhere);
        std::filesystem::create_directories(base);
        const RDCrashReporterConfig config(RDCrashSignalHandlerType::BSD, 1, true, base.string(), 1048576);
        RDCrashReporter reporter("refused", "1", std::nullopt, config);
        each.plant(base, elsewhere);
        // The child exits with 0 only when enabling was refused, and prints the error's
        // description for the parent to match. For an empty "refused" the base is used as it
        // stands, because appending an empty name to a path would add a slash that the message
        // does not have.
        EXPECT_EXIT(
            {
                std::optional<RDCrashError> error;
                const bool enabled = reporter.enableCrashReporter(&error);
                std::fprintf(stderr, "%s\n", error ? error->localizedDescription().value_or("").c_str() : "");
                std::exit(enabled ? 1 : 0);
            },
            ::testing::ExitedWithCode(0),
            "Refusing the folder " + (each.refused[0] != '\0' ? base / each.refused : base).string() + ": " +
                each.reason);
        // A refusal after the fact is not enough: no folder may have been made through the link
        // before the check.
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    }
}

// Under a umask of 002 folders come out open to the user's group, or were left open to everyone by other programs:
// they are the user's own, so they are closed to others and the reporter works in them.
TEST(CrashReporter, FoldersOfTheUsersOwnLeftOpenToOthersAreClosedAndTheReporterEnabled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FolderSharedWithDeathTests base;
    const std::filesystem::path reporterFolder = base.path() / "org.vemblark.crashreporter";
    const RDCrashReporterConfig config(RDCrashSignalHandlerType::BSD, 1, true, base.path().string(), 1048576);
    RDCrashReporter reporter("grouped", "1", std::nullopt, config);
    const std::filesystem::path folders[] = {reporterFolder, reporter.crashReportDirectory(),
                                             reporter.queuedCrashReportDirectory()};
    // True in the parent only. By the time the child runs this body the folders exist, and their
    // open modes must reach enabling as the parent set them.
    if (!std::filesystem::exists(reporterFolder)) {
        std::filesystem::create_directories(reporter.queuedCrashReportDirectory());
        for (const std::filesystem::path& folder : folders) {
            // Set explicitly after creation, since the modes that creation gives depend on the
            // umask of whoever runs the tests.
            std::filesystem::permissions(folder, std::filesystem::perms(0775));
        }
        std::filesystem::permissions(reporter.crashReportDirectory(), std::filesystem::perms(0777));
    }
    // Under this umask a folder created with 0777 would come out as 0775, so the modes found
    // afterwards cannot be the umask's work. The abort then shows that the reporter really writes
    // a report in the folders it closed.
    EXPECT_EXIT(
        {
            umask(002);
            if (!reporter.enableCrashReporter()) {
                std::exit(1);
            }
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");

    for (const std::filesystem::path& folder : folders) {
        // Checked on the reporter's folder and on both folders below it; the one left at 0777 has
        // to end at 0700 like the two at 0775.
        EXPECT_EQ(modeOf(folder) & 07777, 0700U) << folder;
    }
    ASSERT_TRUE(reporter.hasPendingCrashReport());
    EXPECT_EQ(decoded(reporter.loadPendingCrashReportData()).signalInfo().name(), "SIGABRT");
}

TEST(CrashReporter, APendingReportIsReadOnlyFromABoundedRegularFileWithoutBlockingAndItsPurgeNeverReachesALinksTarget) {
    TemporaryDirectory directory;
    const std::filesystem::path outside = directory / "outside.txt";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& report)> plant;
        // Whether loading must succeed. The report counts as pending and can be purged in either
        // case.
        bool loads;
    };
    // Each refused case would harm a careless read in its own way: opening a pipe without a writer
    // blocks, /dev/zero has no end, a link leads to a file that is no report, and 64 MiB is far
    // over the cap of 1 MiB. Growing the file by resizing it takes next to no disk space.
    const Case cases[] = {
        {"a report", [](const auto& report) { std::ofstream(report) << "report"; }, true},
        {"a pipe", [](const auto& report) { mkfifo(report.c_str(), 0600); }, false},
        {"a link to an endless device", [](const auto& report) { std::filesystem::create_symlink("/dev/zero", report); },
         false},
        {"a link to another file", [&](const auto& report) { std::filesystem::create_symlink(outside, report); },
         false},
        {"a file far larger than any report", [](const auto& report) {
             std::ofstream(report) << "x";
             std::filesystem::resize_file(report, 64 * 1024 * 1024);
         }, false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // Written anew for each case, so the link has a target to lead to and the check at the end
        // starts from known text.
        std::ofstream(outside) << "outside";
        RDCrashReporter reporter("pending", "1", std::nullopt, configIn(directory));
        std::filesystem::create_directories(reporter.crashReportDirectory());
        each.plant(reporter.crashReportPath());
        // In a child with an alarm: a read that blocks or never ends fails the case instead of the whole run.
        const ForkedChildResult result = runInForkedChild([&](int report) {
            alarm(5);
            const bool pending = reporter.hasPendingCrashReport();
            const bool loaded = reporter.loadPendingCrashReportData().ok();
            const bool purged = reporter.purgePendingCrashReport();
            const std::string outcome = std::to_string(pending) + std::to_string(loaded) + std::to_string(purged);
            if (write(report, outcome.data(), outcome.size()) < 0) {
                _exit(2);
            }
        });
        // A read that blocked ends in SIGALRM and is reported here as a signal, before the digits
        // are looked at.
        ASSERT_TRUE(WIFEXITED(result.status)) << "ended by signal " << WTERMSIG(result.status);
        // "101" means that the entry was seen and removed but not loaded, so a planted pipe or
        // link cannot stay in the place of the next report.
        EXPECT_EQ(result.report, each.loads ? "111" : "101") << "pending, loaded, purged";
        // symlink_status looks at the name itself. Following it would call a leftover link to a
        // missing file absent too.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(reporter.crashReportPath())));
        EXPECT_EQ(readTextFile(outside), "outside");
    }
}

// Enabling lasts for the rest of the process. This test does it in the test process itself; the
// other tests that enable a reporter do so in a child.
TEST(CrashReporter, EnablesOncePerProcessWhicheverInstanceAsks) {
    TemporaryDirectory directory;
    RDCrashReporter first("first", "1", std::nullopt, configIn(directory));
    RDCrashReporter second("second", "1", std::nullopt, configIn(directory));
    ASSERT_TRUE(first.enableCrashReporter());
    EXPECT_TRUE(std::filesystem::is_directory(first.queuedCrashReportDirectory()));
    // The reporter that is already enabled is refused just like the other one: a second call is an
    // error, not a repetition without effect.
    for (RDCrashReporter* reporter : {&second, &first}) {
        std::optional<RDCrashError> error;
        EXPECT_FALSE(reporter->enableCrashReporter(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), RDCrashReporterErrorResourceBusy);
        EXPECT_EQ(error->localizedDescription(), "A RDCrashReporter instance has already been enabled");
    }
    // Callbacks can be set only before enabling. Later calls are misuse and end in the exception
    // rather than in an error value.
    EXPECT_THROW(first.setCrashCallbacks(nullptr), RDCrashReporterException);
}

TEST(CrashReporter, MachModeRegistersItsServerForTheTasksCrashExceptions) {
    TemporaryDirectory directory;
    // In a freshly started child of its own, since a process enables one reporter at most.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child prints what the task has registered and the parent matches it. The mask is printed
    // in decimal: 110 is 2 + 4 + 8 + 32 + 64, so five exception types share one entry. The
    // behavior is in hexadecimal. The exit codes tell a failure to enable (1) from a missing port
    // (2).
    EXPECT_EXIT(
        {
            RDCrashReporter reporter("mach", "1", std::nullopt,
                                     configIn(directory, 1048576, RDCrashSignalHandlerType::Mach));
            std::optional<RDCrashError> error;
            if (!reporter.enableCrashReporter(&error)) {
                std::exit(1);
            }
            exception_mask_t masks[EXC_TYPES_COUNT];
            mach_port_t ports[EXC_TYPES_COUNT];
            exception_behavior_t behaviors[EXC_TYPES_COUNT];
            thread_state_flavor_t flavors[EXC_TYPES_COUNT];
            mach_msg_type_number_t count = EXC_TYPES_COUNT;
            task_get_exception_ports(mach_task_self(), EXC_MASK_ALL, masks, &count, ports, behaviors, flavors);
            std::fprintf(stderr, "mask %u behavior %x\n", masks[0], static_cast<unsigned>(behaviors[0]));
            std::exit(reporter.isEnabled() && MACH_PORT_VALID(ports[0]) ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "mask 110 behavior 80000001");
}

// A directory the test and its death-test child (started afresh, as a child of the test) both name.
std::filesystem::path directoryOfTheTestProcess(pid_t testProcess) {
    // The parent passes its own process id and the child its parent's, so both get the same path
    // without handing anything over. This holds only while the child is started directly by the
    // test process.
    return std::filesystem::temp_directory_path() / ("custom-data-" + std::to_string(testProcess));
}

// Runs `crash` in a death-test child with two reporters, "enabled" and "other", over one folder; the child must
// end by a fault after enabling the first. The custom data of the report it left.
std::optional<std::vector<std::uint8_t>> customDataOfTheCrash(
    const std::function<void(RDCrashReporter& enabled, RDCrashReporter& other)>& crash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child creates everything, and the parent learns of it through the folder alone. If
    // `crash` returns, because enabling failed or no fault came, the child exits with 1 and the
    // check fails.
    EXPECT_EXIT(
        {
            const RDCrashReporterConfig config(RDCrashSignalHandlerType::BSD, 1, true,
                                               directoryOfTheTestProcess(getppid()).string());
            // The fault ends the child by its signal, whatever handler a sanitizer installed before.
            signal(SIGSEGV, SIG_DFL);
            RDCrashReporter enabled("enabled", "1", std::nullopt, config);
            RDCrashReporter other("other", "1", std::nullopt, config);
            crash(enabled, other);
            std::exit(1);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const std::filesystem::path directory = directoryOfTheTestProcess(getpid());
    // This reporter is not enabled. It has the identifier and folder of the one in the child,
    // which is all it takes to find the report.
    const RDCrashReporter enabled("enabled", "1", std::nullopt,
                                  RDCrashReporterConfig(RDCrashSignalHandlerType::BSD, 1, true, directory.string()));
    // Loaded into memory before the folder is removed on the next line.
    const auto bytes = enabled.loadPendingCrashReportData();
    std::filesystem::remove_all(directory);
    EXPECT_TRUE(bytes.ok());
    // A failed load passes its error on as the decoding's result, so both checks can run without
    // reading a value that is not there.
    const auto report = bytes.ok() ? RDCrashReport::initWithData(bytes.value()) : bytes.error();
    EXPECT_TRUE(report.ok());
    return report.ok() ? report->customData() : std::nullopt;
}

TEST(CrashReporter, CustomDataFromAReporterThatIsNotTheEnabledOneReachesTheCrashReport) {
    // The fault is a write to address 0x10, in the lowest page, which is not mapped; volatile
    // keeps the compiler from leaving the write out. The report must carry '2', the data given
    // last, although it came from the reporter that was not enabled.
    const auto custom = customDataOfTheCrash([](RDCrashReporter& enabled, RDCrashReporter& other) {
        enabled.setCustomData(RDCrashReporter::Bytes{'1'});
        if (enabled.enableCrashReporter()) {
            other.setCustomData(RDCrashReporter::Bytes{'2'});
            *reinterpret_cast<volatile int*>(std::uintptr_t{0x10}) = 1;
        }
    });
    EXPECT_EQ(custom, (std::vector<std::uint8_t>{'2'}));
}

// Enabling takes in hand the custom data another reporter gave the crash-time record: data given on another thread
// meanwhile is the newer, and the report carries it.
TEST(CrashReporter, CustomDataGivenOnAnotherThreadWhileEnablingTakesOverTheEarlierDataIsTheReports) {
    // Aims at the short time in which enabling has taken the earlier data out of the shared record
    // and not yet put anything back. Data given just then must not be overwritten by the older
    // '1'.
    const auto custom = customDataOfTheCrash([](RDCrashReporter& enabled, RDCrashReporter& other) {
        other.setCustomData(RDCrashReporter::Bytes{'1'});
        std::atomic<bool> watching{false};
        // Ends the giver's waiting when the record was not seen empty in time. The data is then
        // given after enabling, and the same result is expected.
        std::atomic<bool> enablingEnded{false};
        std::thread giver([&] {
            // The moment enabling holds the earlier data, the record shows none.
            const auto& record = rdcrash_shared_handler_context().writer.custom_data;
            watching = true;
            while (record.load() != nullptr && !enablingEnded) {
            }
            other.setCustomData(RDCrashReporter::Bytes{'2'});
        });
        // Enabling starts only once the giver is watching; otherwise it could be over before the
        // thread had run at all.
        while (!watching) {
        }
        const bool enabledNow = enabled.enableCrashReporter();
        enablingEnded = true;
        // Joined before the fault, so the newer data has been handed over completely by the time
        // the report is written.
        giver.join();
        if (enabledNow) {
            *reinterpret_cast<volatile int*>(std::uintptr_t{0x10}) = 1;
        }
    });
    EXPECT_EQ(custom, (std::vector<std::uint8_t>{'2'}));
}

// An identity and what must come of it: the folder's name, the report's identifier and version,
// and the exact text on stderr while the reporter is constructed.
struct IdentityCase {
    const char* name;
    RDCrashApplicationIdentity identity;
    // None: the process name stands in.
    std::optional<std::string> identifier;
    std::string version;
    std::string warnings;
};

// The name the reporter is expected to fall back to, asked from the process itself because it
// depends on how the test program is called.
std::string processName() {
    return RDCrashProcessInfo::currentProcessInfo()->processName().value_or("");
}

TEST(CrashReporter, TakesItsNamesFromTheApplicationsIdentityWithTheProcessNameWhenItHasNoIdentifier) {
    const std::string fallbackWarning =
        "[RDCrashReporter] Warning -- bundle identifier, using process name " + processName() + "\n";
    const std::string versionWarning = "[RDCrashReporter] Warning -- bundle version unavailable\n";
    // The last case gives the identifier as an empty string, not as a missing one; both count as
    // no identifier. With no version either, the two warnings come in this order, and the report
    // holds an empty version.
    const IdentityCase cases[] = {
        {"whole", {"org.example.app", "7", "7.1"}, "org.example.app", "7", ""},
        {"no identifier", {std::nullopt, "7", std::nullopt}, std::nullopt, "7", fallbackWarning},
        {"nothing", {"", std::nullopt, std::nullopt}, std::nullopt, "", fallbackWarning + versionWarning},
    };
    TemporaryDirectory directory;
    for (const IdentityCase& identityCase : cases) {
        SCOPED_TRACE(identityCase.name);
        ::testing::internal::CaptureStderr();
        // The warnings come from the constructor, so the capture encloses nothing else.
        RDCrashReporter reporter(identityCase.identity, configIn(directory));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), identityCase.warnings);
        const std::string identifier = identityCase.identifier.value_or(processName());
        // The identifier names the folder as well as the application in the report, so both are
        // compared with the same value.
        EXPECT_EQ(std::filesystem::path(reporter.crashReportDirectory()).filename(), identifier);
        const RDCrashReport report = decoded(reporter.generateLiveReport());
        EXPECT_EQ(report.applicationInfo().applicationIdentifier(), identifier);
        EXPECT_EQ(report.applicationInfo().applicationVersion(), identityCase.version);
        // Both sides turn a missing marketing version into an empty one, so this check does not
        // tell the two apart.
        EXPECT_EQ(report.applicationInfo().applicationMarketingVersion().value_or(""),
                  identityCase.identity.marketingVersion.value_or(""));
    }
    // Named directly, an empty identifier falls back the same way instead of throwing.
    ::testing::internal::CaptureStderr();
    RDCrashReporter named("", "1", std::nullopt, configIn(directory));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), fallbackWarning);
    EXPECT_EQ(std::filesystem::path(named.crashReportDirectory()).filename(), processName());
}

TEST(CrashReporter, SharedReporterIsOneInstanceMadeFromTheMainIdentity) {
    // Has to come before the first use of the shared reporter, which is made once from the
    // identity set by then.
    RDCrashApplicationIdentity::setMain({"org.example.shared", "3", std::nullopt});
    RDCrashReporter& shared = RDCrashReporter::sharedReporter();
    EXPECT_EQ(&shared, &RDCrashReporter::sharedReporter());
    EXPECT_EQ(std::filesystem::path(shared.crashReportDirectory()).filename(), "org.example.shared");
    // Making the shared reporter does not enable it; the program still has to ask for that.
    EXPECT_FALSE(shared.isEnabled());
}

TEST(CrashReporter, LiveReportWithAnExceptionCarriesItsTypeAndReason) {
    TemporaryDirectory directory;
    RDCrashReporter reporter("exception", "1", std::nullopt, configIn(directory));
    // The exception is handed over as a pointer and was not thrown through this frame, so its type
    // and text have to be found from the pointer alone.
    const RDCrashReport report =
        decoded(reporter.generateLiveReportWithException(std::make_exception_ptr(std::runtime_error("disk full"))));
    ASSERT_TRUE(report.exceptionInfo());
    EXPECT_EQ(report.exceptionInfo()->exceptionName(), "std::runtime_error");
    EXPECT_EQ(report.exceptionInfo()->exceptionReason(), "disk full");
    EXPECT_TRUE(report.threads()[0].crashed());
    // A second report from the same reporter shows that the exception is not kept between reports.
    EXPECT_FALSE(decoded(reporter.generateLiveReport()).exceptionInfo()) << "the exception belongs to its report";
}

TEST(CrashReporter, KeepsItsPendingReportUnderTheIdentifierWithSlashesReplaced) {
    TemporaryDirectory directory;
    RDCrashReporter reporter("org/example/app", "1", std::nullopt, configIn(directory));
    // Both slashes become underscores, so "org/example/app" is one folder and not three nested
    // ones.
    EXPECT_EQ(reporter.crashReportPath(),
              (directory / "org.vemblark.crashreporter" / "org_example_app" / "live_report.rdcrash").string());
    EXPECT_FALSE(reporter.hasPendingCrashReport());
    EXPECT_FALSE(reporter.loadPendingCrashReportData().ok());

    std::filesystem::create_directories(reporter.crashReportDirectory());
    // Plain text is enough here: being pending depends on the file and not on its contents, and
    // loading gives back the bytes without decoding them.
    std::ofstream(reporter.crashReportPath()) << "report";
    EXPECT_TRUE(reporter.hasPendingCrashReport());
    EXPECT_EQ(reporter.loadPendingCrashReportData().value(), (RDCrashReporter::Bytes{'r', 'e', 'p', 'o', 'r', 't'}));
    EXPECT_TRUE(reporter.purgePendingCrashReport());
    EXPECT_FALSE(reporter.hasPendingCrashReport());
    std::optional<RDCrashError> error;
    // With the file already gone there is nothing to purge, which is reported as a failure with an
    // error rather than as success.
    EXPECT_FALSE(reporter.purgePendingCrashReport(&error));
    EXPECT_TRUE(error);
}

// An identifier is one folder's name below the reporter's own, whatever it holds: one that would name the folder
// itself, its parent or a folder elsewhere finds, and removes, no report planted outside its own folder.
TEST(CrashReporter, AnIdentifierThatWouldNameAFolderOutsideItsOwnKeepsItsReportInAChildOfTheReportersFolder) {
    struct Case {
        std::string identifier;
        std::string folder;
    };
    // Slashes and zero bytes become underscores one by one, so "../.." turns into the plain name
    // ".._..". The names "." and ".." have no such character and get their dots replaced, while
    // "..." is an ordinary folder name and stays. The length of 5 keeps the zero byte in the
    // string, which would otherwise end at "..".
    const Case cases[] = {
        {"..", "__"},
        {".", "_"},
        {"../..", ".._.."},
        {"/", "_"},
        {std::string("..\0/x", 5), "..__x"},
        {"...", "..."},
    };
    TemporaryDirectory directory;
    const std::filesystem::path reporters = directory / "org.vemblark.crashreporter";
    std::filesystem::create_directories(reporters / "x");
    // Reports planted where a hostile name would reach.
    for (const std::filesystem::path& planted : {directory.path(), reporters, reporters / "x"}) {
        std::ofstream(planted / "live_report.rdcrash") << "not yours";
    }
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.folder);
        RDCrashReporter reporter(testCase.identifier, "1", std::nullopt, configIn(directory));
        EXPECT_EQ(reporter.crashReportDirectory(), (reporters / testCase.folder).string());
        EXPECT_EQ(reporter.crashReportPath(), (reporters / testCase.folder / "live_report.rdcrash").string());
        // The planted files have the right name for a report, so finding none shows that the
        // reporter looks in its own folder only.
        EXPECT_FALSE(reporter.hasPendingCrashReport());
        EXPECT_FALSE(reporter.purgePendingCrashReport());
    }
    // A purge that returned false but had removed a file elsewhere is caught here.
    for (const std::filesystem::path& planted : {directory.path(), reporters, reporters / "x"}) {
        EXPECT_TRUE(std::filesystem::exists(planted / "live_report.rdcrash")) << planted;
    }
}

TEST(CrashReporter, LiveReportOfTheCallingThreadCarriesItsStackTheOtherThreadsAndTheCustomData) {
    TemporaryDirectory directory;
    RDCrashReporter reporter("live", "2.0", std::nullopt, configIn(directory));
    reporter.setCustomData(RDCrashReporter::Bytes{'{', '}'});
    std::atomic<bool> stop{false};
    // Spins until it is told to end, so there is a second thread to stop and to walk while the
    // report is taken.
    std::thread busy([&] {
        while (!stop) {
        }
    });
    const RDCrashReport report = decoded(reporter.generateLiveReport());
    // Stopped and joined before the checks: an ASSERT returns from the test, and destroying a
    // thread that was not joined would end the whole program.
    stop = true;
    busy.join();

    // No signal was raised: a live report is marked with SIGTRAP and TRAP_TRACE.
    EXPECT_EQ(report.signalInfo().name(), "SIGTRAP");
    EXPECT_EQ(report.signalInfo().code(), "TRAP_TRACE");
    EXPECT_EQ(report.applicationInfo().applicationVersion(), "2.0");
    // The fallback "absent" shows that the field is there and empty, although the reporter was
    // given no marketing version.
    EXPECT_EQ(report.applicationInfo().applicationMarketingVersion().value_or("absent"), "");
    EXPECT_EQ(report.customData(), (std::vector<std::uint8_t>{'{', '}'}));
    // A lower bound, since the program may have more threads than these two.
    ASSERT_GE(report.threads().size(), 2U);
    EXPECT_TRUE(report.threads()[0].crashed());
    EXPECT_GT(report.threads()[0].stackFrames().size(), 2U);
    EXPECT_FALSE(report.threads()[0].registers().empty());
    EXPECT_FALSE(report.threads()[1].registers().size() > 0) << "only the crashed thread lists its registers";
    EXPECT_FALSE(report.threads()[1].stackFrames().empty());

    // Passing no value takes the earlier data away, so the next report has none, not an empty one.
    reporter.setCustomData(std::nullopt);
    EXPECT_FALSE(decoded(reporter.generateLiveReport()).customData());
}

TEST(CrashReporter, LiveReportOfAnotherThreadLeavesOutTheCallerAndResumesEveryone) {
    TemporaryDirectory directory;
    RDCrashReporter reporter("other", "1", std::nullopt, configIn(directory));
    std::atomic<pid_t> workerId{0};
    // Counts without pause while the worker runs, which is how the test sees later that it was let
    // go.
    std::atomic<int> rounds{0};
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        workerId = static_cast<pid_t>(gettid());
        while (!stop) {
            ++rounds;
        }
    });
    // The worker's id is known only once it runs; until then it is 0, which is no thread's id.
    while (workerId == 0) {
    }
    const RDCrashReport report = decoded(reporter.generateLiveReportWithThread(workerId));
    // The process has the caller and the worker, and only the worker is written, so the list holds
    // one thread.
    ASSERT_EQ(report.threads().size(), 1U);
    EXPECT_TRUE(report.threads()[0].crashed());
    // Read after the report is finished. The loop below ends only when the worker moves on from
    // this value, so a worker left stopped would hang the test here.
    const int before = rounds;
    while (rounds == before) {
    }
    stop = true;
    worker.join();
}

// Takes a live report from a function of its own, so that the caller's code address can be told.
__attribute__((noinline)) RDCrashResult<RDCrashReporter::Bytes> liveReportFromHere(RDCrashReporter& reporter) {
    // The result is kept and an empty asm statement follows, so the call is not the last thing
    // this function does. As a tail call it would replace this frame, and the return address would
    // lie in another function.
    RDCrashResult<RDCrashReporter::Bytes> bytes = reporter.generateLiveReport();
    asm volatile("");
    return bytes;
}

// The process's threads in the order the system lists them.
std::vector<pid_t> listedThreads() {
    // The entries of this folder are named by thread id, and the order the system gives is kept,
    // because the tests compare it with the order in the report.
    std::vector<pid_t> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        threads.push_back(std::stoi(entry.path().filename().string()));
    }
    return threads;
}

TEST(CrashReporter, LiveReportListsEveryThreadInTheSystemsOrderWithOneThatDoesNotAnswerByItsNumberOnly) {
    TemporaryDirectory directory;
    RDCrashReporter reporter("order", "1", std::nullopt, configIn(directory));
    std::atomic<bool> stop{false};
    std::atomic<pid_t> silentId{0};
    // Blocks the signal that stops threads for the writer, so it never answers.
    std::thread silent([&] {
        sigset_t stopSignal;
        sigemptyset(&stopSignal);
        // The number has to be the signal that the reporter stops threads with. If that changed,
        // this thread would answer and its stack would no longer be empty in the report.
        sigaddset(&stopSignal, SIGRTMIN + 3);
        pthread_sigmask(SIG_BLOCK, &stopSignal, nullptr);
        silentId = static_cast<pid_t>(gettid());
        while (!stop) {
        }
    });
    while (silentId == 0) {
    }
    pid_t callerId = 0;
    std::optional<RDCrashReport> report;
    std::vector<pid_t> threads;
    // The report is asked for from a third thread, so the crashed thread is not the main one and a
    // report that simply put the crashed thread first would fail. The three variables it fills are
    // read only after the join.
    std::thread caller([&] {
        callerId = static_cast<pid_t>(gettid());
        // Listed right before the report, in the same thread, so that both see the same set of
        // threads.
        threads = listedThreads();
        report = decoded(reporter.generateLiveReport());
    });
    caller.join();
    // The silent thread must live until the report has been taken, so it is told to end only after
    // the caller is joined.
    stop = true;
    silent.join();

    ASSERT_TRUE(report);
    // A thread that does not answer still has its place; leaving it out would shift the numbers of
    // those after it.
    ASSERT_EQ(report->threads().size(), threads.size());
    for (std::size_t index = 0; index < threads.size(); ++index) {
        const RDCrashReportThreadInfo& thread = report->threads()[index];
        EXPECT_EQ(thread.threadNumber(), static_cast<std::int64_t>(index));
        EXPECT_EQ(thread.crashed(), threads[index] == callerId) << index;
        // Holds both ways: the silent thread has no frames, and each other thread has some.
        EXPECT_EQ(thread.stackFrames().empty(), threads[index] == silentId) << index;
    }
}

// Takes a live report of the given thread from a function of its own, so that the caller's frame can be told.
__attribute__((noinline)) RDCrashResult<RDCrashReporter::Bytes> liveReportOfThreadFromHere(RDCrashReporter& reporter,
                                                                                          pid_t thread) {
    // Kept from being a tail call in the same way as in the function above, so that its frame is
    // on the stack when the thread asked for is the caller itself.
    RDCrashResult<RDCrashReporter::Bytes> bytes = reporter.generateLiveReportWithThread(thread);
    asm volatile("");
    return bytes;
}

TEST(CrashReporter, LiveReportWithAThreadHasThatThreadAsTheCrashedOneWhetherItIsTheCallerOrAnother) {
    TemporaryDirectory directory;
    RDCrashReporter reporter("asked", "1", std::nullopt, configIn(directory));
    std::atomic<bool> stop{false};
    std::atomic<pid_t> workerId{0};
    std::thread worker([&] {
        workerId = static_cast<pid_t>(gettid());
        while (!stop) {
        }
    });
    while (workerId == 0) {
    }
    const auto caller = static_cast<pid_t>(gettid());
    const pid_t other = workerId;
    // One listing serves both reports, since no thread starts or ends between here and the second
    // one.
    const std::vector<pid_t> threads = listedThreads();
    const RDCrashResult<RDCrashReporter::Bytes> ofCaller = liveReportOfThreadFromHere(reporter, caller);
    const RDCrashResult<RDCrashReporter::Bytes> ofOther = liveReportOfThreadFromHere(reporter, other);
    // Both reports are in hand, so the worker can go. Joining it before the checks keeps a failing
    // ASSERT from destroying a running thread.
    stop = true;
    worker.join();

    for (const pid_t asked : {caller, other}) {
        SCOPED_TRACE(asked == caller ? "the calling thread" : "another thread");
        const RDCrashReport report = decoded(asked == caller ? ofCaller : ofOther);
        // The caller stands in the report only as the crashed thread; asked for another, it is left out.
        std::vector<pid_t> written = threads;
        if (asked != caller) {
            // Only the caller's entry is removed; the others keep their order and are compared by
            // index below.
            written.erase(std::find(written.begin(), written.end(), caller));
        }
        ASSERT_EQ(report.threads().size(), written.size());
        for (std::size_t index = 0; index < written.size(); ++index) {
            const RDCrashReportThreadInfo& thread = report.threads()[index];
            EXPECT_EQ(thread.crashed(), written[index] == asked) << index;
            if (thread.crashed()) {
                EXPECT_FALSE(thread.registers().empty());
                EXPECT_FALSE(thread.stackFrames().empty());
            }
        }
        if (asked == caller) {
            // The crashed thread is looked for rather than taken from index 0, since its place
            // follows the system's order.
            const auto crashed = std::find_if(report.threads().begin(), report.threads().end(),
                                              [](const auto& each) { return each.crashed(); });
            ASSERT_NE(crashed, report.threads().end());
            // The function is small, so an address less than 4096 bytes past its start is taken to
            // be inside it. The start itself is excluded: a return address comes after the call.
            const auto from = reinterpret_cast<std::uint64_t>(&liveReportOfThreadFromHere);
            const auto& frames = crashed->stackFrames();
            EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [&](const auto& frame) {
                return frame.instructionPointer() > from && frame.instructionPointer() < from + 4096;
            })) << "the calling thread's stack is the one taken while asking";
        }
    }
}

TEST(CrashReporter, LiveReportsFaultAddressIsTheCallersCodeAddress) {
    TemporaryDirectory directory;
    RDCrashReporter reporter("caller", "1", std::nullopt, configIn(directory));
    const RDCrashReport report = decoded(liveReportFromHere(reporter));
    const auto caller = reinterpret_cast<std::uint64_t>(&liveReportFromHere);
    const std::uint64_t address = report.signalInfo().address();
    // The address has to lie within 4096 bytes after the start of the function that asked, which
    // shows that it belongs to the caller and not to the reporter's own code.
    EXPECT_GT(address, caller);
    EXPECT_LT(address, caller + 4096);
    // Ties the fault address to the stack: the very same value has to be found among the frames,
    // not just one near it.
    const auto& frames = report.threads()[0].stackFrames();
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [&](const auto& frame) {
        return frame.instructionPointer() == address;
    })) << "the return address into the caller is one of the calling thread's frames";
}

// Leaves the stack below the caller's frame filled with a pattern, which shows through any register a live report
// would take from bytes it never wrote.
__attribute__((noinline)) void fillStackBelowWithPattern() {
    // The array lies in this function's own frame, below the caller's, and its bytes stay there
    // after the return until another call overwrites them. Volatile keeps the compiler from
    // dropping writes that are not read.
    volatile unsigned char pattern[16384];
    for (volatile unsigned char& byte : pattern) {
        byte = 0xab;
    }
}

// The calling thread's registers as a live report gives them: every one taken when the report was asked for.
TEST(CrashReporter, LiveReportOfTheCallingThreadHoldsEveryRegisterAsItWasNotLeftoverStackBytes) {
    TemporaryDirectory directory;
    RDCrashReporter reporter("registers", "1", std::nullopt, configIn(directory));
    // The calling thread can be reported without naming it or by its own id; both ways have to
    // give complete registers.
    for (const bool another : {false, true}) {
        // Repeated in each round, because the report before used the same part of the stack and
        // left other bytes there.
        fillStackBelowWithPattern();
        const RDCrashReport report = decoded(another ? reporter.generateLiveReportWithThread(gettid())
                                                     : reporter.generateLiveReport());
        // Keyed by name, so a register listed twice counts once and the check for 18 needs that
        // many different names.
        std::map<std::string, std::uint64_t> registers;
        for (const auto& entry : report.threads()[0].registers()) {
            registers[entry.registerName()] = entry.registerValue();
        }
        ASSERT_EQ(registers.size(), 18U);
        for (const auto& [name, value] : registers) {
            // The pattern is the byte ab eight times over, as a 64-bit register read from
            // untouched stack would show it.
            EXPECT_NE(value, 0xababababababababULL) << name;
        }
        // Bit 1 of the flags is always set, and so is the interrupt flag in a user-mode program.
        EXPECT_EQ(registers["rflags"] & 0x202, 0x202U) << std::hex << registers["rflags"];
    }
}

// A live report lets its threads go within milliseconds; should its writer be held up before it does (its thread
// blocked in a signal handler of the program's own, say), the threads it stopped go on by themselves: a program that
// goes on never has a thread stopped for good.
TEST(CrashReporter, ThreadsStoppedLiveGoOnByThemselvesWhenTheWriterNeverLetsThemGo) {
    // The test works below the reporter, directly on the thread suspension, so it has to prepare
    // it itself before anything can be stopped.
    ASSERT_TRUE(rdcrash_thread_suspension_prepare());
    std::atomic<bool> stop{false};
    std::atomic<long> steps{0};
    std::atomic<pid_t> workerId{0};
    std::thread worker([&] {
        workerId = static_cast<pid_t>(gettid());
        while (!stop) {
            ++steps;
        }
    });
    while (workerId == 0) {
    }
    // Static storage keeps the slots for the threads off the stack and starts them zeroed.
    static rdcrash_thread_suspension suspension;
    // Live stops take turns by this lock. It is held from before the stop until after the resume
    // below.
    std::unique_lock serialised(rdcrash_thread_suspension_live_lock());
    rdcrash_thread_suspension_stop_others(&suspension, RDCrashThreadStop::Live, 0);
    // The worker's slot is found by its thread id, since the other threads of the process may have
    // slots too.
    const auto slot = std::find_if(suspension.threads, suspension.threads + suspension.count,
                                   [&](const rdcrash_thread_snapshot& each) { return each.tid == workerId; });
    // The search may come back with the end of the array, so that is checked before the slot is
    // read. A slot that is ready means that the worker has answered and stands still.
    const bool answered = slot != suspension.threads + suspension.count && slot->ready.load() != 0;
    // Taken while the worker is stopped. Any later difference can only come from the worker
    // running again.
    const long stoppedAt = steps;
    // No resume: the writer is held up. Waits up to three times the hold for the worker to go on.
    const auto giveUp = std::chrono::steady_clock::now() + 3 * std::chrono::seconds(RDCrashThreadSuspensionLiveHoldSeconds);
    while (steps == stoppedAt && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Recorded before the resume, which would set the worker going in any case and prove nothing.
    const bool wentOn = steps != stoppedAt;
    // The stop is still ended properly before the lock is given up, even though its threads have
    // gone on by themselves.
    rdcrash_thread_suspension_resume(&suspension);
    serialised.unlock();
    stop = true;
    worker.join();
    // Both results are checked only after the join. Without the first, a worker that had not been
    // stopped at all would pass as one that went on.
    EXPECT_TRUE(answered);
    EXPECT_TRUE(wentOn);
}

TEST(CrashReporter, LiveReportsTakenByManyThreadsAtOnceAllFinishEachWithOneCrashedThread) {
    TemporaryDirectory directory;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A hang ends the child by the watchdog's SIGKILL (every other signal may be blocked by then) instead of
            // holding up the test run.
            const pid_t watched = getpid();
            const pid_t watchdog = fork();
            if (watchdog == 0) {
                // The watchdog is a process of its own, forked before the threads are started, so
                // stopping the threads of the watched process does not touch it. When the work
                // ends in time it is killed before its minute is over.
                sleep(60);
                kill(watched, SIGKILL);
                _exit(0);
            }
            RDCrashReporter reporter("concurrent", "1", std::nullopt, configIn(directory));
            std::atomic<int> wellFormed{0};
            std::vector<std::thread> threads;
            for (int thread = 0; thread < 4; ++thread) {
                // Four threads taking three reports each make the twelve that the expected output
                // names.
                threads.emplace_back([&] {
                    for (int round = 0; round < 3; ++round) {
                        const auto bytes = reporter.generateLiveReport();
                        // The error of a failed report is turned into a failed decoding, so one
                        // check below covers both.
                        const auto report = bytes.ok() ? RDCrashReport::initWithData(bytes.value())
                                                       : RDCrashResult<RDCrashReport>(bytes.error());
                        // Counts a report only when it decodes and has exactly one crashed thread;
                        // a report mixed up with another thread's could have none or two.
                        if (report.ok() &&
                            std::count_if(report->threads().begin(), report->threads().end(),
                                          [](const auto& each) { return each.crashed(); }) == 1) {
                            ++wellFormed;
                        }
                    }
                });
            }
            for (std::thread& thread : threads) {
                // A deadlock between the reports would hold the child here until the watchdog ends
                // it, and the missing exit code would fail the test.
                thread.join();
            }
            kill(watchdog, SIGKILL);
            std::fprintf(stderr, "well-formed %d\n", wellFormed.load());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "well-formed 12");
}

// Enabling gives each thread its signal stack and a live report takes each thread's registers by signalling it once:
// a blocking call that can be restarted goes on, one that the kernel never restarts (nanosleep, poll, epoll_wait)
// returns EINTR once at most. Counts each call's EINTR returns over enabling and five live reports, prints them and
// exits with 0 when they are within these bounds.
[[noreturn]] void countInterruptionsOfBlockingCallsAndExit(const TemporaryDirectory& directory) {
    // Ends the process by SIGALRM when a thread is not woken or a report hangs, which the parent
    // sees as a wrong way of ending.
    alarm(60);
    constexpr int liveReports = 5;
    // Two pipes, because poll and epoll only look at a byte and leave it there, so one byte in the
    // first wakes both, while read takes its byte away and needs a pipe of its own.
    int wake[2];
    int blockedRead[2];
    if (pipe(wake) != 0 || pipe(blockedRead) != 0) {
        std::exit(2);
    }
    const int epoll = epoll_create1(0);
    epoll_event readable{};
    readable.events = EPOLLIN;
    epoll_ctl(epoll, EPOLL_CTL_ADD, wake[0], &readable);
    std::atomic<bool> stop{false};
    // Each thread counts its call's EINTR returns until it is woken.
    std::atomic<int> interrupted[4]{};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop) {
            // 100 milliseconds, like the two timeouts below, so the loop looks at `stop` often
            // while the thread is nearly always inside the blocking call.
            const timespec tenth{0, 100L * 1000 * 1000};
            interrupted[0] += nanosleep(&tenth, nullptr) != 0 && errno == EINTR ? 1 : 0;
        }
    });
    threads.emplace_back([&] {
        pollfd descriptor{wake[0], POLLIN, 0};
        while (!stop) {
            interrupted[1] += poll(&descriptor, 1, 100) < 0 && errno == EINTR ? 1 : 0;
        }
    });
    threads.emplace_back([&] {
        epoll_event event{};
        while (!stop) {
            interrupted[2] += epoll_wait(epoll, &event, 1, 100) < 0 && errno == EINTR ? 1 : 0;
        }
    });
    threads.emplace_back([&] {
        char byte;
        // The read has no timeout: it stays in the kernel through enabling and the reports. Any
        // return without the byte counts as an interruption, and none is allowed.
        while (read(blockedRead[0], &byte, 1) != 1) {
            ++interrupted[3];
        }
    });
    // Gives the four threads 50 milliseconds to reach their calls; a signal that arrived before
    // them would interrupt nothing.
    usleep(50 * 1000);
    RDCrashReporter reporter("interrupts", "1", std::nullopt, configIn(directory));
    if (!reporter.enableCrashReporter()) {
        // Codes 2, 3 and 4 stand for a failed set-up, enabling or waking, and 1 for counts out of
        // bounds.
        std::exit(3);
    }
    for (int report = 0; report < liveReports; ++report) {
        (void)reporter.generateLiveReport();
    }
    // Set before the bytes are written, so that a thread woken by them finds the loop's condition
    // already false.
    stop = true;
    if (write(wake[1], "x", 1) != 1 || write(blockedRead[1], "x", 1) != 1) {
        std::exit(4);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::fprintf(stderr, "interrupted: sleep %d poll %d epoll %d read %d\n", interrupted[0].load(),
                 interrupted[1].load(), interrupted[2].load(), interrupted[3].load());
    // One interruption for enabling and one for each of the five reports make six at most. Fewer
    // are fine, since a signal can also arrive between two calls.
    const bool onceEach = interrupted[0] <= liveReports + 1 && interrupted[1] <= liveReports + 1 &&
                          interrupted[2] <= liveReports + 1;
    std::exit(onceEach && interrupted[3] == 0 ? 0 : 1);
}

TEST(CrashReporter, EnablingAndLiveReportsInterruptOtherThreadsBlockingCallsOnceEachAndRestartableOnesNever) {
    TemporaryDirectory directory;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern repeats the bounds of the child, from 0 to 6 and none for read, and brings the
    // counts into the message when it does not match.
    EXPECT_EXIT(countInterruptionsOfBlockingCallsAndExit(directory), ::testing::ExitedWithCode(0),
                "interrupted: sleep [0-6] poll [0-6] epoll [0-6] read 0");
}

TEST(CrashReporter, ReportOverItsSizeCapEndsBeforeTheFieldThatDoesNotFitAndKeepsTheSignal) {
    TemporaryDirectory directory;
    const auto whole = RDCrashReporter("capped", "1", std::nullopt, configIn(directory)).generateLiveReport();
    ASSERT_TRUE(whole.ok());
    // Short of the whole report by less than its last image (every image takes more than 40 bytes), whatever the
    // length of the stack's names and of the image paths.
    const std::uint64_t cap = whole->size() - 40;
    // Has the identifier, version and folder of the whole report's reporter, so the cap is the one
    // setting that differs between the two.
    RDCrashReporter capped("capped", "1", std::nullopt, configIn(directory, cap));
    const auto bytes = capped.generateLiveReport();
    ASSERT_TRUE(bytes.ok());
    EXPECT_LE(bytes->size(), cap);
    // Decoding shows that the cut falls between two fields: a report that ended inside one would
    // be refused.
    const auto report = RDCrashReport::initWithData(bytes.value());
    ASSERT_TRUE(report.ok()) << report.error().localizedDescription().value_or("");
    EXPECT_EQ(report->signalInfo().name(), "SIGTRAP");
    // What is lost is at the end, among the images, while the signal checked above is kept.
    EXPECT_LT(report->images().size(), decoded(whole).images().size());
}

TEST(CrashReporter, CustomDataReplacedDuringWritesIsSeenWholeOldOrNew) {
    // The two values differ in length and in letter, so a mixture, such as the new length with the
    // old bytes, equals neither of them.
    const RDCrashReporter::Bytes small(16, 'a');
    const RDCrashReporter::Bytes large(4096, 'b');
    static rdcrash_log_writer_t writer;
    // The writer is used directly, without a reporter, so the test itself has to free it.
    ASSERT_EQ(rdcrash_log_writer_init(&writer, "custom", "1", nullptr, 0, false), RDCRASH_ERR_NONE);
    rdcrash_log_writer_set_custom_data(&writer, small.data(), small.size());
    rdcrash_async_image_list images;
    rdcrash_nasync_image_list_init(&images, rdcrash_async_task_self());
    // Fills the list with the images already loaded before the first write, since the writes below
    // pass this list to the writer.
    rdcrash_nasync_image_list_sync_loaded(&images);
    std::atomic<bool> stop{false};
    std::jthread swapper([&] {
        for (int round = 0; !stop; ++round) {
            // Even rounds set the 16 bytes and odd ones the 4096, so each call replaces the data
            // by the other value.
            const RDCrashReporter::Bytes& data = round % 2 != 0 ? large : small;
            // Replaces data that a write in the main thread may be reading at that moment, which
            // is the clash the test is after.
            rdcrash_log_writer_set_custom_data(&writer, data.data(), data.size());
        }
    });
    for (int round = 0; round < 50; ++round) {
        const auto report = RDCrashReport::initWithData(writeCrashTimeReport(&writer, &images));
        ASSERT_TRUE(report.ok()) << report.error().localizedDescription().value_or("");
        const auto& custom = report->customData();
        // Data has to be there as well: a replacement may not show a moment without any.
        EXPECT_TRUE(custom && (*custom == small || *custom == large));
    }
    stop = true;
    // The swapper still uses the writer, so it is joined before the writer is freed.
    swapper.join();
    rdcrash_nasync_image_list_free(&images);
    rdcrash_log_writer_free(&writer);
}

} // namespace
