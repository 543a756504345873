#pragma once

#include <string>

// The client's library name and version, sent with every event and in the user agent. A host that wraps the client
// may replace them before set-up; both are safe to read and change from any thread. Where the client is off in a
// forked child, they read as built in and do not change.
std::string roreDedSdkName();
void setRoreDedSdkName(std::string name);
std::string roreDedVersion();
void setRoreDedVersion(std::string version);

// The library name this client is published under, whatever name a host sets.
inline constexpr const char* roreDediOSSdkName = "roreded-ios";
// The library name of a React Native host, which manages sessions itself: under it the client leaves the session
// alone.
inline constexpr const char* roreDedReactNativeSdkName = "roreded-react-native";
