/*
 * Trims, formats and compares short texts, keeping no state between calls. Trimming repeatedly
 * asks for the length of one space character at an end and cuts that many bytes, so a multi-byte
 * space goes whole or not at all. Formatting and comparison each stand alone.
 */
#include "RoreDed/Utils/RoreDedText.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>

namespace {

// The encodings of the non-ASCII space and line-break characters.
constexpr std::array<std::string_view, 19> unicodeSpaces = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
    "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
    "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

bool isASCIISpace(char character)
{
    // The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
    // return.
    return character == ' ' || (character >= '\t' && character <= '\r');
}

// The length of the space character the text starts (or, with `atEnd`, ends) with; 0 when there is none.
size_t spaceLength(std::string_view text, bool atEnd)
{
    if (text.empty())
        return 0;
    if (isASCIISpace(atEnd ? text.back() : text.front()))
        return 1;
    auto matches = [&](std::string_view space) { return atEnd ? text.ends_with(space) : text.starts_with(space); };
    for (std::string_view space : unicodeSpaces)
        if (matches(space))
            return space.size();
    return 0;
}

} // namespace

std::string trimmingWhitespaceAndNewlines(std::string_view text)
{
    while (size_t length = spaceLength(text, false))
        text.remove_prefix(length);
    while (size_t length = spaceLength(text, true))
        text.remove_suffix(length);
    return std::string(text);
}

std::string shortestDecimalText(double value)
{
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc() ? end : buffer);
    // std::to_chars writes 3.0 as "3", which becomes "3.0" here; "0.3" and exponent forms such as
    // "1e+22" stay as they are. Infinities and NaN hold neither mark, so they are excluded by
    // value.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

bool equalsIgnoringCase(std::string_view left, std::string_view right)
{
    // Sizes are compared first, so std::equal cannot read past the end of the right text.
    return left.size() == right.size() && std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}
