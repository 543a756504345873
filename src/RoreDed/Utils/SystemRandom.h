#pragma once

#include <cstdint>
#include <span>

// Fills the buffer from the kernel's cryptographic random source. False when the source failed; the buffer
// is then left unspecified.
bool systemRandomBytes(std::span<uint8_t> buffer);

// Fills the buffer from the standard library's random device, one byte from each 64-bit value.
void standardRandomBytes(std::span<uint8_t> buffer);

// Fills the buffer from the kernel's source, or, should that fail, from the standard library's random device.
void fillWithSystemRandomBytes(std::span<uint8_t> buffer);
