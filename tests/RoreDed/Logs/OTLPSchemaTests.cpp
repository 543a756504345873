/*
 * Serialises upload documents and hands them to a separate Python program that parses them with
 * protobuf against the protocol's own .proto files. One set of records, covering the different
 * shapes and value kinds, is sent through twice: directly, and after being encoded and decoded as
 * the on-disk queue does it. A last test feeds damaged documents to the same checker, without
 * which its acceptance would prove little. The tests need python3 and the fetched .proto files on
 * the machine.
 */
#include "RoreDed/Logs/RoreDedLogsOTLP.h"
#include "RoreDed/Queue/RoreDedLogsEndpoint.h"

#include "RoreDed/Logs/ProtobufLogsCheck.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using Record = std::shared_ptr<RoreDedLogRecord>;

// Gives the JSON bytes as text. A payload that cannot be serialised makes value() throw, which
// fails the calling test at once.
std::string serialized(const RoreDedProperties& payload)
{
    RoreDedData data = toJSONData(payload).value();
    return std::string(data.begin(), data.end());
}

// Both times are the same fixed text. The refusal test searches the serialised document for
// exactly this number, so a change here has to be made there too.
Record recordAt(std::string body, RoreDedLogSeverity level, RoreDedProperties attributes = {})
{
    return std::make_shared<RoreDedLogRecord>(std::move(body), level, std::move(attributes), std::nullopt,
                                              std::nullopt, std::nullopt, "1700000000000000000",
                                              "1700000000000000000", std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt, std::vector<std::string>{});
}

// Serves both as record attributes and as resource attributes, so each kind is tried in both
// places. The UUID is new on each call, so the document's text differs from run to run and the
// tests look for fragments instead of comparing it whole.
RoreDedProperties everyValueKind()
{
    return {
        {"text", "x"},
        {"yes", true},
        {"no", false},
        {"int", 42},
        {"negative", -7},
        {"smallest", std::numeric_limits<int64_t>::min()},
        {"largestUnsigned", std::numeric_limits<uint64_t>::max()},
        {"double", 1.5},
        {"float", 0.25f},
        {"nan", std::numeric_limits<double>::quiet_NaN()},
        {"infinity", std::numeric_limits<double>::infinity()},
        {"minusInfinity", -std::numeric_limits<double>::infinity()},
        {"null", nullptr},
        {"array", RoreDedArray{1, nullptr, "a", RoreDedArray{true, 2.5}, RoreDedProperties{{"k", "v"}}}},
        {"emptyArray", RoreDedArray{}},
        {"map", RoreDedProperties{{"b", 2}, {"a", RoreDedProperties{{"deep", RoreDedArray{"x"}}}}}},
        {"emptyMap", RoreDedProperties{}},
        {"url", *RoreDedURL::parse("https://example.org/a?b=c")},
        {"date", RoreDedDate(std::chrono::milliseconds(1'700'000'000'123))},
        {"uuid", RoreDedUUID::v7()},
        {"widget", RoreDedOpaque{"Widget", std::make_shared<int>(1)}},
    };
}

// Every shape of record the client sends: bare, with the client's whole context and trace fields, with every
// kind of attribute value, with only left-out attributes, and with texts beyond ASCII.
std::vector<Record> everyRecordShape()
{
    std::vector<Record> records;
    for (RoreDedLogSeverity level : roreded::allLogSeverities)
        records.push_back(recordAt("bare " + std::string(roreded::logSeverityName(level)), level));
    // Uses the upper ends of the ranges: 4294967295 is the largest unsigned 32-bit flag value and
    // 18446744073709551615 the largest unsigned 64-bit time, with 0 as the observed time. The
    // trace id mixes upper and lower case, and the parsed output is expected to show it in lower
    // case.
    auto full = std::make_shared<RoreDedLogRecord>(
        "full", RoreDedLogSeverity::error, RoreDedProperties{{"sessionId", "mine"}},
        "0123456789ABCDEF0123456789abcdef", "0123456789abcdef", 4294967295, "18446744073709551615", "0",
        "user-1", "session-1", "Settings", "background", std::vector<std::string>{"a", "c"});
    records.push_back(full);
    records.push_back(recordAt("every value", RoreDedLogSeverity::info, everyValueKind()));
    records.push_back(recordAt("only null", RoreDedLogSeverity::info, {{"gone", nullptr}}));
    records.push_back(recordAt("héllo wörld ✓ 🎉 中文 \"quoted\" \\ \n\t", RoreDedLogSeverity::warn,
                                 {{"ключ", "значение 😀"}, {"emoji🎉", RoreDedArray{"𝄞"}}}));
    // The bytes ff and fe cannot occur in valid UTF-8, yet the document holding them must still
    // parse. The space after the second escape ends it; a hex digit there would be read as part of
    // the escape.
    records.push_back(recordAt(std::string("invalid \xff\xfe utf-8"), RoreDedLogSeverity::debug));
    // Deep enough that its AnyValue nests beyond what the client writes: the deepest levels are left out.
    RoreDedValue deep = "bottom";
    for (int level = 0; level < 60; ++level)
        deep = level % 2 ? RoreDedValue(RoreDedArray{deep}) : RoreDedValue(RoreDedProperties{{"k", deep}});
    records.push_back(recordAt("deep", RoreDedLogSeverity::info, {{"deep", deep}}));
    return records;
}

RoreDedProperties resourceAttributes()
{
    RoreDedLogsConfig settings;
    settings.environment = "production";
    settings.resourceAttributes = everyValueKind();
    // No paths are passed, so the facts about the system come from the machine running the test.
    return RoreDedLogsOTLP::buildResourceAttributes(settings);
}

} // namespace

TEST(OTLPSchema, EveryRecordShapeAndValueKindParsesAgainstTheProtocolsProtoFiles)
{
    ASSERT_TRUE(std::filesystem::exists(std::string(OTLP_PROTO_ROOT) + "/opentelemetry/proto/logs/v1/logs.proto"))
        << "the protocol's .proto files come from scripts/install-deps.sh --tests, which fetches them from the npm "
           "registry: it said so where it could not";
    ProtobufCheckResult result = checkWithProtobuf(
        serialized(RoreDedLogsOTLP::buildPayload(everyRecordShape(), resourceAttributes(), "3.82.0")));
    ASSERT_TRUE(result.accepted) << result.output;
    // The checker's error stream is merged into its output, so this also fails if anything besides
    // the JSON document was printed.
    std::optional<RoreDedProperties> parsed = fromJSONData(result.output);
    ASSERT_TRUE(parsed) << result.output;
    std::string text = result.output;
    // These fragments depend on the checker's layout: a space after each colon and characters
    // beyond ASCII left unescaped. In protobuf's JSON form 64-bit integers are quoted, the 32-bit
    // flags are not, and an enum appears by name, so the 21 sent for fatal comes back as
    // SEVERITY_NUMBER_FATAL.
    EXPECT_NE(text.find(R"("body": {"stringValue": "héllo wörld ✓ 🎉 中文 \"quoted\" \\ \n\t"})"), std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("traceId": "0123456789abcdef0123456789abcdef")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("flags": 4294967295)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("timeUnixNano": "18446744073709551615")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"key": "largestUnsigned", "value": {"stringValue": "18446744073709551615"}})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"({"key": "smallest", "value": {"intValue": "-9223372036854775808"}})"), std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("severityNumber": "SEVERITY_NUMBER_FATAL")"), std::string::npos) << text;
}

TEST(OTLPSchema, RecordsReadBackFromTheirQueueFilesStillParse)
{
    // The endpoint is used here for its encode and decode functions; the test sends nothing
    // through it. Either step failing for a record makes value() throw and ends the test.
    QueueEndpoint<Record> endpoint =
        QueueEndpoints::logs(std::make_shared<RoreDedApi>(std::make_shared<RoreDedConfig>("token")), {});
    std::vector<Record> readBack;
    for (const Record& record : everyRecordShape())
        readBack.push_back(endpoint.decode(endpoint.encode(record).value()).value());
    ProtobufCheckResult result =
        checkWithProtobuf(serialized(RoreDedLogsOTLP::buildPayload(readBack, resourceAttributes(), "3.82.0")));
    EXPECT_TRUE(result.accepted) << result.output;
}

TEST(OTLPSchema, TheCheckerRefusesWhatTheServiceWouldRefuse)
{
    std::string valid = serialized(RoreDedLogsOTLP::buildPayload({recordAt("m", RoreDedLogSeverity::info)}, {}, "1"));
    // The unchanged document must pass first, so that each refusal below can be put down to the
    // one change made.
    ASSERT_TRUE(checkWithProtobuf(valid).accepted);
    // Changes the first match in a fresh copy. If the text is not found, replace() throws for the
    // position npos, so a change in the serialised form cannot leave a document untouched without
    // notice.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string document = valid;
        document.replace(document.find(from), from.size(), to);
        return document;
    };
    // In order: a field the protocol does not know, an integer beyond signed 64 bits, flags one
    // above the 32-bit maximum, a negative time for an unsigned field, and a trace id of 31 hex
    // digits, which is not a whole number of bytes.
    const std::string refused[] = {
        replaced(R"("severityText")", R"("unknownField":1,"severityText")"),
        replaced(R"("body":{"stringValue":"m"})", R"("body":{"intValue":"18446744073709551615"})"),
        replaced(R"("severityText")", R"("flags":4294967296,"severityText")"),
        replaced(R"("timeUnixNano":"1700000000000000000")", R"("timeUnixNano":"-1")"),
        replaced(R"("severityText")", R"("traceId":"0123456789abcdef0123456789abcde","severityText")"),
    };
    for (const std::string& document : refused)
        EXPECT_FALSE(checkWithProtobuf(document).accepted) << document;
}
