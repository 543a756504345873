#pragma once

// Whether a debugger traces this process, so that crashes reach the debugger instead of the crash reporter.
namespace RoreDedDebugUtils {

// True while a tracer is attached (the kernel's "TracerPid" of this process is not 0). When the kernel's answer
// cannot be read, says so in the diagnostics and answers false.
bool isDebuggerAttached();

} // namespace RoreDedDebugUtils
