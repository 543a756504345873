/*
 * Turns symbolicated frames into the dictionaries an event carries. Addresses go out as
 * fixed-width hexadecimal text, and parseHexAddressText accepts that text back.
 */
#include "RoreDed/ErrorTracking/RoreDedStackFrame.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>

std::string hexAddressText(uint64_t address)
{
    // Two characters of prefix, 16 digits and the terminating null: 0x401000 becomes
    // "0x0000000000401000".
    char text[19];
    std::snprintf(text, sizeof text, "0x%016" PRIx64, address);
    return text;
}

std::optional<uint64_t> parseHexAddressText(std::string_view text)
{
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    uint64_t address = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), address, 16);
    // A bare "0x" is empty by now, 17 significant digits overflow, and trailing characters leave
    // end short of the text's end; each is refused, so no partial number gets out.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return address;
}

RoreDedProperties RoreDedStackFrame::toDictionary() const
{
    RoreDedProperties dictionary{
        {"instruction_addr", hexAddressText(instructionAddress)},
        {"platform", roreDedFramePlatform},
        {"in_app", inApp},
    };
    if (module)
        dictionary["module"] = *module;
    if (package)
        dictionary["package"] = *package;
    if (imageAddress)
        dictionary["image_addr"] = hexAddressText(*imageAddress);
    if (function)
        dictionary["function"] = *function;
    if (symbolAddress)
        dictionary["symbol_addr"] = hexAddressText(*symbolAddress);
    return dictionary;
}

RoreDedProperties rawStacktrace(const std::vector<RoreDedStackFrame>& innermostFirst)
{
    RoreDedArray frames;
    frames.reserve(innermostFirst.size());
    // Walked backwards because the event wants the outermost frame first.
    for (auto frame = innermostFirst.rbegin(); frame != innermostFirst.rend(); ++frame)
        frames.emplace_back(frame->toDictionary());
    return {{"frames", std::move(frames)}, {"type", "raw"}};
}
