// A program that adds events to an events queue as fast as it can while the queue uploads them, for tests that
// kill it at a random moment. Usage: QueueWriterChild <host> <CA bundle> <count>; the storage is where the
// environment (XDG_DATA_HOME) puts it.
// Writes "o <uuid>" before each add and "s <uuid>" once the add returned true, then keeps flushing until the
// queue is empty.
#include "RoreDed/Queue/RoreDedEventsEndpoints.h"
#include "RoreDed/Queue/RoreDedQueue.h"
#include "RoreDed/Utils/RoreDedApplicationInfo.h"

#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    auto config = std::make_shared<RoreDedConfig>("phc_test_token", argv[1]);
    // Room for every record, so that none is evicted while the uploads lag behind.
    config->maxQueueSize = 1'000'000;
    RoreDedURLSessionConfiguration session;
    session.caBundle = argv[2];
    config->urlSessionConfiguration = session;
    auto api = std::make_shared<RoreDedApi>(config);
    // The application the test's storage environment names, so both find the same folder.
    RoreDedApplicationInfo application;
    application.identifier = "org.example.app";
    RoreDedApplicationInfo::setCurrent(application);
    RoreDedStorage storage(*config);
    auto queue = RoreDedQueue<RoreDedEventRecord>::make(config, storage, QueueEndpoints::batch(api), nullptr);
    queue->start(true, true);
    int count = std::stoi(argv[3]);
    for (int index = 0; index < count; ++index) {
        auto event = std::make_shared<RoreDedEvent>("Image Converted", "user-1", RoreDedProperties{{"index", index}},
                                                    std::chrono::system_clock::now(), RoreDedUUID::v7());
        std::string uuid = event->uuid.toString();
        std::printf("o %s\n", uuid.c_str());
        std::fflush(stdout);
        if (queue->add(event)) {
            std::printf("s %s\n", uuid.c_str());
            std::fflush(stdout);
        }
    }
    while (queue->depth() > 0) {
        queue->flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}
