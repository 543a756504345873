/*
 * Prints a decoded report from top to bottom: header, optional exception, one backtrace per
 * thread, the registers of the last crashed thread, then the images. The code type is settled
 * first because its `lp64` flag sets the address width in the frames, registers and image list
 * that follow. Missing values become the placeholder, so a sparse report keeps the same line
 * layout. The text is assembled from the report's raw bytes, and `formatReport` converts it to the
 * chosen encoding as the last step.
 */
#include "RDCrashReporter/Source/Formatter/RDCrashReportTextFormatter.h"

#include "RDCrashReporter/Source/Foundation/RDCrashFormat.h"
#include "RDCrashReporter/Source/Foundation/RDCrashLog.h"
#include "RDCrashReporter/Source/Formatter/RDCrashText.h"
#include "RDCrashReporter/Source/Reader/RDCrashCPUType.h"

#include <algorithm>
#include <cinttypes>

namespace {

// Printed for every missing value.
const std::string placeholder = "???";

// `text` goes on the "Code Type" line and into the register heading; `lp64` selects 16 hexadecimal
// digits for addresses instead of 8.
struct CodeType {
    std::string text;
    bool lp64;
};

// Returns nothing for a type it does not know, so that `codeTypeOf` can try the next source
// instead of settling for an unknown one.
std::optional<CodeType> knownCodeType(std::uint64_t type) {
    switch (type) {
    case RDCrashCPUTypeX86:
        return CodeType{"X86", false};
    case RDCrashCPUTypeARM:
        return CodeType{"ARM", false};
    case RDCrashCPUTypePowerPC:
        return CodeType{"PPC", false};
    case RDCrashCPUTypeX86_64:
        return CodeType{"X86-64", true};
    case RDCrashCPUTypeARM64:
        return CodeType{"ARM-64", true};
    default:
        return std::nullopt;
    }
}

// The first image with a known processor decides; otherwise the system's processor does.
CodeType codeTypeOf(const RDCrashReport& report) {
    // Images come before the system's processor because they show what the process ran as. A
    // 32-bit X86 image on an X86-64 system gives "X86" and 8-digit addresses.
    for (const RDCrashReportBinaryImageInfo& image : report.images()) {
        const auto& codeType = image.codeType();
        if (codeType && codeType->typeEncoding() == RDCrashReportProcessorTypeEncodingMach) {
            if (auto known = knownCodeType(codeType->type())) {
                return *known;
            }
        }
    }
    const auto& processor = report.systemInfo().processorInfo();
    if (processor && processor->typeEncoding() == RDCrashReportProcessorTypeEncodingMach) {
        if (auto known = knownCodeType(processor->type())) {
            return *known;
        }
        // An unrecognised Mach type is still printed by its number. Both unknown results choose
        // the 64-bit layout, which leaves room for the widest address.
        return {rdcrashFormat("Unknown (%" PRIu64 ")", processor->type()), true};
    }
    return {"Unknown", true};
}

// The simulator shares the desktop system's name. A value outside the list keeps its number in
// parentheses, so the log still tells which one was recorded.
std::string operatingSystemName(std::int32_t operatingSystem) {
    switch (operatingSystem) {
    case RDCrashReportOperatingSystemMacOSX:
    case RDCrashReportOperatingSystemiPhoneSimulator:
        return "Mac OS X";
    case RDCrashReportOperatingSystemiPhoneOS:
        return "iPhone OS";
    case RDCrashReportOperatingSystemAppleTVOS:
        return "Apple tvOS";
    case RDCrashReportOperatingSystemLinux:
        return "Linux";
    default:
        return rdcrashFormat("Unknown (%d)", operatingSystem);
    }
}

// Gives the architecture printed beside each image. A known ARM family with an unlisted subtype
// still names the family, while a missing, non-Mach or unlisted type gives the placeholder.
std::string architectureName(const std::optional<RDCrashReportProcessorInfo>& codeType) {
    if (!codeType || codeType->typeEncoding() != RDCrashReportProcessorTypeEncodingMach) {
        return placeholder;
    }
    // Only the bits under the mask are compared, so a subtype that differs from a listed one
    // outside the mask still gets that one's name.
    const std::uint64_t subtype = codeType->subtype() & RDCrashCPUSubtypeMask;
    switch (codeType->type()) {
    case RDCrashCPUTypeX86:
        return "i386";
    case RDCrashCPUTypeARM:
        switch (subtype) {
        case RDCrashCPUSubtypeARMV6:
            return "armv6";
        case RDCrashCPUSubtypeARMV7:
            return "armv7";
        case RDCrashCPUSubtypeARMV7S:
            return "armv7s";
        default:
            return "arm-unknown";
        }
    case RDCrashCPUTypePowerPC:
        return "powerpc";
    case RDCrashCPUTypeX86_64:
        return "x86_64";
    case RDCrashCPUTypeARM64:
        switch (subtype) {
        case RDCrashCPUSubtypeARM64All:
            return "arm64";
        case RDCrashCPUSubtypeARM64V8:
            return "armv8";
        case RDCrashCPUSubtypeARM64E:
            return "arm64e";
        default:
            return "arm64-unknown";
        }
    default:
        return placeholder;
    }
}

// Symbol names of the systems whose linkers prefix C names with "_" are printed without that prefix; names from
// this system's ELF objects carry no prefix.
std::string displayedSymbolName(const std::string& name, std::int32_t operatingSystem) {
    switch (operatingSystem) {
    case RDCrashReportOperatingSystemMacOSX:
    case RDCrashReportOperatingSystemiPhoneOS:
    case RDCrashReportOperatingSystemiPhoneSimulator:
    case RDCrashReportOperatingSystemAppleTVOS:
        // Exactly one underscore is removed: "_main" becomes "main" and "__ZN3foo" becomes
        // "_ZN3foo". A name that is just "_" stays, as it would otherwise print as nothing.
        return name.size() > 1 && name.front() == '_' ? name.substr(1) : name;
    case RDCrashReportOperatingSystemLinux:
        return name;
    default:
        rdcrash_log("Symbol \"%s\" prefix rules are unknown for this OS!", name.c_str());
        return name;
    }
}

// A 0x-prefixed hexadecimal address, right-aligned in `width` characters; zero prints as "0x0".
std::string alignedAddress(std::uint64_t address, std::size_t width) {
    return rdcrashRightAligned(rdcrashFormat("0x%" PRIx64, address), width);
}

// Returns a reference to one of its arguments, so both must outlive the use of the result. A
// temporary passed as `fallback` must not be kept beyond the full expression.
const std::string& textOr(const std::optional<std::string>& text, const std::string& fallback) {
    return text ? *text : fallback;
}

// Everything above the first thread: the process, the system and the signal.
std::string headerSection(const RDCrashReport& report, const CodeType& codeType) {
    const auto& process = report.processInfo();
    const auto& machine = report.machineInfo();
    const auto& system = report.systemInfo();
    const auto& application = report.applicationInfo();
    std::string text;

    text += "Incident Identifier: " + (report.uuidRef() ? report.uuidRef()->string() : placeholder) + "\n";
    text += "Hardware Model:      " + (machine ? textOr(machine->modelName(), placeholder) : placeholder) + "\n";
    text += "Process:         " + (process ? textOr(process->processName(), placeholder) : placeholder) + " ["
            + (process ? std::to_string(process->processID()) : placeholder) + "]\n";
    text += "Path:            " + (process ? textOr(process->processPath(), placeholder) : placeholder) + "\n";
    text += "Identifier:      " + application.applicationIdentifier() + "\n";
    // An empty marketing version is no version: "(1234)" alone would read as a broken line.
    const auto& marketingVersion = application.applicationMarketingVersion();
    if (marketingVersion && !marketingVersion->empty()) {
        text += "Version:         " + *marketingVersion + " (" + application.applicationVersion() + ")\n";
    } else {
        text += "Version:         " + application.applicationVersion() + "\n";
    }
    text += "Code Type:       " + codeType.text + "\n";
    text += "Parent Process:  " + (process ? textOr(process->parentProcessName(), placeholder) : placeholder) + " ["
            + (process ? std::to_string(process->parentProcessID()) : placeholder) + "]\n";
    text += "\n";

    text += "Date/Time:       " + (system.timestamp() ? system.timestamp()->description() : placeholder) + "\n";
    text += "OS Version:      " + operatingSystemName(system.operatingSystem()) + " "
            + system.operatingSystemVersion() + " (" + textOr(system.operatingSystemBuild(), placeholder) + ")\n";
    text += "Report Version:  104\n";
    text += "\n";

    const auto& signal = report.signalInfo();
    text += "Exception Type:  " + signal.name() + "\n";
    text += "Exception Codes: " + signal.code() + rdcrashFormat(" at 0x%" PRIx64 "\n", signal.address());
    const auto& threads = report.threads();
    // The header names the first thread marked as crashed; when there is none, the line is left
    // out and no placeholder is printed.
    const auto firstCrashed = std::find_if(threads.begin(), threads.end(), [](const auto& thread) {
        return thread.crashed();
    });
    if (firstCrashed != threads.end()) {
        text += rdcrashFormat("Crashed Thread:  %lld\n", static_cast<long long>(firstCrashed->threadNumber()));
    }
    text += "\n";
    return text;
}

// The crashed thread's registers, four to a row.
std::string threadStateSection(const RDCrashReportThreadInfo& thread, const RDCrashReport& report,
                               const CodeType& codeType) {
    std::string text = rdcrashFormat("Thread %lld crashed with ", static_cast<long long>(thread.threadNumber()))
                       + codeType.text + " Thread State:\n";
    const auto& machine = report.machineInfo();
    // This test reads the machine's processor, not the code type chosen for the report. The family
    // mask is applied first, so types that differ from ARM only outside the mask count as ARM too.
    const bool armProcessor = machine
                              && machine->processorInfo().typeEncoding() == RDCrashReportProcessorTypeEncodingMach
                              && (machine->processorInfo().type() & RDCrashCPUTypeFamilyMask) == RDCrashCPUTypeARM;
    const auto& registers = thread.registers();
    for (std::size_t index = 0; index < registers.size(); ++index) {
        const auto& value = registers[index];
        // The ARM procedure call standard names r12 the intra-procedure-call register.
        const std::string name = armProcessor && value.registerName() == "r12" ? "ip" : value.registerName();
        // Names are padded to six characters so that the colons line up: "ip" gets four spaces
        // before it. The digit count is a minimum, so a value too large for 8 digits is printed in
        // full, not cut.
        text += rdcrashRightAligned(name, 6)
                + (codeType.lp64 ? rdcrashFormat(": 0x%016" PRIx64 " ", value.registerValue())
                                 : rdcrashFormat(": 0x%08" PRIx64 " ", value.registerValue()));
        if ((index + 1) % 4 == 0) {
            text += "\n";
        }
    }
    // Ends a row that the loop left open. With 17 registers the fifth row holds one and needs this
    // newline; with 16 the loop has already ended the fourth row, and another newline would add a
    // blank line.
    if (registers.size() % 4 != 0) {
        text += "\n";
    }
    return text + "\n";
}

// The images by base address, each base once.
std::string binaryImagesSection(const RDCrashReport& report, bool lp64) {
    // Pointers are sorted instead of the images, which leaves the report's own order untouched.
    std::vector<const RDCrashReportBinaryImageInfo*> images;
    for (const RDCrashReportBinaryImageInfo& image : report.images()) {
        images.push_back(&image);
    }
    // Stability matters for the duplicate check below: among images with the same base, the one
    // listed first in the report stays first and is the one printed.
    std::stable_sort(images.begin(), images.end(), [](const auto* first, const auto* second) {
        return RDCrashReportTextFormatter::binaryImageSort(*first, *second);
    });

    // The width counts the "0x" prefix: 2 + 16 digits gives 18, and 2 + 8 gives 10.
    const std::size_t addressWidth = lp64 ? 18 : 10;
    const auto& process = report.processInfo();
    const std::optional<std::string> processPath = process ? process->processPath() : std::nullopt;
    std::string text = "Binary Images:\n";
    const RDCrashReportBinaryImageInfo* previous = nullptr;
    for (const RDCrashReportBinaryImageInfo* image : images) {
        // Sorting has put equal bases side by side, so comparing with the last printed image is
        // enough to find each duplicate.
        if (previous != nullptr && previous->imageBaseAddress() == image->imageBaseAddress()) {
            continue;
        }
        previous = image;
        const std::uint64_t base = image->imageBaseAddress();
        // The printed end is the last byte inside the image: base 0x1000 with size 0x200 ends at
        // 0x11ff. An empty image ends at its base, since subtracting one would put the end below
        // the start.
        const std::uint64_t end = image->imageSize() == 0 ? base : base + image->imageSize() - 1;
        // The "+" marks an image whose full path equals the process path. Without a process path,
        // each image gets a space there, which keeps the columns in place.
        text += alignedAddress(base, addressWidth) + " - " + alignedAddress(end, addressWidth) + " "
                + (processPath && *processPath == image->imageName() ? "+" : " ")
                + rdcrashLastPathComponent(image->imageName()) + " " + architectureName(image->codeType()) + "  <"
                + textOr(image->imageUUID(), placeholder) + "> " + image->imageName() + "\n";
    }
    return text;
}

} // namespace

// The comparison must stay strict, because the standard sort requires that an image never orders
// before itself or before one with an equal base.
bool RDCrashReportTextFormatter::binaryImageSort(const RDCrashReportBinaryImageInfo& first,
                                                 const RDCrashReportBinaryImageInfo& second) {
    return first.imageBaseAddress() < second.imageBaseAddress();
}

// Builds one backtrace line: frame index, image name, instruction address, then a position
// relative to a symbol or, failing that, to the image. The caller supplies the index, as the frame
// does not know its place in the list.
std::string RDCrashReportTextFormatter::formatStackFrame(const RDCrashReportStackFrameInfo& frame,
                                                         std::int64_t frameIndex, const RDCrashReport& report,
                                                         bool lp64) {
    const std::uint64_t pc = frame.instructionPointer();
    std::string imageLabel = placeholder;
    std::uint64_t baseAddress = 0;
    std::uint64_t offset = 0;
    // A frame outside the known images keeps the placeholder and a base and offset of zero, so
    // without a symbol its line ends in "0x0 + 0". A zero address is not logged, unlike other
    // addresses that match no image.
    if (const RDCrashReportBinaryImageInfo* image = report.imageForAddress(pc)) {
        imageLabel = rdcrashLastPathComponent(image->imageName());
        baseAddress = image->imageBaseAddress();
        offset = pc - baseAddress;
    } else if (pc != 0) {
        rdcrash_log("Cannot find image for 0x%" PRIx64, pc);
    }

    std::string symbolPart;
    if (const auto& symbol = frame.symbolInfo()) {
        const std::string name = displayedSymbolName(symbol->symbolName(), report.systemInfo().operatingSystem());
        // The offset is a decimal count of bytes from the symbol's start: address 0x1010 in a
        // symbol starting at 0x1000 prints "+ 16".
        symbolPart = rdcrashFormat("%s + %lld", name.c_str(), static_cast<long long>(pc - symbol->startAddress()));
    } else {
        // Base and offset add up to the address: 0x1234 in an image loaded at 0x1000 prints
        // "0x1000 + 564".
        symbolPart = rdcrashFormat("0x%" PRIx64 " + %lld", baseAddress, static_cast<long long>(offset));
    }
    // The index takes at least 4 characters and the image name at least 35. Longer values are not
    // cut; they push the rest of the line to the right.
    return rdcrashFormat("%-4lld", static_cast<long long>(frameIndex)) + rdcrashLeftAligned(imageLabel, 35)
           + rdcrashFormat(" 0x%0*" PRIx64 " ", lp64 ? 16 : 8, pc) + symbolPart + "\n";
}

std::string RDCrashReportTextFormatter::stringValueForCrashReport(const RDCrashReport& report,
                                                                  RDCrashReportTextFormat) {
    const CodeType codeType = codeTypeOf(report);
    std::string text = headerSection(report, codeType);

    // Appends to the `text` declared above, so calls must come in the order the sections are
    // printed. Numbering starts again at 0 for each list of frames.
    const auto appendFrames = [&](const std::vector<RDCrashReportStackFrameInfo>& frames) {
        for (std::size_t index = 0; index < frames.size(); ++index) {
            text += formatStackFrame(frames[index], static_cast<std::int64_t>(index), report, codeType.lp64);
        }
    };
    if (const auto& exception = report.exceptionInfo()) {
        text += "Application Specific Information:\n";
        text += "*** Terminating app due to uncaught exception '" + exception->exceptionName() + "', reason: '"
                + exception->exceptionReason() + "'\n";
        text += "\n";
        // The heading is printed only when frames follow it. An exception recorded without a
        // backtrace still gets its name and reason.
        if (exception->stackFrames() && !exception->stackFrames()->empty()) {
            text += "Last Exception Backtrace:\n";
            appendFrames(*exception->stackFrames());
            text += "\n";
        }
    }

    // Remembers the thread whose registers are printed after all backtraces. It points into the
    // report and is replaced whenever a later thread is also marked as crashed, so at most one
    // register section appears.
    const RDCrashReportThreadInfo* lastCrashed = nullptr;
    for (const RDCrashReportThreadInfo& thread : report.threads()) {
        const auto number = static_cast<long long>(thread.threadNumber());
        text += thread.crashed() ? rdcrashFormat("Thread %lld Crashed:\n", number)
                                 : rdcrashFormat("Thread %lld:\n", number);
        appendFrames(thread.stackFrames());
        text += "\n";
        if (thread.crashed()) {
            lastCrashed = &thread;
        }
    }
    if (lastCrashed != nullptr) {
        text += threadStateSection(*lastCrashed, report, codeType);
    }

    return text + binaryImagesSection(report, codeType.lp64);
}

// Converting last keeps the columns aligned: padding counts a byte that starts no valid sequence
// as one character, and both conversions replace it with one character. An encoding other than
// ASCII is handled as UTF-8. The result has no terminating zero.
std::vector<std::uint8_t> RDCrashReportTextFormatter::formatReport(const RDCrashReport& report) const {
    const std::string text = stringValueForCrashReport(report, m_textFormat);
    const std::string encoded = m_stringEncoding == RDCrashStringEncodingASCII ? rdcrashASCII(text)
                                                                               : rdcrashValidUTF8(text);
    return std::vector<std::uint8_t>(encoded.begin(), encoded.end());
}
