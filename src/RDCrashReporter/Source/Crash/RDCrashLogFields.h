#pragma once
// Small encoders the crash-time writer composes its messages from. Each takes a file or none: with none it only
// measures. RUNS-DURING-CRASH.
#include "RDCrashReporter/Source/Format/RDCrashWriterPack.h"

#include <cstdint>

inline std::size_t rdcrash_pack_uint32(rdcrash_async_file* file, std::uint32_t field, std::uint32_t value) {
    return rdcrash_writer_pack(file, field, PROTOBUF_C_TYPE_UINT32, &value);
}

inline std::size_t rdcrash_pack_uint64(rdcrash_async_file* file, std::uint32_t field, std::uint64_t value) {
    return rdcrash_writer_pack(file, field, PROTOBUF_C_TYPE_UINT64, &value);
}

inline std::size_t rdcrash_pack_int64(rdcrash_async_file* file, std::uint32_t field, std::int64_t value) {
    return rdcrash_writer_pack(file, field, PROTOBUF_C_TYPE_INT64, &value);
}

inline std::size_t rdcrash_pack_enum(rdcrash_async_file* file, std::uint32_t field, std::uint32_t value) {
    return rdcrash_writer_pack(file, field, PROTOBUF_C_TYPE_ENUM, &value);
}

inline std::size_t rdcrash_pack_bool(rdcrash_async_file* file, std::uint32_t field, bool value) {
    const std::uint8_t byte = value ? 1 : 0;
    return rdcrash_writer_pack(file, field, PROTOBUF_C_TYPE_BOOL, &byte);
}

inline std::size_t rdcrash_pack_string(rdcrash_async_file* file, std::uint32_t field, const char* text) {
    return rdcrash_writer_pack(file, field, PROTOBUF_C_TYPE_STRING, text);
}

// A counted byte string as a string or bytes field; the encoder's type decides the wire form, not the content.
inline std::size_t rdcrash_pack_bytes(rdcrash_async_file* file, std::uint32_t field,
                                      const rdprotobuf_cbinary_data& data) {
    return rdcrash_writer_pack(file, field, PROTOBUF_C_TYPE_BYTES, &data);
}

// A nested message: `body(file)` writes it (or, with none, measures it); it is run once to size the header and once
// to write.
template <typename Body>
std::size_t rdcrash_pack_message(rdcrash_async_file* file, std::uint32_t field, Body&& body) {
    const auto length = static_cast<std::uint32_t>(body(nullptr));
    const std::size_t header = rdcrash_writer_pack(file, field, PROTOBUF_C_TYPE_MESSAGE, &length);
    if (file != nullptr) {
        body(file);
    }
    return header + length;
}

// Formats a signed number as "#" and its digits into `buffer`, which always has room: 12 bytes hold "#-2147483648".
constexpr std::size_t RDCrashNumberTextSize = 12;
inline const char* rdcrash_format_number(char (&buffer)[RDCrashNumberTextSize], int value) {
    char digits[RDCrashNumberTextSize];
    std::size_t count = 0;
    // Through unsigned, so that the most negative value has a magnitude.
    std::uint32_t magnitude = value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::size_t position = 0;
    buffer[position++] = '#';
    if (value < 0) {
        buffer[position++] = '-';
    }
    while (count > 0) {
        buffer[position++] = digits[--count];
    }
    buffer[position] = '\0';
    return buffer;
}
