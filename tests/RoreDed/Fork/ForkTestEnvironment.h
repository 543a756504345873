#pragma once

// What the tests of the client in forked children share: a real HTTPS server on loopback, children forked without
// exec, and what the server received.
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/FacadeEnvironment.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "Support/ChildProgram.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

class ForkTestEnvironment : public FacadeEnvironment {
protected:
    std::shared_ptr<RoreDedConfig> serverConfig() { return quietConfig(configForServer(server)); }

    // How many events of that name the server received in batches.
    size_t uploaded(const std::string& name) const
    {
        size_t count = 0;
        for (const RecordedRequest& request : server.requests()) {
            std::optional<RoreDedProperties> body = request.path == "/batch" ? fromJSONData(request.body) : std::nullopt;
            const RoreDedArray* batch = body ? (*body)["batch"].getIf<RoreDedArray>() : nullptr;
            for (const RoreDedValue& event : batch ? *batch : RoreDedArray{})
                if (const RoreDedProperties* object = event.getIf<RoreDedProperties>())
                    if (auto found = object->find("event"); found != object->end() && found->second == RoreDedValue(name))
                        ++count;
        }
        return count;
    }

    bool waitForUploaded(const std::string& name, size_t count, std::chrono::milliseconds limit) const
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (uploaded(name) < count) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Forks a child that runs `body` and ends with exit(0) (its exit handlers run) when body returns.
    static pid_t forkChild(const std::function<void()>& body)
    {
        pid_t child = fork();
        if (child == 0) {
            body();
            std::exit(0);
        }
        return child;
    }

    static std::string describe(const std::optional<int>& status)
    {
        if (!status)
            return "was still running at the watchdog's limit";
        if (WIFSIGNALED(*status))
            return "was killed by signal " + std::to_string(WTERMSIG(*status));
        return "exited with status " + std::to_string(WEXITSTATUS(*status));
    }

    HttpsTestServer server;
};
