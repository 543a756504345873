#include "Support/Fuse/FuseMount.h"

#include "Support/ChildProgram.h"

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
    // The server ends at once, failing the calls still waiting on it; its folder is unmounted here, by the
    // unprivileged helper where this process may not unmount.
    m_server.reset();
    if (mounted && ::umount2(m_mountPoint.c_str(), MNT_DETACH) != 0)
        static_cast<void>(runProgram({"fusermount3", "-u", "-z", m_mountPoint.string()}));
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
