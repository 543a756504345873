/*
 * Starts child programs with posix_spawnp and collects their end with waitpid: by a single look,
 * within a time limit or by blocking. A pid from startProgram must be reaped by one of the waiting
 * functions, or the ended child stays a zombie. Once a function has reaped it, the pid is used up
 * and may not be waited for again.
 */
#include "Support/ChildProgram.h"

#include <cerrno>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& changes)
{
    std::vector<std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const std::string current(*entry);
        // The name keeps its "=", so a change "LANG=C" replaces "LANG=de" but leaves "LANGUAGE=de"
        // alone.
        const std::string name = current.substr(0, current.find('=') + 1);
        bool replaced = false;
        for (const std::string& change : changes)
            replaced = replaced || change.compare(0, name.size(), name) == 0;
        if (!replaced)
            merged.push_back(current);
    }
    merged.insert(merged.end(), changes.begin(), changes.end());
    return merged;
}

int exitStatusOf(int waitStatus)
{
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

// The pointers lead into `strings`, which must stay alive and unchanged while the list is used.
// The closing null marks the end of the list for the spawn call.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> list;
    for (std::string& text : strings)
        list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

} // namespace

pid_t startProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                   const ProgramOutput& output)
{
    // The spawn call takes pointers to non-const characters, hence copies of the arguments. There
    // must be at least one, as argv[0] names the program.
    std::vector<std::string> argumentCopy = arguments;
    std::vector<std::string> environmentCopy = mergedEnvironment(environment);
    std::vector<char*> argv = pointers(argumentCopy);
    std::vector<char*> envp = pointers(environmentCopy);
    posix_spawn_file_actions_t redirections;
    ::posix_spawn_file_actions_init(&redirections);
    for (const auto& [stream, file] : {std::pair(STDOUT_FILENO, &output.standardOutput),
                                       std::pair(STDERR_FILENO, &output.standardError)}) {
        if (!file->empty())
            ::posix_spawn_file_actions_addopen(&redirections, stream, file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, so anything but 0 is a
    // failure.
    const int failed = ::posix_spawnp(&pid, argv[0], &redirections, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&redirections);
    return failed ? -1 : pid;
}

std::optional<int> exitStatusIfEnded(pid_t pid)
{
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs and -1 on an error; both give nothing.
    if (::waitpid(pid, &status, WNOHANG) != pid)
        return std::nullopt;
    return exitStatusOf(status);
}

std::optional<int> waitStatusWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            return status;
        // An interrupted call is tried again. Other errors, such as a pid that is no child of this
        // process, end the wait without a kill.
        if (ended < 0 && errno != EINTR)
            return std::nullopt;
        // The deadline is tested after waitpid, so even a limit of zero notices a child that has
        // already ended.
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    // SIGKILL alone would leave a zombie, so the child is reaped here, with retries when a signal
    // interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

std::optional<int> exitStatusWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const std::optional<int> status = waitStatusWithin(pid, limit);
    return status ? std::optional(exitStatusOf(*status)) : std::nullopt;
}

int runProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
{
    const pid_t pid = startProgram(arguments, environment);
    if (pid < 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return exitStatusOf(status);
}
