/*
 * Makes a uniquely named directory and deletes it on destruction, but only in the process that
 * made it; also creates the folder for test artifacts.
 */
#include "Support/TemporaryDirectory.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

TemporaryDirectory::TemporaryDirectory()
    : m_maker(getpid())
{
    // mkdtemp replaces the X's in place, so it needs a writable buffer, which then holds the real
    // path.
    std::string pattern = (std::filesystem::temp_directory_path() / "vemblark-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary directory");
    m_path = pattern;
}

TemporaryDirectory::~TemporaryDirectory()
{
    if (getpid() != m_maker)
        return;
    std::error_code ignored;
    // A test may have taken away the directory's permissions, and the owner needs them to list and
    // delete its entries.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

std::filesystem::path testArtifactsDirectory()
{
    std::filesystem::path directory = VEMBLARK_TEST_ARTIFACTS_DIR;
    std::filesystem::create_directories(directory);
    return directory;
}
