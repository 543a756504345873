// A program that starts another while its first client sets up. Usage: FirstSetUpProgram <pipe> <program>: the
// TLS library's configuration is the named pipe (OPENSSL_CONF names it), so the set-up waits inside its reading
// until this program, once the pipe is open at both ends, has started the other program by posix_spawn() and seen
// it end. The other program writes to the standard output they share. The storage is where the environment
// (XDG_DATA_HOME) puts it.
#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Support/ChildProgramClient.h"

#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    actAsTheTestApplication();
    std::thread setUp([] {
        auto client = RoreDedSDK::with(quietened(std::make_shared<RoreDedConfig>("phc_test_token", "https://127.0.0.1:9")));
        client->close();
    });
    // Opening the pipe to write returns once the set-up has opened it to read.
    const int configuration = open(argv[1], O_WRONLY | O_CLOEXEC);
    if (configuration < 0)
        return 3;
    pid_t started = -1;
    char* arguments[] = {argv[2], nullptr};
    int status = -1;
    const bool ran = posix_spawn(&started, argv[2], nullptr, nullptr, arguments, environ) == 0
        && waitpid(started, &status, 0) == started && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // An empty configuration, which ends the set-up's reading.
    close(configuration);
    setUp.join();
    return ran ? 0 : 4;
}
