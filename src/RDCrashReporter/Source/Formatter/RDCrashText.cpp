/*
 * Splits report text into UTF-8 characters and builds padding and encoding conversion on that one
 * walk. `forEachCharacter` drives it and `sequenceLength` judges each position, so counting and
 * replacing agree on what one character is. The path helper works on bytes alone, which suits
 * UTF-8 because "/" never occurs inside a longer sequence.
 */
#include "RDCrashReporter/Source/Formatter/RDCrashText.h"

#include <cstdint>
#include <optional>

namespace {

// The length of the valid UTF-8 sequence at `position`, or nothing when the byte there does not start one.
// Overlong forms, surrogates and values above U+10FFFF are not valid.
std::optional<std::size_t> sequenceLength(std::string_view text, std::size_t position) {
    // The cast matters where `char` is signed: bytes from 0x80 up would be negative and pass the
    // ASCII test below.
    const auto lead = static_cast<std::uint8_t>(text[position]);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length;
    std::uint32_t codePoint;
    // 0xc0 and 0xc1 could only start overlong forms, so leaving them out here spares two-byte
    // sequences the later overlong check.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        codePoint = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        codePoint = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (text.size() - position < length) {
        return std::nullopt;
    }
    for (std::size_t index = 1; index < length; ++index) {
        const auto continuation = static_cast<std::uint8_t>(text[position + index]);
        if ((continuation & 0xc0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
        codePoint = (codePoint << 6) | (continuation & 0x3f);
    }
    const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
    const bool surrogate = codePoint >= 0xd800 && codePoint <= 0xdfff;
    if (overlong || surrogate || codePoint > 0x10ffff) {
        return std::nullopt;
    }
    return length;
}

// Calls `visit(sequence)` for each character; a byte that starts no valid sequence is passed with nothing.
template <typename Visitor>
void forEachCharacter(std::string_view text, Visitor visit) {
    std::size_t position = 0;
    while (position < text.size()) {
        if (auto length = sequenceLength(text, position)) {
            visit(std::optional<std::string_view>(text.substr(position, *length)));
            position += *length;
        } else {
            visit(std::optional<std::string_view>());
            // Moving on by a single byte lets reading recover at once: e2 82 followed by "A" gives
            // two invalid bytes, then "A".
            position += 1;
        }
    }
}

} // namespace

std::size_t rdcrashCharacterCount(std::string_view text) {
    std::size_t count = 0;
    forEachCharacter(text, [&count](std::optional<std::string_view>) { ++count; });
    return count;
}

std::string rdcrashLeftAligned(std::string_view text, std::size_t width) {
    std::string result(text);
    const std::size_t count = rdcrashCharacterCount(text);
    if (count < width) {
        result.append(width - count, ' ');
    }
    return result;
}

std::string rdcrashRightAligned(std::string_view text, std::size_t width) {
    const std::size_t count = rdcrashCharacterCount(text);
    // The comparison guards the unsigned subtraction, which would wrap to a huge length for text
    // wider than `width`.
    std::string result(count < width ? width - count : 0, ' ');
    result.append(text);
    return result;
}

std::string rdcrashValidUTF8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    forEachCharacter(text, [&result](std::optional<std::string_view> character) {
        result.append(character ? *character : std::string_view("\xef\xbf\xbd"));
    });
    return result;
}

std::string rdcrashASCII(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    forEachCharacter(text, [&result](std::optional<std::string_view> character) {
        // A valid one-byte sequence is always ASCII; a longer one becomes a single "?", whatever
        // its byte count.
        result.push_back(character && character->size() == 1 ? character->front() : '?');
    });
    return result;
}

std::string rdcrashLastPathComponent(std::string_view path) {
    // Stops at one character so that "/" and "///" both end up as the root.
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (path == "/") {
        return "/";
    }
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}
