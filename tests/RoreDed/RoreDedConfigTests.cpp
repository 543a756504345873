/*
 * Pins down the observable behaviour of the configuration object and of a few small values around
 * it. Most tests build a config, change or read one thing, and compare the result with a literal,
 * so a changed default or message shows up here first. The tests of deprecated members start a
 * LogCapture before the config is built, which means the captured lines also show that the
 * constructor logs nothing beyond what is expected. Apart from the library name, which belongs to
 * the whole process and is put back, the tests work on objects of their own.
 */
#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/RoreDedLibraryInfo.h"
#include "RoreDed/Support/LogCapture.h"

#include <gtest/gtest.h>

TEST(RoreDedConfig, StartsWithTheDocumentedDefaults)
{
    RoreDedConfig config("project-key", "https://analytics.example.com");
    EXPECT_EQ(config.projectToken(), "project-key");
    EXPECT_EQ(config.host().absoluteString(), "https://analytics.example.com");
    EXPECT_EQ(config.flushAt, 20);
    EXPECT_EQ(config.maxQueueSize, 1000);
    EXPECT_EQ(config.maxBatchSize, 50);
    EXPECT_EQ(config.flushIntervalSeconds, 30.0);
    EXPECT_EQ(config.maxRetries, 3);
    EXPECT_EQ(config.featureFlagRequestMaxRetries, 1);
    EXPECT_EQ(config.dataMode, RoreDedConfig::RoreDedDataMode::any);
    EXPECT_TRUE(config.sendFeatureFlagEvent);
    EXPECT_TRUE(config.preloadFeatureFlags);
    EXPECT_TRUE(config.captureApplicationLifecycleEvents);
    EXPECT_TRUE(config.captureScreenViews);
    EXPECT_TRUE(config.enableSwizzling);
    EXPECT_TRUE(config.capturePushNotificationSubscriptions);
    EXPECT_TRUE(config.capturePushNotificationOpened);
    EXPECT_FALSE(config.pushIdentityProvider);
    EXPECT_FALSE(config.debug);
    EXPECT_FALSE(config.optOut);
    EXPECT_TRUE(config.persistOptOut);
    RoreDedUUID id = RoreDedUUID::v7();
    // The default hook hands back the id it is given, so a generated id goes in and the same one
    // must come out.
    EXPECT_EQ(config.getAnonymousId(id), id);
    EXPECT_FALSE(config.bootstrap);
    EXPECT_FALSE(config.reuseAnonymousId);
    EXPECT_FALSE(config.propertiesSanitizer);
    EXPECT_EQ(config.personProfiles, RoreDedPersonProfiles::identifiedOnly);
    EXPECT_TRUE(config.setDefaultPersonProperties);
    EXPECT_FALSE(config.evaluationContexts);
    EXPECT_FALSE(config.appGroupIdentifier);
    // The endpoint is a path with both slashes, not a full address.
    EXPECT_EQ(config.snapshotEndpoint, "/s/");
    EXPECT_FALSE(config.requestHeaders);
    EXPECT_FALSE(config.disableReachabilityForTesting);
    EXPECT_FALSE(config.disableQueueTimerForTesting);
    EXPECT_FALSE(config.disableFlushOnBackgroundForTesting);
    EXPECT_FALSE(config.disableRemoteConfigForTesting);
    EXPECT_FALSE(config.storageManager);
    EXPECT_TRUE(config.surveys);
    EXPECT_TRUE(config.remoteConfig());
    EXPECT_FALSE(config.errorTrackingConfig().autoCapture);
    EXPECT_TRUE(config.errorTrackingConfig().exceptionSteps.enabled);
    EXPECT_EQ(config.errorTrackingConfig().exceptionSteps.maxBytes, 32768);
    EXPECT_EQ(config.errorTrackingConfig().ignoredExceptionTypes, (std::vector<std::string>{"RCTFatalException"}));
}

struct HostCase {
    const char* given;
    const char* stored;
};

// Each HostCase becomes a test of its own, so one failing host does not hide the others.
class HostNormalisation : public testing::TestWithParam<HostCase> {};

TEST_P(HostNormalisation, TrimsTheHostAndFallsBackToTheDefault)
{
    RoreDedConfig config("key", GetParam().given);
    EXPECT_EQ(config.host().absoluteString(), GetParam().stored);
}

// White space around the host goes and the rest is kept as written, including the port and the
// final slash of the loopback case. What is blank after trimming, or has a space inside as in "exa
// mple.com", gives the default host instead. The last case has a no-break space in front and an
// ideographic space behind, in UTF-8, so trimming only ASCII white space would fail it.
INSTANTIATE_TEST_SUITE_P(
    RoreDedConfig, HostNormalisation,
    testing::Values(HostCase{"  https://eu.example.com \n", "https://eu.example.com"},
                    HostCase{" \n\t ", RoreDedConfig::defaultHost}, HostCase{"", RoreDedConfig::defaultHost},
                    HostCase{"https://exa mple.com", RoreDedConfig::defaultHost},
                    HostCase{"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
                    HostCase{"\xc2\xa0https://example.com\xe3\x80\x80", "https://example.com"}));

TEST(RoreDedConfig, TrimsTheProjectKeyAndTheDeprecatedAPIKeyReadsTheSame)
{
    LogCapture log;
    RoreDedConfig config(" \n project-key\t\n");
    EXPECT_EQ(config.projectToken(), "project-key");
    EXPECT_EQ(config.host().absoluteString(), RoreDedConfig::defaultHost);
    EXPECT_EQ(config.apiKey(), "project-key");
    // The whole log is compared: building the config and reading projectToken add nothing, and the
    // one apiKey call adds exactly this line.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[RoreDed] apiKey is deprecated and will be removed in the next "
                                                     "major version. Use projectToken instead."}));
}

TEST(RoreDedConfig, TheDeprecatedAPIKeyConstructorSaysSoAndBehavesAlike)
{
    LogCapture log;
    auto config = RoreDedConfig::fromApiKey(" key ", "https://eu.example.com");
    EXPECT_EQ(config->projectToken(), "key");
    EXPECT_EQ(config->host().absoluteString(), "https://eu.example.com");
    // Only the number of lines is checked, so the wording of this warning can change without
    // touching the test.
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(RoreDedConfig, RemoteConfigStaysOnAndSaysSoOnlyWhenSwitchedOff)
{
    LogCapture log;
    RoreDedConfig config("key");
    config.setRemoteConfig(true);
    // Checked before the switch-off, so that the single line expected below can only come from
    // setting false.
    EXPECT_TRUE(log.lines().empty());
    config.setRemoteConfig(false);
    EXPECT_TRUE(config.remoteConfig());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[RoreDed] remoteConfig is deprecated and is now always enabled. "
                                                     "Setting it to false has no effect."}));
}

TEST(RoreDedConfig, EvaluationEnvironmentsAreTheEvaluationContexts)
{
    LogCapture log;
    RoreDedConfig config("key");
    config.setEvaluationEnvironments(std::vector<std::string>{"production"});
    EXPECT_EQ(config.evaluationContexts, (std::vector<std::string>{"production"}));
    EXPECT_EQ(config.evaluationEnvironments(), config.evaluationContexts);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"[RoreDed] evaluationEnvironments is deprecated. Use evaluationContexts instead."}));
    // An empty optional clears the contexts. The count is still one after two sets and a read, so
    // the warning is not repeated at each use.
    config.setEvaluationEnvironments(std::nullopt);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_FALSE(config.evaluationContexts);
}

TEST(RoreDedConfig, ListsIntegrationsByItsSwitches)
{
    using Kind = RoreDedIntegrationKind;
    RoreDedConfig config("key");
    // The comparison is of vectors, so the order of the kinds is part of what is checked.
    EXPECT_EQ(config.integrationKinds(), (std::vector<Kind>{Kind::screenViews, Kind::appLifeCycle, Kind::pushNotificationOpen}));
    config.captureScreenViews = false;
    config.captureApplicationLifecycleEvents = false;
    config.optOut = true;
    // The life cycle integration stays although its events are switched off. Push opening
    // disappears although its own switch was left alone.
    EXPECT_EQ(config.integrationKinds(), (std::vector<Kind>{Kind::appLifeCycle}));
    config.optOut = false;
    config.enableSwizzling = false;
    config.errorTrackingConfig().autoCapture = true;
    // With swizzling off, neither screen views nor push opening is listed, even though the client
    // is opted in again. Error capture comes first once its switch is on.
    EXPECT_EQ(config.integrationKinds(), (std::vector<Kind>{Kind::errorTrackingAutoCapture, Kind::appLifeCycle}));
    EXPECT_STREQ(roreded::integrationTypeName(Kind::appLifeCycle), "RoreDedAppLifeCycleIntegration");
}

TEST(RoreDedConfig, ABeforeSendWhoseFirstTransformDropsDropsEveryEvent)
{
    RoreDedConfig config("key");
    int secondCalls = 0;
    // The first transform returns a null event, which means drop. The chain has to stop there: the
    // second transform would otherwise be handed a null pointer, and secondCalls would be 1.
    config.setBeforeSend([](std::shared_ptr<RoreDedEvent>) { return std::shared_ptr<RoreDedEvent>(); },
                         [&](std::shared_ptr<RoreDedEvent> event) {
                             ++secondCalls;
                             return event;
                         });
    auto event = std::make_shared<RoreDedEvent>("x", "u", RoreDedProperties{}, RoreDedDate{}, RoreDedUUID::v7());
    EXPECT_FALSE(config.beforeSend().run(event));
    EXPECT_EQ(secondCalls, 0);
}

TEST(RoreDedConfig, OptionEnumerationsAcceptOnlyTheirRawValues)
{
    EXPECT_EQ(RoreDedConfig::dataModeFromRawValue(0), RoreDedConfig::RoreDedDataMode::wifi);
    // A number without an enumerator gives an empty optional rather than a cast to an undefined
    // value, and the same goes for -1 below.
    EXPECT_FALSE(RoreDedConfig::dataModeFromRawValue(3));
    EXPECT_EQ(roreded::personProfilesFromRawValue(1), RoreDedPersonProfiles::always);
    EXPECT_FALSE(roreded::personProfilesFromRawValue(-1));
}

TEST(RoreDedBootstrapConfig, AnAnonymousIdStartsAsAnUnidentifiedDistinctId)
{
    RoreDedBootstrapConfig bootstrap = RoreDedBootstrapConfig::withAnonymousId("anon-1");
    EXPECT_EQ(bootstrap.distinctId, "anon-1");
    EXPECT_FALSE(bootstrap.isIdentifiedId);
    EXPECT_FALSE(bootstrap.featureFlags);
    EXPECT_FALSE(bootstrap.featureFlagPayloads);
}

TEST(RoreDedLibraryInfo, TheLibrarysOwnNameStaysWhenAHostRenamesTheLibrary)
{
    EXPECT_STREQ(roreDediOSSdkName, "roreded-ios");
    EXPECT_EQ(roreDedSdkName(), roreDediOSSdkName);
    setRoreDedSdkName("roreded-wrapper");
    EXPECT_STREQ(roreDediOSSdkName, "roreded-ios");
    // The name is shared by the whole process, so it is restored for the tests that run after this
    // one.
    setRoreDedSdkName(roreDediOSSdkName);
}
