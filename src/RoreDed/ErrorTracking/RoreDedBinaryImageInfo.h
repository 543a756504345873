#pragma once

#include "RoreDed/Utils/RoreDedValue.h"

#include <cstdint>
#include <optional>
#include <string>

// The object format of every image this platform loads, as the service names it.
inline constexpr const char* roreDedImageType = "elf";

// One loaded image that frames of an "$exception" event point into.
struct RoreDedBinaryImageInfo {
    // Path of the image, as the loader or the crash report names it.
    std::string name;
    // The image's identifier in the 8-4-4-4-12 text form.
    std::optional<std::string> uuid;
    // The address the image was linked for (0 for position-independent images).
    std::optional<uint64_t> vmAddress;
    // Where the image is loaded.
    uint64_t address = 0;
    // From the load address to the end of the image's last executable segment.
    uint64_t size = 0;
    std::optional<std::string> arch;

    // "type", "code_file", "image_addr", "image_size", then "debug_id", "image_vmaddr" (when not 0) and "arch"
    // when present.
    RoreDedProperties toDictionary() const;
};

// An identifier given as hexadecimal text in the 8-4-4-4-12 form, upper case; text that does not hold exactly 32
// characters once its dashes are gone comes back unchanged.
std::string formattedAsUUID(std::string_view text);

// The identifier text of an image from its first 16 identifier bytes (missing bytes count as 0).
std::string uuidTextFromBytes(const uint8_t* bytes, size_t count);

// The architecture name of a crash-report image's processor type and subtype; nothing for unknown processors.
std::optional<std::string> architectureName(uint64_t processorType, uint64_t processorSubtype);
