#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// What a forked child left: how it ended and what it wrote to its report pipe.
struct ForkedChildResult {
    // The wait status of waitpid.
    int status = 0;
    std::string report;
};

// Runs `body` in a forked child that ends with _exit(0) when body returns; body writes its findings to the pipe
// descriptor it is given (with write(2): it may be running in a signal handler or a dying process). A child still
// running after `limit`, when one is given, is killed (status SIGKILL).
ForkedChildResult runInForkedChild(const std::function<void(int reportDescriptor)>& body,
                                   std::optional<std::chrono::seconds> limit = std::nullopt);

// The same, with this process tracing the child's first thread (PTRACE_SEIZE) from before `body` starts, as a
// debugger attached to the program would: the child's TracerPid names this process. Every signal that stops the
// child is passed on to it.
ForkedChildResult runInTracedChild(const std::function<void(int reportDescriptor)>& body,
                                   std::chrono::seconds limit = std::chrono::seconds(60));
