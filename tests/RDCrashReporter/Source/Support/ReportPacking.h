#pragma once

#include "RDCrashReporter/Source/Async/RDCrashAsyncFile.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Report fields written one by one with rdcrash_writer_pack, the crash-time encoder. Each helper answers the
// bytes it wrote, or would write when the file is null, which is how a message's length is measured first.

// Writes a part of a message and answers its length.
using Body = std::function<std::size_t(rdcrash_async_file*)>;

// Measures the body, writes the field header with that length, then writes the body.
std::size_t packMessage(rdcrash_async_file* file, std::uint32_t field, const Body& body);
std::size_t packString(rdcrash_async_file* file, std::uint32_t field, const char* text);
std::size_t packUInt64(rdcrash_async_file* file, std::uint32_t field, std::uint64_t value);
std::size_t packUInt32(rdcrash_async_file* file, std::uint32_t field, std::uint32_t value);
std::size_t packInt64(rdcrash_async_file* file, std::uint32_t field, std::int64_t value);
std::size_t packEnum(rdcrash_async_file* file, std::uint32_t field, std::int32_t value);
std::size_t packBool(rdcrash_async_file* file, std::uint32_t field, bool value);
std::size_t packBytes(rdcrash_async_file* file, std::uint32_t field, const std::vector<std::uint8_t>& bytes);
// A processor message with the Mach type encoding.
std::size_t packProcessor(rdcrash_async_file* file, std::uint32_t field, std::uint64_t type, std::uint64_t subtype);
// A stack frame; with a symbol when `symbol` is not null.
std::size_t packFrame(rdcrash_async_file* file, std::uint32_t field, std::uint64_t pc, const char* symbol,
                      std::uint64_t symbolStart);
std::size_t packRegister(rdcrash_async_file* file, const char* name, std::uint64_t value);

// A whole report file: the header, then the message the body packs; empty when the measured and written lengths
// differ.
std::vector<std::uint8_t> packReportFile(const Body& message);
