#pragma once

// The report writer's field encoder. It writes one Protocol Buffers field (tag, then value) straight into an
// async-safe file without building the message in memory, or only measures the field when no file is given.
// Nested messages are written in two passes: measure the body, write the field header with that length, then
// write the body.

#include "RDCrashReporter/Source/Async/RDCrashAsyncFile.h"

#include <protobuf-c/protobuf-c.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A counted byte string; no terminating zero is counted. An empty value has length 0 and may have no bytes. */
typedef struct rdprotobuf_cbinary_data {
    size_t len;
    const void *data;
} rdprotobuf_cbinary_data;

/*
 * Encodes field `field_id` of type `type` (protobuf-c's numbering) whose value `value` points at:
 *   int32, sint32, uint32, enum: a 32-bit integer;   int64, sint64, uint64: a 64-bit integer;
 *   fixed32, sfixed32, float: four bytes;               fixed64, sfixed64, double: eight bytes;
 *   bool: one byte (any non-zero byte is true);         string: a zero-terminated text;
 *   bytes: a rdprotobuf_cbinary_data;                   message: the uint32_t length of the body the caller
 *                                                       writes next.
 * Writes to `file` when given and returns the bytes the field occupies; for a message that is the header only,
 * since the caller already knows the body's size. A type outside protobuf-c's numbering stops the process.
 */
size_t rdcrash_writer_pack(rdcrash_async_file *file, uint32_t field_id, ProtobufCType type, const void *value);

#ifdef __cplusplus
}
#endif
