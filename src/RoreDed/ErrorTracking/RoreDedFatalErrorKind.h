#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace RoreDedCrashReportProcessor {

// The kind ("Fatal error", "Assertion failed", "Precondition failed", as written, in any case) of a language
// runtime's fatal-error message, which is one of two forms on a single line:
//   KIND: [MESSAGE: ]file FILE, line NUMBER
//   FILE.swift:NUMBER: KIND: MESSAGE
// Nothing for other messages. A crash report's message may be as long as the report, so it is read in one pass
// from each end, without backtracking or recursion over its characters.
std::optional<std::string> fatalErrorKind(std::string_view message);

} // namespace RoreDedCrashReportProcessor
