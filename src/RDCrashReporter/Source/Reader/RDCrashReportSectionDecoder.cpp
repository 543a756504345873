/*
 * Turns the sections of a report that protobuf-c has unpacked into the reader's own values,
 * checking on the way that the required parts are there. A section method that meets a missing or
 * unacceptable part records the reason through fail() and returns nothing, and its callers pass
 * that nothing upwards without adding an error. Machine info comes first in two ways: the
 * constructor takes from it whether program counters are masked, which then holds for thread and
 * exception frames alike, and systemInfo() prefers the processor already decoded from it. Threads
 * and exceptions share one path for their stacks, through stackFrames(), stackFrame() and
 * symbolInfo().
 */
#include "RDCrashReporter/Source/Reader/RDCrashReportSectionDecoder.h"

#include "RDCrashReporter/Source/RDCrashReporterErrors.h"
#include "RDCrashReporter/Source/Reader/RDCrashCPUType.h"
#include "RDCrashReporter/Source/Reader/RDCrashReportBounds.h"

#include <cstring>

namespace {

// protobuf-c leaves an unset optional string null, so null becomes nothing, while a string written
// as empty stays a present, empty text. The result is a copy and doesn't depend on the unpacked
// message staying alive.
std::optional<std::string> optionalText(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::string(text);
}

// protobuf-c stores whatever number it reads into an enum field, also one the schema does not list; loaded as the
// enum type, such a number is undefined behaviour. So the field is read as the 32-bit number it is stored as.
template <typename Enum>
std::int32_t storedValue(const Enum& field) {
    // The copy below takes four bytes whatever the enum's width is: a narrower enum would make it
    // read past the field, a wider one would lose part of the number.
    static_assert(sizeof(Enum) == sizeof(std::int32_t));
    std::int32_t value = 0;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

// The stored number, kept only when the schema lists it.
template <typename Enum>
std::optional<std::int32_t> schemaValue(const Enum& field, const ProtobufCEnumDescriptor& descriptor) {
    const std::int32_t value = storedValue(field);
    // The lookup is given the plain integer, not the field itself, so an unlisted number is never
    // loaded as the enum type. A null result means that the schema has no such value.
    if (protobuf_c_enum_descriptor_get_value(&descriptor, value) == nullptr) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// Type and subtype must both match: an ARM64 processor of another subtype leaves its pcs unmasked.
// Without machine info or its processor the flag isn't touched.
RDCrashReportSectionDecoder::RDCrashReportSectionDecoder(const Rdcrash__CrashReport__MachineInfo* machineInfo) {
    if (machineInfo != nullptr && machineInfo->processor != nullptr) {
        m_masksPointerAuthentication = machineInfo->processor->type == RDCrashCPUTypeARM64
                                       && machineInfo->processor->subtype == RDCrashCPUSubtypeARM64E;
    }
}

// The first error wins. The innermost method fails first and knows the precise cause, so later
// calls can't replace its description with a vaguer one. No method here clears the error, so it
// stays even when later sections decode well.
void RDCrashReportSectionDecoder::fail(const std::string& description) {
    if (!m_error) {
        rdcrash_populate_error(&m_error, RDCrashReporterErrorCrashReportInvalid, description, std::nullopt);
    }
}

// Returns the outcome so that checks can be chained with ||. The order in such a chain matters:
// the section itself is tested first, and short-circuiting keeps its fields from being read
// through a null pointer.
bool RDCrashReportSectionDecoder::present(const void* part, const char* description) {
    if (part == nullptr) {
        fail(description);
        return false;
    }
    return true;
}

std::optional<RDCrashReportProcessorInfo> RDCrashReportSectionDecoder::processorInfo(
    const Rdcrash__CrashReport__Processor* section) {
    if (!present(section, "Crash report is missing processor info section")) {
        return std::nullopt;
    }
    // An optional field with a value outside the schema reads as unset, as protobuf's own readers take it.
    const std::int32_t encoding = schemaValue(section->encoding, rdcrash__crash_report__processor__type_encoding__descriptor)
                                      .value_or(RDCrashReportProcessorTypeEncodingUnknown);
    // Just the encoding is checked against the schema; type and subtype are passed on as written,
    // also when the encoding became unknown.
    return RDCrashReportProcessorInfo(encoding, section->type, section->subtype);
}

// The fallback for a report without machine info: derives a processor from the architecture in the
// system info. For example, ARMv7 gives the ARM type with the ARMV7 subtype, in the Mach encoding.
// An architecture without a case here is an error, although the same value is accepted when
// machine info supplies the processor.
std::optional<RDCrashReportProcessorInfo> RDCrashReportSectionDecoder::processorForArchitecture(
    std::int32_t architecture) {
    const auto mach = [](std::uint64_t type, std::uint64_t subtype) {
        return RDCrashReportProcessorInfo(RDCrashReportProcessorTypeEncodingMach, type, subtype);
    };
    switch (architecture) {
    case RDCrashReportArchitectureX86_32:
        return mach(RDCrashCPUTypeX86, RDCrashCPUSubtypeX86All);
    case RDCrashReportArchitectureX86_64:
        return mach(RDCrashCPUTypeX86_64, RDCrashCPUSubtypeX86All);
    case RDCrashReportArchitectureARMv6:
        return mach(RDCrashCPUTypeARM, RDCrashCPUSubtypeARMV6);
    case RDCrashReportArchitecturePPC:
        return mach(RDCrashCPUTypePowerPC, RDCrashCPUSubtypePowerPCAll);
    case RDCrashReportArchitecturePPC64:
        return mach(RDCrashCPUTypePowerPC64, RDCrashCPUSubtypePowerPCAll);
    case RDCrashReportArchitectureARMv7:
        return mach(RDCrashCPUTypeARM, RDCrashCPUSubtypeARMV7);
    default:
        fail("Crash report has an unknown architecture");
        return std::nullopt;
    }
}

std::optional<RDCrashReportMachineInfo> RDCrashReportSectionDecoder::machineInfo(
    const Rdcrash__CrashReport__MachineInfo* section) {
    if (!present(section, "Crash report is missing Machine Information section")) {
        return std::nullopt;
    }
    // The processor is required here, so a machine info section without one is refused as a whole;
    // processorInfo() has recorded the error by then.
    auto processor = processorInfo(section->processor);
    if (!processor) {
        return std::nullopt;
    }
    return RDCrashReportMachineInfo(optionalText(section->model), *processor, section->processor_count,
                                    section->logical_processor_count);
}

std::optional<RDCrashReportSystemInfo> RDCrashReportSectionDecoder::systemInfo(
    const Rdcrash__CrashReport__SystemInfo* section, const std::optional<RDCrashReportMachineInfo>& machineInfo) {
    if (!present(section, "Crash report is missing System Information section")
        || !present(section->os_version, "Crash report is missing System Information OS version field")) {
        return std::nullopt;
    }
    // A required field with a value outside the schema is as good as missing.
    const std::optional<std::int32_t> architecture = schemaValue(section->architecture, rdcrash__architecture__descriptor);
    if (!architecture) {
        fail("Crash report has an unknown architecture");
        return std::nullopt;
    }
    // The operating system is kept as written, also a value the schema does not list (the text names it by number).
    const std::int32_t operatingSystem = storedValue(section->operating_system);
    // The processor from the machine info takes precedence because it carries the type and subtype
    // as the report wrote them, while the architecture can only be mapped to a fixed pair.
    std::optional<RDCrashReportProcessorInfo> processor;
    if (machineInfo) {
        processor = machineInfo->processorInfo();
    } else {
        processor = processorForArchitecture(*architecture);
        if (!processor) {
            return std::nullopt;
        }
    }
    std::optional<RDCrashDate> timestamp;
    // A timestamp of 0 counts as not set and gives no date.
    if (section->timestamp != 0) {
        timestamp = RDCrashDate(section->timestamp);
    }
    return RDCrashReportSystemInfo(operatingSystem, section->os_version, optionalText(section->os_build),
                                   *architecture, processor, timestamp);
}

std::optional<RDCrashReportApplicationInfo> RDCrashReportSectionDecoder::applicationInfo(
    const Rdcrash__CrashReport__ApplicationInfo* section) {
    if (!present(section, "Crash report is missing Application Information section")
        || !present(section->identifier, "Crash report is missing Application Information app identifier field")
        || !present(section->version, "Crash report is missing Application Information app version field")) {
        return std::nullopt;
    }
    return RDCrashReportApplicationInfo(section->identifier, section->version,
                                        optionalText(section->marketing_version));
}

std::optional<RDCrashReportProcessInfo> RDCrashReportSectionDecoder::processInfo(
    const Rdcrash__CrashReport__ProcessInfo* section) {
    if (!present(section, "Crash report is missing Process Information section")) {
        return std::nullopt;
    }
    std::optional<RDCrashDate> startTime;
    // Presence is told by the flag, not by the value, so a start time written as 0 is still a
    // date, unlike the timestamp in systemInfo().
    if (section->has_start_time) {
        startTime = RDCrashDate::fromUnsignedSeconds(section->start_time);
    }
    return RDCrashReportProcessInfo(optionalText(section->process_name), section->process_id,
                                    optionalText(section->process_path), startTime,
                                    optionalText(section->parent_process_name), section->parent_process_id,
                                    section->native != 0);
}

// Name and code are required, the crash info message is optional. The Mach exception nested in
// this section isn't decoded here; machExceptionInfo() takes it separately.
std::optional<RDCrashReportSignalInfo> RDCrashReportSectionDecoder::signalInfo(
    const Rdcrash__CrashReport__Signal* section) {
    if (!present(section, "Crash report is missing Signal Information section")
        || !present(section->name, "Crash report is missing signal name field")
        || !present(section->code, "Crash report is missing signal code field")) {
        return std::nullopt;
    }
    return RDCrashReportSignalInfo(section->name, section->code, section->address,
                                   optionalText(section->crash_info_message));
}

std::optional<RDCrashReportMachExceptionInfo> RDCrashReportSectionDecoder::machExceptionInfo(
    const Rdcrash__CrashReport__Signal__MachException* section) {
    if (!present(section, "Crash report is missing Mach Exception Information section")) {
        return std::nullopt;
    }
    // Exactly 255 codes pass. A message cut by rdcrash_report_bounded_message() holds at most 256,
    // so a report written with 300 arrives here with 256 and is still refused, rather than being
    // read as if it were complete.
    if (section->n_codes > RDCrashReportMaximumMachExceptionCodes) {
        fail("Crash report includes too many Mach Exception codes");
        return std::nullopt;
    }
    // With no codes both pointers are equal, which gives an empty list and not an error.
    std::vector<std::uint64_t> codes(section->codes, section->codes + section->n_codes);
    return RDCrashReportMachExceptionInfo(section->type, std::move(codes));
}

std::optional<RDCrashReportSymbolInfo> RDCrashReportSectionDecoder::symbolInfo(
    const Rdcrash__CrashReport__Symbol* symbol) {
    if (symbol == nullptr || symbol->name == nullptr) {
        fail("Crash report is missing symbol information");
        return std::nullopt;
    }
    // A symbol without an end address gets 0 as its end.
    return RDCrashReportSymbolInfo(symbol->name, symbol->start_address,
                                   symbol->has_end_address ? symbol->end_address : 0);
}

std::optional<RDCrashReportStackFrameInfo> RDCrashReportSectionDecoder::stackFrame(
    const Rdcrash__CrashReport__Thread__StackFrame* frame) {
    if (!present(frame, "Crash report is missing stack frame information")) {
        return std::nullopt;
    }
    // A frame needs no symbol, but one that is there must have a name: a nameless symbol fails the
    // frame, and with it the whole stack.
    std::optional<RDCrashReportSymbolInfo> symbol;
    if (frame->symbol != nullptr) {
        symbol = symbolInfo(frame->symbol);
        if (!symbol) {
            return std::nullopt;
        }
    }
    // On ARM64E a pc may carry pointer authentication bits above the address, and with them it
    // would lie in no image's range. On other processors the value is kept whole. The bounding
    // step collects both the raw and the masked pc, so the image is kept whichever form is used
    // here.
    const std::uint64_t pc =
        m_masksPointerAuthentication ? frame->pc & RDCrashPointerAuthenticationAddressMask : frame->pc;
    return RDCrashReportStackFrameInfo(pc, std::move(symbol));
}

// All or nothing: one bad frame discards the stack. A count of 0 succeeds with an empty list,
// which threads whose stacks were cut away by RDCrashReportStacks::CrashedThreadOnly rely on.
std::optional<std::vector<RDCrashReportStackFrameInfo>> RDCrashReportSectionDecoder::stackFrames(
    Rdcrash__CrashReport__Thread__StackFrame* const* frames, std::size_t count) {
    std::vector<RDCrashReportStackFrameInfo> result;
    result.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        auto frame = stackFrame(frames[index]);
        if (!frame) {
            return std::nullopt;
        }
        result.push_back(std::move(*frame));
    }
    return result;
}

std::optional<std::vector<RDCrashReportThreadInfo>> RDCrashReportSectionDecoder::threads(
    Rdcrash__CrashReport__Thread* const* threads, std::size_t count) {
    // A report must hold at least one thread, whereas a thread may hold no frames and no
    // registers.
    if (count == 0) {
        fail("Crash report is missing thread state information");
        return std::nullopt;
    }
    std::vector<RDCrashReportThreadInfo> result;
    result.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        const Rdcrash__CrashReport__Thread* thread = threads[index];
        if (thread == nullptr) {
            fail("Crash report is missing thread state information");
            return std::nullopt;
        }
        auto frames = stackFrames(thread->frames, thread->n_frames);
        if (!frames) {
            return std::nullopt;
        }
        std::vector<RDCrashReportRegisterInfo> registers;
        registers.reserve(thread->n_registers);
        for (std::size_t registerIndex = 0; registerIndex < thread->n_registers; ++registerIndex) {
            const Rdcrash__CrashReport__Thread__RegisterValue* value = thread->registers[registerIndex];
            // A single register without a name fails all threads, not just the one it belongs to.
            if (value == nullptr || value->name == nullptr) {
                fail("Missing register name in register value");
                return std::nullopt;
            }
            registers.emplace_back(value->name, value->value);
        }
        result.emplace_back(thread->thread_number, std::move(*frames), thread->crashed != 0, std::move(registers));
    }
    return result;
}

// Images keep their order and none is skipped, so positions in the result match those in the
// report. RDCrashReportImageIndex depends on this order: where ranges overlap, the earlier image
// owns the address.
std::optional<std::vector<RDCrashReportBinaryImageInfo>> RDCrashReportSectionDecoder::images(
    Rdcrash__CrashReport__BinaryImage* const* images, std::size_t count) {
    if (count == 0) {
        fail("Crash report is missing binary image information");
        return std::nullopt;
    }
    std::vector<RDCrashReportBinaryImageInfo> result;
    result.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        const Rdcrash__CrashReport__BinaryImage* image = images[index];
        if (image == nullptr || image->name == nullptr) {
            fail("Missing image name in image record");
            return std::nullopt;
        }
        std::optional<std::vector<std::uint8_t>> uuid;
        // A UUID marked as present but holding no bytes reads as unset, so a UUID in the result
        // has at least one byte.
        if (image->has_uuid && image->uuid.len > 0) {
            uuid.emplace(image->uuid.data, image->uuid.data + image->uuid.len);
        }
        std::optional<RDCrashReportProcessorInfo> codeType;
        if (image->code_type != nullptr) {
            // This can't fail, as processorInfo() refuses only a null section, which was ruled out
            // above. An image without a code type is accepted and simply has none.
            codeType = processorInfo(image->code_type);
        }
        result.emplace_back(codeType, image->base_address, image->size, image->name, uuid);
    }
    return result;
}

std::optional<RDCrashReportExceptionInfo> RDCrashReportSectionDecoder::exceptionInfo(
    const Rdcrash__CrashReport__Exception* section) {
    if (!present(section, "Crash report is missing Exception Information section")
        || !present(section->name, "Crash report is missing exception name field")
        || !present(section->reason, "Crash report is missing exception reason field")) {
        return std::nullopt;
    }
    // An exception without frames leaves this unset instead of holding an empty list, so the two
    // states stay distinct for the caller. Frames that are there must all decode, or the exception
    // is refused.
    std::optional<std::vector<RDCrashReportStackFrameInfo>> frames;
    if (section->n_frames > 0) {
        frames = stackFrames(section->frames, section->n_frames);
        if (!frames) {
            return std::nullopt;
        }
    }
    return RDCrashReportExceptionInfo(section->name, section->reason, std::move(frames));
}
