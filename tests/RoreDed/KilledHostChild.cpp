// A host that is killed (SIGKILL, from inside its own code that the client calls) in the middle of an operation of
// the client, for tests of what the next start of the host finds stored. Usage: KilledHostChild <operation>, one of:
//   identify               identifies as "user-1"; killed once "$identify" is queued
//   identify-anonymous     identifies with its own anonymous id; killed once "$set" is queued
//   register-in-transform  identifies as "user-1" with a before-send transform that registers {"plan": "pro"} as
//                          "$identify" passes; killed once "$identify" is queued
//   opt-in                 starts opted out and opts in; killed as the context is announced
//   opt-out                opts out with an integration of its own; killed as that integration is uninstalled
// It exits with 1 when it outlives the operation. The storage is where the environment (XDG_DATA_HOME) puts it.
#include "RoreDed/Integrations/RoreDedIntegration.h"
#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Support/ChildProgramClient.h"

#include <csignal>
#include <string>

#include <unistd.h>

namespace {

void dieNow()
{
    kill(getpid(), SIGKILL);
}

// Killed as a callback sees an event of that name.
std::shared_ptr<RegistrationToken> dieOnceQueued(RoreDedSDK& client, std::string name)
{
    return client.onEventCaptured.subscribe([name = std::move(name)](const std::shared_ptr<RoreDedEvent>& event) {
        if (event->event == name)
            dieNow();
    });
}

class DyingIntegration : public RoreDedIntegration {
public:
    std::string typeName() const override { return "DyingIntegration"; }
    bool requiresSwizzling() const override { return false; }
    RoreDedIntegrationInstallResult install(const std::shared_ptr<RoreDedSDK>&) override
    {
        return RoreDedIntegrationInstallResult::success();
    }
    void uninstall(const RoreDedSDK&) override { dieNow(); }
    void start() override {}
    void stop() override {}
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string operation = argv[1];
    actAsTheTestApplication();
    auto config = quietened(std::make_shared<RoreDedConfig>("phc_test_token"));
    config->optOut = operation == "opt-in";

    std::shared_ptr<RoreDedSDK> client;
    if (operation == "register-in-transform")
        config->setBeforeSend([&client](std::shared_ptr<RoreDedEvent> event) {
            if (event->event == "$identify")
                client->registerProperties({{"plan", "pro"}});
            return event;
        });
    client = RoreDedSDK::with(config);

    std::shared_ptr<RegistrationToken> dying;
    if (operation == "identify" || operation == "register-in-transform") {
        dying = dieOnceQueued(*client, "$identify");
        client->identify("user-1");
    } else if (operation == "identify-anonymous") {
        std::string anonymous = client->getAnonymousId();
        dying = dieOnceQueued(*client, "$set");
        client->identify(anonymous);
    } else if (operation == "opt-in") {
        dying = client->onEventContextChanged.subscribe([](const RoreDedProperties&) { dieNow(); });
        client->optIn();
    } else if (operation == "opt-out") {
        client->addIntegration(std::make_shared<DyingIntegration>());
        client->optOut();
    } else {
        return 2;
    }
    return 1;
}
