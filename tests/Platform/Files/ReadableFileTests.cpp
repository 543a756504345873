#include "Platform/Files/ReadableFile.h"

#include "Support/SmallVolume.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mount.h>

namespace fs = std::filesystem;

// A share the system mounts on first use stands empty on its mount point until a lookup goes through it. Debugfs
// mounts the tracing file system that way at its "tracing" folder, with no mount daemon: in a private mount
// namespace, a fresh debugfs has it unmounted.
TEST(ReadableFile, MountsAShareMountedOnFirstUseOnItsWay)
{
    TemporaryDirectory volume;
    const std::optional<std::string> report = runWithSmallVolume(volume.path(), 64, false, [] {}, [&]() -> std::string {
        const fs::path debug = volume / "debug";
        fs::create_directory(debug);
        if (::mount("debugfs", debug.c_str(), "debugfs", 0, nullptr) != 0)
            return std::string("skip: debugfs cannot be mounted here: ") + std::strerror(errno);
        // Listing the folder does not mount what lies in it; a stat would.
        bool hasTracing = false;
        for (const auto& entry : fs::directory_iterator(debug))
            hasTracing = hasTracing || entry.path().filename() == "tracing";
        if (!hasTracing)
            return "skip: this kernel's debugfs has no tracing folder mounted on first use";
        const platformfiles::ReadableFile file = platformfiles::ReadableFile::open(debug / "tracing" / "README");
        if (file.outcome() != platformfiles::ReadableFile::Outcome::opened)
            return std::string("not opened: ") + std::strerror(file.openError());
        return "opened";
    });
    if (!report)
        GTEST_SKIP() << "this machine does not let the test make a mount namespace of its own";
    if (report->starts_with("skip: "))
        GTEST_SKIP() << report->substr(6);
    EXPECT_EQ(*report, "opened");
}
