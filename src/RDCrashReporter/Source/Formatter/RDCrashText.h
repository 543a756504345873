#pragma once

// Small text helpers of the report formatter. Report texts are bytes as the writer found them and need not be
// valid UTF-8; each byte that does not start a valid sequence counts as one character.

#include <cstddef>
#include <string>
#include <string_view>

// The number of characters, each byte that starts no valid sequence counting as one.
std::size_t rdcrashCharacterCount(std::string_view text);

// The text padded with spaces on the right to at least `width` characters.
std::string rdcrashLeftAligned(std::string_view text, std::size_t width);

// The text padded with spaces on the left to at least `width` characters.
std::string rdcrashRightAligned(std::string_view text, std::size_t width);

// The text as valid UTF-8, with U+FFFD for each byte that does not start a valid sequence.
std::string rdcrashValidUTF8(std::string_view text);

// The text as ASCII, with "?" for each character outside it.
std::string rdcrashASCII(std::string_view text);

// The last component of a slash-separated path, ignoring trailing slashes ("/usr/lib/" gives "lib").
std::string rdcrashLastPathComponent(std::string_view path);
