#pragma once

#include "RoreDed/Utils/RoreDedValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The form every address takes in an "$exception" event: "0x" and 16 lower-case hexadecimal digits.
std::string hexAddressText(uint64_t address);
// Reads that form back ("0x" or "0X" optional); nothing for anything else.
std::optional<uint64_t> parseHexAddressText(std::string_view text);

// The value frames of this platform name as their platform: native code whose symbols the service resolves
// from the images' build-ids.
inline constexpr const char* roreDedFramePlatform = "native";

// One symbolicated stack frame of an "$exception" entry.
struct RoreDedStackFrame {
    // The return or program-counter address, as the unwinder or the report gives it.
    uint64_t instructionAddress = 0;
    // File name of the image that holds the address.
    std::optional<std::string> module;
    // Full path of that image (crash frames carry the file name here too).
    std::optional<std::string> package;
    // Load address of that image: the same number as the image's "image_addr", which ties the two together.
    std::optional<uint64_t> imageAddress;
    bool inApp = false;
    std::optional<std::string> function;
    std::optional<uint64_t> symbolAddress;

    // "instruction_addr", "platform", "in_app", then "module", "package", "image_addr", "function" and
    // "symbol_addr" when present.
    RoreDedProperties toDictionary() const;
};

// A "stacktrace" value of an "$exception" entry: {"frames": the frames' dictionaries, outermost first,
// "type": "raw"}, from frames listed innermost first.
RoreDedProperties rawStacktrace(const std::vector<RoreDedStackFrame>& innermostFirst);
