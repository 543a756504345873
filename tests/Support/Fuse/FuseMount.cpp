#include "Support/Fuse/FuseMount.h"

#include <fstream>
#include <vector>

#include <sys/mount.h>

FuseMount::FuseMount(const std::filesystem::path& backing, const std::filesystem::path& mountPoint,
                     const Behaviour& behaviour)
    : m_mountPoint(mountPoint)
{
    std::vector<std::string> arguments {VEMBLARK_TEST_FUSE_SERVER, backing.string(), mountPoint.string()};
    if (!behaviour.hardLinks)
        arguments.emplace_back("--no-link");
    if (!behaviour.renameFlags)
        arguments.emplace_back("--no-rename-flags");
    arguments.push_back("--open-delay-ms=" + std::to_string(behaviour.openDelayMs));
    arguments.push_back("--read-delay-ms=" + std::to_string(behaviour.readDelayMs));
    arguments.push_back("--hang-while=" + (m_control / "hang").string());
    // The server says "mounted" once the mount is in place.
    m_server = std::make_unique<HelperProgram>(arguments, std::vector<std::string>(), HelperProgram::hasPrintedALine);
}

FuseMount::~FuseMount()
{
    const bool mounted = isMounted();
    // Stopping the server unmounts; a server that could not end in time leaves the mount, detached here.
    m_server.reset();
    if (mounted)
        ::umount2(m_mountPoint.c_str(), MNT_DETACH);
}

// The server looks for the file at every open and read, so the change holds from the next call on.
void FuseMount::stopAnswering()
{
    std::ofstream(m_control / "hang");
}

void FuseMount::answerAgain()
{
    std::filesystem::remove(m_control / "hang");
}
