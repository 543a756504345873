/*
 * Supplies pending crash reports that are costly or impossible to read, each with a function that
 * plants it and the outcome expected of set-up. The builders fill a CrashFixture, which
 * writeCrashFixture turns into the bytes put at the report's path. A caller gets that path from
 * pendingCrashReportPath, plants one report, sets up a client and compares the start of its
 * diagnostic or of crashEventSummary's text with the outcome. Frame addresses follow from the
 * frame's number, so an outcome can tell exactly which frames must have been kept.
 */
#include "HostileCrashReports.h"

#include "CrashReportFixtures.h"

#include "RDCrashReporter/Source/Crash/RDCrashLogWriter.h"
#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"
#include "RDCrashReporter/Source/RDCrashReporter.h"
#include "RoreDed/ErrorTracking/RoreDedStackFrame.h"

#include <fstream>
#include <sys/stat.h>

namespace {

// The case names below spell out this number, and its double for the registers, so they have to
// change with it.
constexpr std::size_t hostileCount = 100000;

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    // The temporary stream is closed at the end of the statement, so the bytes are written out
    // before the report is read.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Every frame of the crashed thread in an image of its own, the images listed in the opposite order: about 2 MB.
CrashFixture reportOfManyFramesAndImages()
{
    // Images lie end to end, 0x1000 bytes each, and every frame points 0x10 into one of them.
    // Frame 0 is at 0x2869f010, in the last image listed, and the last frame is in the first.
    // Looking up each frame by scanning the images from the front would take about five billion
    // steps. As no two frames share an image, the 512 frames kept in the event need 512 images.
    CrashFixture fixture;
    FixtureThread thread{0, true, {}};
    for (std::size_t index = 0; index < hostileCount; ++index) {
        fixture.images.push_back({0x10000000 + index * 0x1000, 0x1000, "/l", {}, std::nullopt});
        thread.frames.push_back({0x10000000 + (hostileCount - 1 - index) * 0x1000 + 0x10, std::nullopt, 0});
    }
    fixture.threads.push_back(std::move(thread));
    return fixture;
}

constexpr std::uint64_t hostileImageBase = 0x7f0000000000;

// Addresses 16 bytes apart keep the frames distinct: frame 511 is at 0x7f0000001ff0.
std::uint64_t hostileFrameAddress(std::size_t frame) { return hostileImageBase + frame * 16; }

// At 4 GiB the image covers even 400,000 frames, which span 6.4 MB, so these reports yield an
// image count of 1.
FixtureImage hostileImage() { return {hostileImageBase, 0x100000000, "/opt/vemblark/vemblark", {}, std::nullopt}; }

// Numbering restarts at 0 for each thread, so different threads of a report share addresses.
std::vector<FixtureFrame> framesFromTheInnermost(std::size_t count)
{
    std::vector<FixtureFrame> frames;
    for (std::size_t frame = 0; frame < count; ++frame)
        frames.push_back({hostileFrameAddress(frame), std::nullopt, 0});
    return frames;
}

// Threads of one frame each, the crashed one last with three: about 2 MB.
CrashFixture reportOfManyThreads()
{
    CrashFixture fixture;
    fixture.images = {hostileImage()};
    for (std::uint32_t number = 0; number < hostileCount; ++number) {
        // Three frames set the crashed thread apart: taking any other thread for it would give a
        // count of 1 instead of 3. Being last, it is found only by a reader that gets through all
        // the threads before it.
        const bool crashed = number == hostileCount - 1;
        fixture.threads.push_back({number, crashed, framesFromTheInnermost(crashed ? 3 : 1)});
    }
    return fixture;
}

// One crashed thread, its frames all distinct, as many as fit under the size limit: about 4 MB.
CrashFixture reportOfOneDeepStack()
{
    CrashFixture fixture;
    fixture.images = {hostileImage()};
    // Only the innermost 512 frames, numbers 0 to 511, are expected in the event; keeping the
    // outermost ones would show in both addresses of the summary.
    fixture.threads = {{0, true, framesFromTheInnermost(400000)}};
    return fixture;
}

// As many threads and frames as the reporter ever writes (the threads it stops and the calling one): about 2.6 MB.
CrashFixture reportOfEveryThreadAtItsDeepest()
{
    CrashFixture fixture;
    fixture.images = {hostileImage()};
    // The bound is inclusive to make room for the calling thread: a maximum of 3 would give
    // threads 0 to 3, four in all.
    for (std::uint32_t number = 0; number <= RDCrashThreadSuspensionMaximumThreads; ++number)
        fixture.threads.push_back({number, number == 0, framesFromTheInnermost(RDCrashLogWriterMaximumFrames)});
    return fixture;
}

CrashFixture reportOfManyRegisters()
{
    CrashFixture fixture;
    fixture.images = {hostileImage()};
    // The registers belong to a thread of a single frame, so the expected summary names the same
    // address as innermost and outermost.
    fixture.threads = {{0, true, framesFromTheInnermost(1), 2 * hostileCount}};
    return fixture;
}

CrashFixture reportWithCrashMessage(std::string message)
{
    CrashFixture fixture;
    fixture.images = {{0x400000, 0x1000, "/opt/vemblark/vemblark", {}, std::nullopt}};
    fixture.threads = {{0, true, {{0x400010, std::nullopt, 0}}}};
    // The other reports keep the fixture's own signal, seen as SIGSEGV in their outcomes. Here the
    // type depends on the message: "Fatal error" if it is recognised as one, otherwise the
    // signal's name.
    fixture.signal.name = "SIGTRAP";
    fixture.signal.code = "TRAP_BRKPT";
    fixture.signal.crashInfoMessage = std::move(message);
    return fixture;
}

// Both helpers dereference unchecked, so the value must already hold the type asked for.
const RoreDedProperties& object(const RoreDedValue& value) { return *value.getIf<RoreDedProperties>(); }
const RoreDedArray& array(const RoreDedValue& value) { return *value.getIf<RoreDedArray>(); }

} // namespace

std::vector<HostileCrashReport> hostileCrashReports()
{
    // Outcomes are compared only as beginnings, so the link to the device can leave out the reason
    // while the pipe and the oversized file state theirs.
    const std::string unread = std::string(unreadCrashReportDiagnostic) + "Could not read the pending crash report";
    return {
        {"a pipe", [](const auto& report) { mkfifo(report.c_str(), 0600); }, unread + ": not a regular file"},
        {"a link to an endless device",
         [](const auto& report) { std::filesystem::create_symlink("/dev/zero", report); }, unread},
        {"a file far over the size limit",
         [](const auto& report) {
             // This statement creates and closes the file, which resize_file needs to exist; the
             // growth to 64 MiB is filled with zero bytes.
             std::ofstream(report) << "rdcrash";
             std::filesystem::resize_file(report, 64 * 1024 * 1024);
         },
         unread + ": larger than " + std::to_string(RDCrashReporter::minimumPendingReportByteLimit) + " bytes"},
        {"a report of 100,000 frames and images",
         [](const auto& report) { writeBytes(report, writeCrashFixture(reportOfManyFramesAndImages())); },
         "SIGSEGV 512 512"},
        {"a report of 100,000 threads, the crashed one last",
         [](const auto& report) { writeBytes(report, writeCrashFixture(reportOfManyThreads())); },
         "SIGSEGV 3 1 " + hexAddressText(hostileFrameAddress(0)) + " " + hexAddressText(hostileFrameAddress(2))},
        {"a crashed thread of 400,000 frames",
         [](const auto& report) { writeBytes(report, writeCrashFixture(reportOfOneDeepStack())); },
         "SIGSEGV 512 1 " + hexAddressText(hostileFrameAddress(0)) + " " + hexAddressText(hostileFrameAddress(511))},
        {"a report of as many threads and frames as the reporter writes",
         [](const auto& report) { writeBytes(report, writeCrashFixture(reportOfEveryThreadAtItsDeepest())); },
         "SIGSEGV 512 1 " + hexAddressText(hostileFrameAddress(0)) + " " + hexAddressText(hostileFrameAddress(511))},
        {"a crashed thread of 200,000 registers",
         [](const auto& report) { writeBytes(report, writeCrashFixture(reportOfManyRegisters())); },
         "SIGSEGV 1 1 " + hexAddressText(hostileFrameAddress(0)) + " " + hexAddressText(hostileFrameAddress(0))},
        {"a fatal-error message of 100,000 characters",
         [](const auto& report) {
             // Only the middle is oversized: the opening words and the file and line at the end
             // still have the shape of a fatal error, so the type must change from SIGTRAP.
             writeBytes(report, writeCrashFixture(reportWithCrashMessage(
                                    "Fatal error: " + std::string(hostileCount, 'x') + ": file a.x, line 7")));
         },
         "Fatal error 1 1"},
        {"a message of 100,000 characters that is no fatal error",
         [](const auto& report) {
             // With nothing but colons, every character looks like a possible separator, the
             // costly case for a parser that tries each one in turn.
             writeBytes(report, writeCrashFixture(reportWithCrashMessage(std::string(hostileCount, ':'))));
         },
         "SIGTRAP 1 1"},
    };
}

std::filesystem::path pendingCrashReportPath(const std::string& applicationIdentifier)
{
    // The reporter is built only to be asked for its paths, so the tests plant where it would
    // look. The folder must exist before a report can be planted.
    const RDCrashReporter reporter(applicationIdentifier, "1", std::nullopt,
                                   RDCrashReporterConfig(RDCrashSignalHandlerType::Mach, 0, true));
    std::filesystem::create_directories(reporter.crashReportDirectory());
    return reporter.crashReportPath();
}

std::string crashEventSummary(const RoreDedEvent& event)
{
    const RoreDedProperties& crash = object(array(event.properties.at("$exception_list")).front());
    // An event may come without $debug_images, which counts as 0 images, whereas a missing
    // $exception_list makes at() throw.
    const auto images = event.properties.find("$debug_images");
    const RoreDedArray& frames = array(object(crash.at("stacktrace")).at("frames"));
    // The event lists the outermost frame first.
    const auto address = [](const RoreDedValue& frame) {
        return *object(frame).at("instruction_addr").getIf<std::string>();
    };
    std::string summary = *crash.at("type").getIf<std::string>() + " " + std::to_string(frames.size()) + " "
                          + std::to_string(images != event.properties.end() ? array(images->second).size() : 0);
    // Without frames the summary ends after the two counts, as front() and back() need at least
    // one element.
    if (!frames.empty())
        summary += " " + address(frames.back()) + " " + address(frames.front());
    return summary;
}
