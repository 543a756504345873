#pragma once
// The message the C library leaves before it aborts: a failed assert()'s text, or the reason of one of its own fatal
// checks ("*** buffer overflow detected ***: terminated"). glibc keeps it behind its `__abort_msg` pointer, as
// {unsigned size of the whole block; the zero-terminated text}.
// rdcrash_nasync_abort_message_slot looks the pointer up and never runs while crashing; rdcrash_async_abort_message
// is RUNS-DURING-CRASH: fault-proof reads into the caller's buffer, nothing else.
#include <cstddef>
#include <cstdint>

// The longest message kept; a longer one is cut there.
constexpr std::size_t RDCrashAbortMessageMaximumLength = 1024;

// The address of the C library's message pointer; 0 when the C library has none.
std::uint64_t rdcrash_nasync_abort_message_slot();

// Copies the message the pointer at `slot` leads to into `buffer`, zero-terminated. False when there is none (no
// slot, no message yet, an empty or unreadable one).
bool rdcrash_async_abort_message(std::uint64_t slot, char (&buffer)[RDCrashAbortMessageMaximumLength + 1]);
