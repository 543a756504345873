/*
 * Turns the bytes of a crash report file into a checked, self-contained value. The file header is
 * verified first, then the protobuf message is cut to the reader's bounds and unpacked, and a
 * section decoder converts its parts one after another into a temporary set of sections. Only a
 * set that passed every step reaches the private constructor, which moves it into the report and
 * builds the image index for address lookups.
 */
#include "RDCrashReporter/Source/Reader/RDCrashReport.h"

#include "RDCrashReportFormat.pb-c.h"
#include "RDCrashReporter/Source/Format/RDCrashReportFormat.h"
#include "RDCrashReporter/Source/RDCrashReporterErrors.h"
#include "RDCrashReporter/Source/Reader/RDCrashReportSectionDecoder.h"

#include <algorithm>
#include <cstdio>
#include <memory>

// Holds the sections while they are being decoded. All are optional here, because a failure can
// leave the set half filled; the constructor relies on the required ones being present.
struct RDCrashReport::Sections {
    std::optional<RDCrashUUID> uuid;
    std::optional<RDCrashReportMachineInfo> machineInfo;
    std::optional<RDCrashReportSystemInfo> systemInfo;
    std::optional<RDCrashReportApplicationInfo> applicationInfo;
    std::optional<RDCrashReportProcessInfo> processInfo;
    std::optional<RDCrashReportSignalInfo> signalInfo;
    std::optional<RDCrashReportMachExceptionInfo> machExceptionInfo;
    std::optional<std::vector<RDCrashReportThreadInfo>> threads;
    std::optional<std::vector<RDCrashReportBinaryImageInfo>> images;
    std::optional<RDCrashReportExceptionInfo> exceptionInfo;
    std::optional<std::vector<std::uint8_t>> customData;
};

namespace {

constexpr std::size_t reportUUIDSize = 16;

// The unpacked message is a tree of protobuf-c allocations, so it has to be released by the
// generated function; the null allocator matches the one given at unpacking.
struct UnpackedReportDeleter {
    void operator()(Rdcrash__CrashReport* report) const { rdcrash__crash_report__free_unpacked(report, nullptr); }
};
using UnpackedReport = std::unique_ptr<Rdcrash__CrashReport, UnpackedReportDeleter>;

RDCrashError invalidReport(const std::string& description) {
    std::optional<RDCrashError> error;
    rdcrash_populate_error(&error, RDCrashReporterErrorCrashReportInvalid, description, std::nullopt);
    return *error;
}

RDCrashResult<UnpackedReport> unpack(std::span<const std::uint8_t> data, RDCrashReportStacks stacks) {
    // A file of exactly the header's size is refused too, as it carries no message. Passing this
    // check also makes the magic and version reads below stay within the data.
    if (data.size() <= RDCRASH_REPORT_FILE_HEADER_SIZE) {
        return invalidReport("Could not decode truncated crash log");
    }
    if (!std::equal(data.begin(), data.begin() + RDCRASH_REPORT_FILE_MAGIC_SIZE, RDCRASH_REPORT_FILE_MAGIC)) {
        return invalidReport("Could not decode invalid crash log header");
    }
    const std::uint8_t version = data[RDCRASH_REPORT_FILE_MAGIC_SIZE];
    if (version != RDCRASH_REPORT_FILE_VERSION) {
        char description[80];
        std::snprintf(description, sizeof description, "Could not decode unsupported crash report version: %d",
                      version);
        return invalidReport(description);
    }
    // Kept for the error text, which names the size found in the file and not that of the bounded
    // copy.
    const std::size_t messageSize = data.size() - RDCRASH_REPORT_FILE_HEADER_SIZE;
    const std::optional<std::vector<std::uint8_t>> bounded =
        rdcrash_report_bounded_message(data.subspan(RDCRASH_REPORT_FILE_HEADER_SIZE), stacks);
    // A message that could not be bounded and one that protobuf-c rejects both end as a null
    // report and share one error. Unpacking copies what it keeps, so the bounded bytes may go when
    // this function returns.
    UnpackedReport report(bounded ? rdcrash__crash_report__unpack(nullptr, bounded->size(), bounded->data()) : nullptr);
    if (!report) {
        char description[80];
        std::snprintf(description, sizeof description, "Could not decode crash report with size of %lu bytes.",
                      static_cast<unsigned long>(messageSize));
        return invalidReport(description);
    }
    return report;
}

} // namespace

RDCrashResult<RDCrashReport> RDCrashReport::initWithData(std::span<const std::uint8_t> data,
                                                         RDCrashReportStacks stacks) {
    auto unpacked = unpack(data, stacks);
    if (!unpacked) {
        return unpacked.error();
    }
    // The reference points into the tree that `unpacked` owns, which therefore has to live until
    // the last section is copied out.
    const Rdcrash__CrashReport& message = *unpacked.value();
    RDCrashReportSectionDecoder decoder(message.machine_info);
    Sections sections;

    if (message.report_info != nullptr && message.report_info->has_uuid) {
        const ProtobufCBinaryData& uuid = message.report_info->uuid;
        // A missing UUID is accepted, but one of 15 or 17 bytes fails the whole report. The length
        // comes from the file, so it is checked before the fixed 16-byte copy.
        if (uuid.len != reportUUIDSize) {
            return invalidReport("Report UUID value is not a standard 16 bytes");
        }
        RDCrashUUID::Bytes bytes;
        std::copy(uuid.data, uuid.data + reportUUIDSize, bytes.begin());
        sections.uuid.emplace(bytes);
    }

    // Each step stops the build at its first failure; the decoder holds that failure's error.
    const bool decoded =
        (message.machine_info == nullptr || (sections.machineInfo = decoder.machineInfo(message.machine_info)))
        && (sections.systemInfo = decoder.systemInfo(message.system_info, sections.machineInfo))
        && (sections.applicationInfo = decoder.applicationInfo(message.application_info))
        && (message.process_info == nullptr || (sections.processInfo = decoder.processInfo(message.process_info)))
        && (sections.signalInfo = decoder.signalInfo(message.signal))
        && (message.signal->mach_exception == nullptr
            || (sections.machExceptionInfo = decoder.machExceptionInfo(message.signal->mach_exception)))
        && (sections.threads = decoder.threads(message.threads, message.n_threads))
        && (sections.images = decoder.images(message.binary_images, message.n_binary_images))
        && (message.exception == nullptr || (sections.exceptionInfo = decoder.exceptionInfo(message.exception)));
    // The chain above tests presence, not content, so an empty thread or image list passes. Its
    // order matters: the system section takes the decoded machine section, and the signal section
    // must succeed before its Mach exception is looked up.
    if (!decoded) {
        return decoder.error();
    }
    if (message.has_custom_data) {
        sections.customData.emplace(message.custom_data.data, message.custom_data.data + message.custom_data.len);
    }
    return RDCrashReport(std::move(sections));
}

// The system, application, signal, thread and image sections are dereferenced unchecked, so this
// may run only after the whole chain succeeded. The index is built from the member `m_images`,
// which must stay declared before `m_imageIndex` to be filled by then.
RDCrashReport::RDCrashReport(Sections&& sections)
    : m_systemInfo(std::move(*sections.systemInfo)), m_machineInfo(std::move(sections.machineInfo)),
      m_applicationInfo(std::move(*sections.applicationInfo)), m_processInfo(std::move(sections.processInfo)),
      m_signalInfo(std::move(*sections.signalInfo)), m_machExceptionInfo(std::move(sections.machExceptionInfo)),
      m_threads(std::move(*sections.threads)), m_images(std::move(*sections.images)), m_imageIndex(m_images),
      m_exceptionInfo(std::move(sections.exceptionInfo)), m_customData(std::move(sections.customData)),
      m_uuid(sections.uuid) {}

const RDCrashReportBinaryImageInfo* RDCrashReport::imageForAddress(std::uint64_t address) const {
    const std::optional<std::size_t> index = m_imageIndex.imageIndexForAddress(address);
    // The result points into this report's own image list and must not be used after the report is
    // gone.
    return index ? &m_images[*index] : nullptr;
}
