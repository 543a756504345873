#include "Support/PrivateSessionBus.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr auto startTimeLimit = std::chrono::seconds(10);

std::string configuration(const std::filesystem::path& socketFolder)
{
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + socketFolder.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// Reads the first line the daemon prints, waiting at most until `deadline`.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline)
{
    std::string line;
    char c;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return {};
        const ssize_t count = ::read(fd, &c, 1);
        if (count <= 0)
            return {};
        if (c == '\n')
            return line;
        line.push_back(c);
    }
}

} // namespace

PrivateSessionBus::PrivateSessionBus()
{
    const std::filesystem::path configFile = m_folder / "bus.conf";
    const std::filesystem::path logFile = m_folder / "daemon.log";
    std::ofstream(configFile) << configuration(m_folder.path());
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        m_whyNot = "pipe failed";
        return;
    }
    m_daemon = ::fork();
    if (m_daemon == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        // The daemon's complaints (such as not being allowed to raise its file limit) go to a log, not the test's output.
        const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log >= 0)
            ::dup2(log, STDERR_FILENO);
        const std::string configArgument = "--config-file=" + configFile.string();
        ::execlp("dbus-daemon", "dbus-daemon", configArgument.c_str(), "--print-address", "--nofork",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    if (m_daemon < 0) {
        ::close(output[0]);
        m_whyNot = "fork failed";
        return;
    }
    m_address = readLine(output[0], std::chrono::steady_clock::now() + startTimeLimit);
    ::close(output[0]);
    if (m_address.empty()) {
        std::ifstream log(logFile);
        m_whyNot = "dbus-daemon printed no address (is the dbus package installed?) "
            + std::string(std::istreambuf_iterator<char>(log), {});
    }
}

PrivateSessionBus::~PrivateSessionBus()
{
    if (m_daemon <= 0)
        return;
    ::kill(m_daemon, SIGTERM);
    int status = 0;
    while (::waitpid(m_daemon, &status, 0) < 0 && errno == EINTR) {
    }
}
