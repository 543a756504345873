// Application lifecycle events from the host's reports, and install or update from the build seen last time.
#include "RoreDed/Lifecycle/ApplicationLifecyclePublisher.h"
#include "RoreDed/Lifecycle/RoreDedUserDefaults.h"
#include "RoreDed/Support/FacadeEnvironment.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <gtest/gtest.h>

namespace {

// Clients come and go within a test while the publisher is the process-wide one, so a client has
// to be closed before the next can take over the lifecycle reports. Stored keys outlive a client,
// which lets one test play two launches of the application.
class AppLifeCycleIntegrationTests : public FacadeEnvironment {
protected:
    // Lifecycle capture is switched on before the client is made, because the choice between
    // installed, updated and nothing falls during set-up.
    std::shared_ptr<RoreDedSDK> startClient()
    {
        auto config = quietConfig();
        config->captureApplicationLifecycleEvents = true;
        return RoreDedSDK::with(config);
    }

    // The tests play the host through this reference. It stays good across a change of client,
    // since it belongs to none of them.
    ApplicationLifecyclePublisher& publisher = ApplicationLifecyclePublisher::shared();
};

TEST_F(AppLifeCycleIntegrationTests, FirstLaunchIsInstalledThenOpenedAndBackgroundedByActivity)
{
    auto client = startClient();
    CapturedEvents events(*client);
    // The install event was captured during set-up; it was recorded, and is sent again by no later install.
    EXPECT_EQ(RoreDedUserDefaults().string("RDGBuildKeyV2"), "42");
    EXPECT_EQ(RoreDedUserDefaults().string("RDGVersionKey"), "1.4.2");
    // The first client has to let go of the lifecycle integration, or the second would be skipped
    // as already installed elsewhere. The second then finds build 42 stored and running, so it
    // counts as no new install.
    client->close();
    client = startClient();
    CapturedEvents laterEvents(*client);

    // Five reports give three events. Resigning before the first activation sends nothing, the
    // first activation opens, the repeated one is dropped, then resigning backgrounds and the last
    // activation opens again.
    publisher.applicationDidResignActive();
    publisher.applicationDidBecomeActive();
    publisher.applicationDidBecomeActive();
    publisher.applicationDidResignActive();
    publisher.applicationDidBecomeActive();
    EXPECT_EQ(laterEvents.names(),
              (std::vector<std::string>{"Application Opened", "Application Backgrounded", "Application Opened"}));
    auto opened = laterEvents.events();
    // The first opening of a run has no background before it and carries version and build. The
    // opening after a backgrounding is marked as such and leaves the version out.
    EXPECT_EQ(property(opened[0], "from_background"), RoreDedValue(false));
    EXPECT_EQ(property(opened[0], "version"), RoreDedValue("1.4.2"));
    EXPECT_EQ(property(opened[0], "build"), RoreDedValue(42));
    EXPECT_EQ(property(opened[2], "from_background"), RoreDedValue(true));
    EXPECT_FALSE(opened[2]->properties.contains("version"));
}

TEST_F(AppLifeCycleIntegrationTests, InstallEventCarriesVersionAndBuild)
{
    auto config = quietConfig();
    config->captureApplicationLifecycleEvents = true;
    auto client = RoreDedSDK::with(config);
    // The event went through the capture road during set-up: it waits on disk in the events queue.
    std::shared_ptr<RoreDedEvent> installed;
    // The client's set-up is over before a listener could be attached, so the event is read back
    // from its file. Files outside the queue folder and records that do not parse are passed over.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dataHome.path()))
        if (entry.is_regular_file() && entry.path().parent_path().filename() == "roreded.queueFolder.uuid")
            if (auto record = fromJSONData(readFile(entry.path())))
                installed = RoreDedEvent::fromJSON(*record);
    // Stops here when no record was found, since the lines below dereference the event.
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->event, "Application Installed");
    EXPECT_EQ(property(installed, "version"), RoreDedValue("1.4.2"));
    EXPECT_EQ(property(installed, "build"), RoreDedValue(42));
}

TEST_F(AppLifeCycleIntegrationTests, ADifferentStoredBuildIsAnUpdate)
{
    // The stored pair has to be in place before the client starts, because set-up compares it with
    // the running build.
    RoreDedUserDefaults().setStrings({{"RDGVersionKey", "1.3"}, {"RDGBuildKeyV2", "41"}});
    std::vector<std::string> names;
    std::optional<RoreDedProperties> updated;
    auto config = quietConfig();
    config->captureApplicationLifecycleEvents = true;
    // The hook is set on the configuration so that it already sees events sent during set-up.
    // Returning the event lets it go on unchanged. The hook writes to locals declared before the
    // client, which are therefore destroyed after it.
    config->setBeforeSend([&](std::shared_ptr<RoreDedEvent> event) {
        names.push_back(event->event);
        if (event->event == "Application Updated")
            updated = event->properties;
        return event;
    });
    auto client = RoreDedSDK::with(config);
    EXPECT_EQ(names, std::vector<std::string>{"Application Updated"});
    ASSERT_TRUE(updated);
    EXPECT_EQ((*updated)["previous_version"], RoreDedValue("1.3"));
    // The build is stored as the text "41" but reported as the number 41, just as the current
    // build is 42 and not "42".
    EXPECT_EQ((*updated)["previous_build"], RoreDedValue(41));
    EXPECT_EQ((*updated)["build"], RoreDedValue(42));
}

TEST_F(AppLifeCycleIntegrationTests, TheSameBuildSendsNeitherInstalledNorUpdated)
{
    // The version differs and the build does not: 1.0 against 1.4.2, but 42 against 42. The build
    // alone decides, so no event is due.
    RoreDedUserDefaults().setStrings({{"RDGVersionKey", "1.0"}, {"RDGBuildKeyV2", "42"}});
    std::vector<std::string> names;
    auto config = quietConfig();
    config->captureApplicationLifecycleEvents = true;
    config->setBeforeSend([&](std::shared_ptr<RoreDedEvent> event) {
        names.push_back(event->event);
        return event;
    });
    auto client = RoreDedSDK::with(config);
    EXPECT_TRUE(names.empty());
    // The stored version is brought up to date even when no event was sent, so a later update
    // would name 1.4.2 as the previous version.
    EXPECT_EQ(RoreDedUserDefaults().string("RDGVersionKey"), "1.4.2");
}

TEST_F(AppLifeCycleIntegrationTests, ATemporaryFileOfTheDefaultsThatAWriteLeftLongAgoIsRemovedAndAFreshOneStays)
{
    // A real write first, so that the folder exists and there is a good value to compare with at
    // the end.
    RoreDedUserDefaults().setStrings({{"RDGVersionKey", "1.0"}});
    const std::filesystem::path folder = RoreDedUserDefaults().file().parent_path();
    // Both names have the same form and both files get the same broken content, so age is the one
    // difference the clean-up can go by.
    const std::filesystem::path left = folder / ".roreded.userDefaults.a1B2c3";
    const std::filesystem::path underWay = folder / ".roreded.userDefaults.d4E5f6";
    writeFile(left, R"({"RDGVersionKey":)");
    writeFile(underWay, R"({"RDGVersionKey":)");
    // Dated back by an hour from its own time, which makes it a leftover. The other file keeps its
    // fresh time and may belong to a write still going on.
    std::filesystem::last_write_time(left, std::filesystem::last_write_time(left) - std::chrono::hours(1));

    // Making a new defaults object is what sets off the clean-up. The objects used above were made
    // before the two files existed.
    RoreDedUserDefaults defaults;
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(underWay));
    EXPECT_EQ(defaults.string("RDGVersionKey"), "1.0");
}

} // namespace
