#include "App/FileSizeLimit.h"

#include "Features/Batch/BatchFileResult.h"
#include "Support/ChildProgram.h"
#include "Support/ForkedChild.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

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
