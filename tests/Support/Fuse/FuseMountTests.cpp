/*
 * Mounts a temporary backing folder through FuseMount and checks with plain file calls that the
 * behaviours asked for show on the mount. The tests share a fixture that prepares both folders,
 * and each skips itself where the mount does not come up. Going through the mount's destructor is
 * part of what is tested.
 */
#include "Support/Fuse/FuseMount.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class FuseMountTest : public testing::Test {
protected:
    std::unique_ptr<FuseMount> mount(const FuseMount::Behaviour& behaviour)
    {
        std::filesystem::create_directory(backing);
        std::filesystem::create_directory(mountPoint);
        // Written straight to the backing folder before the server starts, so a read through the
        // mount must find it.
        std::ofstream(backing / "photo.png") << "pixels";
        return std::make_unique<FuseMount>(backing, mountPoint, behaviour);
    }

    // Declared first because the two paths below are built from it. A test's own FuseMount goes
    // before these members, so the folder is removed with nothing mounted in it.
    TemporaryDirectory folder;
    std::filesystem::path backing = folder / "backing";
    std::filesystem::path mountPoint = folder / "mount";
};

int errorOf(int result)
{
    // errno means something only after a failure, so a success gives 0 whatever an earlier call
    // left there.
    return result == 0 ? 0 : errno;
}

TEST_F(FuseMountTest, ShowsTheBackingFolderAndRefusesLinksAndRenameFlagsWhenAskedTo)
{
    struct Case {
        bool hardLinks;
        bool renameFlags;
        int linkError;
        int noReplaceError;
    };
    for (const Case& which : {Case {true, true, 0, 0}, Case {false, false, EPERM, EINVAL}}) {
        std::unique_ptr<FuseMount> mounted = mount({.hardLinks = which.hardLinks, .renameFlags = which.renameFlags});
        if (!mounted->isMounted())
            GTEST_SKIP() << "this machine mounts no FUSE file system: " << mounted->whyNot();
        std::string read;
        std::ifstream(mountPoint / "photo.png") >> read;
        EXPECT_EQ(read, "pixels");
        std::ofstream(mountPoint / "copy.jpg") << "copy";
        EXPECT_TRUE(std::filesystem::exists(backing / "copy.jpg"));

        // The link is tried before the rename, since a rename that succeeds takes copy.jpg away.
        // In the first round both give 0; in the second the server answers EPERM and EINVAL.
        const std::string source = (mountPoint / "copy.jpg").string();
        EXPECT_EQ(errorOf(::link(source.c_str(), (mountPoint / "linked.jpg").c_str())), which.linkError);
        EXPECT_EQ(errorOf(::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, (mountPoint / "moved.jpg").c_str(),
                                      RENAME_NOREPLACE)),
                  which.noReplaceError);
        // Unmounted before the folders are removed, so that the removal works on the plain folders
        // and the next round's mount() starts from empty ones.
        mounted.reset();
        std::filesystem::remove_all(backing);
        std::filesystem::remove_all(mountPoint);
    }
}

TEST_F(FuseMountTest, SlowOpensTakeTheirTime)
{
    std::unique_ptr<FuseMount> mounted = mount({.openDelayMs = 300});
    if (!mounted->isMounted())
        GTEST_SKIP() << "this machine mounts no FUSE file system: " << mounted->whyNot();
    const auto start = std::chrono::steady_clock::now();
    const int descriptor = ::open((mountPoint / "photo.png").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_GE(descriptor, 0);
    ::close(descriptor);
}

TEST_F(FuseMountTest, AServerThatStopsAnsweringHoldsReadsUntilItGoes)
{
    std::unique_ptr<FuseMount> mounted = mount({});
    if (!mounted->isMounted())
        GTEST_SKIP() << "this machine mounts no FUSE file system: " << mounted->whyNot();
    mounted->stopAnswering();
    // A thread of its own takes the blocking call. With a deferred launch wait_for would report
    // deferred, not timeout.
    std::future<bool> read = std::async(std::launch::async, [this] {
        char byte = 0;
        const int descriptor = ::open((mountPoint / "photo.png").c_str(), O_RDONLY | O_CLOEXEC);
        const bool gotIt = descriptor >= 0 && ::read(descriptor, &byte, 1) == 1;
        if (descriptor >= 0)
            ::close(descriptor);
        return gotIt;
    });
    EXPECT_EQ(read.wait_for(500ms), std::future_status::timeout);
    // Ending the server fails the held call. The 10 s below leave room for the 3 s stop limit of
    // HelperProgram.
    mounted.reset();
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(read.get());
}

} // namespace
