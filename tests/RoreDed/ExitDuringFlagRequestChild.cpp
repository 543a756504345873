// A program that asks for the flags and exits while the answer is on its way, for the test that no HTTP work
// outlives the exit handlers. Usage: ExitDuringFlagRequestChild <host> <CA bundle> <microseconds>: it closes its
// client (the request in flight then holds the flags' state alone) and returns from main after that long. The
// storage is where the environment (XDG_DATA_HOME) puts it.
#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Support/ChildProgramClient.h"

#include <chrono>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    actAsTheTestApplication();
    auto client = RoreDedSDK::with(quietConfigForServer(argv[1], argv[2]));
    client->reloadFeatureFlags();
    client->close();
    client.reset();
    std::this_thread::sleep_for(std::chrono::microseconds(std::stol(argv[3])));
    return 0;
}
