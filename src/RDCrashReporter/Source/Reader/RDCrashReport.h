#pragma once

#include "RDCrashReporter/Source/Foundation/RDCrashResult.h"
#include "RDCrashReporter/Source/Foundation/RDCrashUUID.h"
#include "RDCrashReporter/Source/Reader/RDCrashReportBounds.h"
#include "RDCrashReporter/Source/Reader/RDCrashReportImageIndex.h"
#include "RDCrashReporter/Source/Reader/RDCrashReportValues.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// One decoded crash report file. Building it checks what it reads: a damaged file gives an error of domain
// RDCrashReporterErrorDomain, code RDCrashReporterErrorCrashReportInvalid, and never a partial report. It reads no
// more than the reporter writes (Reader/RDCrashReportBounds.h): a file that holds more frames, threads, registers or
// images is read up to those bounds, the rest only checked as well-formed protobuf, so that any file costs at most
// as much as one the reporter wrote.
class RDCrashReport {
public:
    static RDCrashResult<RDCrashReport> initWithData(std::span<const std::uint8_t> data,
                                                     RDCrashReportStacks stacks = RDCrashReportStacks::Every);

    const RDCrashReportSystemInfo& systemInfo() const { return m_systemInfo; }
    bool hasMachineInfo() const { return m_machineInfo.has_value(); }
    const std::optional<RDCrashReportMachineInfo>& machineInfo() const { return m_machineInfo; }
    const RDCrashReportApplicationInfo& applicationInfo() const { return m_applicationInfo; }
    bool hasProcessInfo() const { return m_processInfo.has_value(); }
    const std::optional<RDCrashReportProcessInfo>& processInfo() const { return m_processInfo; }
    const RDCrashReportSignalInfo& signalInfo() const { return m_signalInfo; }
    const std::optional<RDCrashReportMachExceptionInfo>& machExceptionInfo() const { return m_machExceptionInfo; }
    const std::vector<RDCrashReportThreadInfo>& threads() const { return m_threads; }
    const std::vector<RDCrashReportBinaryImageInfo>& images() const { return m_images; }
    bool hasExceptionInfo() const { return m_exceptionInfo.has_value(); }
    const std::optional<RDCrashReportExceptionInfo>& exceptionInfo() const { return m_exceptionInfo; }
    const std::optional<std::vector<std::uint8_t>>& customData() const { return m_customData; }
    const std::optional<RDCrashUUID>& uuidRef() const { return m_uuid; }

    // The first image in report order whose range [base, base + size) holds the address; nothing otherwise. In
    // logarithmic time.
    const RDCrashReportBinaryImageInfo* imageForAddress(std::uint64_t address) const;

private:
    struct Sections;
    explicit RDCrashReport(Sections&& sections);

    RDCrashReportSystemInfo m_systemInfo;
    std::optional<RDCrashReportMachineInfo> m_machineInfo;
    RDCrashReportApplicationInfo m_applicationInfo;
    std::optional<RDCrashReportProcessInfo> m_processInfo;
    RDCrashReportSignalInfo m_signalInfo;
    std::optional<RDCrashReportMachExceptionInfo> m_machExceptionInfo;
    std::vector<RDCrashReportThreadInfo> m_threads;
    std::vector<RDCrashReportBinaryImageInfo> m_images;
    RDCrashReportImageIndex m_imageIndex;
    std::optional<RDCrashReportExceptionInfo> m_exceptionInfo;
    std::optional<std::vector<std::uint8_t>> m_customData;
    std::optional<RDCrashUUID> m_uuid;
};
