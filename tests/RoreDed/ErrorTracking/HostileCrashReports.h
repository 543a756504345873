#pragma once

#include "RoreDed/Models/RoreDedEvent.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// What a client with error auto-capture may find at the previous run's crash report when it is set up: a pipe, a
// link to an endless device, a file far over the size limit, reports that hold far more frames, images, threads or
// registers than the reporter writes (and one of as many threads and frames as it writes), crash messages of
// 100,000 characters. Shared by the tests and the benchmark of set-up.
struct HostileCrashReport {
    const char* name;
    std::function<void(const std::filesystem::path& report)> plant;
    // What set-up makes of it: the beginning of the crash event's crashEventSummary(), or of the diagnostic that
    // says why there is none.
    std::string outcome;
};

std::vector<HostileCrashReport> hostileCrashReports();

// Where the crash reporter of a client for this application looks for the previous run's report, under the user's
// data home; its folder is made.
std::filesystem::path pendingCrashReportPath(const std::string& applicationIdentifier);

// The crash event's exception type, frame count and image count, then the addresses of its innermost and
// outermost frames, as "type frames images innermost outermost".
std::string crashEventSummary(const RoreDedEvent& event);

// The diagnostic, without its prefix, that says why the pending report was not read.
inline constexpr std::string_view unreadCrashReportDiagnostic = "Failed to load crash report: ";
