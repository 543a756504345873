#pragma once

#include <functional>
#include <string>
#include <string_view>

// The client's diagnostics: one line per message, prefixed "[RoreDed] ", written only while the debug switch is
// on. There are no levels. By default lines go to standard output; tests replace the sink to read them.

using RoreDedLogSink = std::function<void(const std::string& line)>;

void setDebugLogEnabled(bool enabled);
bool debugLogEnabled();

// Writes the message when the debug switch is on. A message that already starts with the prefix keeps it;
// every other message gets it put in front.
void roreDedLog(std::string_view message);

// Replaces where lines go; an empty sink restores standard output. Returns the sink it replaced.
RoreDedLogSink setRoreDedLogSink(RoreDedLogSink sink);

inline constexpr std::string_view roreDedLogPrefix = "[RoreDed] ";
