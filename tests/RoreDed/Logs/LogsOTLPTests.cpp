/*
 * Turns log records, attribute values and resource settings into the nested dictionaries of an
 * OTLP logs upload and compares the result with hand-built ones. Values are checked one at a time
 * through toAnyValue, records through buildLogRecord, and whole documents through buildPayload,
 * which holds one resource, inside it one scope, and inside that the records. Small local helpers
 * build a record, wrap an expected value in its typed form, and read key-value lists back. The
 * resource test also changes the library's name, which is shared by the whole process, so it has
 * to put the old name back.
 */
#include "RoreDed/Logs/RoreDedLogsOTLP.h"

#include "RoreDed/RoreDedLibraryInfo.h"
#include "RoreDed/Utils/RoreDedBundleInfo.h"
#include "RoreDed/Support/LogCapture.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace {

using Record = std::shared_ptr<RoreDedLogRecord>;

// The parameter order here differs from the constructor's, which takes the screen before the app
// state. All four context texts are optional strings, so a swapped pair would still compile and
// put values under the wrong keys. The two times differ in their last digit so that an exchange of
// them shows, and they are too large for a double to hold exactly, so a detour through floating
// point would show as well.
Record makeRecord(RoreDedProperties attributes = {}, std::optional<std::string> distinctId = std::nullopt,
                  std::optional<std::string> sessionId = std::nullopt, std::optional<std::string> appState = std::nullopt,
                  std::vector<std::string> flags = {}, std::optional<std::string> screen = std::nullopt)
{
    return std::make_shared<RoreDedLogRecord>("body", RoreDedLogSeverity::warn, std::move(attributes), std::nullopt,
                                              std::nullopt, std::nullopt, "1700000000000000001",
                                              "1700000000000000002", std::move(distinctId), std::move(sessionId),
                                              std::move(screen), std::move(appState), std::move(flags));
}

// Keeps list order and duplicates, so comparing the result catches a wrong order and a key written
// twice. It expects well-formed entries: a missing "key" makes at() throw, and a key that is not
// text must not be passed in.
std::vector<std::string> keysOf(const RoreDedArray& list)
{
    std::vector<std::string> keys;
    for (const RoreDedValue& entry : list)
        keys.push_back(*entry.getIf<RoreDedProperties>()->at("key").getIf<std::string>());
    return keys;
}

// Wraps a value the way the protocol's AnyValue does: a dictionary with one entry, whose key names
// the type, such as {"intValue": "42"}.
RoreDedProperties any(const std::string& kind, RoreDedValue value)
{
    return {{kind, std::move(value)}};
}

// The first key-value entry of that key.
RoreDedValue valueOf(const RoreDedArray& list, const std::string& key)
{
    for (const RoreDedValue& entry : list)
        if (*entry.getIf<RoreDedProperties>()->at("key").getIf<std::string>() == key)
            return entry.getIf<RoreDedProperties>()->at("value");
    // A missing key yields a null value, which equals none of the wrapped values the tests expect,
    // so absence shows up as a failed comparison.
    return nullptr;
}

} // namespace

TEST(LogsOTLP, ThePayloadNestsOneResourceOneScopeAndTheRecordsInOrder)
{
    // The first record stays as built, while the second gets a different body and severity, so the
    // order of the output can be told from its content.
    Record first = makeRecord();
    Record second = makeRecord();
    second->body = "second";
    second->level = RoreDedLogSeverity::fatal;
    RoreDedProperties payload = RoreDedLogsOTLP::buildPayload({first, second}, {{"service.name", "app"}}, "3.82.0");
    ASSERT_EQ(payload.size(), 1u);
    const RoreDedArray& resourceLogs = *payload["resourceLogs"].getIf<RoreDedArray>();
    ASSERT_EQ(resourceLogs.size(), 1u);
    const RoreDedProperties& resource = *resourceLogs[0].getIf<RoreDedProperties>();
    EXPECT_EQ(resource.at("resource"),
              RoreDedValue(RoreDedProperties{{"attributes", RoreDedArray{RoreDedProperties{
                                                                {"key", "service.name"},
                                                                {"value", any("stringValue", "app")}}}}}));
    const RoreDedArray& scopeLogs = *resource.at("scopeLogs").getIf<RoreDedArray>();
    ASSERT_EQ(scopeLogs.size(), 1u);
    const RoreDedProperties& scope = *scopeLogs[0].getIf<RoreDedProperties>();
    EXPECT_EQ(scope.at("scope"), RoreDedValue(RoreDedProperties{{"name", "roreded-ios"}, {"version", "3.82.0"}}));
    const RoreDedArray& records = *scope.at("logRecords").getIf<RoreDedArray>();
    ASSERT_EQ(records.size(), 2u);
    // The comparison takes in the whole dictionary, so an additional key such as an empty
    // "attributes" list would fail it too. The times stay text, and warn maps to severity number
    // 13.
    EXPECT_EQ(records[0], RoreDedValue(RoreDedProperties{
                              {"timeUnixNano", "1700000000000000001"},
                              {"observedTimeUnixNano", "1700000000000000002"},
                              {"severityNumber", 13},
                              {"severityText", "warn"},
                              {"body", any("stringValue", "body")},
                          }))
        << "no attributes, ids or flags when the record has none";
    EXPECT_EQ(records[1].getIf<RoreDedProperties>()->at("severityNumber"), RoreDedValue(21));
    EXPECT_EQ(records[1].getIf<RoreDedProperties>()->at("body"), RoreDedValue(any("stringValue", "second")));

    // With nothing to send and no resource attributes the nesting is still complete: the resource
    // and the scope are there, each holding an empty list rather than lacking the key.
    RoreDedProperties empty = RoreDedLogsOTLP::buildPayload({}, {}, "1");
    const auto& emptyScope = *(*empty["resourceLogs"].getIf<RoreDedArray>())[0].getIf<RoreDedProperties>();
    EXPECT_EQ(*emptyScope.at("resource").getIf<RoreDedProperties>()->at("attributes").getIf<RoreDedArray>(),
              RoreDedArray{});
    const auto& emptyScopeLogs = *(*emptyScope.at("scopeLogs").getIf<RoreDedArray>())[0].getIf<RoreDedProperties>();
    EXPECT_EQ(emptyScopeLogs.at("logRecords"), RoreDedValue(RoreDedArray{}));
}

TEST(LogsOTLP, TheClientsContextComesFirstAndTheApplicationsAttributesWin)
{
    // The client contributes five keys and the application two, and "sessionId" is in both groups.
    // The list must therefore hold six entries, with "mine" in place of "session-1" and no second
    // "sessionId".
    Record record = makeRecord({{"sessionId", "mine"}, {"zeta", 1}}, "user-1", "session-1", "foreground",
                               {"a", "c"}, "Settings");
    RoreDedProperties object = RoreDedLogsOTLP::buildLogRecord(*record);
    const RoreDedArray& attributes = *object.at("attributes").getIf<RoreDedArray>();
    EXPECT_EQ(keysOf(attributes), (std::vector<std::string>{"app.state", "feature_flags", "rorededDistinctId",
                                                            "screen.name", "sessionId", "zeta"}));
    EXPECT_EQ(valueOf(attributes, "sessionId"), RoreDedValue(any("stringValue", "mine")));
    EXPECT_EQ(valueOf(attributes, "feature_flags"),
              RoreDedValue(any("arrayValue", RoreDedProperties{{"values", RoreDedArray{any("stringValue", "a"),
                                                                                      any("stringValue", "c")}}})));

    // A null attribute has no typed form and is skipped, but since the record did have an
    // attribute, the "attributes" key remains with an empty list. A record without attributes
    // lacks the key altogether.
    Record onlyNull = makeRecord({{"gone", nullptr}});
    EXPECT_EQ(RoreDedLogsOTLP::buildLogRecord(*onlyNull).at("attributes"), RoreDedValue(RoreDedArray{}));
}

TEST(LogsOTLP, EveryValueKindHasItsTypedAnyValue)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const RoreDedDate date = RoreDedDate(std::chrono::milliseconds(1'700'000'000'123));
    // Each row pairs a value with its typed form, and std::nullopt marks a value that has none.
    // Integers are expected as text because protobuf's JSON form writes 64-bit integers that way.
    // JSON has no numbers for NaN and the infinities, so they become text. Nulls inside an array
    // vanish, so three elements leave two values. The map is given as b, a and comes out as a, b,
    // and an empty map keeps an empty "values" list.
    const std::pair<RoreDedValue, std::optional<RoreDedProperties>> rows[] = {
        {42, any("intValue", "42")},
        {-7, any("intValue", "-7")},
        {std::numeric_limits<int64_t>::min(), any("intValue", "-9223372036854775808")},
        // Beyond the protocol's signed 64 bits: kept exact as text rather than wrapped to a negative number.
        {std::numeric_limits<uint64_t>::max(), any("stringValue", "18446744073709551615")},
        {1.5, any("doubleValue", 1.5)},
        {1.5f, any("doubleValue", 1.5)},
        {true, any("boolValue", true)},
        {false, any("boolValue", false)},
        {"x", any("stringValue", "x")},
        {nan, any("stringValue", "NaN")},
        {infinity, any("stringValue", "Infinity")},
        {-infinity, any("stringValue", "-Infinity")},
        {nullptr, std::nullopt},
        {RoreDedArray{1, nullptr, "a"},
         any("arrayValue", RoreDedProperties{{"values", RoreDedArray{any("intValue", "1"), any("stringValue", "a")}}})},
        {RoreDedProperties{{"b", 2}, {"a", RoreDedProperties{}}},
         any("kvlistValue",
             RoreDedProperties{{"values", RoreDedArray{RoreDedProperties{{"key", "a"},
                                                                         {"value", any("kvlistValue",
                                                                                       RoreDedProperties{{"values", RoreDedArray{}}})}},
                                                       RoreDedProperties{{"key", "b"}, {"value", any("intValue", "2")}}}}})},
        {*RoreDedURL::parse("https://example.org/a?b=c"), any("stringValue", "https://example.org/a?b=c")},
        {date, any("stringValue", "2023-11-14T22:13:20.123Z")},
        {RoreDedOpaque{"Widget", std::make_shared<int>(1)}, any("stringValue", "Widget")},
    };
    // The failure message needs a fallback because toJson returns an optional, and a row such as
    // NaN may have no JSON form to print.
    for (const auto& [value, expected] : rows)
        EXPECT_EQ(RoreDedLogsOTLP::toAnyValue(value), expected) << RoreDedValue(value).toJson().value_or("?").dump();
}

// Trace flags are stored as a signed 64-bit number but sent as an unsigned 32-bit one. Both ends
// of the range, 0 and 4294967295, are kept; their neighbours -1 and 4294967296 are dropped instead
// of being wrapped, and the rest of the record is still built.
TEST(LogsOTLP, TraceFieldsAreCopiedAndFlagsOutsideTheirThirtyTwoBitsAreLeftOut)
{
    Record record = makeRecord();
    record->traceId = "0123456789abcdef0123456789abcdef";
    record->spanId = "0123456789abcdef";
    record->traceFlags = 1;
    RoreDedProperties object = RoreDedLogsOTLP::buildLogRecord(*record);
    EXPECT_EQ(object.at("traceId"), RoreDedValue("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(object.at("spanId"), RoreDedValue("0123456789abcdef"));
    EXPECT_EQ(object.at("flags"), RoreDedValue(1));
    // The comma expression sets the flags first and then builds the record again. The inner
    // parentheses keep its comma from splitting the macro's argument.
    for (int64_t flags : {int64_t{0}, int64_t{4294967295}})
        EXPECT_TRUE((record->traceFlags = flags, RoreDedLogsOTLP::buildLogRecord(*record).contains("flags")));
    for (int64_t flags : {int64_t{-1}, int64_t{4294967296}})
        EXPECT_FALSE((record->traceFlags = flags, RoreDedLogsOTLP::buildLogRecord(*record).contains("flags")));
}

TEST(LogsOTLP, ResourceAttributesLayTheClientsKeysOverTheApplicationsAndTellThisSystem)
{
    TemporaryDirectory folder;
    // Pointing the lookup at a file written here makes the expected system name independent of the
    // machine running the test. The file holds both PRETTY_NAME and NAME, and the expected "Debian
    // GNU/Linux" is the latter.
    SystemFactPaths paths;
    paths.osRelease = folder / "os-release";
    std::ofstream(paths.osRelease) << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n";

    RoreDedLogsConfig settings;
    settings.serviceName = "app";
    settings.serviceVersion = "";
    // Two of these keys, "service.name" and "os.name", clash with values the client sets itself
    // and must lose, while "team" has no counterpart and passes through.
    settings.resourceAttributes = {{"service.name", "other"}, {"team", "core"}, {"service.version", "9"},
                                   {"os.name", "macOS"}};
    RoreDedProperties attributes = RoreDedLogsOTLP::buildResourceAttributes(settings, paths);
    EXPECT_EQ(attributes["service.name"], RoreDedValue("app"));
    EXPECT_EQ(attributes["team"], RoreDedValue("core"));
    EXPECT_EQ(attributes["service.version"], RoreDedValue("9")) << "kept while the setting is empty";
    EXPECT_FALSE(attributes.contains("deployment.environment"));
    EXPECT_EQ(attributes["os.name"], RoreDedValue("Debian GNU/Linux"));
    // The version is compared with what osVersionString() reports without the paths above, so no
    // literal can stand here.
    EXPECT_EQ(attributes["os.version"], RoreDedValue(osVersionString()));
    EXPECT_EQ(attributes["telemetry.sdk.version"], RoreDedValue(roreDedVersion()));

    settings.serviceVersion = "1.2";
    settings.environment = "staging";
    // The name is process-wide state. It is restored straight after the attributes are built and
    // before the expectations, so later tests see the usual name even when one of these fails.
    std::string previousName = roreDedSdkName();
    setRoreDedSdkName("roreded-wrapper");
    attributes = RoreDedLogsOTLP::buildResourceAttributes(settings, paths);
    setRoreDedSdkName(previousName);
    EXPECT_EQ(attributes["service.version"], RoreDedValue("1.2"));
    EXPECT_EQ(attributes["deployment.environment"], RoreDedValue("staging"));
    EXPECT_EQ(attributes["telemetry.sdk.name"], RoreDedValue("roreded-wrapper"));
    // The attributes passed in carry "roreded-wrapper" as the SDK name, so finding "roreded-ios"
    // in the document shows that the scope's name does not come from them.
    RoreDedProperties payload = RoreDedLogsOTLP::buildPayload({}, attributes, "1");
    EXPECT_NE(RoreDedValue(payload).toJson()->dump().find(R"("name":"roreded-ios")"), std::string::npos)
        << "the scope keeps its name whatever the library is called";
}

TEST(LogsOTLP, ArraysAndMapsNestingBeyondTheLimitLeaveOutOnlyTheirDeepestLevels)
{
    // Left unchecked, a deep attribute would push the document past the JSON writer's limit, which then drops
    // the document's whole content.
    auto nested = [](int levels) {
        // Wraps from the inside out, a map at even steps and an array at odd ones. For example,
        // nested(2) gives [{"k": "bottom"}], so the argument equals the number of containers.
        RoreDedValue value = "bottom";
        for (int level = 0; level < levels; ++level)
            value = level % 2 ? RoreDedValue(RoreDedArray{value}) : RoreDedValue(RoreDedProperties{{"k", value}});
        return value;
    };
    auto depthOf = [](RoreDedProperties anyValue) {
        // Follows the first element downwards and counts containers until it meets a plain value.
        // The two kinds differ in one step: a map's element is a key-value entry whose "value"
        // must be opened, while an array's element is already a typed value.
        int depth = 0;
        while (true) {
            if (auto list = anyValue.find("kvlistValue"); list != anyValue.end()) {
                const RoreDedArray& values = *list->second.getIf<RoreDedProperties>()->at("values").getIf<RoreDedArray>();
                // An empty container ends the walk but is a level itself, hence the added one.
                // This is what a branch looks like where its deeper content was left out.
                if (values.empty())
                    return depth + 1;
                // The copy is needed because the source lies inside anyValue: assigning directly
                // would overwrite the dictionary being read from.
                RoreDedProperties inner = *values[0].getIf<RoreDedProperties>()->at("value").getIf<RoreDedProperties>();
                anyValue = std::move(inner);
            } else if (auto array = anyValue.find("arrayValue"); array != anyValue.end()) {
                const RoreDedArray& values = *array->second.getIf<RoreDedProperties>()->at("values").getIf<RoreDedArray>();
                if (values.empty())
                    return depth + 1;
                RoreDedProperties inner = *values[0].getIf<RoreDedProperties>();
                anyValue = std::move(inner);
            } else {
                return depth;
            }
            ++depth;
        }
    };
    EXPECT_EQ(depthOf(RoreDedLogsOTLP::toAnyValue(nested(RoreDedLogsOTLP::maximumAnyValueNesting)).value()),
              RoreDedLogsOTLP::maximumAnyValueNesting);
    // Created after the conversion at exactly the limit, so the line looked for below comes from
    // the 60-level value.
    LogCapture log;
    EXPECT_EQ(depthOf(RoreDedLogsOTLP::toAnyValue(nested(60)).value()), RoreDedLogsOTLP::maximumAnyValueNesting);
    EXPECT_TRUE(log.contains("[RoreDed] Log attribute nests deeper than 29 levels, leaving out its deepest values"));

    // In the document a map level costs four nested JSON containers and an array level three, so
    // 60 alternating levels would need 210 of them for this attribute alone. Finding the body
    // shows that the rest of the record survives the cut.
    Record record = makeRecord({{"deep", nested(60)}});
    std::optional<nlohmann::json> document =
        RoreDedValue(RoreDedLogsOTLP::buildPayload({record}, {}, "1")).toJson();
    ASSERT_TRUE(document);
    EXPECT_EQ((*document)["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]["body"]["stringValue"], "body");
}
