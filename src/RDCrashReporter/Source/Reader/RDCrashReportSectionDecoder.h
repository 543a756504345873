#pragma once

// Turns the sections of a message unpacked by protobuf-c into report values, checking what the reader requires
// of each. Each method gives nothing on failure and keeps the first error for error().

#include "RDCrashReportFormat.pb-c.h"
#include "RDCrashReporter/Source/Foundation/RDCrashError.h"
#include "RDCrashReporter/Source/Reader/RDCrashReportValues.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class RDCrashReportSectionDecoder {
public:
    // Instruction pointers are cleared above bit 36 when the report comes from a processor that signs pointers.
    explicit RDCrashReportSectionDecoder(const Rdcrash__CrashReport__MachineInfo* machineInfo);

    std::optional<RDCrashReportMachineInfo> machineInfo(const Rdcrash__CrashReport__MachineInfo* section);
    std::optional<RDCrashReportSystemInfo> systemInfo(const Rdcrash__CrashReport__SystemInfo* section,
                                                      const std::optional<RDCrashReportMachineInfo>& machineInfo);
    std::optional<RDCrashReportApplicationInfo> applicationInfo(const Rdcrash__CrashReport__ApplicationInfo* section);
    std::optional<RDCrashReportProcessInfo> processInfo(const Rdcrash__CrashReport__ProcessInfo* section);
    std::optional<RDCrashReportSignalInfo> signalInfo(const Rdcrash__CrashReport__Signal* section);
    std::optional<RDCrashReportMachExceptionInfo> machExceptionInfo(
        const Rdcrash__CrashReport__Signal__MachException* section);
    std::optional<std::vector<RDCrashReportThreadInfo>> threads(Rdcrash__CrashReport__Thread* const* threads,
                                                                std::size_t count);
    std::optional<std::vector<RDCrashReportBinaryImageInfo>> images(Rdcrash__CrashReport__BinaryImage* const* images,
                                                                    std::size_t count);
    std::optional<RDCrashReportExceptionInfo> exceptionInfo(const Rdcrash__CrashReport__Exception* section);

    // The first failure's error; only meaningful after a method gave nothing.
    const RDCrashError& error() const { return *m_error; }

    // Stores the first failure as an invalid-report error.
    void fail(const std::string& description);

private:
    // Whether the part is there; records the failure with the description when it is not.
    bool present(const void* part, const char* description);
    std::optional<RDCrashReportProcessorInfo> processorInfo(const Rdcrash__CrashReport__Processor* section);
    std::optional<RDCrashReportProcessorInfo> processorForArchitecture(std::int32_t architecture);
    std::optional<std::vector<RDCrashReportStackFrameInfo>> stackFrames(
        Rdcrash__CrashReport__Thread__StackFrame* const* frames, std::size_t count);
    std::optional<RDCrashReportStackFrameInfo> stackFrame(const Rdcrash__CrashReport__Thread__StackFrame* frame);
    std::optional<RDCrashReportSymbolInfo> symbolInfo(const Rdcrash__CrashReport__Symbol* symbol);

    bool m_masksPointerAuthentication = false;
    std::optional<RDCrashError> m_error;
};
