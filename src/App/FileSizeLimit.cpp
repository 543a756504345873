#include "App/FileSizeLimit.h"

#include <csignal>

namespace {

// Nothing to do: the write that met the limit fails with EFBIG all the same.
void ignoreFileSizeLimitSignal(int) {}

} // namespace

void letWritesPastTheFileSizeLimitFail()
{
    // A handler rather than SIG_IGN: an ignored signal stays ignored in the programs this one starts (a file manager
    // asked to show a converted file), while a handler goes back to the default in them.
    struct sigaction action {};
    action.sa_handler = &ignoreFileSizeLimitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGXFSZ, &action, nullptr);
}
