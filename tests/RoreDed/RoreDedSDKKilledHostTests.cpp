// A host killed from inside its own callbacks during an operation of the client: what the operation stored must be
// on the disk before the client runs any code of the host, so the next start of the host finds it.
#include "RoreDed/Support/FacadeEnvironment.h"
#include "RoreDed/Utils/JSONWriter.h"
#include "Support/ChildProgram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;

class RoreDedSDKKilledHostTests : public FacadeEnvironment {
protected:
    // Runs the host program's operation (see KilledHostChild.cpp) over the storage of this process's clients and
    // expects it killed by its own callback.
    static void runKilledHost(const std::string& operation)
    {
        pid_t child
            = startProgram({KILLED_HOST_CHILD, operation}, {"XDG_DATA_HOME=" + std::string(getenv("XDG_DATA_HOME"))});
        ASSERT_GT(child, 0);
        std::optional<int> status = waitStatusWithin(child, 60s);
        ASSERT_TRUE(status) << "the host did not end";
        ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
            << "the host was not killed by its callback: status " << *status;
    }

    // The host's configuration as the child program makes it.
    static std::shared_ptr<RoreDedConfig> hostConfig(const std::string& operation)
    {
        auto config = quietConfig();
        config->optOut = operation == "opt-in";
        return config;
    }

    // An event the next start of the host captures, as the capture road built it.
    static std::shared_ptr<RoreDedEvent> probe(RoreDedSDK& client)
    {
        CapturedEvents events(client);
        client.capture("probe");
        return events.last("probe");
    }
};

// A property of an event as JSON.
std::string shownProperty(const std::shared_ptr<RoreDedEvent>& event, const std::string& key)
{
    if (!event)
        return "no event";
    auto entry = event->properties.find(key);
    return entry == event->properties.end() ? "none" : writeJSON(entry->second).value_or("unwritable");
}

struct KilledOperation {
    const char* operation;
    // What the next start of the host finds, checked on a client made over the same storage.
    std::function<void(RoreDedSDK& next, const std::shared_ptr<RoreDedEvent>& probe)> survives;
};

const KilledOperation killedOperations[] = {
    {"identify",
     [](RoreDedSDK& next, const std::shared_ptr<RoreDedEvent>& probe) {
         EXPECT_EQ(next.getDistinctId(), "user-1");
         EXPECT_EQ(shownProperty(probe, "$is_identified"), "true");
     }},
    {"identify-anonymous",
     [](RoreDedSDK& next, const std::shared_ptr<RoreDedEvent>& probe) {
         EXPECT_EQ(next.getDistinctId(), next.getAnonymousId());
         EXPECT_EQ(shownProperty(probe, "$is_identified"), "true");
     }},
    {"register-in-transform",
     [](RoreDedSDK& next, const std::shared_ptr<RoreDedEvent>& probe) {
         EXPECT_EQ(next.getDistinctId(), "user-1");
         EXPECT_EQ(shownProperty(probe, "plan"), "\"pro\"");
     }},
    {"opt-in", [](RoreDedSDK& next, const std::shared_ptr<RoreDedEvent>&) { EXPECT_FALSE(next.isOptOut()); }},
    {"opt-out", [](RoreDedSDK& next, const std::shared_ptr<RoreDedEvent>&) { EXPECT_TRUE(next.isOptOut()); }},
};

TEST_F(RoreDedSDKKilledHostTests, WhatAnOperationStoredSurvivesAKillFromTheHostsCallbacks)
{
    for (const KilledOperation& killed : killedOperations) {
        SCOPED_TRACE(killed.operation);
        const std::filesystem::path ownDataHome = dataHome / killed.operation;
        setenv("XDG_DATA_HOME", ownDataHome.c_str(), 1);
        runKilledHost(killed.operation);
        if (HasFatalFailure())
            return;
        auto next = RoreDedSDK::with(hostConfig(killed.operation));
        killed.survives(*next, probe(*next));
        next->close();
    }
}

} // namespace
