/*
 * Builds the one value whose constructor does more than store its arguments, turning the image
 * identifier's bytes into hexadecimal text.
 */
#include "RDCrashReporter/Source/Reader/RDCrashReportValues.h"

RDCrashReportBinaryImageInfo::RDCrashReportBinaryImageInfo(std::optional<RDCrashReportProcessorInfo> codeType,
                                                           std::uint64_t baseAddress, std::uint64_t size,
                                                           std::string name,
                                                           const std::optional<std::vector<std::uint8_t>>& uuid)
    : m_codeType(codeType), m_imageBaseAddress(baseAddress), m_imageSize(size), m_imageName(std::move(name)) {
    // Without bytes m_imageUUID stays empty and hasImageUUID() is false; an empty vector would
    // give present but empty text.
    if (!uuid) {
        return;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(uuid->size() * 2);
    for (std::uint8_t byte : *uuid) {
        // High nibble first: 0xa7 becomes "a7".
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    m_imageUUID = std::move(text);
}
