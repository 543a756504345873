/*
 * Runs the capture program once under gdb and checks the event it writes against independent
 * witnesses: gdb's backtraces, the build-ids readelf prints and the kernel's memory map.
 * runUnderDebugger gathers all of it into one CaptureRun, which the fixture holds in s_run and the
 * tests only read. Small parsers turn the tools' text into values, and expectFramesOfBacktrace
 * compares the frames one by one. Addresses can be compared as they stand because event,
 * backtraces and map come from the same process.
 */
#include "RoreDed/ErrorTracking/RoreDedBinaryImageInfo.h"
#include "RoreDed/ErrorTracking/RoreDedExecutablePath.h"
#include "RoreDed/ErrorTracking/RoreDedStackFrame.h"
#include "RoreDed/Support/Command.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

// One frame of gdb's backtrace: the return address (none for the innermost frame) and the function's name.
struct DebuggerFrame {
    std::optional<uint64_t> address;
    std::string function;
};

// Lines that do not begin with a frame number are skipped, so the rest of gdb's output may stay in
// the input. "#1  0x4011d6 in levelTwo (outputPath=...)" gives the address 0x4011d6 and the name
// levelTwo; "#0  levelTwo (" gives the name alone. The name ends at the first space or
// parenthesis, so arguments never become part of it.
std::vector<DebuggerFrame> backtraceFrames(const std::string& output)
{
    std::vector<DebuggerFrame> frames;
    const std::regex line(R"(^#\d+\s+(?:0x([0-9a-f]+) in )?([^ (]+))");
    std::istringstream lines(output);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (!std::regex_search(text, match, line))
            continue;
        DebuggerFrame frame{std::nullopt, match[2].str()};
        // An unmatched group reads as an empty string, on which stoull would throw.
        if (match[1].matched)
            frame.address = std::stoull(match[1].str(), nullptr, 16);
        frames.push_back(frame);
    }
    return frames;
}

// A file that cannot be opened reads as an empty string, with no error raised here.
std::string fileText(const std::filesystem::path& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A missing key and a value that is not text both give an empty string, so a comparison fails
// instead of dereferencing null. The reference points into the dictionary or to the static string,
// and is valid only as long as the dictionary lives.
const std::string& text(const RoreDedProperties& dictionary, const std::string& key)
{
    static const std::string none;
    const auto found = dictionary.find(key);
    const auto* value = found == dictionary.end() ? nullptr : found->second.getIf<std::string>();
    return value ? *value : none;
}

// The GNU build-id readelf reads from the file's notes, in the identifier form of the event.
std::string buildIdByReadelf(const std::string& path)
{
    const std::optional<std::string> output = runCommand("readelf -n '" + path + "'");
    std::smatch match;
    const std::regex buildId(R"(Build ID: ([0-9a-f]+))");
    if (!output || !std::regex_search(*output, match, buildId))
        return {};
    // A build-id is usually a 20-byte hash, 40 hex digits, while a UUID holds 16 bytes, so only
    // the first 32 digits take part.
    return formattedAsUUID(match[1].str().substr(0, 32));
}

// One line of the memory map. The end address is exclusive, and the path stays empty for anonymous
// memory.
struct Mapping {
    uint64_t start = 0;
    uint64_t end = 0;
    std::string permissions;
    std::string path;
};

std::vector<Mapping> mappings(const std::string& maps)
{
    std::vector<Mapping> result;
    std::istringstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
        Mapping mapping;
        char dash = 0;
        std::string offset, device, inode;
        std::istringstream fields(line);
        // Reading the start stops at the dash, which the char then takes; std::hex still holds for
        // the end address. The remaining columns are read as text only to step over them.
        fields >> std::hex >> mapping.start >> dash >> mapping.end >> mapping.permissions >> offset >> device >> inode;
        // Skips the padding before the path and takes the rest of the line, so a path with spaces
        // stays whole.
        std::getline(fields >> std::ws, mapping.path);
        result.push_back(mapping);
    }
    return result;
}

// What one run of the capture program under gdb left: gdb's backtraces where the client walks the stack as the
// exception is thrown and as the exception never thrown is captured, and the events and memory map the program
// wrote in the same run. One run serves every test.
struct CaptureRun {
    std::vector<DebuggerFrame> throwBacktrace;
    std::vector<DebuggerFrame> captureBacktrace;
    RoreDedProperties thrown;
    RoreDedProperties unthrown;
    std::string maps;
    std::string debuggerOutput;
};

// gdb stops twice at captureReturnAddresses: first at the throw, then only when
// handledExceptionProperties is among the nearest callers. The marker echoed between the two
// backtraces is where the output is split. The breakpoints may be pending because the function can
// live in a library that is not loaded when they are set. The files are read before the temporary
// directory goes out of scope.
CaptureRun runUnderDebugger()
{
    TemporaryDirectory directory;
    CaptureRun run;
    // The leak checker stops the world with ptrace, which a traced program cannot; the program leaks nothing of
    // interest here.
    run.debuggerOutput = runCommand("gdb -batch -nx -ex 'set backtrace past-main on' -ex 'set breakpoint pending on' "
                                    "-ex 'set environment ASAN_OPTIONS=detect_leaks=0' "
                                    "-ex 'tbreak captureReturnAddresses' -ex run -ex bt "
                                    "-ex 'tbreak captureReturnAddresses if "
                                    "$_any_caller_matches(\".*handledExceptionProperties\", 8)' "
                                    "-ex continue -ex 'echo @@ captured\\n' -ex bt -ex continue --args "
                                    ERROR_CAPTURE_PROGRAM " '"
                                    + (directory / "event.json").string() + "' 2>&1")
                             .value_or("");
    // Without the marker the whole output counts as the first backtrace and the second stays
    // empty, which the test of the unthrown exception reports along with gdb's output.
    const size_t captured = run.debuggerOutput.find("@@ captured");
    run.throwBacktrace = backtraceFrames(run.debuggerOutput.substr(0, captured));
    if (captured != std::string::npos)
        run.captureBacktrace = backtraceFrames(run.debuggerOutput.substr(captured));
    // An event that gives no dictionary becomes an empty one, which SetUp turns into a failure
    // that shows what gdb printed.
    run.thrown = fromJSONData(fileText(directory / "event.json")).value_or(RoreDedProperties{});
    run.unthrown = fromJSONData(fileText(directory / "event.json.unthrown")).value_or(RoreDedProperties{});
    run.maps = fileText(directory / "event.json.maps");
    return run;
}

class ErrorCaptureProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_run = new CaptureRun(runUnderDebugger()); }
    static void TearDownTestSuite() { delete s_run; }

    // Stops a test before its body when either event lacks its list, so the helpers below can use
    // at() on that key.
    void SetUp() override
    {
        ASSERT_TRUE(s_run->thrown.contains("$exception_list")) << s_run->debuggerOutput;
        ASSERT_TRUE(s_run->unthrown.contains("$exception_list")) << s_run->debuggerOutput;
    }

    static const RoreDedProperties& onlyEntry(const RoreDedProperties& properties)
    {
        const auto& list = *properties.at("$exception_list").getIf<RoreDedArray>();
        // EXPECT rather than ASSERT, since ASSERT can only be used in functions that return void.
        EXPECT_EQ(list.size(), 1u);
        return *list.front().getIf<RoreDedProperties>();
    }

    static RoreDedArray capturedFrames(const RoreDedProperties& properties)
    {
        return *onlyEntry(properties).at("stacktrace").getIf<RoreDedProperties>()->at("frames").getIf<RoreDedArray>();
    }

    // Compares the event's frames, outermost first, with gdb's innermost-first backtrace from `first` on, frame by
    // frame; answers the names of the program's functions among them, innermost first.
    static std::vector<std::string> expectFramesOfBacktrace(const RoreDedArray& frames,
                                                            const std::vector<DebuggerFrame>& backtrace, size_t first)
    {
        // With 12 frames from gdb and first = 4, the event must hold 8. If the counts differ, the
        // loop still compares as many frames as both sides have.
        EXPECT_EQ(backtrace.size() - first, frames.size());
        const std::string programName = lastPathComponent(ERROR_CAPTURE_PROGRAM);
        std::vector<std::string> programFunctions;
        for (size_t index = 0; index < frames.size() && first + index < backtrace.size(); ++index) {
            // The two lists run in opposite directions: with 8 frames and first = 4, index 0 pairs
            // frames[7] with backtrace[4], and index 7 pairs frames[0] with backtrace[11].
            const RoreDedProperties& frame = *frames[frames.size() - 1 - index].getIf<RoreDedProperties>();
            const DebuggerFrame& expected = backtrace[first + index];
            EXPECT_TRUE(expected.address) << expected.function;
            EXPECT_EQ(text(frame, "instruction_addr"), hexAddressText(expected.address.value_or(0)))
                << expected.function;
            // Frames come from the program or from the C library; another module fails the test.
            // Names are compared only for the program's own functions.
            const bool inProgram = text(frame, "module") == programName;
            EXPECT_EQ(frame.at("in_app"), RoreDedValue(inProgram)) << expected.function;
            if (inProgram) {
                EXPECT_EQ(text(frame, "function"), expected.function);
                programFunctions.push_back(expected.function);
            } else {
                EXPECT_EQ(text(frame, "module"), "libc.so.6") << expected.function;
            }
        }
        return programFunctions;
    }

    // Owned by the suite: created before its first test and deleted after its last.
    static inline CaptureRun* s_run = nullptr;
};

TEST_F(ErrorCaptureProgram, FramesAreTheDebuggersBacktraceBelowTheClientOutermostFirst)
{
    const RoreDedArray frames = capturedFrames(s_run->unthrown);
    EXPECT_EQ(onlyEntry(s_run->unthrown).at("mechanism").getIf<RoreDedProperties>()->at("synthetic"),
              RoreDedValue(true));
    ASSERT_GE(frames.size(), 5u);
    // Keeps the subtraction below from wrapping, and makes clientFrames at least 1 so that
    // clientFrames - 1 is a valid index further down.
    ASSERT_GT(s_run->captureBacktrace.size(), frames.size()) << s_run->debuggerOutput;
    // gdb lists innermost first and starts inside the client, whose frames the capture leaves out.
    const size_t clientFrames = s_run->captureBacktrace.size() - frames.size();
    // The starting index is derived from the two sizes, so the count check inside cannot fail
    // here. What pins the split are the addresses, the function names and the entry point just
    // inside.
    const std::vector<std::string> programFunctions =
        expectFramesOfBacktrace(frames, s_run->captureBacktrace, clientFrames);
    ASSERT_GE(programFunctions.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(programFunctions.begin(), programFunctions.begin() + 5),
              (std::vector<std::string>{"writeCapture", "levelThree", "levelTwo", "levelOne", "main"}));
    // The frame just inside is the client's entry point.
    EXPECT_NE(s_run->captureBacktrace[clientFrames - 1].function.find(
                  "RoreDedExceptionProcessor::handledExceptionProperties"),
              std::string::npos);
}

TEST_F(ErrorCaptureProgram, AThrownExceptionsFramesAreTheDebuggersBacktraceWhereItWasThrown)
{
    const RoreDedArray frames = capturedFrames(s_run->thrown);
    EXPECT_EQ(onlyEntry(s_run->thrown).at("mechanism").getIf<RoreDedProperties>()->at("synthetic"),
              RoreDedValue(false));
    // gdb's backtrace starts in the client's stack walk inside the throw entry (a sanitizer's own entry may lie
    // below it); the thrower's frames follow them.
    size_t thrower = 0;
    // The last match wins, because a sanitizer's entry also contains the name and lies further
    // out. If entries 1 and 2 match, thrower becomes 3; 0 means that no match was found.
    for (size_t index = 0; index < s_run->throwBacktrace.size(); ++index)
        if (s_run->throwBacktrace[index].function.find("__cxa_throw") != std::string::npos)
            thrower = index + 1;
    ASSERT_GT(thrower, 0u) << s_run->debuggerOutput;
    const std::vector<std::string> programFunctions = expectFramesOfBacktrace(frames, s_run->throwBacktrace, thrower);
    ASSERT_GE(programFunctions.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(programFunctions.begin(), programFunctions.begin() + 6),
              (std::vector<std::string>{"failingOperation", "writeFile", "levelThree", "levelTwo", "levelOne", "main"}));
}

TEST_F(ErrorCaptureProgram, DebugImagesAreTheMappedFilesWithTheirBuildIds)
{
    const auto& images = *s_run->thrown.at("$debug_images").getIf<RoreDedArray>();
    // The frames lie in just two files, the program and the C library, and the images cover only
    // the files of the frames.
    ASSERT_EQ(images.size(), 2u);
    const std::vector<Mapping> mapped = mappings(s_run->maps);
    for (const RoreDedValue& value : images) {
        const RoreDedProperties& image = *value.getIf<RoreDedProperties>();
        const std::string& path = text(image, "code_file");
        SCOPED_TRACE(path);
        EXPECT_EQ(text(image, "debug_id"), buildIdByReadelf(path));
        // Needed besides the comparison, since two missing identifiers would compare equal as
        // empty strings.
        EXPECT_FALSE(text(image, "debug_id").empty());
        EXPECT_EQ(text(image, "type"), "elf");

        // A file is mapped in several pieces. The lowest start is its load address, and the
        // highest end among the executable pieces bounds its code. If no mapping matches, lowest
        // keeps its maximum and the address check fails.
        uint64_t lowest = UINT64_MAX;
        std::optional<uint64_t> executableEnd;
        for (const Mapping& mapping : mapped) {
            // The kernel lists resolved paths, while the image may carry one that goes through a
            // symbolic link, so either form is accepted.
            if (mapping.path != std::filesystem::canonical(path).string() && mapping.path != path)
                continue;
            lowest = std::min(lowest, mapping.start);
            if (mapping.permissions.find('x') != std::string::npos)
                executableEnd = std::max(executableEnd.value_or(0), mapping.end);
        }
        const uint64_t address = *parseHexAddressText(text(image, "image_addr"));
        EXPECT_EQ(address, lowest);
        ASSERT_TRUE(executableEnd);
        const uint64_t size = static_cast<uint64_t>(*image.at("image_size").getIf<int64_t>());
        // The kernel maps whole pages, so the image's end is rounded up to 4096 before comparing:
        // 0x3345 becomes 0x4000, and 0x4000 stays as it is.
        EXPECT_EQ((address + size + 4095) & ~uint64_t(4095), *executableEnd);
    }
    EXPECT_EQ(text(*images[0].getIf<RoreDedProperties>(), "code_file"),
              std::filesystem::canonical(ERROR_CAPTURE_PROGRAM).string());
}

} // namespace
