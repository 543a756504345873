/*
 * Checks how the anonymous, distinct and device ids are created, cached, reset and seeded from a
 * bootstrap configuration. The identity manager sits on a file storage, and the tests look at both
 * sides: what its getters answer and what lies on disk. Because it caches what it has read, a full
 * reset takes two calls, first on the storage to delete the files and then on the manager to drop
 * the cached values. A second manager built from the same configuration stands for the next
 * launch.
 */
#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/Storage/RoreDedStorageManager.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Support/StorageEnvironment.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Supplies the configuration and the id check; the tests construct their own managers, because
// some must change the configuration or the disk beforehand.
class IdentityStore : public StorageEnvironment {
protected:
    RoreDedConfig config{"phc_test"};

    static bool isLowerCaseV7(const std::string& text)
    {
        std::optional<RoreDedUUID> uuid = RoreDedUUID::fromString(text);
        // Parsing accepts upper-case digits but printing gives lower case, so comparing the
        // printed form with the input is what proves the lower case. The shifted byte is the
        // version number.
        return uuid && uuid->toString() == text && (uuid->bytes()[6] >> 4) == 7;
    }
};

TEST_F(IdentityStore, AFreshInstallationIsOneAnonymousTimeOrderedIdentity)
{
    RoreDedStorageManager identity(config);
    std::string anonymous = identity.getAnonymousId();
    EXPECT_TRUE(isLowerCaseV7(anonymous)) << anonymous;
    // With no distinct id stored, the getter answers with the anonymous id, which the device id
    // has also taken over.
    EXPECT_EQ(identity.getDistinctId(), anonymous);
    EXPECT_EQ(identity.getDeviceId(), anonymous);
    EXPECT_FALSE(identity.isIdentified());
    EXPECT_FALSE(identity.isPersonProcessing());
    EXPECT_FALSE(identity.getPersonPropertiesHash());
    EXPECT_EQ(identity.storage().getString(StorageKey::deviceId), anonymous);
    EXPECT_FALSE(identity.storage().getString(StorageKey::distinctId)) << "the fallback is not stored";

    // This manager starts with an empty cache, so the same id can only have come from the file
    // written by the first one.
    RoreDedStorageManager nextLaunch(config);
    EXPECT_EQ(nextLaunch.getDistinctId(), anonymous);
}

TEST_F(IdentityStore, TheAnonymousIdHookShapesEveryNewAnonymousId)
{
    RoreDedUUID fixed = *RoreDedUUID::fromString("0192F1C2-0000-7000-8000-00000000ABCD");
    // The hook ignores the UUID offered to it and returns a constant, so an id that bypassed the
    // hook would be recognisable.
    config.getAnonymousId = [fixed](const RoreDedUUID&) { return fixed; };
    RoreDedStorageManager identity(config);
    // The hook's UUID was written in upper case; the stored identity is its lower-case form.
    EXPECT_EQ(identity.getAnonymousId(), "0192f1c2-0000-7000-8000-00000000abcd");
    // The storage goes first so that the manager, once its cache is empty, finds no old file to
    // load again.
    identity.storage().reset(false);
    identity.reset(false);
    EXPECT_EQ(identity.getAnonymousId(), "0192f1c2-0000-7000-8000-00000000abcd");
}

TEST_F(IdentityStore, ADistinctIdOtherThanTheAnonymousOneMeansIdentified)
{
    RoreDedStorageManager identity(config);
    identity.setDistinctId("user@example.com");
    EXPECT_TRUE(identity.isIdentified());
    // getBool returns an optional, so this asserts that nothing is stored, not that a stored flag
    // is false.
    EXPECT_FALSE(identity.storage().getBool(StorageKey::isIdentified)) << "derived, not stored";
    EXPECT_EQ(identity.storage().getString(StorageKey::distinctId), "user@example.com");
}

TEST_F(IdentityStore, AFacadeResetStartsANewAnonymousIdentityAndKeepsTheDevice)
{
    RoreDedStorageManager identity(config);
    std::string device = identity.getDeviceId();
    identity.setDistinctId("user");
    identity.setIdentified(true);
    identity.setPersonProcessing(true);
    identity.setPersonPropertiesHash("hash");

    // The resets run inside a survey section, so the storage must allow its own reset to be called
    // while that section is held.
    identity.storage().withSurveyState([&](const std::string&) {
        identity.storage().reset(false);
        identity.reset(false);
    });
    std::string anonymous = identity.getAnonymousId();
    // On a new installation the two ids are equal, so this difference shows that the anonymous id
    // was replaced while the device id stayed.
    EXPECT_NE(anonymous, device);
    EXPECT_EQ(identity.getDistinctId(), anonymous);
    EXPECT_EQ(identity.getDeviceId(), device);
    EXPECT_FALSE(identity.isIdentified());
    EXPECT_FALSE(identity.isPersonProcessing());
    EXPECT_FALSE(identity.getPersonPropertiesHash());

    // With true, both calls leave the anonymous id alone: the storage keeps its file and the
    // manager goes on answering with it.
    identity.storage().reset(true);
    identity.reset(true);
    EXPECT_EQ(identity.getAnonymousId(), anonymous) << "kept when asked";
}

TEST_F(IdentityStore, ValuesAreReadOnceAndServedFromTheCache)
{
    RoreDedStorageManager identity(config);
    identity.setDistinctId("cached");
    // Writing straight to the storage bypasses the manager, whose cached value therefore still
    // wins on the next line.
    identity.storage().setString(StorageKey::distinctId, "changed behind its back");
    EXPECT_EQ(identity.getDistinctId(), "cached");

    identity.setPersonProcessing(true);
    // Deleting the file makes a second write visible: if setting the flag to true again wrote
    // anything, the file would be back.
    identity.storage().remove(StorageKey::personProcessingEnabled);
    identity.setPersonProcessing(true);
    EXPECT_FALSE(fs::exists(identity.storage().url(StorageKey::personProcessingEnabled)))
        << "setting the same flag again writes nothing";
    identity.setPersonProcessing(false);
    // Compares against a stored false, which differs from an absent value; the changed flag did
    // reach the disk.
    EXPECT_EQ(identity.storage().getBool(StorageKey::personProcessingEnabled), false);
}

// A bootstrap identity is used when the installation has no anonymous id yet. An identified
// bootstrap without a usable distinct id is dropped with a warning, and an ordinary anonymous
// identity is generated in its place.
TEST_F(IdentityStore, BootstrapIdentityAppliesOnlyToAnInstallationWithoutOne)
{
    struct Case {
        const char* name;
        std::optional<std::string> distinctId;
        bool isIdentifiedId;
        bool storedAnonymousId;
        std::string expectedDistinctId; // "<anonymous>" for a generated one
        bool expectedIdentified;
    };
    // The blank row holds spaces and a newline, so whitespace alone counts as no id. The last row
    // carries a valid bootstrap that loses to the anonymous id already on disk.
    const Case cases[] = {
        {"anonymous bootstrap", "boot-anon", false, false, "boot-anon", false},
        {"identified bootstrap", "boot-user", true, false, "boot-user", true},
        {"blank identified bootstrap", "   \n", true, false, "<anonymous>", false},
        {"missing identified bootstrap", std::nullopt, true, false, "<anonymous>", false},
        {"existing installation", "boot-user", true, true, "stored-anon", false},
    };
    for (const Case& each : cases) {
        // A new data home for each row keeps the identity stored by one row from turning the next
        // into an existing installation. It is declared before the manager and therefore outlives
        // it.
        TemporaryDirectory home;
        setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        RoreDedConfig bootConfig("phc_test");
        bootConfig.bootstrap = RoreDedBootstrapConfig{each.distinctId, each.isIdentifiedId, {}, {}};
        if (each.storedAnonymousId)
            RoreDedStorage(bootConfig).setString(StorageKey::anonymousId, "stored-anon");
        // Capturing starts before the manager is constructed, so a warning raised during
        // construction is caught as well.
        LogCapture log;
        RoreDedStorageManager identity(bootConfig);
        // A generated id is known only at run time, so it is taken from the manager; the check
        // then becomes that the distinct id falls back to it.
        std::string expected = each.expectedDistinctId == "<anonymous>" ? identity.getAnonymousId()
                                                                        : each.expectedDistinctId;
        EXPECT_EQ(identity.getDistinctId(), expected) << each.name;
        EXPECT_EQ(identity.isIdentified(), each.expectedIdentified) << each.name;
        bool warned = log.contains("[RoreDed] RoreDedConfig.bootstrap.isIdentifiedId is true but distinctId is nil or "
                                   "blank; the identified bootstrap is ignored.");
        // The warning belongs to the two rows that end with a generated id. The existing
        // installation ignores its bootstrap without one.
        EXPECT_EQ(warned, each.expectedDistinctId == "<anonymous>") << each.name;
    }
}

TEST_F(IdentityStore, ThreadsReadingAFreshInstallationAgreeOnOneIdentity)
{
    // The threads share this one instance and nothing has been read from it yet, so they compete
    // to create the identity.
    RoreDedStorageManager identity(config);
    constexpr int threadCount = 8;
    std::vector<std::string> distinct(threadCount);
    std::vector<std::string> device(threadCount);
    std::vector<std::thread> threads;
    for (int index = 0; index < threadCount; ++index)
        threads.emplace_back([&, index] {
            distinct[index] = identity.getDistinctId();
            device[index] = identity.getDeviceId();
            (void)identity.isIdentified();
        });
    for (std::thread& thread : threads)
        thread.join();
    std::set<std::string> all(distinct.begin(), distinct.end());
    // Distinct and device ids go into one set, so a single remaining element means that the
    // sixteen answers agree across both getters.
    all.insert(device.begin(), device.end());
    EXPECT_EQ(all.size(), 1u);
    // The id on disk must be the one the threads were given, or the next launch would continue
    // under a different identity.
    EXPECT_EQ(identity.storage().getString(StorageKey::anonymousId), *all.begin());
}

} // namespace
