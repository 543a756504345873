#include "ForkedChild.h"

#include <sys/wait.h>
#include <unistd.h>

ForkedChildResult runInForkedChild(const std::function<void(int reportDescriptor)>& body) {
    int pipeDescriptors[2];
    if (pipe(pipeDescriptors) != 0) {
        return {-1, {}};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipeDescriptors[0]);
        body(pipeDescriptors[1]);
        _exit(0);
    }
    close(pipeDescriptors[1]);
    ForkedChildResult result;
    char buffer[4096];
    ssize_t count;
    while ((count = read(pipeDescriptors[0], buffer, sizeof buffer)) > 0) {
        result.report.append(buffer, static_cast<std::size_t>(count));
    }
    close(pipeDescriptors[0]);
    waitpid(child, &result.status, 0);
    return result;
}
