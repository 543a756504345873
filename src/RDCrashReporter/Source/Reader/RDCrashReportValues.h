/*
 * Holds the parts of a decoded report as small classes that take their content in the constructor
 * and then offer const accessors. Larger values nest smaller ones: threads and exceptions own
 * frames, a frame may own a symbol, and system, machine and image values carry processor info.
 * Strings and vectors are moved into members, and their accessors return references that are valid
 * only while the object lives. Missing data is an empty optional, distinct from zero or an empty
 * string. The constructors check nothing, so requirements on the content must be enforced before a
 * value is built.
 */
#pragma once

// The immutable values a decoded crash report is made of. They hold no reference to the decoded message and may
// outlive the report that made them.

#include "RDCrashReporter/Source/Foundation/RDCrashDate.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Values of the report's operating-system field. Unknown values are kept as they were written.
enum RDCrashReportOperatingSystem : std::int32_t {
    // These numbers are read from reports already written, so an existing one must not change or
    // be reused.
    RDCrashReportOperatingSystemMacOSX = 0,
    RDCrashReportOperatingSystemiPhoneOS = 1,
    RDCrashReportOperatingSystemiPhoneSimulator = 2,
    // A value a report can really contain, not a catch-all: a field holding 9 stays 9 and does not
    // become 3.
    RDCrashReportOperatingSystemUnknown = 3,
    RDCrashReportOperatingSystemAppleTVOS = 4,
    RDCrashReportOperatingSystemLinux = 5,
};

// Values of the report's architecture field.
enum RDCrashReportArchitecture : std::int32_t {
    // The numbering overlaps the operating systems': 5 is ARMv7 here and Linux there. Both
    // accessors return a plain std::int32_t, so the compiler will not catch a mix-up.
    RDCrashReportArchitectureX86_32 = 0,
    RDCrashReportArchitectureX86_64 = 1,
    RDCrashReportArchitectureARMv6 = 2,
    RDCrashReportArchitecturePPC = 3,
    RDCrashReportArchitecturePPC64 = 4,
    RDCrashReportArchitectureARMv7 = 5,
    RDCrashReportArchitectureUnknown = 6,
};

// How a processor's type and subtype numbers are to be read.
enum RDCrashReportProcessorTypeEncoding : std::int32_t {
    // Under this encoding the type and subtype numbers have no agreed meaning and should not be
    // matched against known processors.
    RDCrashReportProcessorTypeEncodingUnknown = 0,
    // Type and subtype are Mach CPU numbers; x86-64, for example, has type 0x01000007.
    RDCrashReportProcessorTypeEncodingMach = 1,
};

// A processor as three raw numbers. Look at typeEncoding() before comparing the other two, since
// equal numbers under different encodings need not name the same processor.
class RDCrashReportProcessorInfo {
public:
    RDCrashReportProcessorInfo(std::int32_t typeEncoding, std::uint64_t type, std::uint64_t subtype)
        : m_typeEncoding(typeEncoding), m_type(type), m_subtype(subtype) {}

    std::int32_t typeEncoding() const { return m_typeEncoding; }
    std::uint64_t type() const { return m_type; }
    std::uint64_t subtype() const { return m_subtype; }

private:
    // Kept as an integer rather than the enum, so an encoding the enum does not list is preserved.
    std::int32_t m_typeEncoding;
    std::uint64_t m_type;
    std::uint64_t m_subtype;
};

// The system the report was made on. Its operating system and architecture are raw report numbers,
// to be compared with the enums above but possibly matching none of their values.
class RDCrashReportSystemInfo {
public:
    // The full constructor, to which the two shorter ones delegate; a new member needs
    // initialising only here. The argument count alone picks the overload: six, five or four.
    RDCrashReportSystemInfo(std::int32_t operatingSystem, std::string operatingSystemVersion,
                            std::optional<std::string> operatingSystemBuild, std::int32_t architecture,
                            std::optional<RDCrashReportProcessorInfo> processorInfo,
                            std::optional<RDCrashDate> timestamp)
        : m_operatingSystem(operatingSystem), m_operatingSystemVersion(std::move(operatingSystemVersion)),
          m_operatingSystemBuild(std::move(operatingSystemBuild)), m_architecture(architecture),
          m_timestamp(timestamp), m_processorInfo(processorInfo) {}
    // For reports without processor info, which is then an empty optional.
    RDCrashReportSystemInfo(std::int32_t operatingSystem, std::string operatingSystemVersion,
                            std::optional<std::string> operatingSystemBuild, std::int32_t architecture,
                            std::optional<RDCrashDate> timestamp)
        : RDCrashReportSystemInfo(operatingSystem, std::move(operatingSystemVersion), std::move(operatingSystemBuild),
                                  architecture, std::nullopt, timestamp) {}
    // For reports with neither a build nor processor info.
    RDCrashReportSystemInfo(std::int32_t operatingSystem, std::string operatingSystemVersion,
                            std::int32_t architecture, std::optional<RDCrashDate> timestamp)
        : RDCrashReportSystemInfo(operatingSystem, std::move(operatingSystemVersion), std::nullopt, architecture,
                                  std::nullopt, timestamp) {}

    std::int32_t operatingSystem() const { return m_operatingSystem; }
    const std::string& operatingSystemVersion() const { return m_operatingSystemVersion; }
    const std::optional<std::string>& operatingSystemBuild() const { return m_operatingSystemBuild; }
    std::int32_t architecture() const { return m_architecture; }
    const std::optional<RDCrashDate>& timestamp() const { return m_timestamp; }
    const std::optional<RDCrashReportProcessorInfo>& processorInfo() const { return m_processorInfo; }

private:
    std::int32_t m_operatingSystem;
    std::string m_operatingSystemVersion;
    std::optional<std::string> m_operatingSystemBuild;
    std::int32_t m_architecture;
    std::optional<RDCrashDate> m_timestamp;
    // Optional, so callers must test it before use; m_architecture is there in either case.
    std::optional<RDCrashReportProcessorInfo> m_processorInfo;
};

// The hardware the report was made on. Unlike in the system info, the processor is required here,
// so processorInfo() can be read without a test.
class RDCrashReportMachineInfo {
public:
    RDCrashReportMachineInfo(std::optional<std::string> modelName, RDCrashReportProcessorInfo processorInfo,
                             std::uint64_t processorCount, std::uint64_t logicalProcessorCount)
        : m_modelName(std::move(modelName)), m_processorInfo(processorInfo), m_processorCount(processorCount),
          m_logicalProcessorCount(logicalProcessorCount) {}

    const std::optional<std::string>& modelName() const { return m_modelName; }
    const RDCrashReportProcessorInfo& processorInfo() const { return m_processorInfo; }
    std::uint64_t processorCount() const { return m_processorCount; }
    std::uint64_t logicalProcessorCount() const { return m_logicalProcessorCount; }

private:
    // Empty when no model name was given, which differs from a name that is an empty string.
    std::optional<std::string> m_modelName;
    RDCrashReportProcessorInfo m_processorInfo;
    std::uint64_t m_processorCount;
    // Stored independently of m_processorCount; no relation between the two counts is enforced, so
    // check for zero before dividing by either.
    std::uint64_t m_logicalProcessorCount;
};

// The application that crashed. Identifier and version must be supplied, though empty strings are
// accepted; only the marketing version can be absent.
class RDCrashReportApplicationInfo {
public:
    RDCrashReportApplicationInfo(std::string applicationIdentifier, std::string applicationVersion,
                                 std::optional<std::string> applicationMarketingVersion)
        : m_applicationIdentifier(std::move(applicationIdentifier)),
          m_applicationVersion(std::move(applicationVersion)),
          m_applicationMarketingVersion(std::move(applicationMarketingVersion)) {}

    const std::string& applicationIdentifier() const { return m_applicationIdentifier; }
    const std::string& applicationVersion() const { return m_applicationVersion; }
    // Present but empty when the writer knew of no marketing version.
    const std::optional<std::string>& applicationMarketingVersion() const { return m_applicationMarketingVersion; }

private:
    std::string m_applicationIdentifier;
    std::string m_applicationVersion;
    std::optional<std::string> m_applicationMarketingVersion;
};

// The crashed process and its parent. The texts and the start time may each be missing on their
// own, while the two IDs and the native flag have no "absent" state, so a 0 or false cannot be
// told from a missing field here.
class RDCrashReportProcessInfo {
public:
    RDCrashReportProcessInfo(std::optional<std::string> processName, std::uint64_t processID,
                             std::optional<std::string> processPath, std::optional<RDCrashDate> processStartTime,
                             std::optional<std::string> parentProcessName, std::uint64_t parentProcessID, bool native)
        : m_processName(std::move(processName)), m_processID(processID), m_processPath(std::move(processPath)),
          m_processStartTime(processStartTime), m_parentProcessName(std::move(parentProcessName)),
          m_parentProcessID(parentProcessID), m_native(native) {}

    const std::optional<std::string>& processName() const { return m_processName; }
    std::uint64_t processID() const { return m_processID; }
    const std::optional<std::string>& processPath() const { return m_processPath; }
    const std::optional<RDCrashDate>& processStartTime() const { return m_processStartTime; }
    const std::optional<std::string>& parentProcessName() const { return m_parentProcessName; }
    std::uint64_t parentProcessID() const { return m_parentProcessID; }
    bool native() const { return m_native; }

private:
    // Test each optional separately: a present name says nothing about the path or the parent's
    // name.
    std::optional<std::string> m_processName;
    std::uint64_t m_processID;
    std::optional<std::string> m_processPath;
    std::optional<RDCrashDate> m_processStartTime;
    std::optional<std::string> m_parentProcessName;
    std::uint64_t m_parentProcessID;
    bool m_native;
};

// The signal that ended the process. Name and code are text, so they are compared as strings and
// not as signal numbers.
class RDCrashReportSignalInfo {
public:
    RDCrashReportSignalInfo(std::string name, std::string code, std::uint64_t address,
                            std::optional<std::string> crashInfoMessage)
        : m_name(std::move(name)), m_code(std::move(code)), m_address(address),
          m_crashInfoMessage(std::move(crashInfoMessage)) {}

    const std::string& name() const { return m_name; }
    const std::string& code() const { return m_code; }
    std::uint64_t address() const { return m_address; }
    const std::optional<std::string>& crashInfoMessage() const { return m_crashInfoMessage; }

private:
    std::string m_name;
    std::string m_code;
    // A plain number: an address of 0 may be a genuine null access and must not be taken as "no
    // address".
    std::uint64_t m_address;
    std::optional<std::string> m_crashInfoMessage;
};

// A Mach exception's type with its codes in the order given. The number of codes is not checked
// here, so test codes().size() before indexing.
class RDCrashReportMachExceptionInfo {
public:
    RDCrashReportMachExceptionInfo(std::uint64_t type, std::vector<std::uint64_t> codes)
        : m_type(type), m_codes(std::move(codes)) {}

    std::uint64_t type() const { return m_type; }
    const std::vector<std::uint64_t>& codes() const { return m_codes; }

private:
    std::uint64_t m_type;
    std::vector<std::uint64_t> m_codes;
};

// A symbol and the addresses it covers. As the end may be 0, a range test needs a case for it:
// with start 0x1000 and end 0, "address < endAddress()" fails for every address.
class RDCrashReportSymbolInfo {
public:
    RDCrashReportSymbolInfo(std::string symbolName, std::uint64_t startAddress, std::uint64_t endAddress)
        : m_symbolName(std::move(symbolName)), m_startAddress(startAddress), m_endAddress(endAddress) {}

    const std::string& symbolName() const { return m_symbolName; }
    std::uint64_t startAddress() const { return m_startAddress; }
    // 0 when the report gives no end.
    std::uint64_t endAddress() const { return m_endAddress; }

private:
    std::string m_symbolName;
    std::uint64_t m_startAddress;
    std::uint64_t m_endAddress;
};

// One frame of a stack. With a symbol present, the offset into it is the instruction pointer minus
// the start address: 0x1010 in a symbol starting at 0x1000 gives 0x10.
class RDCrashReportStackFrameInfo {
public:
    RDCrashReportStackFrameInfo(std::uint64_t instructionPointer, std::optional<RDCrashReportSymbolInfo> symbolInfo)
        : m_instructionPointer(instructionPointer), m_symbolInfo(std::move(symbolInfo)) {}

    std::uint64_t instructionPointer() const { return m_instructionPointer; }
    const std::optional<RDCrashReportSymbolInfo>& symbolInfo() const { return m_symbolInfo; }

private:
    // Stored as given; the clearing of pointer signature bits belongs to
    // RDCrashReportSectionDecoder, not to this class.
    std::uint64_t m_instructionPointer;
    std::optional<RDCrashReportSymbolInfo> m_symbolInfo;
};

// An exception's name and reason, with the frames recorded for it if there were any. These frames
// are separate from those of the threads.
class RDCrashReportExceptionInfo {
public:
    // Leaving out the last argument means no frames were recorded; passing an empty vector gives a
    // present, empty list instead, which callers testing the optional will see as different.
    RDCrashReportExceptionInfo(std::string exceptionName, std::string reason,
                               std::optional<std::vector<RDCrashReportStackFrameInfo>> stackFrames = std::nullopt)
        : m_exceptionName(std::move(exceptionName)), m_exceptionReason(std::move(reason)),
          m_stackFrames(std::move(stackFrames)) {}

    const std::string& exceptionName() const { return m_exceptionName; }
    const std::string& exceptionReason() const { return m_exceptionReason; }
    // Nothing when the exception was recorded without frames.
    const std::optional<std::vector<RDCrashReportStackFrameInfo>>& stackFrames() const { return m_stackFrames; }

private:
    std::string m_exceptionName;
    std::string m_exceptionReason;
    std::optional<std::vector<RDCrashReportStackFrameInfo>> m_stackFrames;
};

// A register's name and value. The name is the only key, as no register number is kept.
class RDCrashReportRegisterInfo {
public:
    RDCrashReportRegisterInfo(std::string registerName, std::uint64_t registerValue)
        : m_registerName(std::move(registerName)), m_registerValue(registerValue) {}

    const std::string& registerName() const { return m_registerName; }
    std::uint64_t registerValue() const { return m_registerValue; }

private:
    std::string m_registerName;
    std::uint64_t m_registerValue;
};

// One thread with its frames and registers. Both lists may be empty but are never absent, unlike
// the frames of an exception.
class RDCrashReportThreadInfo {
public:
    RDCrashReportThreadInfo(std::int64_t threadNumber, std::vector<RDCrashReportStackFrameInfo> stackFrames,
                            bool crashed, std::vector<RDCrashReportRegisterInfo> registers)
        : m_threadNumber(threadNumber), m_stackFrames(std::move(stackFrames)), m_crashed(crashed),
          m_registers(std::move(registers)) {}

    std::int64_t threadNumber() const { return m_threadNumber; }
    const std::vector<RDCrashReportStackFrameInfo>& stackFrames() const { return m_stackFrames; }
    bool crashed() const { return m_crashed; }
    const std::vector<RDCrashReportRegisterInfo>& registers() const { return m_registers; }

private:
    // Signed, unlike the report's other identifiers, so avoid comparing it directly with an
    // unsigned index.
    std::int64_t m_threadNumber;
    std::vector<RDCrashReportStackFrameInfo> m_stackFrames;
    // Set per thread; nothing here ensures that exactly one thread of a report carries it, so a
    // search must allow for none.
    bool m_crashed;
    // Kept in the order given; finding a register by name means scanning the list.
    std::vector<RDCrashReportRegisterInfo> m_registers;
};

// An executable or library loaded in the process: where it lay in memory, its name and its
// identifier. containsAddress() links a frame's instruction pointer to the image it belongs to.
class RDCrashReportBinaryImageInfo {
public:
    // `uuid` is the image's identifier as bytes; it is kept as lower-case hexadecimal text.
    RDCrashReportBinaryImageInfo(std::optional<RDCrashReportProcessorInfo> codeType, std::uint64_t baseAddress,
                                 std::uint64_t size, std::string name,
                                 const std::optional<std::vector<std::uint8_t>>& uuid);

    const std::optional<RDCrashReportProcessorInfo>& codeType() const { return m_codeType; }
    std::uint64_t imageBaseAddress() const { return m_imageBaseAddress; }
    std::uint64_t imageSize() const { return m_imageSize; }
    const std::string& imageName() const { return m_imageName; }
    // Tells only that identifier bytes were passed, even if there were none in the vector.
    bool hasImageUUID() const { return m_imageUUID.has_value(); }
    const std::optional<std::string>& imageUUID() const { return m_imageUUID; }

    // Whether the address lies in [base, base + size); cannot wrap at the top of the address space.
    bool containsAddress(std::uint64_t address) const {
        // The first test must come first, or the subtraction would wrap for addresses below the
        // base. With base 0x1000 and size 0x200, 0x11ff has offset 0x1ff and is inside, 0x1200 has
        // offset 0x200 and is outside. An image of size 0 contains nothing.
        return address >= m_imageBaseAddress && address - m_imageBaseAddress < m_imageSize;
    }

private:
    std::optional<RDCrashReportProcessorInfo> m_codeType;
    std::uint64_t m_imageBaseAddress;
    std::uint64_t m_imageSize;
    std::string m_imageName;
    // Has no dashes, so an identifier from elsewhere must be brought to lower case and stripped of
    // dashes before comparing.
    std::optional<std::string> m_imageUUID;
};
