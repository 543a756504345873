#pragma once

#include "RoreDed/ErrorTracking/RoreDedErrorTrackingConfig.h"
#include "RoreDed/ErrorTracking/RoreDedFatalErrorKind.h"
#include "RoreDed/ErrorTracking/RoreDedStackFrame.h"
#include "RoreDed/Utils/RoreDedValue.h"
#include "RDCrashReporter/Source/Reader/RDCrashReport.h"

#include <optional>
#include <vector>

// Turns a decoded crash report into the properties of a fatal "$exception" event: "$exception_level" "fatal",
// one entry for the uncaught exception, the signal or the Mach exception with the frames of the uncaught
// exception or of the crashed thread (outermost first), and the report's images those frames point into. Missing
// parts of a report only leave keys out. Pure computation on the calling thread.
namespace RoreDedCrashReportProcessor {

RoreDedProperties processReport(const RDCrashReport& report, const RoreDedErrorTrackingConfig& config);

// The frames of the uncaught exception, when it has any, else those of the crashed thread; innermost first, at most
// as many as the crash reporter writes for one stack.
std::vector<RoreDedStackFrame> buildStackFrames(const RDCrashReport& report, const RoreDedErrorTrackingConfig& config);

// What the report says went wrong; the first that is present decides: the uncaught exception, the signal, then
// the Mach exception. A decoded report always has its signal, so the Mach case serves reports read some other
// way. Nothing when none is present.
struct CrashCause {
    const RDCrashReportExceptionInfo* exception = nullptr;
    const RDCrashReportSignalInfo* signal = nullptr;
    const RDCrashReportMachExceptionInfo* machException = nullptr;
};
std::optional<RoreDedProperties> buildExceptionInfo(const CrashCause& cause,
                                                    const std::vector<RoreDedStackFrame>& stackFrames,
                                                    const RDCrashReportThreadInfo* crashedThread);

// The first thread marked crashed, else the first thread; nothing without threads.
const RDCrashReportThreadInfo* findCrashedThread(const RDCrashReport& report);

} // namespace RoreDedCrashReportProcessor
