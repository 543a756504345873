#pragma once

#include <optional>
#include <string>

// What the client knows of the application that hosts it, which a platform's application bundle supplies elsewhere:
// the host program fills it in before set-up, from which the storage's folder, the event context and the logs' resource
// read it. A field the host did not give stays empty; without an identifier the storage goes under a fallback
// name that every such host shares.
struct RoreDedApplicationInfo {
    std::optional<std::string> name;
    std::optional<std::string> version;    // the short version text, such as "1.4.2"
    std::optional<std::string> build;      // the build number text
    std::optional<std::string> identifier; // a reverse-domain identifier, such as "org.example.app"
    // Whether this program is an extension of its application group (a helper of the main application that
    // shares the group's analytics storage) rather than the group's main application.
    bool isAppGroupExtension = false;

    // Where the client is off in a forked child (see the README), current() is empty and setCurrent() does nothing.
    static RoreDedApplicationInfo current();
    static void setCurrent(RoreDedApplicationInfo info);
};
