#pragma once

#include <string>

// The library's name and version as the service sees them ("User-Agent", telemetry attributes).
inline constexpr const char* roreDedVersion = "3.82.0";

// "roreded-ios" unless a wrapping library replaced it before set-up.
std::string roreDedSdkName();
void setRoreDedSdkName(std::string name);
