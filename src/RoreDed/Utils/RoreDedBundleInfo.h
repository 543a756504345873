#pragma once

#include "RoreDed/Utils/RoreDedApplicationInfo.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The identifier the client uses for a host application that gave none.
inline constexpr const char* fallbackApplicationIdentifier = "com.roreded.client";

// The application's identifier, or the fallback when it gave none (or an empty one).
std::string applicationIdentifierOrFallback();

// The application's short version text; nothing when the application gave none.
std::optional<std::string> appVersionString();

// A bundle version as a signed 64-bit decimal integer when the whole text is one (an optional sign, digits,
// nothing else, no overflow); otherwise the text unchanged.
std::variant<int64_t, std::string> parseBundleVersion(std::string_view text);

// The running kernel's version, major, minor and patch joined by ".", such as "6.1.0".
std::string osVersionString();
// The same from a kernel release text such as "6.1.0-18-amd64"; missing numbers count as 0.
std::string osVersionFromRelease(std::string_view release);
