/*
 * Forks a child that mounts a tmpfs in a mount namespace of its own, runs the callbacks there and
 * sends the resulting text back through a pipe. The parent reads the pipe to its end, then reaps
 * the child. Exit status 0 makes that text the result; 77, used when a mount is refused, makes it
 * nothing.
 */
#include "Support/SmallVolume.h"

#include <exception>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

std::optional<std::string> runWithSmallVolume(const std::filesystem::path& mountPoint, int sizeKilobytes,
                                              bool readOnly, const std::function<void()>& prepare,
                                              const std::function<std::string()>& body)
{
    int channel[2];
    if (::pipe(channel) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        ::close(channel[0]);
        // A size of 64 gives "size=64k".
        const std::string options = "size=" + std::to_string(sizeKilobytes) + "k";
        // Private propagation first, so nothing mounted here can appear in the parent's namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0)
            ::_exit(77);
        // The child must never return into the test runner, whatever happens in the test's code.
        try {
            prepare();
            if (readOnly
                && ::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, options.c_str()) != 0)
                ::_exit(77);
            const std::string report = body();
            (void)!::write(channel[1], report.data(), report.size());
        } catch (const std::exception& exception) {
            const std::string report = std::string("exception: ") + exception.what();
            (void)!::write(channel[1], report.data(), report.size());
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    // The parent has closed its writing end, so read returns 0 once the child is gone. Reading
    // comes before waitpid because a report larger than the pipe's buffer would otherwise block
    // the child while the parent waits for it.
    std::string report;
    char buffer[256];
    for (ssize_t count; (count = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(count));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal gives no report either.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return report;
}
