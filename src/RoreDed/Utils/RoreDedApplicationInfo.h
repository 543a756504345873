#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// What the client knows of the application that hosts it. The application fills it in before set-up; tests set
// their own. A field the application did not give stays empty.
struct RoreDedApplicationInfo {
    std::optional<std::string> name;
    std::optional<std::string> version;    // the short version text, such as "1.4.2"
    std::optional<std::string> build;      // the build number text
    std::optional<std::string> identifier; // a reverse-domain identifier, such as "org.example.app"
    // Whether this program is an extension of its application group (a helper of the main application that
    // shares the group's analytics storage) rather than the group's main application.
    bool isAppGroupExtension = false;

    static RoreDedApplicationInfo current();
    static void setCurrent(RoreDedApplicationInfo info);
};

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
