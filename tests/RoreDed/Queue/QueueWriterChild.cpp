// A program that adds events to an events queue as fast as it can while the queue uploads them, for tests that
// kill it at a random moment. Usage: QueueWriterChild <host> <CA bundle> <count>; the storage is where the
// environment (XDG_DATA_HOME) puts it.
// Writes "o <uuid>" before each add and "s <uuid>" once the add returned true, then keeps flushing until the
// queue is empty.
// With "migrate <buffer folder> <queue folder> <count>" it buffers <count> records "record <index>" as the replay
// buffer does, says "ready", and moves them all into a record queue on the other folder.
// With "send <host> <CA bundle> <count>" it adds <count> events of its own ("s <uuid>" for each stored), then sends
// until its queue is empty and stays so once the folder has been looked at again; its requests carry its process id
// in the header "X-Sender". It exits with 1 when that takes over a minute.
#include "RoreDed/Queue/RoreDedEventsEndpoints.h"
#include "RoreDed/Queue/RoreDedQueue.h"
#include "RoreDed/Queue/RoreDedReplayBufferQueue.h"
#include "RoreDed/Utils/RoreDedApplicationInfo.h"

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

int bufferAndMigrate(const char* bufferFolder, const char* queueFolder, int count)
{
    RoreDedReplayBufferQueue buffer(bufferFolder);
    for (int index = 0; index < count; ++index) {
        std::string record = "record " + std::to_string(index);
        if (!buffer.add(RoreDedData(record.begin(), record.end())))
            return 1;
    }
    RoreDedFileBackedQueue queue(queueFolder, {}, std::nullopt);
    std::printf("ready\n");
    std::fflush(stdout);
    return buffer.migrateAll(queue) == count ? 0 : 1;
}

using EventsQueue = RoreDedQueue<RoreDedEventRecord>;

// A writer uploads as its adds reach the threshold; a sender adds first and then sends, naming itself.
enum class Role { writer, sender };

std::shared_ptr<EventsQueue> makeQueue(const char* host, const char* authority, Role role)
{
    auto config = std::make_shared<RoreDedConfig>("phc_test_token", host);
    // Room for every record, so that none is evicted while the uploads lag behind.
    config->maxQueueSize = 1'000'000;
    RoreDedURLSessionConfiguration session;
    session.caBundle = authority;
    config->urlSessionConfiguration = session;
    if (role == Role::sender) {
        config->flushAt = 1'000'000;
        config->requestHeaders = std::map<std::string, std::string>{{"X-Sender", std::to_string(::getpid())}};
    }
    auto api = std::make_shared<RoreDedApi>(config);
    // The application the test's storage environment names, so both find the same folder.
    RoreDedApplicationInfo application;
    application.identifier = "org.example.app";
    RoreDedApplicationInfo::setCurrent(application);
    RoreDedStorage storage(*config);
    auto queue = EventsQueue::make(config, storage, QueueEndpoints::batch(api), nullptr);
    queue->start(true, true);
    return queue;
}

void addEvents(EventsQueue& queue, int count)
{
    for (int index = 0; index < count; ++index) {
        auto event = std::make_shared<RoreDedEvent>("Image Converted", "user-1", RoreDedProperties{{"index", index}},
                                                    std::chrono::system_clock::now(), RoreDedUUID::v7());
        std::string uuid = event->uuid.toString();
        std::printf("o %s\n", uuid.c_str());
        std::fflush(stdout);
        if (queue.add(event)) {
            std::printf("s %s\n", uuid.c_str());
            std::fflush(stdout);
        }
    }
}

int sendUntilEmpty(const char* host, const char* authority, int count)
{
    auto queue = makeQueue(host, authority, Role::sender);
    addEvents(*queue, count);
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (int emptyLooks = 0; emptyLooks < 3 && std::chrono::steady_clock::now() < end;) {
        queue->flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        emptyLooks = queue->depth() == 0 ? emptyLooks + 1 : 0;
    }
    return queue->depth() == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "migrate")
        return bufferAndMigrate(argv[2], argv[3], std::stoi(argv[4]));
    if (argc == 5 && std::string(argv[1]) == "send")
        return sendUntilEmpty(argv[2], argv[3], std::stoi(argv[4]));
    if (argc != 4)
        return 2;
    auto queue = makeQueue(argv[1], argv[2], Role::writer);
    addEvents(*queue, std::stoi(argv[3]));
    while (queue->depth() > 0) {
        queue->flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}
