// A program that quits as a host program does: it captures events, flushes, closes its client and returns from
// main soon after. Usage: CloseThenExitChild <host> <CA bundle> <event name> <events> <microseconds>: it captures
// that many events named "<event name> <index>" and returns that long after the close. The storage is where the
// environment (XDG_DATA_HOME) puts it.
#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Support/ChildProgramClient.h"

#include <chrono>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 6)
        return 2;
    actAsTheTestApplication();
    auto client = RoreDedSDK::with(quietConfigForServer(argv[1], argv[2]));
    const int events = std::stoi(argv[4]);
    for (int index = 0; index < events; ++index)
        client->capture(std::string(argv[3]) + " " + std::to_string(index));
    client->flush();
    client->close();
    std::this_thread::sleep_for(std::chrono::microseconds(std::stol(argv[5])));
    return 0;
}
