#pragma once

#include "RDCrashReporter/Source/Reader/RDCrashReport.h"

#include <cstdint>
#include <string>
#include <vector>

// The layouts the formatter knows; there is one.
enum RDCrashReportTextFormat : std::int32_t {
    RDCrashReportTextFormatStandard = 0,
};

// Encodings the formatted text can be converted to.
enum RDCrashStringEncoding : std::uint32_t {
    RDCrashStringEncodingASCII = 1,
    RDCrashStringEncodingUTF8 = 4,
};

// Prints a decoded crash report as a plain-text crash log ("Report Version:  104").
class RDCrashReportTextFormatter {
public:
    RDCrashReportTextFormatter(RDCrashReportTextFormat textFormat, RDCrashStringEncoding stringEncoding)
        : m_textFormat(textFormat), m_stringEncoding(stringEncoding) {}

    static std::string stringValueForCrashReport(const RDCrashReport& report, RDCrashReportTextFormat textFormat);

    // The text in the formatter's encoding; characters the encoding cannot hold become "?" (ASCII) or U+FFFD
    // (bytes that are not UTF-8).
    std::vector<std::uint8_t> formatReport(const RDCrashReport& report) const;

    // Orders images by base address, ascending.
    static bool binaryImageSort(const RDCrashReportBinaryImageInfo& first, const RDCrashReportBinaryImageInfo& second);

private:
    static std::string formatStackFrame(const RDCrashReportStackFrameInfo& frame, std::int64_t frameIndex,
                                        const RDCrashReport& report, bool lp64);

    RDCrashReportTextFormat m_textFormat;
    RDCrashStringEncoding m_stringEncoding;
};
