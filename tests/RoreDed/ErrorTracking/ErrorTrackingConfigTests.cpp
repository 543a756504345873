/*
 * Checks the rules that decide which frames count as the application's own and which exception
 * lists match an ignored type. A configuration takes its default includes from the process-wide
 * application info when it is constructed, so the tests of the defaults set an identity first and
 * build the configuration afterwards. The rule tests work on values written in place and capture
 * no stack.
 */
#include "RoreDed/ErrorTracking/RoreDedErrorTrackingConfig.h"
#include "RoreDed/ErrorTracking/RoreDedExecutablePath.h"
#include "RoreDed/ErrorTracking/RoreDedIgnoredExceptionTypes.h"
#include "RoreDed/ErrorTracking/RoreDedStackTraceProcessor.h"
#include "RoreDed/Utils/RoreDedApplicationInfo.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using RoreDedStackTraceProcessor::isCrashFrameInApp;
using RoreDedStackTraceProcessor::isInApp;

// Sets the application's identity for one test.
class ApplicationIdentity {
public:
    // The previous info is saved by the member initializer, before setCurrent replaces it. Only
    // the identifier changes; the other fields are carried over.
    explicit ApplicationIdentity(std::optional<std::string> identifier)
        : m_previous(RoreDedApplicationInfo::current())
    {
        RoreDedApplicationInfo info = m_previous;
        info.identifier = std::move(identifier);
        RoreDedApplicationInfo::setCurrent(info);
    }
    // Runs when the scope ends, also after a failed assertion, so later tests see the identity
    // they started with.
    ~ApplicationIdentity() { RoreDedApplicationInfo::setCurrent(m_previous); }

private:
    RoreDedApplicationInfo m_previous;
};

// Must equal the file name of this test executable, so renaming the build target means changing it
// here.
const std::string testProgramName = "RoreDedErrorTrackingTests";

} // namespace

TEST(ErrorTrackingConfig, DefaultsTreatTheApplicationsIdentifierAndExecutableAsInApp)
{
    ApplicationIdentity identity("a.b.c");
    const RoreDedErrorTrackingConfig config;
    // The order counts as well: the identifier comes first, then the executable's name.
    EXPECT_EQ(config.inAppIncludes, (std::vector<std::string>{"a.b.c", testProgramName}));
    EXPECT_TRUE(config.inAppExcludes.empty());
    EXPECT_TRUE(config.inAppByDefault);
    EXPECT_FALSE(config.autoCapture);
    EXPECT_TRUE(config.exceptionSteps.enabled);
    EXPECT_EQ(config.exceptionSteps.maxBytes, 32768);
    EXPECT_EQ(config.ignoredExceptionTypes, (std::vector<std::string>{"RCTFatalException"}));
}

TEST(ErrorTrackingConfig, AnApplicationWithoutIdentifierGetsTheFallbackBeforeTheExecutable)
{
    // A missing identifier and an empty one must lead to the same fallback.
    for (const std::optional<std::string>& identifier :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        // Declared inside the loop, so the first identity is undone before the second is set.
        ApplicationIdentity identity(identifier);
        EXPECT_EQ(RoreDedErrorTrackingConfig().inAppIncludes,
                  (std::vector<std::string>{roreDedFallbackApplicationIdentifier, testProgramName}));
    }
}

TEST(ErrorTrackingConfig, ExecutablePathIsTheRunningProgram)
{
    EXPECT_EQ(lastPathComponent(roreDedExecutablePath()), testProgramName);
    EXPECT_EQ(roreDedExecutablePath().front(), '/');
    // The loader reports the main program under an empty name, which is mapped to the executable's
    // path; another name passes through unchanged.
    EXPECT_EQ(loadedImagePath(""), roreDedExecutablePath());
    EXPECT_EQ(loadedImagePath("/lib/x.so"), "/lib/x.so");
}

TEST(InAppRule, DecidesByIncludesThenExcludesThenSystemImagesThenTheDefault)
{
    // One row of the rule's table: the frame's module, its path if known, the settings, and the
    // expected answer.
    struct Case {
        const char* module;
        std::optional<std::string> package;
        std::vector<std::string> includes;
        std::vector<std::string> excludes;
        bool byDefault;
        bool inApp;
    };
    // The rows fix the precedence. MyKit is in-app when included even though the exclude "My"
    // covers it, and is not once the include is gone. An empty include matches everything, even
    // with the default off. "/usr/lib/" marks a system path wherever it stands, so
    // "/opt/usr/lib/x" is not in-app. The client's own library is not in-app unless an include
    // names it.
    const std::vector<Case> cases = {
        {"Foundation", std::nullopt, {}, {}, true, false},
        {"Foundation", std::nullopt, {"Foundation"}, {}, true, true},
        {"MyKit", std::nullopt, {"MyKit"}, {"My"}, true, true},
        {"MyKit", std::nullopt, {}, {"My"}, true, false},
        {"libswiftCore.dylib", std::nullopt, {}, {}, true, false},
        {"dyldTool", std::nullopt, {}, {}, true, false},
        {"Tool", "/usr/lib/system/Tool", {}, {}, true, false},
        {"Tool", "/opt/usr/lib/x", {}, {}, true, false},
        {"Tool", "/opt/app/Tool", {}, {}, true, true},
        {"Tool", "/opt/app/Tool", {}, {}, false, false},
        {"Tool", std::nullopt, {""}, {}, false, true},
        {"libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6", {}, {}, true, false},
        {"libstdc++.so.6", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6", {}, {}, true, false},
        {"libm.so.6", "/lib64/libm.so.6", {}, {}, true, false},
        {"ld-linux-x86-64.so.2", "/opt/ld-linux-x86-64.so.2", {}, {}, true, false},
        {"linux-vdso.so.1", "linux-vdso.so.1", {}, {}, true, false},
        {"libroreded.so", "/opt/app/lib/libroreded.so", {}, {}, true, false},
        {"libroreded.so", "/opt/app/lib/libroreded.so", {"libroreded"}, {}, true, true},
    };
    for (const Case& each : cases) {
        RoreDedErrorTrackingConfig config;
        config.inAppIncludes = each.includes;
        config.inAppExcludes = each.excludes;
        config.inAppByDefault = each.byDefault;
        EXPECT_EQ(isInApp(each.module, each.package, config), each.inApp)
            << each.module << " at " << each.package.value_or("(no path)");
    }
}

TEST(InAppRule, CrashFramesWithoutImageAreNotInAppAndSystemLibrariesAreKnownByTheirReportedPath)
{
    RoreDedErrorTrackingConfig config;
    // With the includes emptied, the positive answer below can come only from the default, which
    // is on. The frame without an image is refused despite that default.
    config.inAppIncludes = {};
    EXPECT_FALSE(isCrashFrameInApp(std::nullopt, std::nullopt, config));
    EXPECT_TRUE(isCrashFrameInApp("vemblark", "/opt/vemblark/vemblark", config));
    EXPECT_FALSE(isCrashFrameInApp("libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6", config));
}

// The position in the list does not matter, but the case of the letters does: "myerror" does not
// match MyError.
TEST(IgnoredExceptionTypes, AnyEntryOfTheChainWithAnIgnoredTypeMatches)
{
    const RoreDedProperties otherThenMine{
        {"$exception_list",
         RoreDedArray{RoreDedProperties{{"type", "Other"}}, RoreDedProperties{{"type", "MyError"}}}}};
    const RoreDedProperties typeNotText{{"$exception_list", RoreDedArray{RoreDedProperties{{"type", 5}}}}};
    const RoreDedProperties notAList{{"$exception_list", "MyError"}};
    // A single element that is not a dictionary makes the whole list match nothing, although the
    // second element alone would match. An empty dictionary in front, as in the next value, does
    // no such harm.
    const RoreDedProperties notDictionaries{
        {"$exception_list", RoreDedArray{"MyError", RoreDedProperties{{"type", "MyError"}}}}};
    const RoreDedProperties emptyEntryFirst{
        {"$exception_list", RoreDedArray{RoreDedProperties{}, RoreDedProperties{{"type", "MyError"}}}}};

    const std::vector<std::string> ignored = {"MyError"};
    EXPECT_TRUE(exceptionListMatchesIgnoredTypes(otherThenMine, ignored));
    EXPECT_TRUE(exceptionListMatchesIgnoredTypes(emptyEntryFirst, ignored));
    EXPECT_FALSE(exceptionListMatchesIgnoredTypes(otherThenMine, {}));
    EXPECT_FALSE(exceptionListMatchesIgnoredTypes(otherThenMine, {"myerror"}));
    EXPECT_FALSE(exceptionListMatchesIgnoredTypes(typeNotText, ignored));
    EXPECT_FALSE(exceptionListMatchesIgnoredTypes(notAList, ignored));
    EXPECT_FALSE(exceptionListMatchesIgnoredTypes(notDictionaries, ignored));
    EXPECT_FALSE(exceptionListMatchesIgnoredTypes({}, ignored));
}
