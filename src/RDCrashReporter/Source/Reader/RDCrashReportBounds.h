#pragma once

// What a report's reading decodes at most: no more than the reporter writes. The message is cut down on the wire,
// before protobuf-c unpacks it, so that a planted or damaged report that holds more costs no more to read than one
// the reporter wrote.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Which threads' stacks a reading decodes.
enum class RDCrashReportStacks {
    // Every thread's stack and registers.
    Every,
    // The crashed thread's (the first one marked crashed, or the first thread when none is) and the exception's;
    // the other threads keep their number and crashed flag only.
    CrashedThreadOnly,
};

// The writer's own limits: the frames of a stack it walks, the threads it stops and the calling thread, the
// registers of the widest processor's state (their validity is a 64-bit set).
extern const std::size_t RDCrashReportMaximumFrames;
extern const std::size_t RDCrashReportMaximumThreads;
extern const std::size_t RDCrashReportMaximumRegisters;
// The writer lists every loaded image, which no process has this many of; images past them are kept only where a
// kept frame of the crashed thread or of the exception lies in them, so that its frame is still placed.
constexpr std::size_t RDCrashReportMaximumImages = 4096;
// The reader accepts at most this many Mach exception codes; one more is kept so that it still refuses the report.
constexpr std::size_t RDCrashReportMaximumMachExceptionCodes = 255;

// The report message (the file without its header) holding at most the first RDCrashReportMaximumFrames frames of
// each stack, the first RDCrashReportMaximumThreads threads (and the crashed thread when it comes later), the first
// RDCrashReportMaximumRegisters registers of a thread and the images above; everything else is copied as it is.
// Nothing when the wire format is broken, as protobuf-c would find it; what is left out is not checked further.
std::optional<std::vector<std::uint8_t>> rdcrash_report_bounded_message(std::span<const std::uint8_t> message,
                                                                       RDCrashReportStacks stacks);
