#include "ForkedChild.h"

#include <csignal>
#include <thread>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string readAll(int descriptor) {
    std::string text;
    char buffer[4096];
    ssize_t count;
    while ((count = read(descriptor, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    close(descriptor);
    return text;
}

// Forks a child that runs body once this process let it start (after tracing it, when `traced`), collects its
// report and waits for its end, killing it after `limit`.
ForkedChildResult runChild(const std::function<void(int reportDescriptor)>& body, bool traced,
                           std::optional<std::chrono::seconds> limit) {
    int reportPipe[2];
    int startPipe[2];
    if (pipe(reportPipe) != 0) {
        return {-1, {}};
    }
    if (pipe(startPipe) != 0) {
        close(reportPipe[0]);
        close(reportPipe[1]);
        return {-1, {}};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(reportPipe[0]);
        close(startPipe[1]);
        char start;
        if (read(startPipe[0], &start, 1) == 1) {
            body(reportPipe[1]);
        }
        _exit(0);
    }
    close(reportPipe[1]);
    close(startPipe[0]);
    if (child == -1) {
        close(reportPipe[0]);
        close(startPipe[1]);
        return {-1, {}};
    }
    if (!traced || ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0) {
        (void)!write(startPipe[1], "s", 1);
    }
    close(startPipe[1]);

    // The report is read as it comes, so the child never blocks on a full pipe while it is waited for.
    std::string report;
    std::thread reader([&] { report = readAll(reportPipe[0]); });
    ForkedChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::seconds(0));
    while (true) {
        const pid_t ended = waitpid(child, &result.status, limit ? WNOHANG : 0);
        if (ended == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (ended == child && WIFSTOPPED(result.status)) {
            // A signal goes on to the child; a stop of the seized child's own (an event) resumes without one.
            const bool event = (result.status >> 16) != 0;
            ptrace(PTRACE_CONT, child, nullptr, event ? 0 : WSTOPSIG(result.status));
            continue;
        }
        break;
    }
    reader.join();
    result.report = std::move(report);
    return result;
}

} // namespace

ForkedChildResult runInForkedChild(const std::function<void(int reportDescriptor)>& body,
                                   std::optional<std::chrono::seconds> limit) {
    return runChild(body, false, limit);
}

ForkedChildResult runInTracedChild(const std::function<void(int reportDescriptor)>& body, std::chrono::seconds limit) {
    return runChild(body, true, limit);
}
