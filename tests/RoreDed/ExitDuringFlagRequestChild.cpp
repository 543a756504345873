// A program that asks for the flags and exits while the answer is on its way, for the test that no HTTP work
// outlives the exit handlers. Usage: ExitDuringFlagRequestChild <host> <CA bundle> <microseconds>: it closes its
// client (the request in flight then holds the flags' state alone) and returns from main after that long. The
// storage is where the environment (XDG_DATA_HOME) puts it.
#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Support/QuietConfig.h"
#include "RoreDed/Utils/RoreDedApplicationInfo.h"

#include <chrono>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    RoreDedApplicationInfo application;
    application.identifier = "org.example.app";
    RoreDedApplicationInfo::setCurrent(application);
    auto config = quietened(std::make_shared<RoreDedConfig>("phc_test_token", argv[1]));
    RoreDedURLSessionConfiguration session;
    session.caBundle = argv[2];
    config->urlSessionConfiguration = session;
    auto client = RoreDedSDK::with(config);
    client->reloadFeatureFlags();
    client->close();
    client.reset();
    std::this_thread::sleep_for(std::chrono::microseconds(std::stol(argv[3])));
    return 0;
}
