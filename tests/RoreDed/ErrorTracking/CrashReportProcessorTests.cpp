/*
 * Checks how a decoded crash report becomes the properties of an exception event. Most tests start
 * from one sample crash, change a detail, and pass it through encoder, decoder and processor, then
 * compare the entry, its frames and the debug images. Others call the processor's steps directly,
 * for cases that a whole report cannot express or for single texts such as fatal-error kinds and
 * Mach exception messages. Causes have an order that the tests pin down: an exception comes before
 * a signal, and a signal before a Mach exception.
 */
#include "CrashReportFixtures.h"

#include "RoreDed/ErrorTracking/RoreDedCrashReportProcessor.h"
#include "RoreDed/ErrorTracking/RoreDedMachExceptionNames.h"
#include "RoreDed/Support/ValueBuilders.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace {

using RoreDedCrashReportProcessor::processReport;

constexpr uint64_t programBase = 0x555555554000;
constexpr uint64_t libcBase = 0x7ffff7a00000;
// Processor type and subtype in the order the image packer expects; the debug image made from them
// carries "x86_64" as its arch.
const std::pair<uint64_t, uint64_t> x86_64 = {0x01000007, 3};

// The crashed program and the C library it crashed in; the program's image has a build-id and a processor.
CrashFixture crashInLibc()
{
    CrashFixture fixture;
    // The sixteen build-id bytes reappear as debug_id DEADBEEF-0000-0000-0000-000000000042. The C
    // library has neither build-id nor processor, so its debug image lacks both keys. The third
    // image has no name, yet a frame of the crashed thread lies in it.
    fixture.images = {
        {programBase, 0x3000, "/opt/vemblark/vemblark",
         {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42}, x86_64},
        {libcBase, 0x200000, "/usr/lib/x86_64-linux-gnu/libc.so.6", {}, std::nullopt},
        {0x7ffff7f00000, 0x1000, "", {}, std::nullopt},
    };
    // The crashed thread is second and numbered 3, so using its position or simply the first
    // thread would give a wrong answer. Its frames run from the crash site outwards, and the last
    // address, 0x10, lies in no image.
    fixture.threads = {
        {0, false, {{0x7ffff7a01000, std::nullopt, 0}}},
        {3, true,
         {{libcBase + 0x100, "memcpy", libcBase + 0xf0},
          {0x7ffff7f00010, std::nullopt, 0},
          {programBase + 0x1010, "main", programBase + 0x1000},
          {0x10, std::nullopt, 0}}},
    };
    fixture.signal = {"SIGSEGV", "SEGV_MAPERR", 0x10, std::nullopt, std::nullopt};
    return fixture;
}

// The reference points into the given properties, so those must outlive it. Callers that pass a
// temporary copy the entry into a variable within the same statement.
const RoreDedProperties& entryOf(const RoreDedProperties& properties)
{
    return *properties.at("$exception_list").getIf<RoreDedArray>()->front().getIf<RoreDedProperties>();
}

// Runs the full path with a default configuration: the fixture is encoded, decoded by the reader
// and then processed.
RoreDedProperties processed(const CrashFixture& fixture)
{
    const RoreDedErrorTrackingConfig config;
    return processReport(decodedCrashFixture(fixture), config);
}

// Works only for entries described by a signal, since other causes have no "signal" under meta. It
// returns a copy, so the entry need not be kept.
RoreDedProperties signalMeta(const RoreDedProperties& entry)
{
    const auto& mechanism = *entry.at("mechanism").getIf<RoreDedProperties>();
    return *mechanism.at("meta").getIf<RoreDedProperties>()->at("signal").getIf<RoreDedProperties>();
}

} // namespace

TEST(CrashReportProcessor, ASignalCrashBecomesOneFatalEntryWithTheCrashedThreadsFramesAndImages)
{
    const RoreDedProperties properties = processed(crashInLibc());
    // The level, the exception list and the debug images; an extra key would go unnoticed without
    // this count.
    EXPECT_EQ(properties.size(), 3u);
    EXPECT_EQ(properties.at("$exception_level"), RoreDedValue("fatal"));
    ASSERT_EQ(properties.at("$exception_list").getIf<RoreDedArray>()->size(), 1u);
    const RoreDedProperties& entry = entryOf(properties);
    EXPECT_EQ(entry.at("type"), RoreDedValue("SIGSEGV"));
    // Addresses are padded to sixteen hex digits, so 0x10 is written with fourteen leading zeros.
    EXPECT_EQ(entry.at("value"), RoreDedValue("SIGSEGV (code SEGV_MAPERR) at address 0x0000000000000010"));
    EXPECT_EQ(entry.at("thread_id"), RoreDedValue(3));
    EXPECT_EQ(entry.count("module"), 0u);
    EXPECT_EQ(entry.at("mechanism"),
              RoreDedValue(RoreDedProperties{
                  {"type", "signal"},
                  {"handled", false},
                  {"synthetic", false},
                  {"meta",
                   RoreDedProperties{
                       {"signal", RoreDedProperties{{"code", "SEGV_MAPERR"}, {"name", "SIGSEGV"}}}}}}));

    // Outermost first: the crash site comes last.
    const RoreDedArray expectedFrames = {
        RoreDedProperties{{"instruction_addr", "0x0000000000000010"}, {"platform", "native"}, {"in_app", false}},
        RoreDedProperties{{"instruction_addr", "0x0000555555555010"},
                          {"platform", "native"},
                          {"in_app", true},
                          {"module", "vemblark"},
                          {"package", "vemblark"},
                          {"image_addr", "0x0000555555554000"},
                          {"function", "main"},
                          {"symbol_addr", "0x0000555555555000"}},
        RoreDedProperties{{"instruction_addr", "0x00007ffff7f00010"},
                          {"platform", "native"},
                          {"in_app", false},
                          {"image_addr", "0x00007ffff7f00000"}},
        RoreDedProperties{{"instruction_addr", "0x00007ffff7a00100"},
                          {"platform", "native"},
                          {"in_app", false},
                          {"module", "libc.so.6"},
                          {"package", "libc.so.6"},
                          {"image_addr", "0x00007ffff7a00000"},
                          {"function", "memcpy"},
                          {"symbol_addr", "0x00007ffff7a000f0"}},
    };
    // The main frame shows the sums: 0x555555554000 plus 0x1010 gives instruction 0x555555555010,
    // and its symbol starts at 0x555555555000. Address 0x10 is in no image, so it has no
    // image_addr. The nameless image gives its address but no module. Only the frame from
    // /opt/vemblark counts as in_app, and paths are cut down to the file name.
    EXPECT_EQ(framesOf(entry), expectedFrames);
    EXPECT_EQ(entry.at("stacktrace").getIf<RoreDedProperties>()->at("type"), RoreDedValue("raw"));

    // Images in report order; the nameless one is left out; crash images carry "arch" but no linked address.
    EXPECT_EQ(properties.at("$debug_images"),
              RoreDedValue(RoreDedArray{RoreDedProperties{{"type", "elf"},
                                                          {"code_file", "/opt/vemblark/vemblark"},
                                                          {"image_addr", "0x0000555555554000"},
                                                          {"image_size", 0x3000},
                                                          {"debug_id", "DEADBEEF-0000-0000-0000-000000000042"},
                                                          {"arch", "x86_64"}},
                                        RoreDedProperties{{"type", "elf"},
                                                          {"code_file", "/usr/lib/x86_64-linux-gnu/libc.so.6"},
                                                          {"image_addr", "0x00007ffff7a00000"},
                                                          {"image_size", 0x200000}}}));
}

TEST(CrashReportProcessor, FatalErrorMessagesNameTheKindAndOtherMessagesStayInTheMeta)
{
    // A type is expected only for a recognised fatal error. The meta is the message without
    // surrounding blanks, or nothing if it was all blanks.
    struct Case {
        std::string message;
        std::optional<std::string> type;
        std::optional<std::string> meta;
    };
    // As long as a report may hold, and read without recursing over each character.
    const std::string longFatalError = "Fatal error: " + std::string(100000, 'x') + ": file a.x, line 7";
    // Close to the source-location form but not a match, because that form needs a space and some
    // text after the kind's colon. The long run of colons offers a reader many places to start
    // before it fails.
    const std::string longOtherMessage = std::string(100000, ':') + ".swift:1: Fatal error:";
    // The kind keeps the message's own spelling, as in "assertion FAILED". The assertion line from
    // main.cpp fits neither form, so the signal names the crash and the message appears only in
    // the meta.
    const std::vector<Case> cases = {
        {"  Fatal error: Index out of range: file Model/List.x, line 12\n", "Fatal error",
         "Fatal error: Index out of range: file Model/List.x, line 12"},
        {"assertion FAILED: file a.x, line 3", "assertion FAILED", "assertion FAILED: file a.x, line 3"},
        {"Sources/App/Model.swift:42: Precondition failed: negative count", "Precondition failed",
         "Sources/App/Model.swift:42: Precondition failed: negative count"},
        {"vemblark: main.cpp:12: int main(): Assertion `x' failed.", std::nullopt,
         "vemblark: main.cpp:12: int main(): Assertion `x' failed."},
        {" \n\t ", std::nullopt, std::nullopt},
        {longFatalError, "Fatal error", longFatalError},
        {longOtherMessage, std::nullopt, longOtherMessage},
    };
    for (const Case& each : cases) {
        // A new fixture for each case, so no message carries over to the next.
        CrashFixture fixture = crashInLibc();
        fixture.signal.crashInfoMessage = each.message;
        const RoreDedProperties entry = entryOf(processed(fixture));
        const RoreDedProperties meta = signalMeta(entry);
        // A recognised message replaces both texts: the kind becomes the type and the whole
        // trimmed message the value. Messages are cut to 80 characters in failure output because
        // two of them are over 100,000 long.
        if (each.type) {
            EXPECT_EQ(entry.at("type"), RoreDedValue(*each.type)) << each.message.substr(0, 80);
            EXPECT_EQ(entry.at("value"), RoreDedValue(*each.meta)) << each.message.substr(0, 80);
        } else {
            EXPECT_EQ(entry.at("type"), RoreDedValue("SIGSEGV")) << each.message.substr(0, 80);
            EXPECT_EQ(entry.at("value"), RoreDedValue("SIGSEGV (code SEGV_MAPERR) at address 0x0000000000000010"));
        }
        // A missing key is turned into nullopt, so one comparison covers both the right text and
        // its absence.
        EXPECT_EQ(meta.count("crash_info_message") ? std::optional(*meta.at("crash_info_message").getIf<std::string>())
                                                   : std::nullopt,
                  each.meta)
            << each.message.substr(0, 80);
    }
}

// Short messages put together at random from the parts of both forms, each part right, in another case or a little
// wrong: the kind found is the one the forms' regular expressions find, which only such short texts can be given to.
TEST(CrashReportProcessor, FatalErrorKindsAreThoseTheFormsRegularExpressionsFind)
{
    // Group 1 is the kind in both patterns. The first needs the message to end in a file and line
    // number; the second needs a .swift location before the kind and some text after it.
    const std::regex forms[] = {
        std::regex(R"(^(Assertion failed|Fatal error|Precondition failed): ((.+): )?file .+, line \d+$)",
                   std::regex::ECMAScript | std::regex::icase),
        std::regex(R"(^.+\.swift:\d+: (Assertion failed|Fatal error|Precondition failed): .+$)",
                   std::regex::ECMAScript | std::regex::icase),
    };
    using Parts = std::vector<std::vector<std::string>>;
    // "Fatal" and "Fatal errors" are near misses, one too short and one too long, that a loose
    // prefix comparison would accept.
    const std::vector<std::string> kinds = {"Fatal error", "fatal ERROR", "Assertion failed", "Precondition failed",
                                            "Fatal", "Fatal errors", ""};
    const Parts plainForm = {kinds,
                             {": ", ":", " "},
                             {"", "m: ", "a: b: ", ": ", "m:", "\n: "},
                             {"file ", "FILE ", "fil ", ""},
                             {"x", "", "a, line 3", "a: file b", " "},
                             {", line ", ", LINE ", ", line", " line "},
                             {"1", "42", "", "4x"},
                             {"", "", " ", "\n", "\r"}};
    // The first choices give "a.swift:7: Fatal error: m". Some parts hold a complete location
    // themselves: in "a.swift:1: Fatal error: b.swift:7: Assertion failed: m" the greedy start of
    // the pattern reaches the last location, so the kind is "Assertion failed".
    const Parts sourceLocationForm = {{"a", "", "\n", "a.swift:1: Fatal error: b", "x: "},
                                      {".swift:", ".SWIFT:", ".swif:"},
                                      {"7", "12", "", "x"},
                                      {": ", ":"},
                                      kinds,
                                      {": ", ":", " "},
                                      {"m", "", " ", "b.swift:2: Assertion failed: c", "\n"}};
    // A fixed seed repeats the same messages on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(34);
    const auto pick = [&](const std::vector<std::string>& choices) {
        // The distribution includes both bounds, hence size minus one. An empty list would wrap
        // around to a huge bound, so every list needs at least one choice.
        return choices[std::uniform_int_distribution<size_t>(0, choices.size() - 1)(random)];
    };
    const auto sample = [&](const Parts& form) {
        std::string text;
        for (const std::vector<std::string>& choices : form)
            text += pick(choices);
        return text;
    };
    size_t matched = 0;
    for (int index = 0; index < 4000; ++index) {
        // Odd indexes use the plain form and even ones the source-location form.
        std::string message = sample(index % 2 ? plainForm : sourceLocationForm);
        // Every fifth message has a second sample joined to it, which brings two kinds or
        // locations into one text. Index 5 joins two plain samples, while index 10 puts a plain
        // one after a source-location one.
        if (index % 5 == 0)
            message += sample(index % 3 ? plainForm : sourceLocationForm);
        std::optional<std::string> expected;
        for (const std::regex& form : forms) {
            std::smatch match;
            // The search stops at the first form that matches, so the plain form has priority over
            // the source-location form.
            if (std::regex_search(message, match, form) && match[1].matched) {
                expected = match[1].str();
                break;
            }
        }
        // Adds one when a kind was expected and nothing otherwise; the total feeds the two checks
        // after the loop.
        matched += expected.has_value();
        // The message goes in untrimmed, so a blank after the line number must prevent a match of
        // the plain form. ASSERT ends the test at the first difference, where EXPECT could report
        // thousands.
        ASSERT_EQ(RoreDedCrashReportProcessor::fatalErrorKind(message), expected) << message;
    }
    // Out of 4000 samples, more than 200 must match and more than 400 must not. Otherwise a
    // function that gives one fixed answer could come close to passing.
    EXPECT_GT(matched, 200u) << "the samples reach both answers";
    EXPECT_LT(matched, 3600u) << "the samples reach both answers";
}

TEST(CrashReportProcessor, AnUncaughtCppExceptionUsesItsOwnFramesAndTheCrashedThreadsNumber)
{
    CrashFixture fixture = crashInLibc();
    // Both frames lie in the program's image and are listed from the throw outwards, so the entry
    // must show 0x1030 before 0x1020.
    fixture.exception = FixtureException{"std::out_of_range", "vector::_M_range_check: __n (which is 7)",
                                         {{programBase + 0x1020, std::nullopt, 0},
                                          {programBase + 0x1030, "main", programBase + 0x1000}}};
    // The report still has a signal with a message, but the exception outranks it: neither SIGABRT
    // nor "terminate called" appears in the entry, and the mechanism has no meta.
    fixture.signal = {"SIGABRT", "#0", 0, "terminate called", std::nullopt};
    const RoreDedProperties properties = processed(fixture);
    const RoreDedProperties& entry = entryOf(properties);
    EXPECT_EQ(entry.at("type"), RoreDedValue("std::out_of_range"));
    EXPECT_EQ(entry.at("value"), RoreDedValue("vector::_M_range_check: __n (which is 7)"));
    EXPECT_EQ(entry.at("mechanism"),
              RoreDedValue(RoreDedProperties{{"type", "cpp_exception"}, {"handled", false}, {"synthetic", false}}));
    // The exception record holds no thread, so the number is that of the crashed thread although
    // its frames are not used.
    EXPECT_EQ(entry.at("thread_id"), RoreDedValue(3));
    const RoreDedArray frames = framesOf(entry);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].getIf<RoreDedProperties>()->at("instruction_addr"), RoreDedValue("0x0000555555555030"));
    EXPECT_EQ(frames[1].getIf<RoreDedProperties>()->at("instruction_addr"), RoreDedValue("0x0000555555555020"));
    // Only images that the entry's own frames touch are listed. The C library is in the report and
    // in the crashed thread, but not in the exception's frames.
    EXPECT_EQ(properties.at("$debug_images").getIf<RoreDedArray>()->size(), 1u);

    // An exception recorded without frames falls back to the crashed thread's; an empty reason gives no value.
    fixture.exception = FixtureException{"Unrelated", "", {}};
    // The four frames are those of crashed thread 3, and the key "value" is missing rather than
    // holding an empty text.
    const RoreDedProperties fallback = entryOf(processed(fixture));
    EXPECT_EQ(fallback.count("value"), 0u);
    EXPECT_EQ(framesOf(fallback).size(), 4u);
}

TEST(CrashReportProcessor, AMachExceptionReportIsDescribedByItsSignal)
{
    // Every decoded report carries its signal, which comes before the Mach exception in the order of causes.
    CrashFixture fixture = crashInLibc();
    // Signal and Mach exception describe the same bad address, 0x20, so the entry's type tells
    // which of the two was used.
    fixture.signal = {"SIGBUS", "BUS_ADRERR", 0x20, std::nullopt, FixtureMachException{1, {1, 0x20}}};
    const RDCrashReport report = decodedCrashFixture(fixture);
    // Stops here if the Mach exception was lost in decoding, because it is dereferenced below.
    ASSERT_TRUE(report.machExceptionInfo());
    const RoreDedProperties entry = entryOf(processReport(report, RoreDedErrorTrackingConfig()));
    EXPECT_EQ(entry.at("type"), RoreDedValue("SIGBUS"));

    // Without a signal the Mach exception describes the crash.
    const std::vector<RoreDedStackFrame> frames = RoreDedCrashReportProcessor::buildStackFrames(report, {});
    // Only the third cause is filled in. A decoded fixture has a signal, so this branch has to be
    // reached by calling the step directly. The pointer leads into the report, which must stay
    // alive during the call.
    const std::optional<RoreDedProperties> machEntry = RoreDedCrashReportProcessor::buildExceptionInfo(
        {nullptr, nullptr, &*report.machExceptionInfo()}, frames,
        RoreDedCrashReportProcessor::findCrashedThread(report));
    ASSERT_TRUE(machEntry);
    EXPECT_EQ(machEntry->at("type"), RoreDedValue("EXC_BAD_ACCESS"));
    EXPECT_EQ(machEntry->at("value"),
              RoreDedValue("EXC_BAD_ACCESS, Code KERN_INVALID_ADDRESS (1), Subcode 0x0000000000000020"));
    // The message writes the subcode in hex, while the meta holds the numbers themselves: 0x20 is
    // 32 here.
    EXPECT_EQ(machEntry->at("mechanism"),
              RoreDedValue(RoreDedProperties{
                  {"type", "mach_exception"},
                  {"handled", false},
                  {"synthetic", false},
                  {"meta",
                   RoreDedProperties{
                       {"mach", RoreDedProperties{{"exception", 1}, {"code", 1}, {"subcode", 32}}}}}}));
    EXPECT_EQ(framesOf(*machEntry).size(), 4u);
    EXPECT_EQ(machEntry->at("thread_id"), RoreDedValue(3));
    // With no cause at all there is no entry, even though frames are available.
    EXPECT_FALSE(RoreDedCrashReportProcessor::buildExceptionInfo({}, frames, nullptr));
}

TEST(CrashReportProcessor, MachExceptionMessagesNameKnownTypesAndCodes)
{
    struct Case {
        uint64_t type;
        std::vector<uint64_t> codes;
        const char* message;
    };
    // A code's name depends on the exception type: code 1 is KERN_INVALID_ADDRESS for type 1 but
    // EXC_ARM_FP_IO for type 3. Codes without a known name appear as a number only. Codes print as
    // signed and subcodes as unsigned hex, so UINT64_MAX is -1 in the first place and
    // 0xffffffffffffffff in the second.
    for (const Case& each : std::vector<Case>{
             {1, {1, 0x20}, "EXC_BAD_ACCESS, Code KERN_INVALID_ADDRESS (1), Subcode 0x0000000000000020"},
             {3, {1}, "EXC_ARITHMETIC, Code EXC_ARM_FP_IO (1)"},
             {10, {5}, "EXC_CRASH, Code 5"},
             {1, {}, "EXC_BAD_ACCESS"},
             {1, {261, UINT64_MAX}, "EXC_BAD_ACCESS, Code EXC_ARM_PAC_FAIL (261), Subcode 0xffffffffffffffff"},
             {6, {UINT64_MAX}, "EXC_BREAKPOINT, Code -1"},
             {99, {1}, "EXC_UNKNOWN_99, Code 1"},
         })
        EXPECT_EQ(machExceptionMessage(each.type, each.codes), each.message);
    EXPECT_EQ(machExceptionName(13), "EXC_CORPSE_NOTIFY");
    // An unknown type keeps its number in the name, so two unknown types can still be told apart.
    EXPECT_EQ(machExceptionName(99), "EXC_UNKNOWN_99");
}

TEST(CrashReportProcessor, NoCrashedThreadMeansTheFirstAndNoFramesMeansNoStacktraceOrImages)
{
    CrashFixture fixture = crashInLibc();
    // With no thread marked as crashed the first in the report is taken, which is number 0 with
    // its single frame.
    fixture.threads[1].crashed = false;
    const RoreDedProperties entry = entryOf(processed(fixture));
    EXPECT_EQ(entry.at("thread_id"), RoreDedValue(0));
    EXPECT_EQ(framesOf(entry).size(), 1u);

    // The only thread crashed but has no frames. The keys for stack trace and images must then be
    // missing, not present and empty, while the thread number is still reported.
    fixture.threads = {{5, true, {}}};
    const RoreDedProperties bare = processed(fixture);
    EXPECT_EQ(bare.count("$debug_images"), 0u);
    EXPECT_EQ(entryOf(bare).count("stacktrace"), 0u);
    EXPECT_EQ(entryOf(bare).at("thread_id"), RoreDedValue(5));
}
