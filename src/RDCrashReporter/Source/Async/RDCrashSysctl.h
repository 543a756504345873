#pragma once

// Kernel values by name. The names are those the report writer asks for; on this system they are answered from
// uname, /proc, /sys and sysconf. The readers allocate and run while the reporter is set up, never while crashing;
// the UTF-8 prefix counters are RUNS-DURING-CRASH (pure scans).

#include <cstddef>
#include <cstdint>

// A newly allocated NUL-terminated text the caller frees with free(), or none with errno set (ENOENT for a
// name this system cannot answer).
char* rdcrash_sysctl_string(const char* name);

// True when the value exists and fits a signed 32-bit integer.
bool rdcrash_sysctl_int(const char* name, std::int32_t* result);

// The length of the longest well-formed UTF-8 prefix (a leading byte-order mark counts as valid).
std::size_t rdcrash_sysctl_valid_utf8_bytes_max(const std::uint8_t* text, std::size_t maximum);
std::size_t rdcrash_sysctl_valid_utf8_bytes(const std::uint8_t* text);
