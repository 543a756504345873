// Writes of one key whose flushes to the disk end in another order than they were made, through a stand-in for
// fsync that holds one flush back.
#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/Storage/RoreDedStorage.h"
#include "RoreDed/Support/FacadeEnvironment.h"
#include "RoreDed/Support/SlowFlushes.h"
#include "RoreDed/Support/StorageEnvironment.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class WritesOfOneKey : public StorageEnvironment {
protected:
    void TearDown() override
    {
        slowflushes::disarm();
        StorageEnvironment::TearDown();
    }

    RoreDedConfig config{"phc_test"};
};

// What another thread does to the key while a store of it waits for the disk, and the key's value afterwards.
struct LaterChange {
    const char* what;
    std::function<void(RoreDedStorage& storage)> change;
    std::optional<std::string> lastValue;
};

const LaterChange laterChanges[] = {
    {"a later store", [](RoreDedStorage& storage) { storage.setString(StorageKey::distinctId, "later"); }, "later"},
    {"a later removal", [](RoreDedStorage& storage) { storage.remove(StorageKey::distinctId); }, std::nullopt},
};

TEST_F(WritesOfOneKey, AStoreWaitingForTheDiskIsReadAtOnceAndNeverLandsOverALaterChange)
{
    for (const LaterChange& later : laterChanges) {
        SCOPED_TRACE(later.what);
        RoreDedStorage storage(config);
        const std::filesystem::path file = storage.url(StorageKey::distinctId);
        storage.setString(StorageKey::distinctId, "before");
        const std::string before = readFile(file);

        slowflushes::slowNext(1, 30s);
        std::thread earlier([&] { storage.setString(StorageKey::distinctId, "earlier"); });
        ASSERT_TRUE(slowflushes::waitForASlowFlush(10s));
        // The storage's readers have the value at once; the file takes it only once it is on the disk.
        EXPECT_EQ(storage.getString(StorageKey::distinctId), "earlier");
        EXPECT_EQ(readFile(file), before);

        later.change(storage);
        slowflushes::disarm();
        earlier.join();
        EXPECT_EQ(storage.getString(StorageKey::distinctId), later.lastValue);
        EXPECT_EQ(RoreDedStorage(config).getString(StorageKey::distinctId), later.lastValue);
        EXPECT_EQ(std::filesystem::exists(file), later.lastValue.has_value());
        storage.remove(StorageKey::distinctId);
    }
}

class SuperPropertiesWhileAFlushWaits : public FacadeEnvironment {
protected:
    void TearDown() override
    {
        slowflushes::disarm();
        FacadeEnvironment::TearDown();
    }
};

TEST_F(SuperPropertiesWhileAFlushWaits, EveryThreadsPropertyIsKept)
{
    // The first registration waits for the disk with its lock let go; the next ones merge into its value, not into
    // the file it has not replaced yet, and the last to land holds them all.
    auto client = RoreDedSDK::with(quietConfig());
    slowflushes::slowNext(1, 30s);
    auto registerFrom = [&](int thread) { client->registerProperties({{"thread " + std::to_string(thread), true}}); };
    std::thread first(registerFrom, 0);
    ASSERT_TRUE(slowflushes::waitForASlowFlush(10s));
    std::vector<std::thread> later;
    for (int thread = 1; thread < 4; ++thread)
        later.emplace_back(registerFrom, thread);
    for (std::thread& thread : later)
        thread.join();
    slowflushes::disarm();
    first.join();
    client->close();

    std::optional<RoreDedProperties> stored
        = RoreDedStorage(RoreDedConfig("phc_test_token")).getDictionary(StorageKey::registerProperties);
    ASSERT_TRUE(stored);
    for (int thread = 0; thread < 4; ++thread)
        EXPECT_TRUE(stored->contains("thread " + std::to_string(thread))) << "thread " << thread;
}

} // namespace
