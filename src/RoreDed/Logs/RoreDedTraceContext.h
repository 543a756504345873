#pragma once

#include <cstdint>
#include <string_view>

class RoreDedLogRecord;

// The forms the logs service accepts for a record's trace fields. One malformed id gets a whole upload refused,
// so records are checked when they are captured.
bool isValidTraceId(std::string_view text);   // 32 hexadecimal characters
bool isValidSpanId(std::string_view text);    // 16 hexadecimal characters
bool isValidTraceFlags(int64_t flags);        // fits 32 unsigned bits

// Removes every trace field of the record that has no valid form, each with a diagnostic.
void dropInvalidTraceContext(RoreDedLogRecord& record);
