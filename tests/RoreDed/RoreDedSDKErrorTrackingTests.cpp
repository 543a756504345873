// Handled errors and exceptions through the client: the "$exception" event, its steps and the ignore list.
#include "RoreDed/ErrorTracking/RoreDedError.h"
#include "RoreDed/ErrorTracking/RoreDedExceptionStepsBuffer.h"
#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/FacadeEnvironment.h"
#include "RoreDed/Support/LogCapture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Gives each test a fresh HttpsTestServer, because GoogleTest builds a new fixture object per
// test. The first test points its client at the server and reads the posted JSON, while the later
// tests check captured events, the log and the step notifications instead.
class RoreDedSDKErrorTrackingTests : public FacadeEnvironment {
protected:
    HttpsTestServer server;
};

// Throws a chain of two. std::throw_with_nested stores the exception being handled inside the new
// one, so it has to run in the catch block; outside a handler the outer error would carry an empty
// cause.
[[noreturn]] void failExport()
{
    try {
        throw std::invalid_argument("width must be positive");
    } catch (...) {
        std::throw_with_nested(std::runtime_error("export failed"));
    }
}

// Both helpers dereference getIf() unchecked, so the value must already hold that type. They
// return a reference into the value, which therefore has to outlive every use of the result.
const RoreDedProperties& object(const RoreDedValue& value) { return *value.getIf<RoreDedProperties>(); }
const RoreDedArray& array(const RoreDedValue& value) { return *value.getIf<RoreDedArray>(); }

TEST_F(RoreDedSDKErrorTrackingTests, AHandledExceptionReachesTheServerAsOneExceptionEventWithItsChainAndSteps)
{
    auto client = RoreDedSDK::with(quietConfig(configForServer(server)));
    ASSERT_TRUE(client->isEnabled());
    // Recorded before the failure, so the step is already there when captureException() builds its
    // event.
    client->addExceptionStep("Tapped export", RoreDedProperties{{"screen", "Export"}});
    try {
        failExport();
    } catch (...) {
        // std::current_exception() gives a null pointer once the handler has ended, so the capture
        // has to stay inside the catch.
        client->captureException(std::current_exception(), RoreDedProperties{{"format", "png"}});
    }
    client->flush();
    // Stops the test if no request arrived, because front() on an empty list is undefined.
    ASSERT_TRUE(server.waitForRequests(1));

    RecordedRequest request = server.requests().front();
    ASSERT_EQ(request.path, "/batch");
    // The references taken below (batch, event, properties, exceptions, steps) all point into
    // body, so it must stay alive and unchanged until the end of the test.
    RoreDedProperties body = fromJSONData(request.body).value();
    const RoreDedArray& batch = array(body["batch"]);
    ASSERT_EQ(batch.size(), 1u);
    const RoreDedProperties& event = object(batch[0]);
    EXPECT_EQ(event.at("event"), RoreDedValue("$exception"));
    EXPECT_EQ(event.at("distinct_id"), RoreDedValue(client->getDistinctId()));
    const RoreDedProperties& properties = object(event.at("properties"));
    EXPECT_EQ(properties.at("$exception_level"), RoreDedValue("error"));
    EXPECT_EQ(properties.at("format"), RoreDedValue("png"));
    EXPECT_EQ(properties.at("$session_id"), RoreDedValue(*client->getSessionId()));

    const RoreDedArray& exceptions = array(properties.at("$exception_list"));
    ASSERT_EQ(exceptions.size(), 2u);
    // The list runs from the outermost error to its cause. The outer type is expected as
    // std::runtime_error, although std::throw_with_nested really throws a type derived from it.
    // The size check of 2 above also keeps the index within this table.
    const std::pair<const char*, const char*> expected[] = {{"std::runtime_error", "export failed"},
                                                            {"std::invalid_argument", "width must be positive"}};
    for (size_t index = 0; index < exceptions.size(); ++index) {
        SCOPED_TRACE(index);
        const RoreDedProperties& entry = object(exceptions[index]);
        EXPECT_EQ(entry.at("type"), RoreDedValue(expected[index].first));
        EXPECT_EQ(entry.at("value"), RoreDedValue(expected[index].second));
        EXPECT_EQ(entry.at("mechanism"),
                  RoreDedValue(RoreDedProperties{{"type", "generic"}, {"handled", true}, {"synthetic", false}}))
            << "both were thrown, and carry their own stacks";
        EXPECT_FALSE(array(object(entry.at("stacktrace")).at("frames")).empty());
    }
    EXPECT_FALSE(array(properties.at("$debug_images")).empty());

    const RoreDedArray& steps = array(properties.at("$exception_steps"));
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(object(steps[0]).at("$message"), RoreDedValue("Tapped export"));
    EXPECT_EQ(object(steps[0]).at("screen"), RoreDedValue("Export"));
    // The timestamp differs on every run, so the check is just that it is a string.
    EXPECT_TRUE(object(steps[0]).at("$timestamp").getIf<std::string>());
}

TEST_F(RoreDedSDKErrorTrackingTests, CallerPropertiesIgnoredTypesAndReservedStepKeysFollowTheirRules)
{
    LogCapture log;
    auto config = quietConfig();
    config->debug = true;
    config->errorTrackingConfig().ignoredExceptionTypes = {"MyError"};
    auto client = RoreDedSDK::with(config);
    CapturedEvents captured(*client);

    // The reserved key loses to the message argument: the step read at the end says "Tapped
    // export", not "x", while "screen" is kept.
    client->addExceptionStep("Tapped export", RoreDedProperties{{"$message", "x"}, {"screen", "A"}});
    EXPECT_TRUE(log.contains("[RoreDed] addExceptionStep: reserved key $message in properties is ignored"));
    // An empty message adds no step, which is why the last event below still carries exactly one.
    client->addExceptionStep("");
    EXPECT_TRUE(log.contains("[RoreDed] addExceptionStep called with an empty message, ignoring"));

    client->captureException(RoreDedError("MyError", 3, "ignored"));
    // The outer type "Export" is not on the ignore list, but its cause "MyError" is, and one match
    // anywhere in this chain drops the whole event.
    client->captureException(
        RoreDedError("Export", 1, "wrapped", std::nullopt, std::make_shared<RoreDedError>("MyError", 2, "cause")));
    EXPECT_TRUE(captured.events().empty());
    EXPECT_TRUE(log.contains("[RoreDed] $exception skipped: exception type is in "
                             "errorTrackingConfig.ignoredExceptionTypes"));

    // Properties given by the caller win over the client's own: "warning" replaces the level
    // "error" seen in the first test, and the empty array replaces the recorded step.
    client->captureException(RoreDedError("Export", 1, "kept"),
                             RoreDedProperties{{"$exception_level", "warning"}, {"$exception_steps", RoreDedArray{}}});
    // The step is still attached here, so neither the skipped captures nor the overridden one used
    // it up.
    client->captureException(RoreDedError("Export", 2, "with steps"));
    ASSERT_EQ(captured.names(), (std::vector<std::string>{"$exception", "$exception"}));
    std::shared_ptr<RoreDedEvent> overridden = captured.events()[0];
    EXPECT_EQ(property(overridden, "$exception_level"), RoreDedValue("warning"));
    EXPECT_EQ(property(overridden, "$exception_steps"), RoreDedValue(RoreDedArray{}));
    RoreDedValue attached = property(captured.events()[1], "$exception_steps");
    ASSERT_TRUE(attached.getIf<RoreDedArray>());
    const RoreDedArray& steps = array(attached);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(object(steps[0]).at("$message"), RoreDedValue("Tapped export"));
    EXPECT_EQ(object(steps[0]).at("screen"), RoreDedValue("A"));
}

TEST_F(RoreDedSDKErrorTrackingTests, BeforeSetUpNothingIsCapturedAndAfterCloseTheStepsAreGone)
{
    LogCapture log;
    auto config = quietConfig();
    config->debug = true;
    auto client = RoreDedSDK::with(config);
    // Holds the number of steps at each notification: 1 after the step is added, then 0 when
    // close() empties them. It is captured by reference, so it is declared before the
    // subscription.
    std::vector<size_t> announced;
    auto token = client->onExceptionStepsChanged.subscribe(
        [&](const std::vector<RoreDedProperties>& steps) { announced.push_back(steps.size()); });
    client->addExceptionStep("Opened settings");
    // Checked before close() so that the null result afterwards can be put down to closing, not to
    // a buffer that was missing all along.
    std::shared_ptr<RoreDedExceptionStepsBuffer> buffer = client->exceptionStepsBuffer();
    ASSERT_TRUE(buffer);
    client->close();
    EXPECT_EQ(announced, (std::vector<size_t>{1, 0}));
    EXPECT_FALSE(client->exceptionStepsBuffer());

    client->captureException(RoreDedError("Export", 1, "late"));
    client->addExceptionStep("Late step");
    EXPECT_TRUE(log.contains(std::string("[RoreDed] ") + RoreDedSDK::notSetUpMessage));
    // The same two entries as before show that the late step notified no subscriber.
    EXPECT_EQ(announced, (std::vector<size_t>{1, 0}));
}

} // namespace
