/*
 * Checks the helpers that delete files and create folders on a real temporary directory. Failures
 * surface as log lines and not as exceptions, so the tests read LogCapture to see them. A last
 * test covers the source position in an internal error.
 */
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Utils/InternalRoreDedError.h"
#include "RoreDed/Utils/RoreDedFiles.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

TEST(RoreDedFiles, DeletesAFileAndAFolderWithItsContents)
{
    TemporaryDirectory directory;
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is deleted.
    std::ofstream(directory / "file") << "x";
    fs::create_directories(directory / "folder/inner");
    std::ofstream(directory / "folder/inner/file") << "y";
    deleteSafely(directory / "file");
    deleteSafely(directory / "folder");
    EXPECT_FALSE(fs::exists(directory / "file"));
    EXPECT_FALSE(fs::exists(directory / "folder"));
}

TEST(RoreDedFiles, DeletingWhatIsNotThereWritesNoDiagnostic)
{
    LogCapture log;
    TemporaryDirectory directory;
    deleteSafely(directory / "missing");
    // A missing file already meets the goal of deletion, so it does not count as a failure.
    EXPECT_TRUE(log.lines().empty());
}

TEST(RoreDedFiles, AFileThatCannotBeDeletedBecomesADiagnostic)
{
    // The kernel's process files cannot be removed, not even by the superuser.
    LogCapture log;
    deleteSafely("/proc/self/comm");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"[RoreDed] Error trying to delete file /proc/self/comm Operation not permitted"}));
}

TEST(RoreDedFiles, CreatesMissingFoldersWithTheirParents)
{
    TemporaryDirectory directory;
    createDirectoryAtURLIfNeeded(directory / "a/b/c");
    EXPECT_TRUE(fs::is_directory(directory / "a/b/c"));
}

TEST(RoreDedFiles, LeavesWhateverIsAlreadyThere)
{
    LogCapture log;
    TemporaryDirectory directory;
    std::ofstream(directory / "file") << "kept";
    createDirectoryAtURLIfNeeded(directory / "file");
    // An existing regular file is enough to skip creation, even though a folder was asked for.
    EXPECT_TRUE(fs::is_regular_file(directory / "file"));
    EXPECT_TRUE(log.lines().empty());
}

TEST(RoreDedFiles, AFolderThatCannotBeCreatedBecomesADiagnostic)
{
    LogCapture log;
    TemporaryDirectory directory;
    std::ofstream(directory / "file") << "x";
    // A regular file stands where a parent folder would be needed, so creation fails even for the
    // superuser.
    createDirectoryAtURLIfNeeded(directory / "file/below");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[RoreDed] Error creating storage directory: Not a directory"}));
}

TEST(InternalRoreDedError, NamesTheSourceFileAndLine)
{
    // The call must stay on the very next line, because the expected text is computed from this
    // position.
    int line = __LINE__ + 1;
    InternalRoreDedError error = InternalRoreDedError::make("Storage unavailable");
    EXPECT_EQ(error.description, "Storage unavailable (RoreDed/RoreDedFilesTests.cpp:" + std::to_string(line) + ")");
}
