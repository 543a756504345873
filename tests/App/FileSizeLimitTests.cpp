#include "App/FileSizeLimit.h"

#include "Features/Batch/BatchFileResult.h"
#include "Platform/SingleInstance/SingleInstanceChannel.h"
#include "Support/ChildProgram.h"
#include "Support/EnvironmentOverride.h"
#include "Support/ForkedChild.h"
#include "Support/TemporaryDirectory.h"

#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Under a file size limit (`ulimit -f`), a file whose output would pass it fails with the reason and leaves no
// temporary file behind, and the process, set up as the application sets itself up, goes on to the next file.
TEST(FileSizeLimit, AnOutputPastTheLimitFailsWithTheReasonAndTheNextFileIsStillConverted)
{
    TemporaryDirectory folder;
    // As BMP, the large picture takes 270 KB and the small one 1 KB; the limit is 64 KB.
    ASSERT_EQ(runProgram({"convert", "-size", "300x300", "xc:orange", (folder / "large.png").string()}), 0);
    ASSERT_EQ(runProgram({"convert", "-size", "16x16", "xc:orange", (folder / "small.png").string()}), 0);
    const BatchConversionSettings settings{OutputFormat::bmp, CompressionMode::quality, 1.0f, 0,
                                           DimensionScale::original};

    const ForkedChildResult child = runInForkedChild([&](int report) {
        const struct rlimit limit {64 * 1024, 64 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(2);
        letWritesPastTheFileSizeLimitFail();
        for (const char* name : {"large.png", "small.png"}) {
            const fs::path source = folder / name;
            const ConversionResult result = ImageConverter::convertImage(
                source, settings.format, settings.mode, settings.quality, settings.targetKB, settings.scale);
            const BatchFileResult settled = BatchFileResult::settle(source, result, settings);
            const std::string line
                = std::string(name) + ": " + (settled.written() ? "converted" : settled.errorText()) + "\n";
            if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                _exit(3);
        }
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << "ended by signal " << WTERMSIG(child.status) << " after: " << child.report;
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
    EXPECT_EQ(child.report, "large.png: The converted file would pass the file size limit set for this program.\n"
                            "small.png: converted\n");
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder.path()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"large.png", "small.png", "small.bmp"})) << "no temporary file is left";
}

// The real program: SIGXFSZ, which the kernel sends with every write past the limit, no longer ends it; it answers
// a second launch afterwards and quits normally when asked.
TEST(FileSizeLimit, TheProgramOutlivesTheSignalOfAWritePastTheLimit)
{
    TemporaryDirectory home;
    TemporaryDirectory runtime;
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
    const std::string instance = "vemblark-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    const std::vector<std::string> environment{"HOME=" + home.path().string(),
                                               "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                               "XDG_RUNTIME_DIR=" + runtime.path().string(),
                                               "VEMBLARK_INSTANCE_NAME=" + instance,
                                               "VEMBLARK_ANALYTICS_HOST=http://127.0.0.1:9",
                                               "QT_QPA_PLATFORM=offscreen"};
    const pid_t program = startProgram({VEMBLARK_APP_BINARY}, environment);
    ASSERT_GT(program, 0);
    const EnvironmentOverride runtimeVariable("XDG_RUNTIME_DIR", runtime.path().c_str());
    const SingleInstanceChannel channel(QString::fromStdString(instance));
    const auto answers = [&] {
        return channel.forwardToRunningInstance({}) == SingleInstanceChannel::Forwarding::forwarded;
    };
    const bool started = QTest::qWaitFor(answers, 20000);
    if (started) {
        ::kill(program, SIGXFSZ);
        EXPECT_TRUE(answers()) << "the program answers after the signal";
        ::kill(program, SIGTERM);
    }
    const std::optional<int> status = waitStatusWithin(program, std::chrono::seconds(20));
    ASSERT_TRUE(started) << "the program never answered";
    ASSERT_TRUE(status) << "the program did not quit";
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}
