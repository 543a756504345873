/*
 * Describes one binary image as the dictionary an event carries, and provides the text forms it
 * needs: identifiers in 8-4-4-4-12 shape and names of processor types. A key is written only when
 * its optional field holds a value.
 */
#include "RoreDed/ErrorTracking/RoreDedBinaryImageInfo.h"

#include "RoreDed/ErrorTracking/RoreDedStackFrame.h"
#include "RDCrashReporter/Source/Reader/RDCrashCPUType.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

RoreDedProperties RoreDedBinaryImageInfo::toDictionary() const
{
    RoreDedProperties dictionary{
        {"type", roreDedImageType},
        {"code_file", name},
        {"image_addr", hexAddressText(address)},
        {"image_size", size},
    };
    if (uuid)
        dictionary["debug_id"] = *uuid;
    // An address of 0 is left out just like an absent one.
    if (vmAddress && *vmAddress != 0)
        dictionary["image_vmaddr"] = hexAddressText(*vmAddress);
    if (arch)
        dictionary["arch"] = *arch;
    return dictionary;
}

std::string formattedAsUUID(std::string_view text)
{
    std::string digits;
    // Dashes are dropped wherever they stand, so text that is already grouped comes out with the
    // same grouping. The cast to unsigned char is needed because toupper is undefined for negative
    // values.
    for (char character : text)
        if (character != '-')
            digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(character))));
    if (digits.size() != 32)
        return std::string(text);
    return digits.substr(0, 8) + '-' + digits.substr(8, 4) + '-' + digits.substr(12, 4) + '-' + digits.substr(16, 4)
           + '-' + digits.substr(20);
}

std::string uuidTextFromBytes(const uint8_t* bytes, size_t count)
{
    // The zeroed array pads short input, and longer input is cut: two bytes AB CD give
    // "ABCD0000-0000-...", while a 20-byte identifier loses its last four.
    uint8_t id[16] = {};
    std::copy_n(bytes, std::min<size_t>(count, sizeof id), id);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", id[0],
                  id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14],
                  id[15]);
    return text;
}

std::optional<std::string> architectureName(uint64_t processorType, uint64_t processorSubtype)
{
    if (processorType == RDCrashCPUTypeARM) {
        if (processorSubtype == RDCrashCPUSubtypeARMV7)
            return "armv7";
        return processorSubtype == RDCrashCPUSubtypeARMV7S ? "armv7s" : "arm";
    }
    if (processorType == RDCrashCPUTypeX86_64)
        return "x86_64";
    if (processorType == RDCrashCPUTypeARM64)
        return "arm64";
    return std::nullopt;
}
