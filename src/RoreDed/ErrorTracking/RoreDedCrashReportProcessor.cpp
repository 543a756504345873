/*
 * Builds the properties of a fatal event from a decoded crash report. Frames are built first,
 * because both the exception entry and the list of debug images depend on them. One cause is then
 * chosen and turned into an entry, to which the stack and thread number are added. Last, the
 * report's images are filtered down to those the frames refer to. Causes and threads are passed as
 * pointers into the report, so it must outlive these calls.
 */
#include "RoreDed/ErrorTracking/RoreDedCrashReportProcessor.h"

#include "RoreDed/ErrorTracking/RoreDedBinaryImageInfo.h"
#include "RoreDed/ErrorTracking/RoreDedExecutablePath.h"
#include "RoreDed/ErrorTracking/RoreDedMachExceptionNames.h"
#include "RoreDed/ErrorTracking/RoreDedStackTraceProcessor.h"
#include "RDCrashReporter/Source/Crash/RDCrashLogWriter.h"

#include <algorithm>
#include <span>
#include <unordered_set>

namespace RoreDedCrashReportProcessor {

namespace {

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view whiteSpace = " \t\n\r\v\f";
    const size_t first = text.find_first_not_of(whiteSpace);
    if (first == std::string_view::npos)
        return {};
    // A character other than white space exists here, so the second search cannot fail. For "  a b
    // " first is 2 and the last match is 4, giving a length of 4 - 2 + 1 = 3.
    return text.substr(first, text.find_last_not_of(whiteSpace) - first + 1);
}

RoreDedProperties mechanism(std::string_view type)
{
    return {{"type", std::string(type)}, {"handled", false}, {"synthetic", false}};
}

RoreDedProperties exceptionEntry(const RDCrashReportExceptionInfo& exception)
{
    RoreDedProperties entry{{"mechanism", mechanism("cpp_exception")}};
    if (!exception.exceptionName().empty())
        entry["type"] = exception.exceptionName();
    if (!exception.exceptionReason().empty())
        entry["value"] = exception.exceptionReason();
    return entry;
}

RoreDedProperties signalEntry(const RDCrashReportSignalInfo& signal)
{
    RoreDedProperties entry;
    std::optional<std::string> crashInfoMessage;
    // A message of nothing but white space counts as absent, so it neither names the error nor
    // appears in the meta data.
    if (signal.crashInfoMessage())
        if (const std::string_view message = trimmed(*signal.crashInfoMessage()); !message.empty())
            crashInfoMessage = std::string(message);
    // A message that fatalErrorKind recognizes supplies both type and value in place of the
    // signal. Any other message is still kept, as "crash_info_message" in the meta data below.
    const std::optional<std::string> kind = crashInfoMessage ? fatalErrorKind(*crashInfoMessage) : std::nullopt;
    if (kind) {
        entry["type"] = *kind;
        entry["value"] = *crashInfoMessage;
    } else {
        if (!signal.name().empty())
            entry["type"] = signal.name();
        // The value needs both texts, so a signal with a name but no code gets a type and no
        // value.
        if (!signal.name().empty() && !signal.code().empty())
            entry["value"] =
                signal.name() + " (code " + signal.code() + ") at address " + hexAddressText(signal.address());
    }
    RoreDedProperties meta;
    if (!signal.code().empty())
        meta["code"] = signal.code();
    if (!signal.name().empty())
        meta["name"] = signal.name();
    if (crashInfoMessage)
        meta["crash_info_message"] = *crashInfoMessage;
    RoreDedProperties signalMechanism = mechanism("signal");
    signalMechanism["meta"] = RoreDedProperties{{"signal", std::move(meta)}};
    entry["mechanism"] = std::move(signalMechanism);
    return entry;
}

RoreDedProperties machExceptionEntry(const RDCrashReportMachExceptionInfo& machException)
{
    const std::vector<uint64_t>& codes = machException.codes();
    RoreDedProperties meta{{"exception", machException.type()}};
    // Codes are positional: for the list 1, 16 the code is 1 and the subcode 16. A single code
    // leaves out "subcode", and an empty list leaves out both.
    if (!codes.empty())
        meta["code"] = codes[0];
    if (codes.size() >= 2)
        meta["subcode"] = codes[1];
    RoreDedProperties machMechanism = mechanism("mach_exception");
    machMechanism["meta"] = RoreDedProperties{{"mach", std::move(meta)}};
    return {
        {"type", machExceptionName(machException.type())},
        {"value", machExceptionMessage(machException.type(), codes)},
        {"mechanism", std::move(machMechanism)},
    };
}

RoreDedArray buildDebugImages(const RDCrashReport& report, const std::vector<RoreDedStackFrame>& stackFrames)
{
    // Many frames usually share an image; the set collapses their addresses, and the output
    // follows the report's image order instead of the frame order.
    std::unordered_set<uint64_t> imageAddresses;
    for (const RoreDedStackFrame& frame : stackFrames)
        if (frame.imageAddress)
            imageAddresses.insert(*frame.imageAddress);
    RoreDedArray images;
    for (const RDCrashReportBinaryImageInfo& image : report.images()) {
        // Images without a name are dropped even when a frame points into them, as "code_file"
        // would be empty.
        if (!imageAddresses.contains(image.imageBaseAddress()) || image.imageName().empty())
            continue;
        RoreDedBinaryImageInfo info;
        info.name = image.imageName();
        if (image.imageUUID())
            info.uuid = formattedAsUUID(*image.imageUUID());
        info.address = image.imageBaseAddress();
        info.size = image.imageSize();
        // An unknown processor yields nothing here, which leaves "arch" out. The linked address is
        // not set for these images, so "image_vmaddr" does not appear either.
        if (image.codeType())
            info.arch = architectureName(image.codeType()->type(), image.codeType()->subtype());
        images.emplace_back(info.toDictionary());
    }
    return images;
}

} // namespace

const RDCrashReportThreadInfo* findCrashedThread(const RDCrashReport& report)
{
    // Bound by reference because the pointer returned below must point into the report's own list,
    // not into a local copy.
    const std::vector<RDCrashReportThreadInfo>& threads = report.threads();
    const auto crashed =
        std::find_if(threads.begin(), threads.end(), [](const auto& thread) { return thread.crashed(); });
    if (crashed != threads.end())
        return &*crashed;
    return threads.empty() ? nullptr : &threads.front();
}

std::vector<RoreDedStackFrame> buildStackFrames(const RDCrashReport& report, const RoreDedErrorTrackingConfig& config)
{
    const std::vector<RDCrashReportStackFrameInfo>* reportFrames = nullptr;
    // An exception that is present but has no frames does not end the search: the crashed thread's
    // stack is used then.
    if (report.exceptionInfo() && report.exceptionInfo()->stackFrames()
        && !report.exceptionInfo()->stackFrames()->empty())
        reportFrames = &*report.exceptionInfo()->stackFrames();
    else if (const RDCrashReportThreadInfo* thread = findCrashedThread(report))
        reportFrames = &thread->stackFrames();
    if (!reportFrames)
        return {};

    // The crash reporter writes at most this many frames of a stack: the innermost of a report that holds more
    // (one planted, or damaged) are as many as a real crash has, and a launch never builds an event of more.
    const size_t frameCount = std::min<size_t>(reportFrames->size(), RDCrashLogWriterMaximumFrames);
    std::vector<RoreDedStackFrame> frames;
    frames.reserve(frameCount);
    // Calling first() requires a count no larger than the span, which the std::min above ensures.
    for (const RDCrashReportStackFrameInfo& reportFrame : std::span(*reportFrames).first(frameCount)) {
        // The reader already stripped pointer-authentication bits of arm64e reports; every other processor's
        // addresses are kept whole.
        RoreDedStackFrame frame;
        frame.instructionAddress = reportFrame.instructionPointer();
        std::optional<std::string> imagePath;
        // An address outside the report's images leaves image address, module and package unset;
        // the frame is still kept with its instruction address.
        if (const RDCrashReportBinaryImageInfo* image = report.imageForAddress(reportFrame.instructionPointer())) {
            frame.imageAddress = image->imageBaseAddress();
            if (!image->imageName().empty()) {
                // The frame keeps only the last path component, so the full path is held
                // separately for the in-app decision below.
                imagePath = image->imageName();
                frame.module = lastPathComponent(image->imageName());
                frame.package = frame.module;
            }
        }
        // Name and start address are independent: a symbol with an empty name still sets the
        // symbol address.
        if (const std::optional<RDCrashReportSymbolInfo>& symbol = reportFrame.symbolInfo()) {
            if (!symbol->symbolName().empty())
                frame.function = symbol->symbolName();
            frame.symbolAddress = symbol->startAddress();
        }
        // Has to follow the image lookup, since it reads the module and path found there.
        frame.inApp = RoreDedStackTraceProcessor::isCrashFrameInApp(frame.module, imagePath, config);
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::optional<RoreDedProperties> buildExceptionInfo(const CrashCause& cause,
                                                    const std::vector<RoreDedStackFrame>& stackFrames,
                                                    const RDCrashReportThreadInfo* crashedThread)
{
    std::optional<RoreDedProperties> entry;
    // The order of these tests is the precedence: a report with both an exception and a signal
    // gives an entry for the exception alone.
    if (cause.exception)
        entry = exceptionEntry(*cause.exception);
    else if (cause.signal)
        entry = signalEntry(*cause.signal);
    else if (cause.machException)
        entry = machExceptionEntry(*cause.machException);
    if (!entry)
        return std::nullopt;
    if (!stackFrames.empty())
        (*entry)["stacktrace"] = rawStacktrace(stackFrames);
    // The number is that of the crashed thread even when the frames came from the uncaught
    // exception.
    if (crashedThread)
        (*entry)["thread_id"] = crashedThread->threadNumber();
    return entry;
}

RoreDedProperties processReport(const RDCrashReport& report, const RoreDedErrorTrackingConfig& config)
{
    RoreDedProperties properties{{"$exception_level", "fatal"}};
    const std::vector<RoreDedStackFrame> frames = buildStackFrames(report, config);
    // The signal pointer is never null here, so a Mach exception in the same report does not get
    // an entry of its own.
    const CrashCause cause{report.exceptionInfo() ? &*report.exceptionInfo() : nullptr, &report.signalInfo(),
                           report.machExceptionInfo() ? &*report.machExceptionInfo() : nullptr};
    if (std::optional<RoreDedProperties> entry = buildExceptionInfo(cause, frames, findCrashedThread(report)))
        properties["$exception_list"] = RoreDedArray{RoreDedValue(std::move(*entry))};
    // Uses the very frames given to the entry above, so the images listed match the stack that was
    // sent.
    RoreDedArray images = buildDebugImages(report, frames);
    if (!images.empty())
        properties["$debug_images"] = std::move(images);
    return properties;
}

} // namespace RoreDedCrashReportProcessor
