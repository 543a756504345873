#pragma once

#include <functional>
#include <string>

// What a forked child left: how it ended and what it wrote to its report pipe.
struct ForkedChildResult {
    // The wait status of waitpid.
    int status = 0;
    std::string report;
};

// Runs `body` in a forked child that ends with _exit(0) when body returns; body writes its findings to the pipe
// descriptor it is given (with write(2): it may be running in a signal handler or a dying process).
ForkedChildResult runInForkedChild(const std::function<void(int reportDescriptor)>& body);
