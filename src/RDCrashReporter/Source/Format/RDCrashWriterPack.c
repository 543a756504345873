#include "RDCrashReporter/Source/Format/RDCrashWriterPack.h"

#include <stdbool.h>
#include <stdlib.h>

// RUNS-DURING-CRASH: everything in this file; it uses only the stack and the caller's async file.

enum {
    WIRE_TYPE_VARINT = 0,
    WIRE_TYPE_64BIT = 1,
    WIRE_TYPE_LENGTH_PREFIXED = 2,
    WIRE_TYPE_32BIT = 5,
    MAXIMUM_VARINT_SIZE = 10,
    // A tag of a 32-bit field number shifted by three needs at most six bytes; the value at most ten.
    MAXIMUM_HEADER_SIZE = 6 + MAXIMUM_VARINT_SIZE,
};

/* Base-128 varint, least significant group first; returns the 1 to 10 bytes written to `out`. */
static size_t uint64_pack(uint64_t value, uint8_t *out) {
    size_t size = 0;
    while (value >= 0x80) {
        out[size++] = (uint8_t)(value | 0x80);
        value >>= 7;
    }
    out[size++] = (uint8_t)value;
    return size;
}

static uint32_t zigzag32(int32_t value) {
    return ((uint32_t)value << 1) ^ (uint32_t)-(int32_t)((uint32_t)value >> 31);
}

static uint64_t zigzag64(int64_t value) {
    return ((uint64_t)value << 1) ^ (uint64_t)-(int64_t)((uint64_t)value >> 63);
}

static size_t copy_bytes(const void *value, size_t count, uint8_t *out) {
    const uint8_t *bytes = value;
    for (size_t index = 0; index < count; index++) {
        out[index] = bytes[index];
    }
    return count;
}

static size_t text_length(const char *text) {
    size_t length = 0;
    while (text[length] != '\0') {
        length++;
    }
    return length;
}

size_t rdcrash_writer_pack(rdcrash_async_file *file, uint32_t field_id, ProtobufCType type, const void *value) {
    uint8_t header[MAXIMUM_HEADER_SIZE];
    size_t size = uint64_pack((uint64_t)field_id << 3, header);

    if ((unsigned)type > PROTOBUF_C_TYPE_MESSAGE) {
        abort();
    }

    const void *payload = NULL;
    size_t payloadSize = 0;

    switch (type) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_ENUM:
        // A negative int32 or enum value is sign-extended to 64 bits and takes ten bytes, as the wire format
        // requires.
        header[0] |= WIRE_TYPE_VARINT;
        size += uint64_pack((uint64_t)(int64_t) * (const int32_t *)value, header + size);
        break;
    case PROTOBUF_C_TYPE_UINT32:
        header[0] |= WIRE_TYPE_VARINT;
        size += uint64_pack(*(const uint32_t *)value, header + size);
        break;
    case PROTOBUF_C_TYPE_SINT32:
        header[0] |= WIRE_TYPE_VARINT;
        size += uint64_pack(zigzag32(*(const int32_t *)value), header + size);
        break;
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_UINT64:
        header[0] |= WIRE_TYPE_VARINT;
        size += uint64_pack(*(const uint64_t *)value, header + size);
        break;
    case PROTOBUF_C_TYPE_SINT64:
        header[0] |= WIRE_TYPE_VARINT;
        size += uint64_pack(zigzag64(*(const int64_t *)value), header + size);
        break;
    case PROTOBUF_C_TYPE_BOOL:
        header[0] |= WIRE_TYPE_VARINT;
        header[size++] = *(const uint8_t *)value != 0 ? 1 : 0;
        break;
    case PROTOBUF_C_TYPE_FIXED32:
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_FLOAT:
        // The host is little-endian, which is the wire format's byte order for fixed-size values.
        header[0] |= WIRE_TYPE_32BIT;
        size += copy_bytes(value, 4, header + size);
        break;
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_DOUBLE:
        header[0] |= WIRE_TYPE_64BIT;
        size += copy_bytes(value, 8, header + size);
        break;
    case PROTOBUF_C_TYPE_STRING:
        // A missing text is written as an empty one rather than read through a null pointer mid-crash.
        payload = value;
        payloadSize = value != NULL ? text_length((const char *)value) : 0;
        header[0] |= WIRE_TYPE_LENGTH_PREFIXED;
        size += uint64_pack(payloadSize, header + size);
        break;
    case PROTOBUF_C_TYPE_BYTES: {
        const rdprotobuf_cbinary_data *bytes = value;
        payload = bytes->data;
        payloadSize = bytes->len;
        header[0] |= WIRE_TYPE_LENGTH_PREFIXED;
        size += uint64_pack(payloadSize, header + size);
        break;
    }
    case PROTOBUF_C_TYPE_MESSAGE:
        header[0] |= WIRE_TYPE_LENGTH_PREFIXED;
        size += uint64_pack(*(const uint32_t *)value, header + size);
        break;
    }

    if (file != NULL) {
        rdcrash_async_file_write(file, header, size);
        if (payloadSize > 0) {
            rdcrash_async_file_write(file, payload, payloadSize);
        }
    }
    return size + payloadSize;
}
